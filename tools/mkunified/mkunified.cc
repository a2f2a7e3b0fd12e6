// mkunified: assembles a unified image from the stub and its payloads.
//
//   mkunified --kernel VEXAL.efi --output OUT.efi [--stub STUB.efi]
//             [--cmdline TEXT | --cmdline @FILE] [--initrd FILE]...
//             [--ucode FILE] [--os-release FILE] [--uname TEXT]
//             [--splash BMP] [--dtb FILE] [--sbat FILE]
//             [--pcrsig FILE] [--pcrpkey FILE]
//
// The stub's own sections stay where the linker put them; the payloads are
// appended as new sections, in the order the stub looks them up, each at the
// next section-aligned address, so that the firmware loads every one of them
// at VirtualAddress for VirtualSize bytes. Several --initrd files are
// concatenated into one .initrd section.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Does not return, so callers carry on as if their check had passed. Exit status 1 marks a failed
// build; usage() exits with 2.
[[noreturn]] void die(const std::string &msg) {
  fprintf(stderr, "mkunified: %s\n", msg.c_str());
  exit(1);
}

// Reads until fread returns 0, without asking for the size first. An empty file gives an empty
// vector, and the callers decide whether that is an error.
bytes read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) die("cannot open '" + path + "': " + strerror(errno));
  bytes data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  // fread returns 0 both at end of file and on error; only the stream's error flag tells them
  // apart, and it must be read before fclose.
  bool bad = ferror(f);
  fclose(f);
  if (bad) die("cannot read '" + path + "'");
  return data;
}

