// The initrd: asked for through LoadFile2 on the initrd media device path
// (a loader that assembled it in memory answers there), else read from the
// files that "initrd=" options in the load options name and concatenated.
// Measured into PCR 9 and published as the initrd location table.
#include "vexal/efi-stub/initrd.h"

#include "uefi/protocols/device-path.h"
#include "uefi/protocols/file.h"

namespace vexal::efi {

// Gathers the initrd into one contiguous run of pages and hands its place to the kernel through a
// configuration table. load_initrd asks the LoadFile2 provider first, once for the size and once
// for the data. Only when that attempt ends in EFI_NOT_FOUND does load_cmdline_files run, which
// opens the named files in turn and appends each to the run with grow_allocation and read_whole. A
// step that fails frees the pages gathered so far, so the run outlives the call only on success.
// The small firmware wrappers choose between the 64-bit call and the 32-bit gate.
const initrd_media_path initrd_media_device_path = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}, VEXAL_EFI_INITRD_MEDIA_GUID, END_DEVICE_PATH_TYPE,
    END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

namespace {

// Null until open_volume_by_device_path first finds the protocol, then reused for later names. A
// failed lookup leaves it null, so the next name tries again.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path_protocol;

constexpr uint64_t all_ones = ~uint64_t(0);
constexpr uint32_t bs_index_locate_device_path = 20;
// Offsets in the 32-bit loaded image and protocol layouts.
constexpr uint32_t li32_device_handle = 12;
constexpr uint32_t file32_open = revision_slot32(0);
constexpr uint32_t file32_close = revision_slot32(1);
// The 64-bit revision comes before the pointers, so index 3 lies at byte 8 + 4 * 3 = 20.
constexpr uint32_t file32_read = revision_slot32(3);
constexpr uint32_t file32_get_info = revision_slot32(7);
constexpr uint32_t sfs32_open_volume = revision_slot32(0);
constexpr uint32_t text_to_path32_convert_path = 4;

uint32_t read32(uint64_t address) { return *reinterpret_cast<const volatile uint32_t *>(uintptr_t(address)); }
// Reads the 32-bit boot services pointer out of the system table. The offset holds for the 32-bit
// layout only, so callers test firmware_is_native() first.
uint64_t bs32() { return read32(word_of(efi_system_table) + 60); }

// Rounds up without adding to size, so a size near the 64-bit limit cannot wrap: 0x1001 gives 1 +
// 1 = 2 pages, 0x1000 gives 1 and 0 gives 0.
uint64_t pages_of(uint64_t size) { return (size >> 12) + ((size & 0xfff) ? 1 : 0); }

// Builds the unit from two bytes, low byte first, because load options and device path nodes need
// not be aligned for 16-bit reads.
uint16_t unit_at(const uint8_t *text, uint32_t i) { return uint16_t(text[2 * i] | (text[2 * i + 1] << 8)); }

// ---------------------------------------------------------------------------
// Firmware calls of this file, 64-bit or through the gate.

EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *handle) {
  *handle = nullptr;
  // The handle is cleared first because 32-bit firmware stores only its low half; the upper half
  // must already be zero for the pointer to be valid.
  if (firmware_is_native()) return efi_system_table->BootServices->LocateDevicePath(guid, path, handle);
  return call_firmware_32(bs32(), bs32_slot(bs_index_locate_device_path), word_of(guid), word_of(path),
                          word_of(handle));
}

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *protocol, EFI_DEVICE_PATH_PROTOCOL *path, uint64_t *size,
                     void *buffer) {
  if (firmware_is_native()) {
    // The size goes in and comes back through a UINTN of the firmware's own width, hence the local
    // copy. On the 32-bit path only the low half of *size is used, so the upper half is cleared
    // before the call.
    UINTN n = UINTN(*size);
    EFI_STATUS status = protocol->LoadFile(protocol, path, EFI_FALSE, &n, buffer);
    *size = n;
    return status;
  }
  *size &= 0xffffffff;
  return call_firmware_32(word_of(protocol), 0, word_of(protocol), word_of(path), 0, word_of(size), word_of(buffer));
}

