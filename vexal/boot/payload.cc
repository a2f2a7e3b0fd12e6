#include "vexal/boot/payload.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "arch/x86.h"
#include "vexal/boot/console.h"
#include "vexal/boot/zstd-guard.h"

extern "C" void *memmove(void *, const void *, size_t);

namespace vexal {

#if defined(HOST_TEST)
const uint8_t *host_kernel_payload;
#endif

namespace {

constexpr uint32_t elf_header_size = 64;
constexpr uint32_t program_header_size = 56;
constexpr uint32_t pt_load = 1;

template <typename T> T load(const uint8_t *p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <typename T> void store(uint8_t *p, T v) { __builtin_memcpy(p, &v, sizeof v); }

struct program_header {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};
static_assert(sizeof(program_header) == program_header_size);

// [a, a + n) and [b, b + m) share a byte.
bool ranges_overlap(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return n && m && a < b + m && b < a + n; }

// The lists are read backwards from the last u32 of the decompressed data:
// word r (counted from the end, 0 the last) lies at out_len - 4 - 4r.
// Returns the r of the zero that ends the list starting at `from`, or -1
// when the start of the data comes first.
int64_t list_terminator(const uint8_t *out, uint64_t out_len, int64_t from) {
  for (int64_t r = from; uint64_t(r) < out_len / 4; r++)
    if (load<uint32_t>(out + out_len - 4 - 4 * r) == 0) return r;
  return -1;
}

}  // namespace

int report_zstd_error(size_t code, error_callback on_error) {
  const char *message;
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
      message = "ZSTD decompressor ran out of memory";
      break;
    case ZSTD_error_prefix_unknown:
      message = "Input is not in the ZSTD format (wrong magic bytes)";
      break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
      message = "ZSTD-compressed data is corrupt";
      break;
    default:
      message = "ZSTD-compressed data is probably corrupt";
      break;
  }
  on_error(message);
  return -1;
}

static_assert(ZSTD_error_memory_allocation == 64 && ZSTD_error_prefix_unknown == 10 &&
              ZSTD_error_corruption_detected == 20 && ZSTD_error_checksum_wrong == 22 &&
              ZSTD_error_dstSize_tooSmall == 70);

// Decompresses the payload into [output, output + capacity); returns the
// decompressed size or unpack_failed after reporting.
static uint64_t decompress_payload(uint8_t *output, uint64_t capacity, error_callback on_error) {
  void *workspace = bump_heap_alloc(int32_t(zstd_workspace_size));
  if (workspace == nullptr) {
    on_error("Out of memory while allocating zstd_dctx");
    return unpack_failed;
  }
  uint64_t result = unpack_failed;
  {
    zstd_call_guard guard;
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, zstd_workspace_size);
    if (dctx == nullptr) {
      guard.leave();
      on_error("Out of memory while allocating zstd_dctx");
    } else {
      size_t frame = ZSTD_findFrameCompressedSize(kernel_payload_start(), payload_input_length);
      if (ZSTD_isError(frame)) {
        guard.leave();
        report_zstd_error(frame, on_error);
      } else {
        size_t n = ZSTD_decompressDCtx(dctx, output, size_t(capacity), kernel_payload_start(), frame);
        guard.leave();
        if (ZSTD_isError(n)) report_zstd_error(n, on_error);
        else result = n;
      }
    }
  }
  bump_heap_release(workspace);
  return result;
}

