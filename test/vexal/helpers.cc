// Edge cases of the boot path's command-line, number and copy helpers.
#include "harness/check.h"
#include "vexal/boot/cmdline.h"
#include "vexal/boot/numbers.h"
#include "vexal/boot/string.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vexal/boot/bootparam.h"

using namespace vexal;

// Recording stand-in for the boot console's warning.
static std::vector<std::string> warnings;
// Takes the place of the console's warning, so the helpers can be tested without a console and
// memcpy_overlap can count the messages.
void vexal::boot_warn(const char *message) { warnings.push_back(message); }
// Null except while block_command_line_lookups runs, which sets it and puts it back.
boot_parameter_block *vexal::boot_block_pointer;

namespace {

struct value_case {
  const char *text, *key;
  size_t size;
  // The full length of the value, even if the buffer is too small, or -1 when the key with '='
  // does not occur. With size 5, uart,io,0x3f8 is stored as "uart" but still returns 13, so a
  // result of size or more tells a caller that the text was cut.
  int result;
  const char *buffer;  // expected contents (NULL: buffer must be untouched)
};

// The last word of the form key=value wins, even with an empty value: "console=abc console=" gives
// 0. A bare "console" does not count, so "console=abc console" still gives abc. Bytes up to 0x20
// separate words, which is why 0x01 and 0x1f act as blanks here.
const value_case value_cases[] = {
    {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
    {"console=ttyS0 console=uart,io,0x3f8", "console", 5, 13, "uart"},
    {"xconsole=a", "console", 16, -1, ""},
    {"console", "console", 16, -1, ""},
    {"console=", "console", 16, 0, ""},
    {"console=abc console=", "console", 16, 0, ""},
    {"console=abc console", "console", 16, 3, "abc"},
    {"consolex=1 console=2", "console", 16, 1, "2"},
    {"con=1", "console", 16, -1, ""},
    {"  \t\x01 earlyprintk=serial,ttyS1,115200\x1fnext", "earlyprintk", 32, 19, "serial,ttyS1,115200"},
    {"a=\"x y\"", "a", 16, 2, "\"x"},  // quotes have no meaning
    {"k==v", "k", 16, 2, "=v"},
    {"earlyprintk=vga", "earlyprintk", 1, 3, ""},
    {"", "console", 16, -1, ""},
    {"=x", "", 16, 1, "x"},  // an empty key matches a word that starts with '='
    {"\xa0key=v", "key", 16, -1, ""},  // 0xa0 is no blank for the scanners
    {"key=a\xa0" "b", "key", 16, 3, "a\xa0" "b"},
};

TEST(cmdline_value_scan_table) {
  for (const value_case &c : value_cases) {
    char buffer[64];
    // The filler makes any write beyond the given size visible to the loop further down.
    memset(buffer, '#', sizeof buffer);
    int r = cmdline_value_scan(c.text, c.key, buffer, c.size);
    if (r != c.result || (c.size && std::string(buffer) != c.buffer))
      check::fail(__FILE__, __LINE__,
                  std::string("text '") + c.text + "' key " + c.key + ": got " + std::to_string(r) + " '" +
                      std::string(buffer, c.size ? strnlen(buffer, c.size) : 0) + "'");
    // Nothing beyond size bytes is written.
    for (size_t i = c.size; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#');
  }
}

TEST(cmdline_value_scan_null_and_zero_size) {
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(cmdline_value_scan(nullptr, "console", buffer, sizeof buffer), -1);
  EXPECT_EQ(buffer[0], '#');  // untouched without a text
  EXPECT_EQ(cmdline_value_scan("console=abc", "console", buffer, 0), 3);
  EXPECT_EQ(buffer[0], '#');  // size 0 stores nothing, not even the NUL
  // With size 0 the buffer is not touched, so it may be null when only the length is wanted.
  EXPECT_EQ(cmdline_value_scan("console=abc", "console", nullptr, 0), 3);
}

struct flag_case {
  const char *text, *word;
  // The position of the word counted from 1, which leaves 0 free for "not found". In "quiet
  // nokaslr" the word starts at offset 6, so the result is 7.
  int result;
};

// A word must match from blank to blank, so "nokaslr=1" is not "nokaslr", and an option with a
// value is looked up as one whole word. Unlike the value scan, the first match wins. In
// "mem_encrypt=off mem_encrypt=on" the second word follows 15 characters and a blank, hence 17.
const flag_case flag_cases[] = {
    {"quiet nokaslr", "nokaslr", 7},
    {"nokaslrx", "nokaslr", 0},
    {"nokas nokaslr", "nokaslr", 7},
    {"a=nokaslr", "nokaslr", 0},
    {"nokaslr", "nokaslr", 1},
    {"nokaslr nokaslr", "nokaslr", 1},  // the first match wins
    {"nokaslr=1 nokaslr", "nokaslr", 11},
    {"  nokaslr  ", "nokaslr", 3},
    {"x\x01nokaslr\x20", "nokaslr", 3},
    {"", "nokaslr", 0},
    {"nokasl", "nokaslr", 0},
    {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
    {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=off", 16},
    {"\xa0nokaslr", "nokaslr", 0},
};

TEST(cmdline_flag_scan_table) {
  for (const flag_case &c : flag_cases) {
    int r = cmdline_flag_scan(c.text, c.word);
    if (r != c.result)
      check::fail(__FILE__, __LINE__,
                  std::string("text '") + c.text + "' word " + c.word + ": got " + std::to_string(r) +
                      ", want " + std::to_string(c.result));
  }
  // A null text gives -1, which is not 0: code that tests the result for truth would take it for a
  // match.
  EXPECT_EQ(cmdline_flag_scan(nullptr, "nokaslr"), -1);
}

// A text with no NUL within 64 KiB of its 16-byte-aligned start ends there;
// the allocation ends exactly at the limit, so a read past it would trip
// the address sanitizer.
TEST(cmdline_scan_limit) {
  // The limit counts from the aligned address below the text, so a text that starts 5 bytes into
  // the block may use only 0x10000 - 5 bytes.
  for (size_t misalign : {size_t(0), size_t(5), size_t(15)}) {
    char *block = static_cast<char *>(aligned_alloc(16, 0x10000));
    REQUIRE(block);
    memset(block, 'a', 0x10000);
    const char *text = block + misalign;
    // The last word is "key=vvv" ending exactly at the limit.
    memcpy(block + 0x10000 - 8, " key=vvv", 8);
    char buffer[8];
    EXPECT_EQ(cmdline_value_scan(text, "key", buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer), "vvv");
    // A word that the limit ends still matches as a whole word.
    memcpy(block + 0x10000 - 8, " nokaslr", 8);
    // The blank sits at 0x10000 - 8 and the word at 0x10000 - 7. Taking off the misalignment and
    // counting from 1 gives 0x10000 - 6 - misalign, which is 65525 for a misalignment of 5.
    EXPECT_EQ(cmdline_flag_scan(text, "nokaslr"), int(0x10000 - 6 - misalign));
    // Seven letters match and the eighth would lie past the limit, so the scan has to give up
    // without reading it.
    EXPECT_EQ(cmdline_flag_scan(text, "nokaslrx"), 0);
    free(block);
  }
}

struct param_case {
  const char *input;
  const char *param, *value;  // value NULL: no value
  // Where the next call continues: the blanks after the word are already skipped, and at the end
  // it is the empty string.
  const char *rest;
};

// The first '=' splits name from value, except at the very start of a word, where it belongs to
// the name: "=x=y" gives =x and y. A quote that opens the word or the value is removed together
// with its closing one. A quote further inside still keeps blanks together but stays in the text,
// as in a"b c"d. An unclosed quote runs to the end of the text.
const param_case param_cases[] = {
    {"\"a b\" c", "a b", nullptr, "c"},
    {"key=\"v w\" further", "key", "v w", "further"},
    {"=x", "=x", nullptr, ""},
    {"=x=y z", "=x", "y", "z"},
    {"a=b=c", "a", "b=c", ""},
    {"nokaslr  \t mem=4G", "nokaslr", nullptr, "mem=4G"},
    {"k=", "k", "", ""},
    {"k=\"", "k", "", ""},
    {"\"\"", "", nullptr, ""},
    {"\"", "", nullptr, ""},
    {"\"k=v w\" x", "k", "v w", "x"},
    {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
    {"k=\"v\"w x", "k", "v\"w", "x"},
    {"word\xa0next", "word", nullptr, "next"},  // 0xa0 is of the space class
    {"word\x01next", "word\x01next", nullptr, ""},
    {"", "", nullptr, ""},
    {"\"unterminated word", "unterminated word", nullptr, ""},
};

TEST(next_param_table) {
  for (const param_case &c : param_cases) {
    // A writable copy, because next_param ends the name and the value with NULs inside the text
    // itself.
    std::vector<char> text(c.input, c.input + strlen(c.input) + 1);
    // Starts as a non-null dummy, so a call that forgets to store null for a missing value is
    // caught.
    char *param = nullptr, *value = reinterpret_cast<char *>(1);
    char *rest = next_param(text.data(), &param, &value);
    std::string what = std::string("input '") + c.input + "'";
    if (std::string(param) != c.param) check::fail(__FILE__, __LINE__, what + ": param '" + param + "'");
    // Compares the two null states first, so a string is built only when both sides have a value.
    if (!c.value != !value || (value && std::string(value) != c.value))
      check::fail(__FILE__, __LINE__, what + ": value " + (value ? "'" + std::string(value) + "'" : "NULL"));
    if (std::string(rest) != c.rest) check::fail(__FILE__, __LINE__, what + ": rest '" + rest + "'");
    // At the latest the rest is the final NUL, never beyond it. Loops that run while *p is
    // non-zero depend on this.
    EXPECT(rest >= text.data() && rest < text.data() + text.size());
  }
}

TEST(next_param_walks_a_command_line) {
  char text[] = "  root=/dev/vda \"quoted word\" memmap=64M$0x10000000 -- tail";
  std::vector<std::string> words;
  // skip_blanks deals with the leading blanks; next_param steps over those behind each word, so p
  // is at a word or at the final NUL on every turn.
  for (char *p = skip_blanks(text); *p;) {
    char *param, *value;
    p = next_param(p, &param, &value);
    words.push_back(std::string(param) + (value ? "|" + std::string(value) : ""));
  }
  // The "--" comes back as an ordinary word: the tokenizer gives it no meaning and leaves stopping
  // there to its caller.
  std::vector<std::string> want = {"root|/dev/vda", "quoted word", "memmap|64M$0x10000000", "--", "tail"};
  EXPECT(words == want);
}

// This class differs from the blanks of the two scan functions, which take every byte up to 0x20
// but not 0xa0. A text with control bytes or 0xa0 is therefore split differently by next_param and
// by the scanners.
TEST(skip_blanks_space_class) {
  EXPECT_EQ(std::string(skip_blanks(" \t\n\v\f\r\xa0x y")), "x y");
  EXPECT_EQ(std::string(skip_blanks("\x01x")), "\x01x");  // control bytes are no spaces
  EXPECT_EQ(std::string(skip_blanks("")), "");
  const char *all = " \t";
  EXPECT_EQ(skip_blanks(all), all + 2);
  // The class table: exactly tab, LF, VT, FF, CR, space and 0xA0 are spaces.
  for (int c = 0; c < 256; c++) {
    bool want = c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 0x20 || c == 0xa0;
    if (is_space_class(uint8_t(c)) != want) check::fail(__FILE__, __LINE__, "space class of " + std::to_string(c));
  }
  // Classes are bits that can be combined, so they are tested with & and not with ==.
  EXPECT(char_class('a') & char_class_hex);
  EXPECT(char_class('F') & char_class_upper);
  EXPECT(!(char_class('g') & char_class_hex));
}

struct list_case {
  const char *list, *word;
  bool result;
};

// A word must equal a whole piece between commas; a common beginning or ending is not enough. The
// empty word matches the empty piece in "a,,b", and "novamap," cannot match because no piece
// contains a comma.
const list_case list_cases[] = {
    {"nochunk,debug", "debug", true},
    {"nochunk,debug", "nochunk", true},
    {"nochunk,debug", "deb", false},
    {"nochunk,debugx", "debug", false},
    {"disable_early_pci_dma", "disable_early_pci_dma", true},
    {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
    {"debug,", "debug", true},
    {"", "debug", false},
    {",debug", "debug", true},
    {"a,,b", "", true},
    {"novamap", "novamap,", false},
};

TEST(option_list_contains_table) {
  for (const list_case &c : list_cases)
    if (option_list_contains(c.list, c.word) != c.result)
      check::fail(__FILE__, __LINE__, std::string("list '") + c.list + "' word '" + c.word + "'");
  EXPECT(!option_list_contains(nullptr, "debug"));
}

struct number_case {
  const char *text;
  unsigned base;
  uint64_t value;
  // Offset of the end pointer from the start of the text.
  size_t consumed;
};

// With base 0 the text picks the base: 0x before a hex digit means 16, another leading 0 means 8,
// anything else 10. So "08" reads the 0 in base 8 and stops at the 8. There is no error result:
// "z" gives 0 just as "0" does, and only the end pointer tells them apart. Overflow is silent too,
// with 2^64 coming out as 0.
const number_case auto_base_cases[] = {
    {"0x1f", 0, 31, 4},
    {"0x", 0, 0, 1},  // "0" in base 8, end at "x"
    {"08", 0, 0, 1},
    {"0x10", 16, 16, 4},
    {"0x", 16, 0, 2},  // base 16 skips the prefix without looking further
    {"0xg", 16, 0, 2},
    {"0XAbC", 0, 0xabc, 5},
    {"017", 0, 15, 3},
    {"115200n8", 0, 115200, 6},
    {"", 0, 0, 0},
    {"z", 10, 0, 0},
    {"ff", 10, 0, 0},
    {"ff", 16, 255, 2},
    {"777", 8, 511, 3},
    {"1010", 2, 10, 4},
    {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
    {"0x1ffffffffffffffff", 0, UINT64_MAX, 19},
};

TEST(parse_unsigned_auto_base_table) {
  for (const number_case &c : auto_base_cases) {
    const char *end = nullptr;
    uint64_t v = parse_unsigned_auto_base(c.text, &end, c.base);
    if (v != c.value || size_t(end - c.text) != c.consumed)
      check::fail(__FILE__, __LINE__,
                  std::string("'") + c.text + "' base " + std::to_string(c.base) + ": " + check::show(v) +
                      " consumed " + std::to_string(end - c.text));
  }
  // The end pointer is optional.
  EXPECT_EQ(parse_unsigned_auto_base("42", nullptr, 0), uint64_t(42));
}

// One suffix letter in either case shifts the number: K by 10 bits, M 20, G 30, T 40, P 50, E 60.
// 512M is 512 << 20 = 0x20000000. The end lies just after the letter, so for "64M$0x10000000" a
// caller can go on at the '$'.
const number_case size_cases[] = {
    {"512M", 0, 0x20000000, 4},
    {"1g", 0, 0x40000000, 2},
    {"16", 0, 16, 2},
    {"4k", 0, 4096, 2},
    {"2T", 0, 2ull << 40, 2},
    {"1p", 0, 1ull << 50, 2},
    {"3E", 0, 3ull << 60, 2},
    {"0x10M#", 0, 16ull << 20, 5},
    {"64M$0x10000000", 0, 64ull << 20, 3},
    {"1x", 0, 1, 1},
    {"G", 0, 0, 1},  // no digits, but the suffix is still consumed
    {"", 0, 0, 0},
};

TEST(parse_size_suffix_table) {
  for (const number_case &c : size_cases) {
    const char *end = nullptr;
    uint64_t v = parse_size_suffix(c.text, &end);
    if (v != c.value || size_t(end - c.text) != c.consumed)
      check::fail(__FILE__, __LINE__,
                  std::string("'") + c.text + "': " + check::show(v) + " consumed " + std::to_string(end - c.text));
  }
  EXPECT_EQ(parse_size_suffix("1K", nullptr), uint64_t(1024));
}

struct strict_case {
  const char *text;
  unsigned base;
  // 0 on success, otherwise a negated errno value: -22 is EINVAL for malformed text, -34 is ERANGE
  // for a number over 64 bits.
  int result;
  uint64_t value;
};

// The whole text must be the number, with at most one '+' before it and one newline after it. A
// blank, a minus sign or a second newline is refused.
const strict_case strict_cases[] = {
    {"+12\n", 0, 0, 12},
    {"12 ", 0, -22, 0},
    {"18446744073709551616", 0, -34, 0},
    {"18446744073709551615", 0, 0, UINT64_MAX},
    {"0xffffffffffffffff", 0, 0, UINT64_MAX},
    {"0x10000000000000000", 0, -34, 0},
    {"0x7fe9b000", 0, 0, 0x7fe9b000},
    {"0x7fe9b000", 16, 0, 0x7fe9b000},
    {"7fe9b000", 16, 0, 0x7fe9b000},
    {"0x", 16, -22, 0},
    {"0x", 0, -22, 0},  // "0" in base 8, then the stray "x"
    {"", 0, -22, 0},
    {"+", 0, -22, 0},
    {"-1", 0, -22, 0},
    {"++1", 0, -22, 0},
    {"1\n\n", 0, -22, 0},
    {"010", 0, 0, 8},
    {"09", 0, -22, 0},
    {"99999999999999999999x", 10, -34, 0},  // overflow is reported first
    {"12", 10, 0, 12},
};

TEST(parse_unsigned_strict_table) {
  for (const strict_case &c : strict_cases) {
    // Both functions must give the same answers, including for values that need all 64 bits.
    for (int (*fn)(const char *, unsigned, uint64_t *) : {parse_unsigned_strict, parse_ulong_strict}) {
      uint64_t v = 0x5a5a5a5a;
      int r = fn(c.text, c.base, &v);
      // On failure the output must keep the marker 0x5a5a5a5a, so callers may rely on their preset
      // value surviving an error.
      if (r != c.result || v != (r == 0 ? c.value : 0x5a5a5a5a))
        check::fail(__FILE__, __LINE__,
                    std::string("'") + c.text + "' base " + std::to_string(c.base) + ": " + std::to_string(r) +
                        " value " + check::show(v));
    }
  }
}

// The strict parser against the C library's strtoull on random texts: it
// accepts exactly the texts that strtoull reads to their end (but for one
// final '\n'), with at least one digit and no overflow, and agrees on the
// value and on overflow.
TEST(parse_unsigned_strict_against_strtoull) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(2104);
  const char alphabet[] = "0123456789abcdefABxX+\n";
  unsigned compared = 0;
  for (int round = 0; round < 50000; round++) {
    std::string text;
    size_t n = rng() % 24;
    // One less than the array size keeps the terminating NUL out of the choice.
    for (size_t i = 0; i < n; i++) text += alphabet[rng() % (sizeof alphabet - 1)];
    for (unsigned base : {0u, 8u, 10u, 16u}) {
      uint64_t ours = 0;
      int r = parse_unsigned_strict(text.c_str(), base, &ours);
      // strtoull also skips leading blanks ('\n' is the one in the
      // alphabet); both take one '+'.
      if (!text.empty() && text[0] == '\n') continue;
      // strtoull sets errno on overflow but does not clear it on success, so a value from an
      // earlier round would look like an overflow.
      errno = 0;
      char *end = nullptr;
      unsigned long long theirs = strtoull(text.c_str(), &end, int(base));
      bool overflow = errno == ERANGE;
      const char *rest = end;
      if (*rest == '\n') rest++;
      bool digits = end != text.c_str() && !(end == text.c_str() + 1 && text[0] == '+');
      // strtoull reads "0x" with base 16 as the digit 0 followed by "x";
      // the prefix rule here skips it and then finds no digit.
      bool bare_prefix16 = base == 16 && text.size() >= 2 && text[text[0] == '+'] == '0' &&
                           (text[1 + (text[0] == '+')] == 'x' || text[1 + (text[0] == '+')] == 'X');
      if (bare_prefix16) continue;
      // The order matters: missing digits first, then overflow, then leftover text. A number that
      // is too large and also has junk behind it must give -34.
      int want = !digits ? -22 : overflow ? -34 : *rest ? -22 : 0;
      compared++;
      if (r != want || (r == 0 && ours != theirs)) {
        check::fail(__FILE__, __LINE__,
                    "'" + text + "' base " + std::to_string(base) + ": " + std::to_string(r) + " vs " + std::to_string(want));
        return;
      }
    }
  }
  // Of the 200000 pairs some are skipped above; this makes sure that the skips do not leave the
  // comparison nearly empty.
  EXPECT(compared > 100000);
}

// A warning is due only if the destination starts inside the source, after its first byte: offset
// 3 with 4 bytes warns, offset 4 just touches and does not. With the destination below the source,
// a forward copy reads each byte before overwriting it, so no warning is expected.
TEST(memcpy_overlap) {
  struct overlap_case {
    int dst_offset;  // destination minus source
    size_t n;
    bool warns;
  } cases[] = {
      {1, 4, true}, {-1, 4, false}, {0, 4, false}, {4, 4, false}, {3, 4, true},
      {1, 0, false}, {8, 40, true}, {-8, 40, false}, {40, 40, false}, {1, 33, true},
      {-1, 33, false},
  };
  for (const overlap_case &c : cases) {
    uint8_t area[128], want[128];
    // 7 is odd, so i * 7 + 1 modulo 256 is different for each of the 128 bytes and a misplaced
    // byte cannot go unnoticed.
    for (int i = 0; i < 128; i++) area[i] = uint8_t(i * 7 + 1);
    memcpy(want, area, sizeof area);
    uint8_t *src = area + 40, *dst = area + 40 + c.dst_offset;
    // memmove on a second copy gives the expected bytes for the whole area, so stray writes around
    // the destination are found as well.
    memmove(want + 40 + c.dst_offset, want + 40, c.n);
    warnings.clear();
    void *r = boot_memcpy(dst, src, c.n);
    EXPECT_EQ(r, static_cast<void *>(dst));
    std::string what = "offset " + std::to_string(c.dst_offset) + " n " + std::to_string(c.n);
    if (memcmp(area, want, sizeof area) != 0) check::fail(__FILE__, __LINE__, what + ": wrong bytes");
    if (warnings.size() != (c.warns ? 1u : 0u)) check::fail(__FILE__, __LINE__, what + ": warnings");
    if (c.warns && !warnings.empty()) EXPECT_EQ(warnings[0], std::string("Avoiding potentially unsafe overlapping memcpy()!"));
  }
}

TEST(memcpy_disjoint_lengths_and_alignments) {
  std::vector<uint8_t> src(300), dst(300);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i ^ 0xa5);
  warnings.clear();
  // Tries each pairing of source and destination offsets within 8 bytes, with lengths on and next
  // to multiples of 8. The largest reach, 7 + 255, stays within the 300 bytes.
  for (size_t so = 0; so < 8; so++)
    for (size_t dof = 0; dof < 8; dof++)
      for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255}) {
        // Refilled for each copy, so bytes before and after the target must still read 0xee.
        std::fill(dst.begin(), dst.end(), 0xee);
        boot_memcpy(dst.data() + dof, src.data() + so, n);
        bool ok = memcmp(dst.data() + dof, src.data() + so, n) == 0;
        for (size_t i = 0; i < dof; i++) ok = ok && dst[i] == 0xee;
        for (size_t i = dof + n; i < dst.size(); i++) ok = ok && dst[i] == 0xee;
        if (!ok) check::fail(__FILE__, __LINE__, "so " + std::to_string(so) + " do " + std::to_string(dof) + " n " + std::to_string(n));
      }
  EXPECT(warnings.empty());
}

TEST(block_command_line_lookups) {
  static boot_parameter_block block;
  memset(&block, 0, sizeof block);
  boot_block_pointer = &block;
  char buffer[32] = "untouched";
  // No command line: -1 from both lookups, the buffer left alone.
  EXPECT_EQ(boot_cmdline_address(), uint64_t(0));
  EXPECT_EQ(cmdline_has_option("nokaslr"), -1);
  EXPECT_EQ(cmdline_option_value("console", buffer, sizeof buffer), -1);
  EXPECT_EQ(std::string(buffer), "untouched");

  static char text[] = "quiet nokaslr console=ttyS0,115200";
  uint64_t address = reinterpret_cast<uintptr_t>(text);
  // The lookups find the text through these two halves, so both must be set before the first call.
  block.header.cmdline_address_low = uint32_t(address);
  block.cmdline_address_high = uint32_t(address >> 32);
  EXPECT_EQ(boot_cmdline_address(), address);
  EXPECT_EQ(cmdline_has_option("nokaslr"), 7);
  EXPECT_EQ(cmdline_has_option("no5lvl"), 0);
  EXPECT_EQ(cmdline_option_value("console", buffer, sizeof buffer), 12);
  EXPECT_EQ(std::string(buffer), "ttyS0,115200");

  // The halves combine as (high << 32) | low.
  block.header.cmdline_address_low = 0x89abcdef;
  // This address points at no text, so from here on only boot_cmdline_address may be called; a
  // lookup would read from it.
  block.cmdline_address_high = 0x1;
  EXPECT_EQ(boot_cmdline_address(), uint64_t(0x189abcdef));
  // Cleared so that later code in this program cannot follow the made-up address.
  boot_block_pointer = nullptr;
}

} // namespace
