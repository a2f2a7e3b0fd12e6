// The boot path's console: a 16550-type serial port and the VGA text screen
// that screen_information describes, both driven through
// port_access_table; on top of it the warning and the fatal halt.
//
// Until the entry code sets the console up (and on the EFI stub's route)
// the serial base and the screen size are 0 and nothing is printed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexal/boot/bootparam.h"

namespace vexal {

// The three port routines, each slot holding the distance from the slot to
// its routine (so the table is valid from load without an absolute address
// in data). Replace a slot with set_port_routine.
struct port_access_routines {
  int32_t read_byte;   // uint8_t (uint16_t port)
  int32_t write_byte;  // void (uint8_t value, uint16_t port)
  int32_t write_word;  // void (uint16_t value, uint16_t port)
};

using port_read_byte_fn = uint8_t (*)(uint16_t port);
using port_write_byte_fn = void (*)(uint8_t value, uint16_t port);
using port_write_word_fn = void (*)(uint16_t value, uint16_t port);

extern "C" {
extern port_access_routines port_access_table __attribute__((visibility("hidden")));
uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);
}

// Points a slot of port_access_table at fn.
void set_port_routine(int32_t *slot, void *fn);
// Sets all three slots back to the plain IN/OUT routines.
void reset_port_access_table();
port_read_byte_fn port_routine_read_byte();
port_write_byte_fn port_routine_write_byte();
port_write_word_fn port_routine_write_word();

// Console globals.
struct boot_console_state {
  uint32_t serial_base;      // 0: no serial output
  uint32_t crtc_index_port;  // 0x3d4 or 0x3b4
  uint64_t video_memory;     // 0xb8000 or 0xb0000
  uint32_t text_columns;     // 0: no screen output
  uint32_t text_lines;
};
extern boot_console_state boot_console __attribute__((visibility("hidden")));

inline constexpr uint32_t vga_color_crtc_port = 0x3d4;
inline constexpr uint32_t vga_mono_crtc_port = 0x3b4;
inline constexpr uint64_t vga_color_memory = 0xb8000;
inline constexpr uint64_t vga_mono_memory = 0xb0000;
// Each text window is 32 KiB: two bytes per cell.
inline constexpr uint32_t vga_text_window_cells = 0x8000 / 2;

// Takes the text screen from screen_information: monochrome mode 7 or
// colour, columns and lines clamped so that the screen fits its window.
void console_setup_screen(const screen_information &screen);

void serial_write_char(char c);
void console_write(const char *text);
void vga_scroll_up();
void console_write_number(uint64_t value, unsigned base, unsigned minimum_digits);
void console_write_hex(uint64_t value);

void boot_warn(const char *message);
[[noreturn]] void boot_fatal(const char *message);

void serial_port_init(uint32_t port, uint32_t baud);
extern "C" void setup_early_serial();

}  // namespace vexal
