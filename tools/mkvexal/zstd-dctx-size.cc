// Prints the decoding-context size of the installed zstd library, which the
// build compares with the image's workspace.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>

int main() {
  printf("%zu\n", ZSTD_estimateDCtxSize());
  return 0;
}
