// The fake firmware's in-memory file system behind the simple file system
// and file protocols.
#include "fakefw/fakefw.h"

#include "harness/check.h"

#include <cstring>

namespace fakefw {

// A file or directory node. Parents own their children through shared pointers, while the link
// back is raw, which avoids an ownership cycle. Open handles share ownership too, so a deleted
// entry lives until its last handle is closed.
struct fs_entry {
  std::u16string name;
  bool directory = false;
  std::vector<uint8_t> data;
  std::vector<std::shared_ptr<fs_entry>> children; // creation order
  // Null marks the root; building a path and stepping to ".." both stop there.
  fs_entry *parent = nullptr;
  UINT64 attribute = 0;
  bool deleted = false;
};

// Folds ASCII letters only: 'a' (0x61) becomes 'A' (0x41). Other characters must match exactly.
static char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c; }
bool fs_names_equal(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

static std::shared_ptr<fs_entry> child(fs_entry *dir, const std::u16string &name) {
  for (auto &c : dir->children)
    if (fs_names_equal(c->name, name)) return c;
  return nullptr;
}

// Both slashes separate and empty pieces are dropped, so a doubled or trailing slash changes
// nothing and a lone slash gives an empty list. Whether the path was absolute is lost here, which
// is why Open looks at the first character itself.
std::vector<std::u16string> fs_path_components(const std::u16string &path) {
  std::vector<std::u16string> v;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') {
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) v.push_back(cur);
  return v;
}

// Walks up to the root and puts each name in front: BOOT inside EFI gives "\BOOT", then
// "\EFI\BOOT".
static std::u16string full_path(const fs_entry *e) {
  if (!e->parent) return u"\\";
  std::u16string p;
  for (; e->parent; e = e->parent) p = u"\\" + e->name + p;
  return p;
}

struct open_file {
  EFI_FILE_PROTOCOL proto; // first: the protocol pointer is the record pointer
  volume *vol;
  std::shared_ptr<fs_entry> entry;
  // A byte offset for a file, but the index of the next child to report for a directory.
  uint64_t pos = 0;
  bool writable = false;
};

