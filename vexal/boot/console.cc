/*
 * Provides early text output to a serial port and to VGA text memory, and sets up the serial port
 * from the command line. Both outputs hang on boot_console: a zero serial_base turns the serial
 * side off, and zero columns or lines turn the screen side off. Serial and cursor port accesses go
 * through port_access_table, whose slots can be redirected at run time. The screen cursor lives in
 * the boot block, so successive writes continue where the last one ended.
 */
#include "vexal/boot/console.h"

#include "arch/x86.h"
#include "vexal/boot/cmdline.h"
#include "vexal/boot/numbers.h"

namespace vexal {

boot_console_state boot_console;

extern "C" {
uint8_t port_read_byte(uint16_t port) { return x86::inb(port); }
void port_write_byte(uint8_t value, uint16_t port) { x86::outb(port, value); }
void port_write_word(uint16_t value, uint16_t port) { x86::outw(port, value); }
}

// Each slot holds the distance from itself to its routine; the assembler
// resolves the differences, so the table needs no load-time fix-up.
__asm__(R"(
  .pushsection .data.port_access_table,"aw",@progbits
  .balign 4
  .globl port_access_table
  .hidden port_access_table
port_access_table:
  .long port_read_byte - .
  .long port_write_byte - .
  .long port_write_word - .
  .popsection
)");

// The stored distance is signed and 32 bits wide, so fn must lie within 2 GiB of the slot. A slot
// at 0x2000 with a routine at 0x1800 holds -0x800. The value is valid only at this slot's own
// address; copying it elsewhere would point to the wrong place.
void set_port_routine(int32_t *slot, void *fn) {
  *slot = int32_t(reinterpret_cast<intptr_t>(fn) - reinterpret_cast<intptr_t>(slot));
}

void reset_port_access_table() {
  set_port_routine(&port_access_table.read_byte, reinterpret_cast<void *>(&port_read_byte));
  set_port_routine(&port_access_table.write_byte, reinterpret_cast<void *>(&port_write_byte));
  set_port_routine(&port_access_table.write_word, reinterpret_cast<void *>(&port_write_word));
}

template <typename F> static F slot_target(const int32_t *slot) {
  return reinterpret_cast<F>(reinterpret_cast<intptr_t>(slot) + *slot);
}
port_read_byte_fn port_routine_read_byte() { return slot_target<port_read_byte_fn>(&port_access_table.read_byte); }
port_write_byte_fn port_routine_write_byte() { return slot_target<port_write_byte_fn>(&port_access_table.write_byte); }
port_write_word_fn port_routine_write_word() { return slot_target<port_write_word_fn>(&port_access_table.write_word); }

// The slot is read again on every access, so a replaced routine takes effect with the next byte.
static uint8_t in8(uint32_t port) { return port_routine_read_byte()(uint16_t(port)); }
static void out8(uint8_t v, uint32_t port) { port_routine_write_byte()(v, uint16_t(port)); }

void console_setup_screen(const screen_information &screen) {
  if (screen.video_mode == video_mode_monochrome) {
    boot_console.crtc_index_port = vga_mono_crtc_port;
    boot_console.video_memory = vga_mono_memory;
  } else {
    boot_console.crtc_index_port = vga_color_crtc_port;
    boot_console.video_memory = vga_color_memory;
  }
  uint32_t columns = screen.text_columns, lines = screen.text_lines;
  // A geometry larger than the text window would write past video memory.
  if (columns != 0 && columns * lines > vga_text_window_cells) lines = vga_text_window_cells / columns;
  boot_console.text_columns = columns;
  boot_console.text_lines = lines;
}

// Polls the line status register for an empty transmit register, at most 65535 times. After that
// the byte is sent regardless, so a missing or stuck UART delays the boot but can't hang it.
void serial_write_char(char c) {
  uint32_t base = boot_console.serial_base;
  for (uint32_t tries = 0; tries < 0xffff; tries++) {
    if (in8(base + 5) & 0x20) break;
    x86::cpu_relax();
  }
  out8(uint8_t(c), base);
}

static volatile uint8_t *video_cells() { return reinterpret_cast<volatile uint8_t *>(boot_console.video_memory); }

void vga_scroll_up() {
  uint32_t columns = boot_console.text_columns, lines = boot_console.text_lines;
  // With zero lines, lines - 1 below would wrap to a huge count.
  if (columns == 0 || lines == 0) return;
  volatile uint8_t *vm = video_cells();
  // Moving down the screen, the source always lies ahead of the destination.
  uint32_t bytes = (lines - 1) * columns * 2;
  for (uint32_t i = 0; i < bytes; i++) vm[i] = vm[i + columns * 2];
  // Cells are two bytes, character then attribute. Only characters are blanked, so the bottom row
  // keeps its colours.
  for (uint32_t c = 0; c < columns; c++) vm[((lines - 1) * columns + c) * 2] = ' ';
}

void console_write(const char *text) {
  if (boot_console.serial_base != 0) {
    for (const char *p = text; *p; p++) {
      // Terminals need the carriage return to go back to column 0; the screen path does that
      // itself by resetting col.
      if (*p == '\n') serial_write_char('\r');
      serial_write_char(*p);
    }
  }
  uint32_t columns = boot_console.text_columns, lines = boot_console.text_lines;
  if (columns == 0 || lines == 0 || boot_block_pointer == nullptr) return;
  // Geometry set up elsewhere is kept inside the text window.
  if (columns * lines > vga_text_window_cells) lines = vga_text_window_cells / columns;
  if (lines == 0) return;
  screen_information &screen = boot_block_pointer->screen;
  // The cursor comes from the block: keep it on the screen.
  uint32_t col = screen.cursor_column, row = screen.cursor_row;
  if (col >= columns) col = columns - 1;
  if (row >= lines) row = lines - 1;
  volatile uint8_t *vm = video_cells();
  for (const char *p = text; *p; p++) {
    bool new_line = *p == '\n';
    if (!new_line) {
      vm[(row * columns + col) * 2] = uint8_t(*p);
      // The wrap happens as soon as the last column is filled, so a full row of text followed by a
      // newline moves down two rows.
      if (++col == columns) new_line = true;
    }
    if (new_line) {
      if (row + 1 < lines) row++;
      else {
        // vga_scroll_up reads its height from boot_console, so the clamped count is lent to it for
        // the call and the stored one restored afterwards.
        uint32_t saved = boot_console.text_lines;
        boot_console.text_lines = lines;
        vga_scroll_up();
        boot_console.text_lines = saved;
      }
      col = 0;
    }
  }
  screen.cursor_column = uint8_t(col);
  screen.cursor_row = uint8_t(row);
  // CRTC registers 14 and 15 take the high and low byte of the cursor's cell index. Row 24, column
  // 0 at 80 columns is 1920, or 0x780: 7, then 0x80.
  uint32_t pos = row * columns + col;
  uint32_t index = boot_console.crtc_index_port;
  out8(14, index);
  out8(uint8_t(pos >> 8), index + 1);
  out8(15, index);
  out8(uint8_t(pos & 0xff), index + 1);
}

// Digits are filled in from the end of the buffer, whose 65 bytes hold 64 binary digits and the
// NUL. Value 255 in base 16 with 4 minimum digits prints "00ff". A base outside 2 to 16 prints
// nothing.
void console_write_number(uint64_t value, unsigned base, unsigned minimum_digits) {
  if (base < 2 || base > 16) return;
  char buf[65];
  if (minimum_digits > 64) minimum_digits = 64;
  int i = 64;
  buf[i] = 0;
  unsigned digits = 0;
  // The body runs once even for 0, which therefore prints "0".
  do {
    buf[--i] = "0123456789abcdef"[value % base];
    value /= base;
    digits++;
  } while (value != 0 && i > 0);
  while (digits < minimum_digits && i > 0) {
    buf[--i] = '0';
    digits++;
  }
  console_write(buf + i);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }

void boot_warn(const char *message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n");
}

void boot_fatal(const char *message) {
  boot_warn(message);
  console_write(" -- System halted");
  // Interrupts and exception handlers stay as they are.
  x86::halt_loop();
}

static constexpr uint32_t uart_clock_baud = 115200;

// Programs the UART and then makes it the console's serial port; until serial_base is set at the
// end, console_write sends nothing to it. The divisor is the clock rate over the baud rate: 115200
// / 9600 = 12.
void serial_port_init(uint32_t port, uint32_t baud) {
  out8(3, port + 3);  // 8 data bits, no parity, one stop bit
  out8(0, port + 1);  // no interrupts
  out8(0, port + 2);  // FIFO off
  out8(3, port + 4);  // DTR and RTS
  // A rate above the UART clock (or 0) would give divisor 0, which stops
  // the UART: run it at the fastest rate instead.
  uint32_t divisor = baud ? uart_clock_baud / baud : 0;
  if (divisor == 0) divisor = 1;
  uint8_t c = in8(port + 3);
  // While bit 7 of the line control register is set, the first two ports hold the divisor instead
  // of data and interrupt enable. It must be cleared again before any character is sent.
  out8(c | 0x80, port + 3);
  out8(divisor & 0xff, port);
  out8((divisor >> 8) & 0xff, port + 1);
  out8(c & 0x7f, port + 3);
  boot_console.serial_base = port;
}

// A string shorter than the prefix mismatches at its NUL, so nothing past its end is read.
static bool starts_with(const char *s, const char *prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

static constexpr uint32_t default_baud = 9600;

// Accepts forms such as "serial,0x2f8,115200", "serial,ttyS1,9600" and "ttyS0,115200". pos moves
// past each part recognized, leaving the baud rate for last. Other values leave port at 0, and the
// UART is not touched.
static void serial_from_earlyprintk() {
  char arg[32];
  if (cmdline_option_value("earlyprintk", arg, sizeof arg) <= 0) return;
  uint32_t port;
  int pos;
  if (starts_with(arg, "serial")) {
    port = 0x3f8;
    pos = 6;
    if (arg[pos] == ',') {
      pos = 7;
      if (arg[7] == '0' && arg[8] == 'x') {
        const char *end;
        uint64_t p = parse_unsigned_auto_base(arg + 7, &end, 16);
        // Requires at least one digit after "0x"; otherwise the default port stays and pos remains
        // at 7.
        if (p != 0 && end > arg + 9) {
          port = uint32_t(p);
          pos = int(end - arg);
        }
      }
    }
  } else {
    port = 0;
    pos = arg[0] == ',' ? 1 : 0;
  }
  if (starts_with(arg + pos, "ttyS")) {
    port = arg[pos + 4] == '1' ? 0x2f8 : 0x3f8;
    // Never step over the terminating NUL.
    for (int i = 0; i < 5 && arg[pos]; i++) pos++;
  }
  if (arg[pos] == ',') pos++;
  const char *end;
  uint64_t baud = parse_unsigned_auto_base(arg + pos, &end, 0);
  // No digits, or a rate of 0, selects the default rate.
  if (end == arg + pos || baud == 0) baud = default_baud;
  if (port != 0) serial_port_init(port, uint32_t(baud));
}

// Only the last console= word counts, so "console=uart8250,io,0x3f8 console=tty0" sets up nothing
// here.
static void serial_from_console() {
  char arg[64];
  if (cmdline_option_value("console", arg, sizeof arg) <= 0) return;
  const char *p;
  if (starts_with(arg, "uart8250,io,")) p = arg + 12;
  else if (starts_with(arg, "uart,io,")) p = arg + 8;
  else return;
  const char *end;
  uint32_t port = uint32_t(parse_unsigned_auto_base(p, &end, 0));
  if (port == 0) return;
  uint64_t baud;
  if (*end == ',') {
    baud = parse_unsigned_auto_base(end + 1, nullptr, 0);
    if (baud == 0) baud = default_baud;
  } else {
    // Keep the rate the UART already runs at.
    uint8_t c = in8(port + 3);
    // Exposes the divisor latch just long enough to read it, then puts the old line control value
    // back. A latch of 12 gives 9600 baud.
    out8(c | 0x80, port + 3);
    uint32_t divisor = in8(port) | uint32_t(in8(port + 1)) << 8;
    out8(c, port + 3);
    // A latch that reads 0 holds no rate: use the default one.
    baud = divisor ? uart_clock_baud / divisor : default_baud;
  }
  serial_port_init(port, uint32_t(baud));
}

// earlyprintk takes precedence: console= is consulted only if it set up no port.
// boot_block_pointer must be valid by now, as both lookups go through it.
extern "C" void setup_early_serial() {
  serial_from_earlyprintk();
  if (boot_console.serial_base == 0) serial_from_console();
}

}  // namespace vexal
