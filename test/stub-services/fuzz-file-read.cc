// Fuzzes whole-file reads and directory walks against a file system whose
// sizes, short reads, failures and entry names come from the input: the
// contents must be exactly what the file gave (never more than its claimed
// size or the caller's limit), followed by the terminating zeros inside the
// buffer; every handle is closed and nothing leaks; a directory walk ends.
#include "stub/fuzz-shim.h"

#include "fakefw/services-ext.h"
#include "fakefw/stub-env.h"

#include "src/boot/util.h"

#include <cstdlib>
#include <cstring>

static fakefw::stub_env *env;
static EFI_HANDLE device;

struct reader {
  const uint8_t *p;
  size_t n;
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && n; i++, p++, n--) v |= uint64_t(*p) << (8 * i);
    return v;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!env) {
    env = new fakefw::stub_env;
    device = env->fw.new_handle();
  }
  reader in{data, size};
  size_t pool_before = env->fw.pool_outstanding();
  {
    fakefw::scripted_volume vol(env->fw, device);
    uint64_t flags = in.take(1);
    size_t have = size_t(in.take(2)) % 70000;
    std::vector<uint8_t> bytes(have);
    for (size_t i = 0; i < have; i++) bytes[i] = uint8_t(i * 13);
    auto f = vol.add_file(u"\\f", bytes);
    if (flags & 1) {
      f->claim_size = true;
      // Small claims around the real size, or anything at all.
      f->claimed_size = (flags & 2) ? in.take(8) : have + int64_t(int8_t(in.take(1)));
    }
    f->read_limit = in.take(2);
    if (flags & 4) f->read_fail_at = unsigned(in.take(1) % 4);
    uint64_t max = (flags & 8) ? in.take(4) : FILE_READ_SIZE_MAX;

    // Entries with names of any length up to 600 units.
    auto d = vol.add_dir(u"\\d");
    d->dot_entries = flags & 16;
    unsigned n_entries = unsigned(in.take(1) % 6);
    for (unsigned i = 0; i < n_entries; i++) {
      auto e = std::make_shared<fakefw::scripted_node>();
      e->name = std::u16string(size_t(in.take(2) % 600) + 1, char16_t(u'a' + i));
      d->children.push_back(e);
    }

    env->fw.fail_allocation = [](const fakefw::alloc_request &r) { return r.size > (1u << 20); };
    EFI_FILE_PROTOCOL *root = nullptr;
    if (open_volume(vol.handle, &root) != EFI_SUCCESS) abort();

    char *buf = nullptr;
    uint64_t got = UINT64_MAX;
    EFI_STATUS st = file_read(root, u"\\f", &buf, &got, max);
    uint64_t claimed = f->claim_size ? f->claimed_size : have;
    if (st == EFI_SUCCESS) {
      if (got > claimed || got > have || got > max) abort();
      if (memcmp(buf, bytes.data(), got) != 0) abort();
      for (uint64_t i = 0; i < 2 + (got & 1); i++)
        if (buf[got + i] != 0) abort();
      if (env->fw.pool_size(buf) != claimed + 2 + (claimed & 1)) abort();
      free_pool(buf);
    } else {
      if (buf) abort();
      if (claimed > max || claimed > FILE_READ_SIZE_MAX) {
        if (st != EFI_BAD_BUFFER_SIZE || f->reads != 0) abort();
      }
    }

    EFI_FILE_PROTOCOL *dir = nullptr;
    if (open_directory(root, u"\\d", &dir) != EFI_SUCCESS) abort();
    EFI_FILE_INFO *info = nullptr;
    uint64_t info_size = 0;
    unsigned seen = 0;
    for (;;) {
      if (readdir(dir, &info, &info_size) != EFI_SUCCESS) abort();
      if (!info) break;
      if (info_size < SIZE_OF_EFI_FILE_INFO + 2 * (std::u16string(info->FileName).size() + 1)) abort();
      if (++seen > n_entries + 2) abort();
    }
    if (seen != n_entries + (d->dot_entries ? 2 : 0)) abort();
    dir->Close(dir);
    root->Close(root);
    if (vol.open_handles() != 0) abort();
    env->fw.fail_allocation = nullptr;
  }
  if (env->fw.pool_outstanding() != pool_before) abort();
  return 0;
}