EFI_DEVICE_PATH_PROTOCOL *text_to_device_path(const CHAR16 *text) {
  if (firmware_is_native()) return text_to_path_protocol->ConvertTextToDevicePath(text);
  // The gate hands back EAX as a status: bit 31 moved to bit 63.
  EFI_STATUS r = call_firmware_32(word_of(text_to_path_protocol), text_to_path32_convert_path, word_of(text));
  // Undoes that widening: an address of 0x80001000 arrives as 0x8000000000001000, and its low 31
  // bits joined with bit 63 moved back to bit 31 give 0x80001000 again.
  uint64_t address = (r & 0x7fffffff) | ((r >> 63) << 31);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(uintptr_t(address));
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root) {
  *root = nullptr;
  if (firmware_is_native()) return fs->OpenVolume(fs, root);
  return call_firmware_32(word_of(fs), sfs32_open_volume, word_of(fs), word_of(root));
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL *dir, EFI_FILE_PROTOCOL **file, const CHAR16 *name) {
  *file = nullptr;
  if (firmware_is_native()) return dir->Open(dir, file, name, EFI_FILE_MODE_READ, 0);
  // The open mode and the attributes are 64-bit parameters, so each takes two words, low half
  // first: seven words for five parameters.
  return call_firmware_32(word_of(dir), file32_open, word_of(dir), word_of(file), word_of(name),
                          low_word(EFI_FILE_MODE_READ), high_word(EFI_FILE_MODE_READ), 0, 0);
}

void file_close(EFI_FILE_PROTOCOL *file) {
  if (firmware_is_native()) {
    file->Close(file);
    return;
  }
  call_firmware_32(word_of(file), file32_close, word_of(file));
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *file, uint64_t *size, void *buffer) {
  if (firmware_is_native()) {
    UINTN n = UINTN(*size);
    EFI_STATUS status = file->Read(file, &n, buffer);
    *size = n;
    return status;
  }
  *size &= 0xffffffff;
  return call_firmware_32(word_of(file), file32_read, word_of(file), word_of(size), word_of(buffer));
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *file, uint64_t *size, void *buffer) {
  if (firmware_is_native()) {
    UINTN n = UINTN(*size);
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &n, buffer);
    *size = n;
    return status;
  }
  *size &= 0xffffffff;
  return call_firmware_32(word_of(file), file32_get_info, word_of(file), word_of(&EFI_FILE_INFO_ID), word_of(size),
                          word_of(buffer));
}

EFI_HANDLE image_device_handle(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  if (firmware_is_native()) return image->DeviceHandle;
  return reinterpret_cast<EFI_HANDLE>(uintptr_t(read32(word_of(image) + li32_device_handle)));
}

// ---------------------------------------------------------------------------

// The name record: file information, then the name.
struct file_name_record {
  uint8_t info[80];
  CHAR16 name[file_name_units];
};
// GetInfo writes a whole file information structure over this record, so the name must start
// exactly where that structure has it and the total must match the size passed in.
static_assert(sizeof(file_name_record) == file_name_record_size);
static_assert(offsetof(file_name_record, name) == SIZE_OF_EFI_FILE_INFO);

uint64_t record_file_size(const file_name_record &record) {
  uint64_t v = 0;
  // The size is little-endian in bytes 8 to 15, so the loop runs from byte 15 down: bytes 00 10 00
  // and then zeros give 0x1000.
  for (int i = 7; i >= 0; i--) v = (v << 8) | record.info[8 + i];  // FileSize
  return v;
}

