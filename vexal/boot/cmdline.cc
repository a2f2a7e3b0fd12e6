/*
 * Looks up options on the boot command line and splits it into words. The two lookup functions
 * fetch the text through boot_block_pointer, which must be set by then, and pass it to scanners
 * that only read it. Each scanner is a byte-by-byte state machine: a word start leads to a
 * comparison, and a mismatch skips to the next blank. The tokenizer works differently: it writes
 * NULs into the caller's text, so its results point into that buffer and live as long as it does.
 */
#include "vexal/boot/cmdline.h"

#include "vexal/boot/bootparam.h"
#include "vexal/boot/string.h"

namespace vexal {

namespace {

// The command-line scanners' blank: any byte from 0x01 to 0x20.
inline bool is_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// End of what a scanner may read: 64 KiB from the 16-byte-aligned start.
inline uintptr_t scan_limit(const char *text) {
  // Text at 0x1234 gives start 0x1230 and limit 0x11230. If the sum wraps at the top of the
  // address space, the limit becomes the highest address instead.
  uintptr_t start = reinterpret_cast<uintptr_t>(text) & ~uintptr_t(15);
  uintptr_t limit = start + 0x10000;
  return limit < start ? UINTPTR_MAX : limit;
}

enum class scan_state { word_start, compare, skip, copy };

// The block's command line; NULL when there is none. The boot path runs
// identity-mapped, so the physical address is the pointer.
inline const char *block_cmdline() {
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(boot_cmdline_address()));
}

} // namespace

uint64_t boot_cmdline_address() { return block_cmdline_address(*boot_block_pointer); }

int cmdline_option_value(const char *key, char *buffer, size_t size) {
  return cmdline_value_scan(block_cmdline(), key, buffer, size);
}

int cmdline_has_option(const char *word) { return cmdline_flag_scan(block_cmdline(), word); }

int cmdline_value_scan(const char *text, const char *key, char *buffer, size_t size) {
  // The buffer is left untouched here, whereas a scan without a match leaves an empty string in
  // it.
  if (!text) return -1;
  uintptr_t limit = scan_limit(text);
  int len = -1;
  char *out = buffer;
  const char *k = key;
  scan_state state = scan_state::word_start;
  for (const char *p = text; reinterpret_cast<uintptr_t>(p) < limit; p++) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (!c) break;
    switch (state) {
    case scan_state::word_start:
      if (is_blank(c)) break;
      state = scan_state::compare;
      k = key;
      [[fallthrough]];
    case scan_state::compare:
      if (is_blank(c)) {
        state = scan_state::word_start;
      } else if (c == '=' && !*k) {
        // Each further match restarts the copy, so the last one wins: "a=1 a=23" with key "a"
        // yields "23" and returns 2.
        len = 0;
        out = buffer;
        state = scan_state::copy;
      } else if (*k && c == static_cast<uint8_t>(*k)) {
        k++;
      } else {
        // Also reached when the text word is longer than the key, as "keyboard=1" is for "key".
        state = scan_state::skip;
      }
      break;
    case scan_state::skip:
      if (is_blank(c)) state = scan_state::word_start;
      break;
    case scan_state::copy:
      if (is_blank(c)) {
        state = scan_state::word_start;
      } else {
        len++;
        // Counting goes on after the buffer is full: value "23" with size 2 stores "2" and still
        // returns 2, so a result of at least size means truncation.
        if (static_cast<size_t>(len) < size) *out++ = static_cast<char>(c);
      }
      break;
    }
  }
  if (size) *out = 0;
  return len;
}

int cmdline_flag_scan(const char *text, const char *word) {
  if (!text) return -1;
  uintptr_t limit = scan_limit(text);
  const char *w = word;
  int position = 0;
  scan_state state = scan_state::word_start;
  const char *p = text;
  for (; reinterpret_cast<uintptr_t>(p) < limit; p++) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (!c) break;
    switch (state) {
    case scan_state::word_start:
      if (is_blank(c)) break;
      state = scan_state::compare;
      w = word;
      // Taken at the first byte of the word: "quiet" in "ro quiet" gives 4.
      position = static_cast<int>(p - text) + 1;
      [[fallthrough]];
    case scan_state::compare:
      // Tested before the byte is compared, so a match needs a blank right after the word. An
      // empty word never matches, since a text word has at least one byte.
      if (!*w) {
        if (is_blank(c)) return position;
        state = scan_state::skip;  // the text word goes on
      } else if (is_blank(c)) {
        state = scan_state::word_start;
      } else if (c != static_cast<uint8_t>(*w)) {
        state = scan_state::skip;
      } else {
        w++;
      }
      break;
    case scan_state::skip:
    case scan_state::copy:
      if (is_blank(c)) state = scan_state::word_start;
      break;
    }
  }
  // The text ends here (NUL or the scan limit): a word compared to its end
  // matches.
  if (state == scan_state::compare && !*w) return position;
  return 0;
}

char *next_param(char *args, char **param, char **value) {
  bool in_quotes = false, quoted = false;
  if (*args == '"') {
    args++;
    in_quotes = quoted = true;
  }
  size_t i = 0, equals = 0;
  for (; args[i]; i++) {
    if (is_space_class(static_cast<uint8_t>(args[i])) && !in_quotes) break;
    // An '=' in first place belongs to the word, which also lets 0 mean that none was found.
    if (equals == 0 && i > 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quotes = !in_quotes;
  }
  *param = args;
  if (!equals) {
    *value = nullptr;
  } else {
    // For foo="a b" c this cuts after foo; the value then starts past its opening quote, loses the
    // closing one, and the return value points at c.
    args[equals] = 0;
    *value = args + equals + 1;
    if (**value == '"') {
      (*value)++;
      if (args[i - 1] == '"') args[i - 1] = 0;
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;
  // Step over the separator only if there is one; at the end of the text, args must stay on the
  // NUL.
  if (args[i]) {
    args[i] = 0;
    args += i + 1;
  } else {
    args += i;
  }
  return skip_blanks(args);
}

}  // namespace vexal