struct file_ops {
  static open_file *of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<open_file *>(p); }
  // Asks the test's hook whether the operation should fail; without a hook it succeeds. Callers
  // consult it before they touch file data or the position.
  static EFI_STATUS fault(volume *v, const char *op, const fs_entry *e) {
    return v->fault ? v->fault(op, full_path(e)) : EFI_SUCCESS;
  }

  static EFI_FILE_PROTOCOL *open_entry(volume *v, std::shared_ptr<fs_entry> e, bool writable);

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode, UINT64 attrs) {
    if (!This || !out || !name) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    volume *v = f->vol;
    bool create = mode & EFI_FILE_MODE_CREATE;
    bool write = mode & EFI_FILE_MODE_WRITE;
    // Read access is required in every mode, and create is accepted only together with write.
    if (!(mode & EFI_FILE_MODE_READ) || (create && !write)) return EFI_INVALID_PARAMETER;
    if (write && v->read_only) return EFI_WRITE_PROTECTED;
    std::u16string path(name);
    fs_entry *dir = f->entry.get();
    std::shared_ptr<fs_entry> cur = f->entry;
    // A leading separator restarts at the volume root; otherwise the walk begins at the entry this
    // handle refers to. An empty path therefore reopens that same entry.
    if (!path.empty() && (path[0] == u'\\' || path[0] == u'/')) cur = v->root_;
    auto parts = fs_path_components(path);
    for (size_t i = 0; i < parts.size(); i++) {
      const std::u16string &p = parts[i];
      dir = cur.get();
      if (!dir->directory) return EFI_NOT_FOUND;
      if (p == u".") continue;
      if (p == u"..") {
        if (!dir->parent) return EFI_NOT_FOUND;
        // find the shared owner of the parent
        fs_entry *pp = dir->parent;
        // The parent link is raw, so shared ownership is recovered by looking the parent up by
        // name in its own parent. The root has no parent and is held by the volume.
        cur = pp->parent ? child(pp->parent, pp->name) : v->root_;
        continue;
      }
      auto next = child(dir, p);
      if (!next) {
        // Only the last component can be created: for "\a\b" a missing a is an error, while a
        // missing b is added. The hook is asked on the failing path too, so a test can replace
        // "not found" with another status.
        if (!create || i + 1 != parts.size()) {
          EFI_STATUS st = v->fault ? v->fault("open", full_path(dir) + u"\\" + p) : EFI_SUCCESS;
          return st != EFI_SUCCESS ? st : EFI_NOT_FOUND;
        }
        next = std::make_shared<fs_entry>();
        next->name = p;
        next->directory = attrs & EFI_FILE_DIRECTORY;
        next->attribute = attrs & EFI_FILE_VALID_ATTR;
        next->parent = dir;
        dir->children.push_back(next);
      }
      cur = next;
    }
    EFI_STATUS st = fault(v, "open", cur.get());
    if (st != EFI_SUCCESS) return st;
    *out = open_entry(v, cur, write);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    if (!This) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    // Balances the increment in open_entry; the volume's destructor reports what is left over.
    f->vol->open_count_--;
    delete f;
    return EFI_SUCCESS;
  }

  // The handle is closed whatever the outcome, and each refusal (hook, read-only volume, root,
  // directory with children) comes back as the same warning. The outcome is settled before Close
  // because Close frees the record.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    open_file *f = of(This);
    EFI_STATUS st = fault(f->vol, "delete", f->entry.get());
    fs_entry *e = f->entry.get();
    bool ok = st == EFI_SUCCESS && !f->vol->read_only && e->parent && (!e->directory || e->children.empty());
    if (ok) {
      // Erasing drops the parent's reference; the one in the handle keeps e valid until Close.
      auto &sib = e->parent->children;
      for (auto it = sib.begin(); it != sib.end(); ++it)
        if (it->get() == e) {
          sib.erase(it);
          break;
        }
      e->deleted = true;
    }
    Close(This);
    return ok ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
  }

  // The fixed part plus the name and its terminator: "a.txt" adds (5 + 1) * 2 = 12 bytes. Callers
  // of fill_info must have checked the buffer against this size.
  static UINTN info_size(const fs_entry *e) { return SIZE_OF_EFI_FILE_INFO + (e->name.size() + 1) * sizeof(CHAR16); }

  static void fill_info(const fs_entry *e, EFI_FILE_INFO *info) {
    memset(info, 0, SIZE_OF_EFI_FILE_INFO);
    info->Size = info_size(e);
    info->FileSize = e->directory ? 0 : e->data.size();
    // Rounds up to whole 512-byte units: 513 becomes 1024, while 0 and 512 stay.
    info->PhysicalSize = (info->FileSize + 511) & ~UINT64(511);
    info->CreateTime = info->LastAccessTime = info->ModificationTime =
        EFI_TIME{2026, 1, 2, 3, 4, 5, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    info->Attribute = e->attribute | (e->directory ? EFI_FILE_DIRECTORY : 0);
    memcpy(info->FileName, e->name.c_str(), (e->name.size() + 1) * sizeof(CHAR16));
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buf) {
    if (!This || !size) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    EFI_STATUS st = fault(f->vol, "read", f->entry.get());
    if (st != EFI_SUCCESS) return st;
    fs_entry *e = f->entry.get();
    if (e->directory) {
      // Each call returns one child in creation order, and a size of zero marks the end. When the
      // buffer is too small the position stays, so a retry with the reported size gets the same
      // child.
      if (f->pos >= e->children.size()) {
        *size = 0;
        return EFI_SUCCESS;
      }
      const fs_entry *c = e->children[f->pos].get();
      UINTN need = info_size(c);
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!buf) return EFI_INVALID_PARAMETER;
      fill_info(c, static_cast<EFI_FILE_INFO *>(buf));
      *size = need;
      f->pos++;
      return EFI_SUCCESS;
    }
    // A position equal to the size is the normal end and yields zero bytes; only one beyond it is
    // an error.
    if (f->pos > e->data.size()) return EFI_DEVICE_ERROR;
    // With 10 bytes of data, position 8 and a request for 4, n is 2.
    UINTN n = std::min<uint64_t>(*size, e->data.size() - f->pos);
    if (n && !buf) return EFI_INVALID_PARAMETER;
    if (n) memcpy(buf, e->data.data() + f->pos, n);
    f->pos += n;
    *size = n;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *size, const VOID *buf) {
    if (!This || !size) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    fs_entry *e = f->entry.get();
    if (e->directory) return EFI_UNSUPPORTED;
    if (f->vol->read_only) return EFI_WRITE_PROTECTED;
    if (!f->writable) return EFI_ACCESS_DENIED;
    EFI_STATUS st = fault(f->vol, "write", e);
    if (st != EFI_SUCCESS) return st;
    if (*size && !buf) return EFI_INVALID_PARAMETER;
    // Writing beyond the end grows the file and resize zero-fills the gap: 3 bytes of data,
    // position 5 and 2 bytes written give 7 bytes, with bytes 3 and 4 zero.
    if (f->pos + *size > e->data.size()) e->data.resize(f->pos + *size);
    if (*size) memcpy(e->data.data() + f->pos, buf, *size);
    f->pos += *size;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *pos) {
    if (!This || !pos) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    if (f->entry->directory) return EFI_UNSUPPORTED;
    *pos = f->pos;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 pos) {
    if (!This) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    EFI_STATUS st = fault(f->vol, "setposition", f->entry.get());
    if (st != EFI_SUCCESS) return st;
    if (f->entry->directory) {
      // Zero is the one position a directory accepts; it restarts the listing.
      if (pos != 0) return EFI_UNSUPPORTED;
      f->pos = 0;
      return EFI_SUCCESS;
    }
    // The all-ones value means end of file. Other positions are not checked here, since a later
    // Write may extend the file.
    f->pos = pos == UINT64_MAX ? f->entry->data.size() : pos;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, VOID *buf) {
    if (!This || !type || !size) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    EFI_STATUS st = fault(f->vol, "getinfo", f->entry.get());
    if (st != EFI_SUCCESS) return st;
    if (*type == EFI_FILE_INFO_ID) {
      UINTN need = info_size(f->entry.get());
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!buf) return EFI_INVALID_PARAMETER;
      fill_info(f->entry.get(), static_cast<EFI_FILE_INFO *>(buf));
      *size = need;
      return EFI_SUCCESS;
    }
    if (*type == EFI_FILE_SYSTEM_INFO_ID) {
      const std::u16string &label = f->vol->label;
      UINTN need = SIZE_OF_EFI_FILE_SYSTEM_INFO + (label.size() + 1) * sizeof(CHAR16);
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!buf) return EFI_INVALID_PARAMETER;
      auto *info = static_cast<EFI_FILE_SYSTEM_INFO *>(buf);
      memset(info, 0, SIZE_OF_EFI_FILE_SYSTEM_INFO);
      info->Size = need;
      info->ReadOnly = f->vol->read_only;
      // Fixed figures, 64 MiB in total and 32 MiB free, that do not follow the stored files.
      info->VolumeSize = 64ull << 20;
      info->FreeSpace = 32ull << 20;
      info->BlockSize = 512;
      memcpy(reinterpret_cast<uint8_t *>(info) + SIZE_OF_EFI_FILE_SYSTEM_INFO, label.c_str(),
             (label.size() + 1) * sizeof(CHAR16));
      *size = need;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }

  // Only the size of a file can be changed.
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN size, const VOID *buf) {
    if (!This || !type || !buf) return EFI_INVALID_PARAMETER;
    open_file *f = of(This);
    EFI_STATUS st = fault(f->vol, "setinfo", f->entry.get());
    if (st != EFI_SUCCESS) return st;
    if (*type != EFI_FILE_INFO_ID || size < SIZE_OF_EFI_FILE_INFO) return EFI_UNSUPPORTED;
    if (f->vol->read_only) return EFI_WRITE_PROTECTED;
    auto *info = static_cast<const EFI_FILE_INFO *>(buf);
    // Shrinking cuts the tail and growing adds zeros. A directory reports success and is left
    // unchanged.
    if (!f->entry->directory) f->entry->data.resize(info->FileSize);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
    open_file *f = of(This);
    return fault(f->vol, "flush", f->entry.get());
  }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
    if (!This || !root) return EFI_INVALID_PARAMETER;
    // The cast needs the protocol to sit at the start of its record; owner then leads back to the
    // volume.
    volume *v = reinterpret_cast<volume::sfs_rec *>(This)->owner;
    EFI_STATUS st = v->fault ? v->fault("openvolume", u"\\") : EFI_SUCCESS;
    if (st != EFI_SUCCESS) return st;
    *root = open_entry(v, v->root_, !v->read_only);
    return EFI_SUCCESS;
  }
};