// The volume that the value names as a device path: on success the name is
// the path of the file-path node that follows the volume.
EFI_STATUS open_volume_by_device_path(CHAR16 *name, EFI_FILE_PROTOCOL **volume) {
  if (!text_to_path_protocol) {
    void *found = nullptr;
    // EFI_UNSUPPORTED and EFI_NOT_FOUND tell load_cmdline_files to read the name as a plain file
    // on the image's own volume.
    if (EFI_ERROR(bs_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &found)) || !found)
      return EFI_UNSUPPORTED;
    text_to_path_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(found);
  }
  EFI_DEVICE_PATH_PROTOCOL *converted = text_to_device_path(name);
  if (!converted) return EFI_NOT_FOUND;

  // Stands when no file system handle matches the path; name is still untouched then, so the
  // caller can use it as a plain file name.
  EFI_STATUS status = EFI_NOT_FOUND;
  // locate_device_path moves rest past the nodes it matched, while converted keeps the start of
  // the allocation for bs_free_pool.
  EFI_DEVICE_PATH_PROTOCOL *rest = converted;
  EFI_HANDLE handle = nullptr;
  void *fs = nullptr;
  if (!EFI_ERROR(locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle)) &&
      !EFI_ERROR(bs_handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs)) && fs) {
    if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
      stub_log(VEXAL_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type, rest->SubType);
      status = EFI_LOAD_ERROR;
    } else {
      // The node's path, cut to the name's room with its NUL kept inside.
      uint32_t node_length = uint32_t(rest->Length[0] | (rest->Length[1] << 8));
      // The length field counts the 4-byte node header. A node of 24 bytes holds 20 bytes of path,
      // thus 10 units, and the NUL goes to name[10]; a length of 4 or less gives an empty name.
      uint32_t bytes = node_length > 4 ? node_length - 4 : 0;
      if (bytes > 2 * file_name_units) bytes = 2 * file_name_units;
      uint32_t units = bytes / 2;
      if (units > option_value_limit) units = option_value_limit;
      const uint8_t *path = reinterpret_cast<const uint8_t *>(rest) + 4;
      for (uint32_t i = 0; i < units; i++) name[i] = unit_at(path, i);
      name[units] = 0;
      status = open_volume(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fs), volume);
      if (EFI_ERROR(status)) stub_log(VEXAL_LOG_ERROR "ERROR: Failed to open volume\n");
    }
  }
  // Freed only here, since rest points into this allocation and the path is copied out of it
  // above.
  bs_free_pool(converted);
  return status;
}

