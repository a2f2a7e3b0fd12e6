// The boot console: port-access table, UART set-up from the command line,
// VGA text output with the cursor kept in the block, number printing, and
// the clamps on what the block and the command line supply.
#include "harness/check.h"
#include "fakecpu/fakecpu.h"
#include "vexal/boot/console.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

using namespace vexal;

namespace {

// Drives the boot console against a fake CPU that records port writes and answers port reads. A
// test clears the shared state with fresh(), then makes a UART look ready with uart_answers() or
// points the console at the video vector with text_screen(). After the console calls it reads the
// results from the recorded writes, the cells in video and the cursor in block.screen. These
// objects are shared between tests, and fresh() does not clear video; text_screen() does.
boot_parameter_block block;
std::vector<uint8_t> video(0x8000 + 64, 0);  // one text window and a tail that must stay untouched

// Puts the command line's address, not a copy of its text, into the block, split into two 32-bit
// halves. The text must therefore outlive the console calls that read it, and the block must be
// cleared before the halves are stored.
void fresh(const char *cmdline = nullptr) {
  fakecpu::reset();
  block = {};
  boot_block_pointer = &block;
  if (cmdline) {
    uint64_t a = reinterpret_cast<uint64_t>(cmdline);
    block.header.cmdline_address_low = uint32_t(a);
    block.cmdline_address_high = uint32_t(a >> 32);
  }
  boot_console = {};
  reset_port_access_table();
}

// The divisor and port a UART set-up programmed, decoded from the writes.
struct uart_setup {
  uint32_t port = 0;
  uint32_t divisor = 0;
  bool found = false;
};
// Looks for a write with bit 7 set, which opens the divisor latch when it goes to a UART's line
// control register at base + 3, followed at once by writes to base and base + 1. For example
// 0x3fb, then 12 to 0x3f8 and 0 to 0x3f9, gives port 0x3f8 and divisor 12. If the sequence occurs
// twice, the last one is returned.
uart_setup programmed_uart() {
  uart_setup u;
  const auto &w = fakecpu::state().port_writes;
  // Written as i + 2 < size, because size - 2 would wrap around when fewer than two writes were
  // recorded.
  for (size_t i = 0; i + 2 < w.size(); i++)
    if ((w[i].value & 0x80) && w[i].port >= 3) {
      uint32_t base = w[i].port - 3;
      if (w[i + 1].port == base && w[i + 2].port == base + 1) {
        u = {base, w[i + 1].value | (w[i + 2].value << 8), true};
      }
    }
  return u;
}

// A UART that says it is ready, and whose divisor latch reads `latch`.
void uart_answers(uint32_t latch) {
  // The low three bits of the port select the register. Register 5 answers 0x20, transmitter
  // empty, so output never waits. The latch is captured by value because the function object
  // outlives this call.
  fakecpu::state().port_in = [latch](uint16_t port, int) -> uint32_t {
    switch (port & 7) {
      case 5: return 0x20;
      case 0: return latch & 0xff;
      case 1: return (latch >> 8) & 0xff;
      case 3: return 0x03;
    }
    return 0;
  };
}

void text_screen(uint8_t columns, uint8_t lines, uint8_t mode = 3) {
  screen_information s{};
  s.text_columns = columns;
  s.text_lines = lines;
  s.video_mode = mode;
  console_setup_screen(s);
  std::fill(video.begin(), video.end(), 0);
  for (size_t i = 1; i < 0x8000; i += 2) video[i] = 0x07;  // attributes
  // Must come after console_setup_screen, which sets the address to 0xb8000 or 0xb0000 by video
  // mode. Without this line the console would write to that address in the host process.
  boot_console.video_memory = reinterpret_cast<uint64_t>(video.data());
}

// The low divisor byte goes to the same port as the text, so the result is pure text only if no
// UART set-up ran since fresh(). Tests that use it set serial_base by hand for that reason.
std::string serial_text() {
  std::string s;
  for (const auto &w : fakecpu::state().port_writes)
    if (w.port == boot_console.serial_base && boot_console.serial_base) s += char(w.value);
  return s;
}

}  // namespace