EFI_FILE_PROTOCOL *file_ops::open_entry(volume *v, std::shared_ptr<fs_entry> e, bool writable) {
  auto *f = new open_file;
  f->proto = EFI_FILE_PROTOCOL{EFI_FILE_PROTOCOL_REVISION, Open, Close, Delete, Read, Write, GetPosition,
                               SetPosition, GetInfo, SetInfo, Flush, nullptr, nullptr, nullptr, nullptr};
  f->vol = v;
  f->entry = std::move(e);
  f->writable = writable;
  v->open_count_++;
  return &f->proto;
}

volume::volume() : root_(std::make_shared<fs_entry>()) {
  root_->directory = true;
  sfs_.proto = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, file_ops::OpenVolume};
  // Stores the volume's own address, so a volume must stay where it was built. add_volume keeps
  // each one on the heap for the same reason.
  sfs_.owner = this;
}

volume::~volume() {
  // Leaked handles are reported without failing the case. The note is dropped once the case has
  // failed, as code that was cut short may not have reached its Close calls.
  if (open_count_ != 0 && !check::case_failed())
    fprintf(stderr, "  fake firmware: %zu file handles still open on a volume\n", open_count_);
}

// Walks the first n components and creates missing directories. add_file passes one less than the
// total, so the file name itself does not become a directory.
static fs_entry *make_path(fs_entry *root, const std::vector<std::u16string> &parts, size_t n) {
  fs_entry *dir = root;
  for (size_t i = 0; i < n; i++) {
    auto c = child(dir, parts[i]);
    if (!c) {
      c = std::make_shared<fs_entry>();
      c->name = parts[i];
      c->directory = true;
      c->parent = dir;
      dir->children.push_back(c);
    }
    if (!c->directory) check::abort_case("fake firmware: path component is a file");
    dir = c.get();
  }
  return dir;
}

