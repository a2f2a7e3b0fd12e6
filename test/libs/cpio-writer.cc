// Writes archives with the stub's cpio writer into a directory, for checks
// by GNU cpio and bsdtar (test/libs/cpio-tools.sh).
//
//   CPIO_OUT=OUTDIR cpio-writer
//
// For every archive NAME it writes OUTDIR/NAME.cpio, the contents of each
// file it packed under OUTDIR/NAME.src/<path>, and OUTDIR/NAME.manifest
// with one line per record: "d MODE 0 PATH" or "f MODE SIZE PATH" (MODE in
// octal, the access bits only).

#include "src/boot/cpio.h"

#include "harness/check.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fakefw/stub-env.h"

namespace {

struct file_entry {
  std::u16string name;
  std::vector<uint8_t> contents;
};

struct archive_plan {
  const char *name;
  const char *prefix;
  uint32_t dir_mode, file_mode;
  std::vector<file_entry> files;
};

std::vector<uint8_t> text(const char *s) { return std::vector<uint8_t>(s, s + strlen(s)); }

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

bool mkdirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') {
      std::string p = path.substr(0, i);
      if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  return true;
}

bool write_file(const std::string &path, const void *data, size_t n) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = n == 0 || fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

std::string ascii(const std::u16string &s) { return std::string(s.begin(), s.end()); }

// Parent directories the writer emits for a prefix: every "/" that closes a
// non-empty component.
std::vector<std::string> prefix_dirs(const std::string &p) {
  std::vector<std::string> v;
  for (size_t i = 1; i < p.size(); i++)
    if (p[i] == '/' && p[i - 1] != '/') v.push_back(p.substr(0, i));
  v.push_back(p);
  return v;
}

bool build(const std::string &outdir, const archive_plan &a) {
  uint32_t inode = 1;
  void *buf = nullptr;
  size_t size = 0;
  std::string manifest;

  if (pack_cpio_prefix(a.prefix, a.dir_mode, &inode, &buf, &size) != EFI_SUCCESS) return false;
  for (const auto &d : prefix_dirs(a.prefix)) {
    char line[512];
    snprintf(line, sizeof line, "d %04o 0 %s\n", d == a.prefix ? a.dir_mode : 0555u, d.c_str());
    manifest += line;
  }

  std::string src = outdir + "/" + a.name + ".src/";
  for (const auto &f : a.files) {
    if (pack_cpio_one(reinterpret_cast<const CHAR16 *>(f.name.c_str()), f.contents.empty() ? nullptr : f.contents.data(),
                      f.contents.size(), a.prefix, a.file_mode, &inode, &buf, &size) != EFI_SUCCESS)
      return false;
    std::string path = std::string(a.prefix) + "/" + ascii(f.name);
    char line[512];
    snprintf(line, sizeof line, "f %04o %zu %s\n", a.file_mode, f.contents.size(), path.c_str());
    manifest += line;
    std::string dest = src + path;
    if (!mkdirs(dest.substr(0, dest.rfind('/'))) || !write_file(dest, f.contents.data(), f.contents.size()))
      return false;
  }

  // The trailer, appended the way the archive's users do it.
  std::vector<uint8_t> archive(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
  archive.insert(archive.end(), cpio_trailer, cpio_trailer + CPIO_TRAILER_SIZE);
  free_pool(buf);

  return write_file(outdir + "/" + a.name + ".cpio", archive.data(), archive.size()) &&
         write_file(outdir + "/" + a.name + ".manifest", manifest.data(), manifest.size());
}

} // namespace

TEST(write_archives) {
  const char *dir = getenv("CPIO_OUT");
  REQUIRE(dir != nullptr);
  std::string out = dir;
  REQUIRE(mkdirs(out));
  fakefw::stub_env env;
  fakefw::firmware &fw = env.fw;

  const std::vector<archive_plan> archives = {
      // One 5-byte file below .extra: 380 bytes in all.
      {"example", ".extra", 0555, 0444, {{u"profile", text("hello")}}},
      {"credentials", ".extra/credentials", 0500, 0400,
       {{u"a.cred", text("secret-a\n")},
        {u"B.cred", {}},
        {u"x", text("1")},
        {u"four.cred", text("four")},
        {u"binary.cred", pattern(10001, 7)},
        {u"page.cred", pattern(4096, 9)}}},
      {"sysext", ".extra/sysext", 0555, 0444,
       {{u"usr-extra.raw", pattern(65537, 3)}, {u"n12345678901.raw", pattern(3, 4)}}},
      {"deep", "a/bb/ccc/dddd", 0555, 0444, {{u"leaf", text("deep leaf\n")}}},
      {"name-lengths", ".extra",
       0555,
       0444,
       {{u"a", pattern(1, 1)},
        {u"ab", pattern(2, 2)},
        {u"abc", pattern(3, 3)},
        {u"abcd", pattern(4, 4)},
        {u"abcde", pattern(5, 5)},
        {u"abcdef", pattern(6, 6)},
        {u"abcdefg", pattern(7, 7)},
        {u"abcdefgh", pattern(8, 8)}}},
  };
  for (const auto &a : archives) {
    if (!build(out, a)) ::check::fail(__FILE__, __LINE__, std::string("failed to build ") + a.name);
    EXPECT_EQ(fw.pool_outstanding(), size_t(0));
  }
}