// These helpers work byte by byte in little-endian order, whatever the host's order or the field's
// alignment. They check no bounds: the caller must have shown that the field lies inside the
// buffer.
uint16_t get16(const bytes &b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
uint32_t get32(const bytes &b, size_t off) { return uint32_t(get16(b, off)) | uint32_t(get16(b, off + 2)) << 16; }
void put16(bytes &b, size_t off, uint16_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(bytes &b, size_t off, uint32_t v) {
  put16(b, off, uint16_t(v));
  put16(b, off + 2, uint16_t(v >> 16));
}

// Rounds v up to a multiple of a, which must not be zero: align_up(0x1234, 0x200) is 0x1400, and a
// value already aligned stays as it is.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

constexpr size_t section_header_size = 40;
constexpr uint16_t machine_x86_64 = 0x8664;
constexpr uint16_t magic_pe32_plus = 0x20b;
constexpr uint16_t subsystem_efi_application = 10;
constexpr uint32_t scn_initialized_data = 0x00000040;
constexpr uint32_t scn_mem_read = 0x40000000;

// Offsets inside the PE32+ optional header.
constexpr size_t opt_size_of_initialized_data = 8;
constexpr size_t opt_section_alignment = 32;
constexpr size_t opt_file_alignment = 36;
constexpr size_t opt_size_of_image = 56;
constexpr size_t opt_size_of_headers = 60;
constexpr size_t opt_checksum = 64;
constexpr size_t opt_subsystem = 68;
constexpr size_t opt_number_of_rva_and_sizes = 108;
constexpr size_t opt_data_directories = 112;
// Index of the certificate table among the 8-byte data directories. Its size field is at 112 + 8 *
// 4 + 4 = 148 in the optional header.
constexpr size_t dir_security = 4;

// The positions are offsets into file, not pointers, because add_sections grows the vector and may
// reallocate it.
struct stub_image {
  bytes file;
  size_t pe = 0;        // offset of the PE signature
  size_t opt = 0;       // offset of the optional header
  size_t table = 0;     // offset of the section table
  uint16_t n_sections = 0;
  uint32_t section_alignment = 0, file_alignment = 0;
};

// Checks that the stub is a PE32+ x86-64 EFI application whose headers and
// section table lie inside the file, and finds its parts.
stub_image parse_stub(const std::string &path) {
  stub_image s;
  s.file = read_file(path);
  const bytes &f = s.file;
  // Must be called before the bytes in question are read. The end is 64-bit so that sums of two
  // 32-bit header fields cannot wrap round and pass.
  auto need = [&](uint64_t end, const char *what) {
    if (end > f.size()) die("stub '" + path + "': " + what + " lies outside the file");
  };
  // 0x40 bytes are the least that hold the 4-byte PE offset at 0x3c, read next.
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') die("stub '" + path + "' is not a PE image (no MZ header)");
  s.pe = get32(f, 0x3c);
  // 24 bytes cover the 4-byte signature and the 20-byte file header; the optional header follows
  // directly.
  need(uint64_t(s.pe) + 24, "PE header");
  if (memcmp(&f[s.pe], "PE\0\0", 4) != 0) die("stub '" + path + "' is not a PE image (no PE signature)");
  if (get16(f, s.pe + 4) != machine_x86_64) die("stub '" + path + "' is not an x86-64 image");
  s.n_sections = get16(f, s.pe + 6);
  uint16_t opt_size = get16(f, s.pe + 20);
  s.opt = s.pe + 24;
  need(uint64_t(s.opt) + opt_size, "optional header");
  // A size of at least 112 covers all the fixed fields read below, up to the directory count at
  // 108.
  if (opt_size < opt_data_directories || get16(f, s.opt) != magic_pe32_plus)
    die("stub '" + path + "' is not a PE32+ image");
  if (get16(f, s.opt + opt_subsystem) != subsystem_efi_application)
    die("stub '" + path + "' is not an EFI application");
  uint32_t n_dirs = get32(f, s.opt + opt_number_of_rva_and_sizes);
  // The directory is read only if both the count and the header size, at least 112 + 40 = 152,
  // include it. A signature covers the file's contents, so adding sections would break it.
  if (n_dirs > dir_security && opt_data_directories + 8 * (dir_security + 1) <= opt_size &&
      get32(f, s.opt + opt_data_directories + 8 * dir_security + 4) != 0)
    die("stub '" + path + "' is signed; sign the unified image instead");
  s.section_alignment = get32(f, s.opt + opt_section_alignment);
  s.file_alignment = get32(f, s.opt + opt_file_alignment);
  // v & (v - 1) clears the lowest set bit, leaving zero only for a power of two. Zero itself is
  // refused, which keeps align_up from dividing by it.
  auto pow2 = [](uint32_t v) { return v && !(v & (v - 1)); };
  if (!pow2(s.section_alignment) || !pow2(s.file_alignment) || s.file_alignment > s.section_alignment)
    die("stub '" + path + "' has invalid alignments");
  // The table's place depends on the size the file header states, not on a fixed optional header
  // size.
  s.table = s.opt + opt_size;
  need(uint64_t(s.table) + uint64_t(s.n_sections) * section_header_size, "section table");
  for (unsigned i = 0; i < s.n_sections; i++) {
    size_t h = s.table + i * section_header_size;
    need(uint64_t(get32(f, h + 20)) + get32(f, h + 16), "a section's raw data");
  }
  return s;
}

// The name goes into an 8-byte header field, so it may have at most 8 characters. Only the pointer
// is kept; main passes string literals.
struct payload {
  const char *name;
  bytes data;
};

// Measures the stub's layout, makes room for the new headers, appends the payloads, updates the
// header totals and writes the result. It changes s.file but leaves s.n_sections at the old count,
// so it can run only once per parsed stub.
void add_sections(stub_image &s, const std::vector<payload> &payloads, const std::string &out_path) {
  bytes &f = s.file;
  // Where the stub's sections begin in memory and in the file: the headers
  // may grow up to there.
  uint64_t first_va = UINT64_MAX, first_raw = UINT64_MAX, end_va = 0, end_raw = 0;
  for (unsigned i = 0; i < s.n_sections; i++) {
    size_t h = s.table + i * section_header_size;
    uint32_t vsize = get32(f, h + 8), va = get32(f, h + 12), rsize = get32(f, h + 16), raw = get32(f, h + 20);
    first_va = std::min<uint64_t>(first_va, va);
    // The larger of the two sizes is used so that the first new section starts beyond both the
    // memory and the raw extent of the stub's sections.
    end_va = std::max<uint64_t>(end_va, uint64_t(va) + std::max(vsize, rsize));
    // A section without raw data, such as zero-filled memory, has no meaningful file offset;
    // counting its zero would pull first_raw to the start of the file.
    if (rsize) {
      first_raw = std::min<uint64_t>(first_raw, raw);
      end_raw = std::max<uint64_t>(end_raw, uint64_t(raw) + rsize);
    }
  }
  if (first_raw == UINT64_MAX) first_raw = end_raw = align_up(get32(f, s.opt + opt_size_of_headers), s.file_alignment);
  if (first_va == UINT64_MAX) first_va = align_up(first_raw, s.section_alignment);

  size_t n_new = payloads.size();
  uint64_t headers_end = s.table + (s.n_sections + n_new) * section_header_size;
  uint64_t new_headers = align_up(headers_end, s.file_alignment);
  // File data can be moved to make room, but the sections' addresses cannot, since the linked code
  // depends on them. The headers must therefore end before the first section in memory.
  if (new_headers > first_va) die("no room in the stub's headers for " + std::to_string(n_new) + " more sections");

  // Grow the header area in the file when needed, moving the raw data of
  // every section by the same amount.
  uint64_t shift = new_headers > first_raw ? new_headers - first_raw : 0;
  // With the table at 0x188, 2 old and 5 new sections, the headers end at 0x188 + 7 * 40 = 0x2a0,
  // rounded to 0x400 for a file alignment of 0x200. If raw data began at 0x200, it moves by 0x200.
  if (shift) {
    f.insert(f.begin() + first_raw, shift, 0);
    for (unsigned i = 0; i < s.n_sections; i++) {
      size_t h = s.table + i * section_header_size;
      if (get32(f, h + 16)) put32(f, h + 20, uint32_t(get32(f, h + 20) + shift));
    }
    end_raw += shift;
  }
  put32(f, s.opt + opt_size_of_headers, uint32_t(std::max<uint64_t>(new_headers, get32(f, s.opt + opt_size_of_headers))));
  // Anything past the last section's data (there should be nothing) is dropped.
  f.resize(align_up(end_raw, s.file_alignment), 0);

  // From here va is the address of the next section, and the file's end is its raw offset.
  uint64_t va = align_up(end_va, s.section_alignment);
  uint64_t initialized = get32(f, s.opt + opt_size_of_initialized_data);
  for (size_t i = 0; i < n_new; i++) {
    const payload &p = payloads[i];
    uint64_t raw = f.size();
    uint64_t rsize = align_up(p.data.size(), s.file_alignment);
    // Section addresses, sizes and file offsets are 32-bit fields, so this is tested before any
    // value is narrowed.
    if (va + p.data.size() > UINT32_MAX || raw + rsize > UINT32_MAX)
      die(std::string("the image would exceed 4 GiB with section ") + p.name);
    size_t h = s.table + (s.n_sections + i) * section_header_size;
    // Clears whatever the stub had after its table, so that the fields not set below, such as
    // relocation counts, are zero.
    memset(&f[h], 0, section_header_size);
    // Names such as .cmdline fill all 8 bytes, and the format then needs no terminating zero.
    memcpy(&f[h], p.name, strlen(p.name));
    // The virtual size is the payload's exact length, while the raw size is padded. With
    // alignments 0x1000 and 0x200, 0x1234 bytes at 0x20000 take 0x1400 in the file, and the next
    // section starts at 0x22000.
    put32(f, h + 8, uint32_t(p.data.size()));
    put32(f, h + 12, uint32_t(va));
    put32(f, h + 16, uint32_t(rsize));
    put32(f, h + 20, uint32_t(rsize ? raw : 0));
    put32(f, h + 36, scn_initialized_data | scn_mem_read);
    f.insert(f.end(), p.data.begin(), p.data.end());
    // The zero padding keeps the file's end aligned for the next payload's raw offset.
    f.resize(raw + rsize, 0);
    initialized += rsize;
    va = align_up(va + p.data.size(), s.section_alignment);
  }
  put16(f, s.pe + 6, uint16_t(s.n_sections + n_new));
  // After the loop va is already the image's end, rounded up to the section alignment as this
  // field requires.
  put32(f, s.opt + opt_size_of_image, uint32_t(va));
  put32(f, s.opt + opt_size_of_initialized_data, uint32_t(std::min<uint64_t>(initialized, UINT32_MAX)));
  // The stub's checksum no longer fits the changed contents.
  put32(f, s.opt + opt_checksum, 0);

  // The temporary file sits beside the output so that rename stays on one filesystem and replaces
  // the output in one step; a failed write leaves an earlier output untouched.
  std::string tmp = out_path + ".tmp";
  FILE *o = fopen(tmp.c_str(), "wb");
  if (!o) die("cannot create '" + tmp + "': " + strerror(errno));
  bool ok = fwrite(f.data(), 1, f.size(), o) == f.size();
  // fclose comes first in the expression so that it runs even after a short write. Buffered data
  // may fail to reach the disk only here.
  ok = (fclose(o) == 0) && ok;
  if (!ok || rename(tmp.c_str(), out_path.c_str()) != 0) {
    unlink(tmp.c_str());
    die("cannot write '" + out_path + "'");
  }
}

// The kernel image must at least be a PE image: the stub refuses anything else.
void check_kernel(const std::string &path, const bytes &k) {
  // Checks only the two signatures, with the bounds they need; machine type and subsystem are not
  // examined.
  if (k.size() < 0x40 || k[0] != 'M' || k[1] != 'Z') die("kernel '" + path + "' is not a PE image (no MZ header)");
  uint32_t pe = get32(k, 0x3c);
  if (uint64_t(pe) + 24 > k.size() || memcmp(&k[pe], "PE\0\0", 4) != 0)
    die("kernel '" + path + "' is not a PE image (no PE signature)");
}

std::string default_stub_path() {
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is kept for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find the stub: give --stub");
  self[n] = 0;
  std::string dir(self);
  // Keeps the last slash: /usr/bin/mkunified gives /usr/bin/, and the stub is looked for there.
  dir.erase(dir.find_last_of('/') + 1);
  return dir + "quorind-stub.efi";
}

void usage() {
  fprintf(stderr,
          "usage: mkunified --kernel VEXAL.efi --output OUT.efi [--stub STUB.efi]\n"
          "                 [--cmdline TEXT | --cmdline @FILE] [--initrd FILE]...\n"
          "                 [--ucode FILE] [--os-release FILE] [--uname TEXT]\n"
          "                 [--splash BMP] [--dtb FILE] [--sbat FILE]\n"
          "                 [--pcrsig FILE] [--pcrpkey FILE]\n");
  exit(2);
}

} // namespace

int main(int argc, char **argv) {
  std::optional<std::string> kernel, output, stub, cmdline, ucode, osrel, uname, splash, dtb, sbat, pcrsig, pcrpkey;
  std::vector<std::string> initrds;
  // Maps each flag that may be given once to its variable. --initrd may be repeated and is handled
  // apart.
  struct option_slot {
    const char *flag;
    std::optional<std::string> *value;
  } options[] = {{"--kernel", &kernel}, {"--output", &output}, {"--stub", &stub},     {"--cmdline", &cmdline},
                 {"--ucode", &ucode},   {"--os-release", &osrel}, {"--uname", &uname}, {"--splash", &splash},
                 {"--dtb", &dtb},       {"--sbat", &sbat},     {"--pcrsig", &pcrsig}, {"--pcrpkey", &pcrpkey}};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") usage();
    // Every option apart from help takes a value, so a flag in last place is an error, known or
    // not.
    if (i + 1 >= argc) {
      fprintf(stderr, "mkunified: %s needs a value\n", a.c_str());
      usage();
    }
    std::string v = argv[++i];
    if (a == "--initrd") {
      initrds.push_back(v);
      continue;
    }
    bool known = false;
    for (auto &o : options)
      if (a == o.flag) {
        // Tests for presence, not content, so an empty value also counts as given.
        if (o.value->has_value()) die(a + " given twice");
        *o.value = v;
        known = true;
      }
    if (!known) {
      fprintf(stderr, "mkunified: unknown option %s\n", a.c_str());
      usage();
    }
  }
  if (!kernel || !output) {
    fprintf(stderr, "mkunified: --kernel and --output are required\n");
    usage();
  }

  stub_image s = parse_stub(stub ? *stub : default_stub_path());

  std::vector<payload> payloads;
  // An option that was not given adds nothing, but a given file that is empty ends the run.
  auto add_file = [&](const char *name, const std::optional<std::string> &path) {
    if (!path) return;
    bytes d = read_file(*path);
    if (d.empty()) die(std::string("'") + *path + "' for " + name + " is empty");
    payloads.push_back({name, std::move(d)});
  };
  // The bytes are stored without a terminating zero; the section's virtual size gives the length.
  auto add_text = [&](const char *name, const std::string &text) {
    if (text.empty()) die(std::string(name) + " text is empty");
    payloads.push_back({name, bytes(text.begin(), text.end())});
  };

  bytes k = read_file(*kernel);
  // Must come before the push below, which moves the data out of k.
  check_kernel(*kernel, k);
  payloads.push_back({".vexal", std::move(k)});
  add_file(".osrel", osrel);
  if (cmdline) {
    // An empty text falls through to add_text, which refuses it. A leading @ always names a file,
    // so text starting with one has to come from a file.
    if (!cmdline->empty() && (*cmdline)[0] == '@') add_file(".cmdline", cmdline->substr(1));
    else add_text(".cmdline", *cmdline);
  }
  if (!initrds.empty()) {
    // Files are joined in command-line order with no padding between them. Single empty files are
    // accepted as long as the total is not empty.
    bytes all;
    for (auto &p : initrds) {
      bytes d = read_file(p);
      all.insert(all.end(), d.begin(), d.end());
    }
    if (all.empty()) die("the initrd files are all empty");
    payloads.push_back({".initrd", std::move(all)});
  }
  add_file(".ucode", ucode);
  add_file(".splash", splash);
  // back() is the splash payload only because add_file has just pushed it; keep this check
  // directly after that call.
  if (splash && (payloads.back().data.size() < 2 || memcmp(payloads.back().data.data(), "BM", 2) != 0))
    die("splash '" + *splash + "' is not a BMP file");
  add_file(".dtb", dtb);
  if (dtb) {
    const bytes &d = payloads.back().data;
    if (d.size() < 40 || d[0] != 0xd0 || d[1] != 0x0d || d[2] != 0xfe || d[3] != 0xed)
      die("devicetree '" + *dtb + "' is not a flattened devicetree blob");
  }
  if (uname) add_text(".uname", *uname);
  add_file(".sbat", sbat);
  add_file(".pcrsig", pcrsig);
  add_file(".pcrpkey", pcrpkey);

  // The output is touched only now, after all inputs have been read and checked.
  add_sections(s, payloads, *output);
  return 0;
}
