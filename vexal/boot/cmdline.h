// Kernel command-line lookups and the in-place tokenizer.
//
// The scanners read at most 64 KiB counted from the 16-byte-aligned start of
// the text, even when it has no terminating NUL. Lookups on the block's
// command line return -1 when the block has none.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vexal {

// Physical address of the command line in the block at boot_block_pointer
// (0: none).
uint64_t boot_cmdline_address();

// Value of the last key=value word of the block's command line.
int cmdline_option_value(const char *key, char *buffer, size_t size);
// 1-based position of the first word equal to word; 0 when absent.
int cmdline_has_option(const char *word);

// Stores at most size - 1 bytes of the value of the last word of the form
// key=value, NUL-terminated when size is non-zero, and returns its full
// length; -1 when no word matched or text is NULL.
int cmdline_value_scan(const char *text, const char *key, char *buffer, size_t size);
// Byte position (1-based) of the first word equal to word, 0 when absent,
// -1 when text is NULL.
int cmdline_flag_scan(const char *text, const char *word);

// Splits the next word off args in place: *param is the word (or the key),
// *value what follows its first '=' (NULL without one); double quotes group
// blanks and are removed around a whole word or a value. Returns the start
// of the next word.
char *next_param(char *args, char **param, char **value);

}  // namespace vexal