// Does without fresh(), because that resets the table and would hide a wrong initial state.
TEST(port_access_table_valid_from_load) {
  // Before anything has filled it, the table already names the plain
  // routines (it holds distances, not addresses).
  EXPECT(port_routine_read_byte() == &port_read_byte);
  EXPECT(port_routine_write_byte() == &port_write_byte);
  EXPECT(port_routine_write_word() == &port_write_word);
  fakecpu::reset();
  port_routine_write_byte()(0x41, 0xe9);
  port_routine_write_word()(0x1234, 0x80);
  REQUIRE(fakecpu::state().port_writes.size() == 2);
  EXPECT_EQ(fakecpu::state().port_writes[0].port, uint16_t(0xe9));
  EXPECT_EQ(fakecpu::state().port_writes[1].width, 2);
}

static std::vector<std::pair<uint8_t, uint16_t>> replaced_writes;
static void replacement_write(uint8_t v, uint16_t port) { replaced_writes.push_back({v, port}); }

TEST(port_routines_can_be_replaced) {
  fresh();
  set_port_routine(&port_access_table.write_byte, reinterpret_cast<void *>(&replacement_write));
  boot_console.serial_base = 0x3f8;
  // Only the byte write is replaced; the ready status is still read through the fake CPU.
  uart_answers(0);
  console_write("ok");
  EXPECT_EQ(replaced_writes.size(), size_t(2));
  EXPECT(fakecpu::state().port_writes.empty());
  reset_port_access_table();
  EXPECT(port_routine_write_byte() == &port_write_byte);
}

