// SHA-256 and SHA-1 against the published FIPS 180-4 examples and against
// coreutils' sha256sum/sha1sum over many lengths and random feeding patterns.

#include "src/fundamental/sha256-fundamental.h"

#include "harness/check.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fakefw/stub-env.h"

namespace {

using bytes = std::vector<uint8_t>;

// Sets the hash words, the byte total and the buffered length; the rest keeps the 0xa5 fill, so
// code that relied on a zeroed buffer would give wrong digests.
sha256_context sha256_start() {
  sha256_context c;
  memset(&c, 0xa5, sizeof c);  // the caller's set-up must be all that counts
  for (int i = 0; i < 8; i++) c.H[i] = sha256_initial_hash[i];
  c.total = 0;
  c.buflen = 0;
  return c;
}

sha1_context sha1_start() {
  sha1_context c;
  for (int i = 0; i < 5; i++) c.h[i] = sha1_initial_hash[i];
  // The bit count is split in two 32-bit words, count[0] the low one and count[1] the high one.
  c.count[0] = c.count[1] = 0;
  memset(c.buffer, 0, sizeof c.buffer);
  return c;
}

// The caller-side finish: 0x80, zeros to 448 mod 512 bits, the bit count
// (taken before the padding) big-endian, digest big-endian, wipe.
void sha1_finish_caller(sha1_context *c, uint8_t out[20]) {
  // The count must be saved before any padding goes in, because sha1_process_bytes adds the
  // padding to it as well. The high word comes first.
  uint8_t count[8];
  for (int i = 0; i < 4; i++) {
    count[i] = uint8_t(c->count[1] >> (24 - 8 * i));
    count[4 + i] = uint8_t(c->count[0] >> (24 - 8 * i));
  }
  uint8_t b = 0x80;
  sha1_process_bytes(&b, 1, c);
  // The mask 504 keeps the bit count modulo 512 in whole bytes, and 448 leaves room for the 8
  // count bytes. "abc" is at 32 bits after the 0x80 and takes 52 zeros. A 56-byte message is at
  // 456, already past the mark, so 63 zeros carry it into a second block.
  b = 0;
  while ((c->count[0] & 504) != 448) sha1_process_bytes(&b, 1, c);
  // These 8 bytes complete the block, so the last compression happens here and h must not be read
  // earlier.
  sha1_process_bytes(count, 8, c);
  // i / 4 picks the word and i % 4 the byte within it, high byte first: byte 5 is h[1] >> 16.
  for (int i = 0; i < 20; i++) out[i] = uint8_t(c->h[i / 4] >> (24 - 8 * (i % 4)));
  memset(c, 0, sizeof *c);
}

// Lowercase digits, because the results are compared as text with the published digests and with
// the tools' output.
std::string to_hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Hashes in one call and also checks that sha256_finish returns the output pointer it was given.
std::string sha256_hex(const void *data, size_t n) {
  sha256_context c = sha256_start();
  sha256_process_bytes(data, n, &c);
  uint8_t out[32];
  EXPECT(sha256_finish(&c, out) == out);
  return to_hex(out, 32);
}

std::string sha1_hex(const void *data, size_t n) {
  sha1_context c = sha1_start();
  sha1_process_bytes(data, n, &c);
  uint8_t out[20];
  sha1_finish_caller(&c, out);
  return to_hex(out, 20);
}

// Feeds `data` in the chunk sizes given (cycled; the rest in one piece),
// each chunk copied first to a fresh buffer at byte offset `misalign`.
template <typename Ctx, typename Feed>
void feed_chunks(const bytes &data, const std::vector<size_t> &chunks, unsigned misalign, Ctx *c, Feed feed) {
  // pos counts bytes fed and k counts chunks taken. Empty data skips the loop, so feed is not
  // called and the digest is that of the untouched start state. A list made up of zeros would not
  // advance pos, so callers must include a non-zero size.
  size_t pos = 0, k = 0;
  std::vector<uint8_t> staging;
  while (pos < data.size()) {
    size_t n = chunks.empty() ? data.size() - pos : chunks[k++ % chunks.size()];
    if (n > data.size() - pos) n = data.size() - pos;
    // The 8 spare bytes make room for the offset, so misalign may be at most 8. The 0xee around
    // the chunk spoils the digest if the code reads outside it, and since the area is refilled for
    // the next chunk, a context that kept a pointer instead of copying a partial block would fail
    // too.
    staging.assign(n + 8, 0xee);
    uint8_t *at = staging.data() + misalign;
    memcpy(at, data.data() + pos, n);
    feed(at, n, c);
    pos += n;
  }
}

std::string sha256_chunked(const bytes &data, const std::vector<size_t> &chunks, unsigned misalign) {
  sha256_context c = sha256_start();
  feed_chunks(data, chunks, misalign, &c, sha256_process_bytes);
  uint8_t out[32];
  sha256_finish(&c, out);
  return to_hex(out, 32);
}

std::string sha1_chunked(const bytes &data, const std::vector<size_t> &chunks, unsigned misalign) {
  sha1_context c = sha1_start();
  feed_chunks(data, chunks, misalign, &c, sha1_process_bytes);
  uint8_t out[20];
  sha1_finish_caller(&c, out);
  return to_hex(out, 20);
}

bytes from_string(const std::string &s) { return bytes(s.begin(), s.end()); }

// FIPS 180-4 / NIST example messages and their published digests.
struct vector_case {
  const char *name;
  std::string message;
  const char *sha256;
  const char *sha1;
};

// Built once on first use and shared, which matters for the million-byte message.
const std::vector<vector_case> &standard_vectors() {
  static const std::vector<vector_case> v = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"896-bit",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"million-a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  return v;
}

TEST(standard_vectors_one_call) {
  for (const auto &v : standard_vectors()) {
    EXPECT_EQ(sha256_hex(v.message.data(), v.message.size()), std::string(v.sha256));
    EXPECT_EQ(sha1_hex(v.message.data(), v.message.size()), std::string(v.sha1));
  }
}

TEST(standard_vectors_in_pieces) {
  // One byte at a time, pieces that straddle block boundaries, and every
  // misalignment of the source.
  const std::vector<std::vector<size_t>> patterns = {{1}, {3}, {63}, {65}, {7, 120, 1}, {64}, {129, 0, 2}};
  for (const auto &v : standard_vectors()) {
    // Leaves out the million-byte message, which would be fed 28 times per hash, four of them a
    // byte at a time.
    if (v.message.size() > 10000) continue;
    bytes m = from_string(v.message);
    for (const auto &pat : patterns)
      for (unsigned mis = 0; mis < 4; mis++) {
        EXPECT_EQ(sha256_chunked(m, pat, mis), std::string(v.sha256));
        EXPECT_EQ(sha1_chunked(m, pat, mis), std::string(v.sha1));
      }
  }
}

TEST(abc_three_ways) {
  const char *want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc", 3), std::string(want));
  sha256_context c = sha256_start();
  sha256_process_bytes("a", 1, &c);
  sha256_process_bytes("b", 1, &c);
  sha256_process_bytes("c", 1, &c);
  uint8_t out[32];
  sha256_finish(&c, out);
  EXPECT_EQ(to_hex(out, 32), std::string(want));
  // The aligned array makes buf + 1 certain to be an odd address, so the message is read from a
  // misaligned source.
  alignas(8) char buf[8] = {'x', 'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(buf + 1, 3), std::string(want));
}

// Compares whole contexts, so a change to the buffered bytes or the counts is caught as well as
// one to the hash words. The 5 bytes fed first make sure that a partial block is waiting. A null
// pointer is allowed when the length is 0.
TEST(zero_byte_feed_changes_nothing) {
  sha256_context a = sha256_start();
  sha256_process_bytes("hello", 5, &a);
  sha256_context b = a;
  sha256_process_bytes(nullptr, 0, &b);
  sha256_process_bytes("x", 0, &b);
  EXPECT_MEM(&a, &b, sizeof a);

  sha1_context s = sha1_start();
  sha1_process_bytes("hello", 5, &s);
  sha1_context t = s;
  sha1_process_bytes(nullptr, 0, &t);
  EXPECT_MEM(&s, &t, sizeof s);
}

// sha256_process_block must add its length to total itself. Comparing the hash words would not
// reveal a missing count, but the finished digests would, since the message length is part of the
// padding.
TEST(process_block_counts_total) {
  uint8_t blocks[192];
  for (int i = 0; i < 192; i++) blocks[i] = uint8_t(i * 7);
  sha256_context a = sha256_start();
  sha256_process_block(blocks, 192, &a);
  EXPECT_EQ(a.total, uint64_t(192));
  EXPECT_EQ(a.buflen, 0u);
  sha256_context b = sha256_start();
  sha256_process_bytes(blocks, 192, &b);
  EXPECT_MEM(a.H, b.H, sizeof a.H);
  uint8_t da[32], db[32];
  sha256_finish(&a, da);
  sha256_finish(&b, db);
  EXPECT_MEM(da, db, 32);
}

TEST(sha1_count_carries_into_high_word) {
  // The bit count's low word wraps: 2^32 bits = 2^29 bytes. Feeding that
  // many bytes in one call is too slow, so start from a counter just below
  // the wrap with an empty buffer and check the carry.
  sha1_context c = sha1_start();
  c.count[0] = 0xfffffe00u;  // 64-byte aligned bit count: buffer empty
  uint8_t block[64] = {};
  // The block adds 512 bits: 0xfffffe00 + 0x200 is 2^32, which leaves 0 in the low word and
  // carries 1.
  sha1_process_bytes(block, 64, &c);
  EXPECT_EQ(c.count[0], 0u);
  EXPECT_EQ(c.count[1], 1u);
}

TEST(null_context_is_an_assertion) {
  fakefw::stub_env env;
  fakefw::firmware &fw = env.fw;
  uint8_t block[64] = {}, out[32];
  const std::vector<std::function<void()>> calls = {
      [&] { sha256_process_bytes(block, 3, nullptr); },
      [&] { sha256_process_block(block, 64, nullptr); },
      [&] { sha256_finish(nullptr, out); },
  };
  for (const auto &call : calls) {
    fw.clear_console();
    // Cleared for each call because one test provokes several assertions in a row.
    stub_globals.assertion_in_progress = false;
    EXPECT(fakefw::runs_into_halt(call));
    EXPECT(fw.console_plain().find("Assertion 'ctx' failed") != std::string::npos);
  }
}

// Runs `tool` on every file in dir and returns name -> hex digest.
std::map<std::string, std::string> run_tool(const std::string &tool, const std::string &dir,
                                            const std::vector<std::string> &names) {
  // The directory is quoted but the names are not, so they must be plain words; make_corpus builds
  // them from letters and digits.
  std::string cmd = "cd '" + dir + "' && " + tool;
  for (const auto &n : names) cmd += " " + n;
  std::map<std::string, std::string> r;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    // The tools print the digest, two spaces and the name, so the first double space separates
    // them.
    size_t sp = s.find("  ");
    if (sp == std::string::npos) continue;
    std::string name = s.substr(sp + 2);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    r[name] = s.substr(0, sp);
  }
  // A tool that reports failure yields an empty map, as does a failed popen, and the caller's size
  // check then stops the test instead of comparing against partial results.
  if (pclose(p) != 0) r.clear();
  return r;
}

struct generated {
  std::string name;
  bytes data;
};

// One generator serves both the corpus and the feeding patterns. The seed is printed on first use,
// and setting SHA_TEST_SEED to it repeats the same draws; base 0 also accepts it in hex. Adding or
// reordering draws changes what a given seed produces.
std::mt19937_64 &rng() {
  static std::mt19937_64 g([] {
    const char *e = getenv("SHA_TEST_SEED");
    uint64_t seed = e ? strtoull(e, nullptr, 0) : uint64_t(time(nullptr));
    printf("# SHA_TEST_SEED=%llu\n", (unsigned long long)seed);
    return seed;
  }());
  return g;
}

bytes random_bytes(size_t n) {
  bytes b(n);
  for (auto &x : b) x = uint8_t(rng()());
  return b;
}

std::vector<generated> make_corpus() {
  // Gives 201 + 57 + 24 = 282 entries. Their names must differ, as they serve as file names and as
  // map keys. At 55 bytes the 0x80 and the 8-byte length just fill one block; 56 needs a second.
  std::vector<generated> v;
  // Every length from 0 to 3 blocks and a bit, so 55/56/63/64 and the
  // second-block cases 119/120/127/128 are all there.
  for (size_t n = 0; n <= 3 * 64 + 8; n++) v.push_back({"len" + std::to_string(n), random_bytes(n)});
  // Around larger boundaries.
  for (size_t base : {1024u, 4096u, 65536u})
    for (int d = -9; d <= 9; d++) v.push_back({"big" + std::to_string(base + d), random_bytes(base + d)});
  // Random sizes.
  for (int i = 0; i < 24; i++) {
    size_t n = rng()() % 300000;
    v.push_back({"rnd" + std::to_string(i), random_bytes(n)});
  }
  return v;
}

std::vector<size_t> random_chunks() {
  std::vector<size_t> c;
  int n = 1 + int(rng()() % 12);
  for (int i = 0; i < n; i++) {
    switch (rng()() % 4) {
    case 0: c.push_back(rng()() % 4); break;             // tiny, zero included
    case 1: c.push_back(rng()() % 130); break;           // around a block or two
    // Zero to four whole blocks plus 0 to 2 bytes, which lands on a block boundary or just past
    // it.
    case 2: c.push_back(64 * (rng()() % 5) + rng()() % 3); break;
    default: c.push_back(rng()() % 5000); break;
    }
  }
  c.push_back(1 + rng()() % 200);  // zero-length pieces alone would never finish
  return c;
}

TEST(against_coreutils) {
  char tmpl[] = "/tmp/sha-test.XXXXXX";
  REQUIRE(mkdtemp(tmpl) != nullptr);
  std::string dir = tmpl;
  std::vector<generated> corpus = make_corpus();
  std::vector<std::string> names;
  for (const auto &g : corpus) {
    FILE *f = fopen((dir + "/" + g.name).c_str(), "wb");
    REQUIRE(f != nullptr);
    // Empty data may have a null pointer, so the write is skipped; fopen has already created the
    // empty file that the tools need.
    if (!g.data.empty()) REQUIRE(fwrite(g.data.data(), 1, g.data.size(), f) == g.data.size());
    // Closing flushes the data, which has to be on disk before the tools read it.
    fclose(f);
    names.push_back(g.name);
  }
  auto want256 = run_tool("sha256sum", dir, names);
  auto want1 = run_tool("sha1sum", dir, names);
  // With a digest for each file confirmed here, the [] lookups below find existing entries and do
  // not insert empty ones.
  REQUIRE(want256.size() == corpus.size());
  REQUIRE(want1.size() == corpus.size());

  int compared = 0;
  for (const auto &g : corpus) {
    const std::string &w256 = want256[g.name];
    const std::string &w1 = want1[g.name];
    EXPECT_EQ(sha256_hex(g.data.data(), g.data.size()), w256);
    EXPECT_EQ(sha1_hex(g.data.data(), g.data.size()), w1);
    // Several random feeding patterns from random misalignments.
    for (int k = 0; k < 4; k++) {
      std::vector<size_t> chunks = random_chunks();
      unsigned mis = unsigned(rng()() % 4);
      std::string got = sha256_chunked(g.data, chunks, mis);
      if (got != w256) {
        // Lists the chunk sizes in the failure message, so the feeding pattern can be repeated
        // without replaying the random draws.
        std::string pat;
        for (size_t s : chunks) pat += std::to_string(s) + ",";
        ::check::fail(__FILE__, __LINE__, "sha256 " + g.name + " chunks " + pat + " misalign " + std::to_string(mis));
      }
      got = sha1_chunked(g.data, chunks, mis);
      if (got != w1) {
        std::string pat;
        for (size_t s : chunks) pat += std::to_string(s) + ",";
        ::check::fail(__FILE__, __LINE__, "sha1 " + g.name + " chunks " + pat + " misalign " + std::to_string(mis));
      }
      compared++;
    }
  }
  EXPECT(compared == int(corpus.size()) * 4);

  // rmdir removes only an empty directory, so the files have to go first.
  for (const auto &n : names) unlink((dir + "/" + n).c_str());
  rmdir(dir.c_str());
}

} // namespace