EFI_STATUS open_image_volume(const EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **volume) {
  void *fs = nullptr;
  EFI_STATUS status = bs_handle_protocol(image_device_handle(image), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
  // A success that yields no interface is turned into an error, so fs is never null when it is
  // used below.
  if (!EFI_ERROR(status) && !fs) status = EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) {
    stub_log(VEXAL_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = open_volume(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fs), volume);
  if (EFI_ERROR(status)) stub_log(VEXAL_LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Room for total + more bytes: a new allocation when the page count grows,
// with the bytes loaded so far moved into it.
EFI_STATUS grow_allocation(uint64_t *base, uint64_t total, uint64_t more, uint64_t soft, uint64_t hard) {
  uint64_t want = total + more;
  // The last page often has room left. With 5000 bytes loaded, 3000 more still fit in 2 pages and
  // nothing moves; 4000 more make 9000 bytes and need a third page, so a new run is allocated.
  if (pages_of(want) <= pages_of(total)) return EFI_SUCCESS;
  uint64_t address = 0;
  EFI_STATUS status;
  // Memory below the soft limit is preferred. Only EFI_OUT_OF_RESOURCES leads to a second try up
  // to the hard limit; other errors are returned at once.
  if (soft < hard) {
    status = alloc_pages_below(want, &address, soft);
    if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_below(want, &address, hard);
  } else {
    status = alloc_pages_below(want, &address, hard);
  }
  if (EFI_ERROR(status)) return status;
  // The old run is freed only after its bytes are copied. On failure above, *base still names the
  // old run, so the caller can release it with the old total. A total of 0 means there is no old
  // run.
  if (total) {
    const uint8_t *from = reinterpret_cast<const uint8_t *>(uintptr_t(*base));
    uint8_t *to = reinterpret_cast<uint8_t *>(uintptr_t(address));
    for (uint64_t i = 0; i < total; i++) to[i] = from[i];
    free_pages(total, *base);
  }
  *base = address;
  return EFI_SUCCESS;
}

// Reads size bytes into buffer in pieces of at most chunk bytes. A piece
// that delivers nothing, or more than was asked for, before the end is an
// error: the loop depends on progress.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, uint8_t *buffer, uint64_t size, uint64_t chunk) {
  while (size) {
    // A size of 0x280000 with chunks of 0x100000 takes two full reads and one of 0x80000. Short
    // reads are accepted, as the next turn asks for what is left.
    uint64_t asked = size < chunk ? size : chunk;
    uint64_t got = asked;
    EFI_STATUS status = file_read(file, &got, buffer);
    if (EFI_ERROR(status)) return status;
    if (got == 0 || got > asked) return EFI_DEVICE_ERROR;
    buffer += got;
    size -= got;
  }
  return EFI_SUCCESS;
}

// The bytes of one run of pages: the allocation of the total so far.
void release(uint64_t base, uint64_t bytes) {
  // A zero base or count means nothing was allocated yet, as when the first file fails to open.
  if (base && bytes) free_pages(bytes, base);
}

}  // namespace

// The next device-path lookup then searches for the protocol again.
void reset_initrd_state() { text_to_path_protocol = nullptr; }

EFI_STATUS load_cmdline_files(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                              uint64_t soft_limit, uint64_t hard_limit, uint64_t *base_out, uint64_t *size_out) {
  if (!base_out || !size_out) return EFI_INVALID_PARAMETER;

  const void *options = loaded_image_options(image);
  uint32_t options_size = loaded_image_options_size(image);
  // Both the pointer and the size can be changed here, so the unit count is taken only afterwards.
  unwrap_load_option(&options, &options_size);
  const uint8_t *text = static_cast<const uint8_t *>(options);
  uint32_t length = text ? options_size / 2 : 0;
  // With all bits set the chunk is never smaller than a file, so each read asks for everything
  // that is left.
  uint64_t chunk = stub_options.no_chunk ? all_ones : initrd_read_chunk;
  const uint8_t *option_text = reinterpret_cast<const uint8_t *>(option);
  uint32_t n = option_bytes / 2;

  // Invariant of the loop: base holds total loaded bytes, or both are 0. Each error exit relies on
  // it to free the right amount.
  uint64_t base = 0, total = 0;
  file_name_record record;
  uint32_t at = 0;
  for (;;) {
    // The next option, matched at any unit position with a unit after it.
    bool found = false;
    for (; n && at + n < length; at++) {
      uint32_t i = 0;
      while (i < n && unit_at(text, at + i) == unit_at(option_text, i)) i++;
      if (i == n) {
        found = true;
        break;
      }
    }
    if (!found) break;
    // For "initrd=\a.img quiet" the match at 0 moves at to 7, the backslash is skipped, "a.img" is
    // copied and the space consumed; the next search starts at unit 14.
    at += n;
    while (at < length && (unit_at(text, at) == '/' || unit_at(text, at) == '\\')) at++;
    uint32_t copied = 0;
    // At most 255 units are copied, which leaves the last element of name for the NUL.
    while (at < length && copied < option_value_limit) {
      uint16_t unit = unit_at(text, at);
      at++;
      if (unit == 0 || unit == '\n' || unit == ' ') break;
      record.name[copied++] = unit;
    }
    record.name[copied] = 0;

    EFI_FILE_PROTOCOL *volume = nullptr;
    EFI_STATUS status = open_volume_by_device_path(record.name, &volume);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) status = open_image_volume(image, &volume);
    if (EFI_ERROR(status)) {
      release(base, total);
      return status;
    }

    // Done only after the volume is open: the text form of a device path separates its nodes with
    // '/', so changing them earlier would spoil the conversion.
    for (CHAR16 *p = record.name; *p; p++)
      if (*p == '/') *p = '\\';
    EFI_FILE_PROTOCOL *file = nullptr;
    status = file_open(volume, &file, record.name);
    if (EFI_ERROR(status)) {
      stub_log(VEXAL_LOG_ERROR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t *>(record.name));
      file_close(volume);
      release(base, total);
      return status;
    }
    uint64_t record_size = sizeof record;
    // This overwrites the whole record, name included, so the messages after this point no longer
    // print the name.
    status = file_get_info(file, &record_size, &record);
    if (EFI_ERROR(status)) {
      stub_log(VEXAL_LOG_ERROR "ERROR: Failed to get file info\n");
      file_close(file);
      file_close(volume);
      release(base, total);
      return status;
    }
    uint64_t file_size = record_file_size(record);

    // Sizes from the file system must not wrap the total (nor its page
    // rounding).
    if (file_size > all_ones - 0xfff - total) status = EFI_OUT_OF_RESOURCES;
    else status = grow_allocation(&base, total, file_size, soft_limit, hard_limit);
    if (EFI_ERROR(status)) {
      stub_log(VEXAL_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
      file_close(file);
      file_close(volume);
      release(base, total);
      return status;
    }

    // The new bytes go right behind the earlier files, so the files end up in the order of their
    // options with no gap between them.
    status = read_whole(file, reinterpret_cast<uint8_t *>(uintptr_t(base + total)), file_size, chunk);
    if (EFI_ERROR(status)) {
      stub_log(VEXAL_LOG_ERROR "ERROR: Failed to read file\n");
      file_close(file);
      file_close(volume);
      // total has not been advanced yet, but the run was already grown for this file, so its size
      // is given as the sum.
      release(base, total + file_size);
      return status;
    }
    total += file_size;
    file_close(file);
    file_close(volume);
  }

  *base_out = base;
  *size_out = total;
  // A total of 0 means no option was found or the files were all empty. No pages were allocated
  // then, and load_initrd treats EFI_NOT_READY as having no initrd.
  return total ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS load_initrd(const EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit,
                       initrd_location_table **out) {
  // Success without an initrd leaves *out untouched, so the caller must set it beforehand.
  if (stub_options.no_initrd) return EFI_SUCCESS;

  uint64_t base = 0, size = 0;
  EFI_STATUS status;
  EFI_HANDLE handle = nullptr;
  void *protocol = nullptr;
  // The cast drops const only to fit the parameter type: the lookup advances the pointer rest, not
  // the constant path it points to.
  EFI_DEVICE_PATH_PROTOCOL *rest =
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<initrd_media_path *>(&initrd_media_device_path));
  status = locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
  if (!EFI_ERROR(status)) {
    status = bs_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
    if (!EFI_ERROR(status) && !protocol) status = EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(status)) {
    auto *load_file2 = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(protocol);
    // The call without a buffer asks for the size. EFI_BUFFER_TOO_SMALL with a nonzero size is the
    // one good answer; even plain success counts as a load error.
    if (load_file(load_file2, rest, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0) {
      status = EFI_LOAD_ERROR;
      goto failed;
    }
    status = alloc_pages_below(size, &base, hard_limit);
    if (!EFI_ERROR(status)) {
      uint64_t loaded = size;
      // A provider must not claim more than the room it was given.
      if (EFI_ERROR(load_file(load_file2, rest, &loaded, reinterpret_cast<void *>(uintptr_t(base)))) ||
          loaded > size) {
        free_pages(size, base);
        status = EFI_LOAD_ERROR;
        goto failed;
      }
      stub_log(VEXAL_LOG_INFO "Loaded initrd from VEXAL_EFI_INITRD_MEDIA_GUID device path\n");
    }
  }
  // Only EFI_NOT_FOUND goes on to the command line; other errors from the provider or the
  // allocation end the load.
  if (EFI_ERROR(status)) {
    // No provider (or no room for what it offers): the "initrd=" files.
    if (status != EFI_NOT_FOUND) goto failed;
    if (!image) return EFI_SUCCESS;
    status = load_cmdline_files(image, u"initrd=", 14, soft_limit, hard_limit, &base, &size);
    // No usable "initrd=" option is a normal boot without an initrd, so nothing is measured or
    // published and the result is success.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (EFI_ERROR(status)) goto failed;
    stub_log(VEXAL_LOG_INFO "Loaded initrd from command line option\n");
  }

  // A failed measurement only drops the message; the initrd is still published.
  if (size && !EFI_ERROR(measure_tagged_event(base, size, tagged_event_initrd)))
    stub_log(VEXAL_LOG_INFO "Measured initrd data into PCR 9\n");

  {
    // The enclosing braces matter: C++ does not allow a goto to enter the scope of an initialised
    // variable, and the jumps to failed would otherwise pass pool and table.
    void *pool = nullptr;
    status = bs_allocate_pool(EfiLoaderData, sizeof(initrd_location_table), &pool);
    if (EFI_ERROR(status)) {
      free_pages(size, base);
      goto failed;
    }
    auto *table = static_cast<initrd_location_table *>(pool);
    table->base = base;
    table->size = size;
    status = bs_install_configuration_table(&VEXAL_EFI_INITRD_MEDIA_GUID, table);
    // Until the table is installed this function owns both the pool and the pages, so both are
    // freed here. After success they must stay allocated, since the table refers to them.
    if (EFI_ERROR(status)) {
      bs_free_pool(table);
      free_pages(size, base);
      goto failed;
    }
    if (out) *out = table;
    return EFI_SUCCESS;
  }

failed:
  stub_log(VEXAL_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
  return status;
}

}  // namespace vexal::efi