void volume::add_file(const std::u16string &path, const std::vector<uint8_t> &data) {
  auto parts = fs_path_components(path);
  if (parts.empty()) check::abort_case("fake firmware: empty file path");
  fs_entry *dir = make_path(root_.get(), parts, parts.size() - 1);
  // An existing entry is reused, so handles already open on it see the new data.
  auto c = child(dir, parts.back());
  if (!c) {
    c = std::make_shared<fs_entry>();
    c->name = parts.back();
    c->parent = dir;
    dir->children.push_back(c);
  }
  c->directory = false;
  c->data = data;
}

void volume::add_file(const std::u16string &path, const std::string &text) {
  add_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void volume::add_dir(const std::u16string &path) {
  auto parts = fs_path_components(path);
  make_path(root_.get(), parts, parts.size());
}

// Null when a component is missing or a file stands in mid-path. A path without components gives
// the root.
static const fs_entry *lookup(const fs_entry *root, const std::u16string &path) {
  const fs_entry *e = root;
  for (auto &p : fs_path_components(path)) {
    if (!e->directory) return nullptr;
    auto c = child(const_cast<fs_entry *>(e), p);
    if (!c) return nullptr;
    e = c.get();
  }
  return e;
}

bool volume::exists(const std::u16string &path) const { return lookup(root_.get(), path) != nullptr; }

std::vector<uint8_t> volume::read_file(const std::u16string &path) const {
  const fs_entry *e = lookup(root_.get(), path);
  if (!e || e->directory) check::abort_case("fake firmware: no such file: " + u8(path));
  return e->data;
}

volume *firmware::add_volume(EFI_HANDLE device) {
  volumes_.push_back(std::unique_ptr<volume>(new volume()));
  volume *v = volumes_.back().get();
  v->handle_ = install(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, v->protocol());
  return v;
}

} // namespace fakefw