// The divisor is 115200 divided by the rate: 38400 gives 3, 19200 gives 6, and a missing or zero
// rate gives the default 12. 230400 would give 0, so it is raised to 1.
TEST(earlyprintk_and_console_choices) {
  struct row {
    const char *cmdline;
    uint32_t port;
    uint32_t divisor;  // 0: no UART set up
    uint32_t latch = 0;
  } rows[] = {
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
      {"earlyprintk=ttyS0,38400", 0x3f8, 3},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
      {"earlyprintk=serial,0x,57600", 0x3f8, 12},  // "0x" without digits: parse at 7 gives no rate
      {"earlyprintk=vga", 0, 0},
      {"earlyprintk=serial,ttyS0,0", 0x3f8, 12},
      {"earlyprintk=serial,ttyS0,230400", 0x3f8, 1},  // divisor 0 falls back to 1
      {"earlyprintk=ttyS", 0x3f8, 12},
      {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
      {"console=uart,io,0x2f8", 0x2f8, 6, 6},  // keeps the UART's rate
      {"console=uart,io,0x2f8", 0x2f8, 12, 0},  // latch reads 0: default rate
      {"console=ttyS0", 0, 0},
      {"console=uart,io,0", 0, 0},
      {"earlyprintk=ttyS1,19200 console=uart,io,0x3e8,9600", 0x2f8, 6},  // earlyprintk wins
      {"quiet", 0, 0},
  };
  for (const row &r : rows) {
    std::string text = r.cmdline;
    fresh(text.c_str());
    uart_answers(r.latch);
    setup_early_serial();
    uart_setup u = programmed_uart();
    std::string what = std::string(r.cmdline) + ": ";
    // Checks the base as well as the port writes, since a base left set would send later text to a
    // port nobody programmed.
    if (r.divisor == 0) {
      if (u.found || boot_console.serial_base != 0) check::fail(__FILE__, __LINE__, what + "UART set up");
      continue;
    }
    if (!u.found) {
      check::fail(__FILE__, __LINE__, what + "no UART set up");
      continue;
    }
    if (u.port != r.port || boot_console.serial_base != r.port)
      check::fail(__FILE__, __LINE__, what + "port " + check::show(u.port));
    if (u.divisor != r.divisor) check::fail(__FILE__, __LINE__, what + "divisor " + check::show(u.divisor));
  }
}

TEST(no_command_line_no_serial) {
  fresh();
  setup_early_serial();
  EXPECT_EQ(boot_console.serial_base, 0u);
  EXPECT(fakecpu::state().port_writes.empty());
}

TEST(serial_output_turns_lf_into_crlf) {
  fresh();
  uart_answers(0);
  boot_console.serial_base = 0x3f8;
  console_write("a\nb");
  EXPECT_EQ(serial_text(), std::string("a\r\nb"));
}

TEST(serial_waits_for_an_absent_uart_at_most_65535_reads) {
  fresh();
  int reads = 0;
  fakecpu::state().port_in = [&](uint16_t, int) -> uint32_t { reads++; return 0; };
  boot_console.serial_base = 0x3f8;
  serial_write_char('x');
  // The status never shows ready, so the wait runs to its bound. The character is then sent all
  // the same, so a missing UART costs time but cannot hang the boot.
  EXPECT_EQ(reads, 0xffff);
  EXPECT_EQ(serial_text(), std::string("x"));
}

TEST(vga_wraps_after_the_last_column) {
  fresh();
  text_screen(80, 25);
  console_write(std::string(81, 'x').c_str());
  // A cell is two bytes, character then attribute, so cell n has its character at n * 2. Of 81
  // characters, 80 fill row 0 and the last one opens row 1.
  EXPECT_EQ(video[79 * 2], uint8_t('x'));
  EXPECT_EQ(video[80 * 2], uint8_t('x'));  // row 1, column 0
  EXPECT_EQ(video[81 * 2], uint8_t(0));
  EXPECT_EQ(block.screen.cursor_column, 1);
  EXPECT_EQ(block.screen.cursor_row, 1);
  // The hardware cursor: index 14/15 on 0x3d4, position 81.
  const auto &w = fakecpu::state().port_writes;
  // Four writes for 81 characters: the hardware cursor is moved once per string, not once per
  // character.
  REQUIRE(w.size() == 4);
  EXPECT_EQ(w[0].port, uint16_t(0x3d4));
  EXPECT_EQ(w[0].value, 14u);
  EXPECT_EQ(w[1].port, uint16_t(0x3d5));
  EXPECT_EQ(w[1].value, 0u);
  EXPECT_EQ(w[3].value, 81u);
}

TEST(vga_scrolls_on_the_last_row_keeping_attributes) {
  fresh();
  text_screen(80, 25);
  // Each row gets its own letter, 'a' for row 0 to 'y' for row 24, so the letters show how far the
  // rows moved: afterwards row 0 holds 'b' and row 23 holds 'y'.
  for (size_t i = 0; i < 80 * 25; i++) video[i * 2] = uint8_t('a' + i / 80);
  // A marker attribute on the last row: scrolling blanks the characters there but must leave the
  // attribute bytes alone.
  video[(24 * 80 + 3) * 2 + 1] = 0x1f;
  block.screen.cursor_row = 24;
  block.screen.cursor_column = 5;
  console_write("\n");
  EXPECT_EQ(video[0], uint8_t('b'));
  EXPECT_EQ(video[23 * 160], uint8_t('y'));
  for (int c = 0; c < 80; c++) EXPECT_EQ(video[(24 * 80 + c) * 2], uint8_t(' '));
  EXPECT_EQ(video[(24 * 80 + 3) * 2 + 1], uint8_t(0x1f));
  EXPECT_EQ(block.screen.cursor_row, 24);
  EXPECT_EQ(block.screen.cursor_column, 0);
}

TEST(cursor_lives_in_the_block) {
  fresh();
  text_screen(80, 25);
  block.screen.cursor_column = 10;
  block.screen.cursor_row = 2;
  console_write("hi");
  EXPECT_EQ(video[(2 * 80 + 10) * 2], uint8_t('h'));
  EXPECT_EQ(block.screen.cursor_column, 12);
  // Moving the cursor between two writes shows that the console reads it from the block on each
  // call and keeps no copy of its own.
  block.screen.cursor_column = 0;
  block.screen.cursor_row = 7;
  console_write("z");
  EXPECT_EQ(video[(7 * 80) * 2], uint8_t('z'));
}

TEST(monochrome_screen) {
  fresh();
  text_screen(80, 25, 7);
  EXPECT_EQ(boot_console.crtc_index_port, 0x3b4u);
  boot_console.video_memory = reinterpret_cast<uint64_t>(video.data());
  console_write("m");
  EXPECT_EQ(fakecpu::state().port_writes.at(0).port, uint16_t(0x3b4));
  screen_information s{};
  // Columns and lines stay 0 here; the video address follows the mode even without a usable
  // screen.
  s.video_mode = 7;
  console_setup_screen(s);
  EXPECT_EQ(boot_console.video_memory, uint64_t(0xb0000));
  s.video_mode = 3;
  console_setup_screen(s);
  EXPECT_EQ(boot_console.video_memory, uint64_t(0xb8000));
}

TEST(cursor_and_geometry_from_the_block_are_clamped) {
  fresh();
  // 255 x 255 cells would run far past the 32 KiB text window.
  text_screen(255, 255);
  // The columns are kept and the lines are cut. 0x8000 bytes hold 16384 cells, which at 255
  // columns is room for at most 64 full lines.
  EXPECT_EQ(boot_console.text_columns, 255u);
  EXPECT(boot_console.text_columns * boot_console.text_lines <= vga_text_window_cells);
  block.screen.cursor_column = 250;
  block.screen.cursor_row = 255;
  // 600 characters cover more than two rows of 255, so the clamped cursor also has to scroll
  // inside the window.
  console_write(std::string(600, 'q').c_str());
  for (size_t i = 0x8000; i < video.size(); i++)
    if (video[i] != 0) {
      check::fail(__FILE__, __LINE__, "write past the text window at " + std::to_string(i));
      break;
    }
  EXPECT(block.screen.cursor_row < boot_console.text_lines);
  // A cursor beyond an 80 x 25 screen lands on its last cell (and the
  // character filling it scrolls the screen).
  fresh();
  text_screen(80, 25);
  block.screen.cursor_column = 200;
  block.screen.cursor_row = 100;
  console_write("k");
  // The cursor is clamped to row 24, column 79. Writing there fills the row and scrolls, which
  // carries the 'k' up to row 23 and leaves the cursor at the start of row 24.
  EXPECT_EQ(video[(23 * 80 + 79) * 2], uint8_t('k'));
  EXPECT_EQ(block.screen.cursor_row, 24);
  EXPECT_EQ(block.screen.cursor_column, 0);
}

TEST(no_screen_no_video_writes) {
  fresh();
  text_screen(0, 25);
  console_write("nothing");
  // Steps over the attribute bytes, which text_screen has set to 0x07.
  for (size_t i = 0; i < video.size(); i += 2)
    if (video[i]) {
      check::fail(__FILE__, __LINE__, "screen written");
      break;
    }
  EXPECT(fakecpu::state().port_writes.empty());
}

TEST(number_printing) {
  struct row {
    uint64_t v;
    unsigned base, digits;
    // The digits field is a minimum width: 255 in base 16 with 4 gives 00ff, while 12345 with 3 is
    // still printed whole.
    const char *text;
  } rows[] = {{0, 10, 1, "0"}, {255, 16, 4, "00ff"}, {1, 16, 16, "0000000000000001"},
              {~0ull, 16, 1, "ffffffffffffffff"}, {~0ull, 10, 1, "18446744073709551615"},
              {5, 2, 8, "00000101"}, {12345, 10, 3, "12345"}};
  for (const row &r : rows) {
    fresh();
    uart_answers(0);
    boot_console.serial_base = 0x3f8;
    console_write_number(r.v, r.base, r.digits);
    EXPECT_EQ(serial_text(), std::string(r.text));
  }
  fresh();
  uart_answers(0);
  boot_console.serial_base = 0x3f8;
  console_write_hex(1);
  EXPECT_EQ(serial_text(), std::string("0000000000000001"));
}

TEST(warning_frames_the_message) {
  fresh();
  uart_answers(0);
  boot_console.serial_base = 0x3f8;
  boot_warn("careful");
  EXPECT_EQ(serial_text(), std::string("\r\n\r\ncareful\r\n\r\n"));
}

// The fatal halt prints the framed message and " -- System halted", then
// halts with the interrupt flag left alone. A halt ends a host test case,
// so it runs in a child process that reports what the UART received.
TEST(fatal_halt_frames_the_message_and_halts) {
  int fds[2];
  REQUIRE(pipe(fds) == 0);
  pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    close(fds[0]);
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 2);  // the harness notes the halt there
    fresh();
    uart_answers(0);
    boot_console.serial_base = 0x3f8;
    fakecpu::state().interrupts = true;
    bool halted = false;
    try {
      boot_fatal("stopped");
    } catch (...) {
      halted = true;
    }
    std::string report = std::string(halted ? "H" : "R") + (fakecpu::state().interrupts ? "I" : "-") + serial_text();
    ssize_t n = write(fds[1], report.data(), report.size());
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(n == ssize_t(report.size()) ? 0 : 1);
  }
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  std::string got;
  char buf[256];
  // Drained before waitpid, so the child cannot block on a full pipe while the parent waits for
  // it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  REQUIRE(waitpid(child, &status, 0) == child);
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, std::string("HI\r\n\r\nstopped\r\n\r\n -- System halted"));
}

TEST(nothing_printed_before_setup) {
  fresh();
  boot_warn("quiet");
  // With no serial base and no screen set, a warning is dropped without touching a port.
  EXPECT(fakecpu::state().port_writes.empty());
}
