// The test kernel's SHA-256 against published answers and sha256sum.
#include "harness/check.h"
#include "test/kernel/sha256.h"

#include <cstdio>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

using namespace test_kernel;

namespace {

std::string hex_digest(const void *data, size_t n, size_t piece) {
  sha256_state s;
  sha256_init(&s);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t done = 0; done < n;) {
    size_t k = std::min(piece, n - done);
    sha256_update(&s, p + done, k);
    done += k;
  }
  uint8_t d[32];
  sha256_final(&s, d);
  return check::hex(d, 32);
}

TEST(sha256_published_answers) {
  EXPECT_EQ(hex_digest("", 0, 1), std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(hex_digest("abc", 3, 1), std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  const char *m = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex_digest(m, strlen(m), 7), std::string("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
  std::vector<uint8_t> million(1000000, 'a');
  EXPECT_EQ(hex_digest(million.data(), million.size(), 4096),
            std::string("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

// Lengths around the block and padding boundaries, fed in pieces of
// several sizes, against sha256sum.
TEST(sha256_matches_sha256sum) {
  std::mt19937 rng(5);
  char path[] = "/tmp/test-kernel-sha256-XXXXXX";
  int fd = mkstemp(path);
  REQUIRE(fd >= 0);
  close(fd);
  for (size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65537}) {
    std::vector<uint8_t> data(n);
    for (auto &b : data) b = uint8_t(rng());
    FILE *f = fopen(path, "wb");
    REQUIRE(f);
    fwrite(data.data(), 1, n, f);
    fclose(f);
    std::string cmd = std::string("sha256sum ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    REQUIRE(p);
    char out[65] = {};
    REQUIRE(fread(out, 1, 64, p) == 64);
    pclose(p);
    for (size_t piece : {size_t(1), size_t(13), size_t(64), n})
      if (hex_digest(data.data(), n, piece) != out)
        check::fail(__FILE__, __LINE__, "length " + std::to_string(n) + " piece " + std::to_string(piece));
  }
  unlink(path);
}

} // namespace