extern "C" uint64_t unpack_kernel_payload(uint64_t output_address, uint64_t virtual_base, error_callback on_error) {
  if (bump_heap.start == 0) {
    bump_heap.start = reinterpret_cast<uint64_t>(bump_heap_region);
    bump_heap.end = bump_heap.start + bump_heap_size;
  }
  uint8_t *output = reinterpret_cast<uint8_t *>(output_address);
  const uint64_t out_len = payload_output_length;
  const uint64_t in_len = payload_input_length;
  const uint64_t buffer_size = output_buffer_size(out_len, ::image_layout_constants.kernel_total_size);

  // The image's own description of its payload must hold together before
  // anything is written: a length, a trailer that agrees with it, and room
  // for at least the ELF header.
  if (buffer_size < out_len) {
    on_error("Kernel payload does not fit the output buffer");
    return unpack_failed;
  }
  if (out_len == 0) {
    on_error("Kernel payload has no decompressed length");
    return unpack_failed;
  }
  if (in_len < payload_trailer_size + 1 ||
      load<uint32_t>(kernel_payload_start() + in_len - payload_trailer_size) != out_len) {
    on_error("Kernel payload size trailer does not match the image");
    return unpack_failed;
  }

  // Only a current-format frame is accepted (the image carries no decoder
  // for the old formats).
  if (load<uint32_t>(kernel_payload_start()) != zstd_frame_magic) {
    on_error("Input is not in the ZSTD format (wrong magic bytes)");
    return unpack_failed;
  }

  uint64_t produced = decompress_payload(output, out_len, on_error);
  if (produced == unpack_failed) return unpack_failed;
  if (produced != out_len) {
    on_error("ZSTD-compressed data is corrupt");
    return unpack_failed;
  }

  uint8_t ehdr[elf_header_size];
  if (out_len < elf_header_size) boot_fatal("Kernel is not a valid ELF file");
  __builtin_memcpy(ehdr, output, elf_header_size);
  if (ehdr[0] != 0x7f || ehdr[1] != 'E' || ehdr[2] != 'L' || ehdr[3] != 'F') boot_fatal("Kernel is not a valid ELF file");
  const uint64_t e_entry = load<uint64_t>(ehdr + 0x18);
  const uint64_t e_phoff = load<uint64_t>(ehdr + 0x20);
  const uint16_t e_phnum = load<uint16_t>(ehdr + 0x38);
  const uint64_t ph_bytes = uint64_t(e_phnum) * program_header_size;
  if (e_phoff > out_len || ph_bytes > out_len - e_phoff) boot_fatal("Kernel program headers lie outside the kernel");

  // Where relocation_lists begin: the 64-bit list's terminator. The lists
  // must survive the segment moves, so segments may not touch them.
  auto list_word = [&](int64_t r) { return output + out_len - 4 - 4 * r; };
  const int64_t zero32 = list_terminator(output, out_len, 0);
  const int64_t zero64 = zero32 < 0 ? -1 : list_terminator(output, out_len, zero32 + 1);
  if (zero64 < 0) boot_fatal("Relocation lists are malformed");
  const uint64_t lists_start = uint64_t(list_word(zero64) - output);

  uint8_t *phdrs = static_cast<uint8_t *>(bump_heap_alloc(int32_t(ph_bytes)));
  if (phdrs == nullptr) boot_fatal("Failed to allocate space for phdrs");
  __builtin_memcpy(phdrs, output + e_phoff, ph_bytes);

  // Check every segment against the buffer, the lists and the other
  // segments first; only then move anything.
  for (uint32_t i = 0; i < e_phnum; i++) {
    program_header ph = load<program_header>(phdrs + i * program_header_size);
    if (ph.p_type != pt_load) continue;
    if (ph.p_align & (kernel_alignment - 1)) boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
    if (ph.p_offset > lists_start || ph.p_filesz > lists_start - ph.p_offset || ph.p_paddr < kernel_physical_base ||
        ph.p_paddr - kernel_physical_base > buffer_size ||
        ph.p_filesz > buffer_size - (ph.p_paddr - kernel_physical_base))
      boot_fatal("LOAD segment lies outside the output buffer");
    uint64_t dest = ph.p_paddr - kernel_physical_base;
    if (ranges_overlap(dest, ph.p_filesz, lists_start, out_len - lists_start))
      boot_fatal("LOAD segment overlaps the relocation lists");
    for (uint32_t j = i + 1; j < e_phnum; j++) {
      program_header other = load<program_header>(phdrs + j * program_header_size);
      if (other.p_type != pt_load) continue;
      // A later segment's source must still be intact when it is moved, and
      // no two segments may share bytes in place.
      if (ranges_overlap(dest, ph.p_filesz, other.p_offset, other.p_filesz) ||
          (other.p_paddr >= kernel_physical_base &&
           ranges_overlap(dest, ph.p_filesz, other.p_paddr - kernel_physical_base, other.p_filesz)))
        boot_fatal("LOAD segments overlap each other");
    }
  }
  if (e_entry < kernel_physical_base || e_entry - kernel_physical_base >= buffer_size)
    boot_fatal("Kernel entry point lies outside the kernel");

  for (uint32_t i = 0; i < e_phnum; i++) {
    program_header ph = load<program_header>(phdrs + i * program_header_size);
    if (ph.p_type != pt_load) continue;
    memmove(output + (ph.p_paddr - kernel_physical_base), output + ph.p_offset, ph.p_filesz);
  }
  bump_heap_release(phdrs);

  const uint64_t entry_offset = e_entry - kernel_physical_base;
  const uint64_t displacement = virtual_base - kernel_physical_base;
  if (displacement == 0) return entry_offset;

  // A fix-up lies in the relocatable extent, inside the buffer and off the
  // lists it is read from.
  auto site = [&](uint32_t entry, uint64_t width, const char *message) -> uint8_t * {
    uint64_t address = output_address + relocation_bias + uint64_t(int64_t(int32_t(entry)));
    uint64_t offset = address - output_address;
    if (address < output_address || offset > relocatable_extent || offset > buffer_size - width ||
        ranges_overlap(offset, width, lists_start, out_len - lists_start))
      boot_fatal(message);
    return output + offset;
  };
  for (int64_t r = 0; r < zero32; r++) {
    uint8_t *p = site(load<uint32_t>(list_word(r)), 4, "32-bit relocation outside of kernel!\n");
    store<uint32_t>(p, load<uint32_t>(p) + uint32_t(displacement));
  }
  for (int64_t r = zero32 + 1; r < zero64; r++) {
    uint8_t *p = site(load<uint32_t>(list_word(r)), 8, "64-bit relocation outside of kernel!\n");
    store<uint64_t>(p, load<uint64_t>(p) + displacement);
  }
  return entry_offset;
}

}  // namespace vexal
