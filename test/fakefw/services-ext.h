// Extensions of the fake firmware for the stub's firmware services:
//
//   device paths    dp_builder makes node chains; install_device_path puts
//                   one on a handle (the bytes live in the extension).
//   to-text         fake_to_text: EFI_DEVICE_PATH_TO_TEXT_PROTOCOL whose
//                   ConvertDevicePathToText records its calls and returns a
//                   pool text in the firmware's style (or NULL on request).
//                   Not installing it is the "absent" case.
//   scripted files  scripted_volume: a simple file system whose files can
//                   claim another size than they hold, give short reads,
//                   fail the n-th Read, and whose directories list "." and
//                   ".." and entries with names of any length. Every open
//                   handle is counted.
//   security        fake_security: the PI security and security2
//                   architectural protocols as writable tables whose
//                   firmware functions record their calls and return a set
//                   verdict, and a LoadImage that really calls whatever
//                   the tables hold at the time.
//   shim lock       fake_shim_lock: SHIM_LOCK_PROTOCOL whose System V Verify
//                   records the buffer and size and returns a set status.
//
// Each extension object lives on the test's stack next to the firmware
// and must not outlive it.
#pragma once

#include "fakefw/fakefw.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fakefw {

// ---------------------------------------------------------------------------
// Device paths

struct dp_builder {
  std::vector<uint8_t> bytes;
  dp_builder &node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data = {});
  // A node with a length field that does not match its data (for broken
  // paths); the data bytes are appended as given.
  dp_builder &raw_node(uint8_t type, uint8_t subtype, uint16_t length, const std::vector<uint8_t> &data = {});
  dp_builder &pci(uint8_t function, uint8_t device);
  dp_builder &acpi(uint32_t hid, uint32_t uid);
  // GPT partition: signature type 2 with the 16 signature bytes.
  dp_builder &hard_drive(uint32_t number, const uint8_t signature[16], uint8_t signature_type = 2);
  dp_builder &file(const std::u16string &path);
  dp_builder &vendor(const EFI_GUID &guid);
  dp_builder &end_instance();
  dp_builder &end();
  EFI_DEVICE_PATH *path() { return reinterpret_cast<EFI_DEVICE_PATH *>(bytes.data()); }
};

// Keeps a copy of path and installs it as handle's device path protocol
// (a new handle when handle is NULL); returns the handle.
class device_paths {
public:
  EFI_HANDLE install(firmware &fw, EFI_HANDLE handle, const dp_builder &path);
  EFI_DEVICE_PATH *path_of(EFI_HANDLE handle);

private:
  std::vector<std::pair<EFI_HANDLE, std::unique_ptr<std::vector<uint8_t>>>> paths_;
};

// ---------------------------------------------------------------------------
// Device-path-to-text protocol

class fake_to_text {
public:
  // On handle (a new one when NULL).
  explicit fake_to_text(firmware &fw, EFI_HANDLE on = nullptr);
  ~fake_to_text();
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL proto;
  EFI_HANDLE handle = nullptr;
  bool return_null = false;
  struct call {
    const EFI_DEVICE_PATH *path;
    bool display_only, allow_shortcuts;
  };
  std::vector<call> calls;
  // The firmware's style: file path nodes as their text, separated by "/",
  // hard-drive nodes as HD(n,GPT,guid), other nodes as Node(type,subtype).
  static std::u16string render(const EFI_DEVICE_PATH *path);
};

// ---------------------------------------------------------------------------
// Scripted file system

struct scripted_node {
  std::u16string name;
  bool directory = false;
  std::vector<uint8_t> data;
  // FileSize in the information record; by default data.size().
  bool claim_size = false;
  uint64_t claimed_size = 0;
  // Each Read gives at most this many bytes (0: no limit).
  uint64_t read_limit = 0;
  // The n-th Read (1-based) of the file fails with read_fail_status.
  unsigned read_fail_at = 0;
  EFI_STATUS read_fail_status = EFI_DEVICE_ERROR;
  // A Read that reports this many bytes more than it was asked for.
  uint64_t read_overreport = 0;
  EFI_STATUS getinfo_status = EFI_SUCCESS;
  std::vector<std::shared_ptr<scripted_node>> children;
  // Directory reads list "." and ".." first.
  bool dot_entries = true;
  // Reads done so far on this file (all handles).
  unsigned reads = 0;
  std::vector<uint64_t> read_requests;
};

class scripted_volume {
public:
  scripted_volume(firmware &fw, EFI_HANDLE handle = nullptr);
  ~scripted_volume();
  EFI_HANDLE handle = nullptr;
  std::shared_ptr<scripted_node> root;
  // Creates missing directories on the way.
  std::shared_ptr<scripted_node> add_file(const std::u16string &path, const std::vector<uint8_t> &data);
  std::shared_ptr<scripted_node> add_dir(const std::u16string &path);
  std::shared_ptr<scripted_node> find(const std::u16string &path);
  size_t open_handles() const { return open_; }
  EFI_STATUS open_volume_status = EFI_SUCCESS;
  std::vector<std::u16string> opened; // every path given to Open
  std::vector<UINTN> getinfo_sizes;   // the buffer size of each GetInfo

  struct handle_rec;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL sfs;
  size_t open_ = 0;
  std::deque<std::unique_ptr<handle_rec>> handles_;
  handle_rec *open_node(std::shared_ptr<scripted_node> n);
};

// ---------------------------------------------------------------------------
// Security architectural protocols and LoadImage

class fake_security {
public:
  // Installs security (when with_security) and security2 (when
  // with_security2) on new handles, and LoadImage in the boot services.
  fake_security(firmware &fw, bool with_security = true, bool with_security2 = true);
  ~fake_security();
  EFI_SECURITY_ARCH_PROTOCOL security;
  EFI_SECURITY2_ARCH_PROTOCOL security2;
  EFI_SECURITY_FILE_AUTHENTICATION_STATE firmware_hook;   // what the table held at first
  EFI_SECURITY2_FILE_AUTHENTICATION firmware_hook2;

  // The firmware functions' verdicts.
  EFI_STATUS verdict = EFI_SECURITY_VIOLATION;
  EFI_STATUS verdict2 = EFI_SECURITY_VIOLATION;
  struct auth_call {
    const void *This;
    UINT32 status;
    const EFI_DEVICE_PATH *path;
  };
  struct auth2_call {
    const void *This;
    const EFI_DEVICE_PATH *path;
    const void *buffer;
    UINTN size;
    BOOLEAN boot_policy;
  };
  std::vector<auth_call> firmware_calls;   // the firmware's FileAuthenticationState
  std::vector<auth2_call> firmware_calls2; // the firmware's FileAuthentication

  // LoadImage: FileAuthentication (security2) with the buffer, or, with no
  // buffer, FileAuthenticationState (security) with the path; a failing
  // verdict fails the load with it. A successful load makes an image
  // handle with a copy of the buffer.
  struct load_call {
    const EFI_DEVICE_PATH *path;
    const void *buffer;
    UINTN size;
    EFI_STATUS result;
  };
  std::vector<load_call> loads;

  firmware &fw;
  EFI_IMAGE_LOAD saved_load_image;
};

// ---------------------------------------------------------------------------
// Shim lock

class fake_shim_lock {
public:
  explicit fake_shim_lock(firmware &fw);
  ~fake_shim_lock();
  SHIM_LOCK_PROTOCOL proto;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS verdict = EFI_SUCCESS;
  struct call {
    const void *buffer;
    UINT32 size;
    std::vector<uint8_t> bytes; // up to 64 of them
  };
  std::vector<call> calls;
};

} // namespace fakefw
