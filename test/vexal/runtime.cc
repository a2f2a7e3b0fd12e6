// The image's memmove and memset against the host library's, over every
// overlap, alignment and length class.
#include "harness/check.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Runs boot_memmove and boot_memset next to the host's functions on equal buffers. Both the
// returned pointer and the whole buffer are compared, so a stray write outside the requested range
// counts as a mismatch too.
extern "C" void *boot_memmove(void *, const void *, size_t);
extern "C" void *boot_memset(void *, int, size_t);

TEST(memmove_matches_every_overlap_and_alignment) {
  std::vector<uint8_t> base(160);
  // 37 is odd, so the 160 values are all different modulo 256 and a byte taken from the wrong
  // place shows up.
  for (size_t i = 0; i < base.size(); i++) base[i] = uint8_t(i * 37 + 11);
  int mismatches = 0;
  for (size_t src = 0; src < 24; src++)
    for (size_t dst = 0; dst < 24; dst++)
      for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 100}) {
        std::vector<uint8_t> a = base, b = base;
        void *r = boot_memmove(a.data() + dst, a.data() + src, n);
        memmove(b.data() + dst, b.data() + src, n);
        if (r != a.data() + dst || a != b) mismatches++;
      }
  EXPECT_EQ(mismatches, 0);
}

TEST(memset_matches) {
  int mismatches = 0;
  for (size_t off = 0; off < 16; off++)
    for (size_t n : {0, 1, 7, 8, 9, 31, 64, 65}) {
      std::vector<uint8_t> a(96, 0x11), b(96, 0x11);
      void *r = boot_memset(a.data() + off, 0x1a5, n);  // only the low byte counts
      memset(b.data() + off, 0xa5, n);
      if (r != a.data() + off || a != b) mismatches++;
    }
  EXPECT_EQ(mismatches, 0);
}
