// Device paths: building a file's path on a volume, cutting a path at a
// node, text form, the GPT partition GUID of a handle and the name of the
// image's own sidecar directory.
//
// Every path or text returned is a new pool allocation owned by the caller;
// paths read from firmware protocols stay the firmware's. Nothing here logs.
#pragma once

#include <stdint.h>

#include "uefi/uefi.h"

inline uint16_t device_path_node_length(const EFI_DEVICE_PATH *node) {
  return uint16_t(node->Length[0] | (uint16_t(node->Length[1]) << 8));
}
inline void device_path_set_node_length(EFI_DEVICE_PATH *node, uint16_t length) {
  node->Length[0] = uint8_t(length);
  node->Length[1] = uint8_t(length >> 8);
}
inline const EFI_DEVICE_PATH *device_path_next_node(const EFI_DEVICE_PATH *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH *>(reinterpret_cast<const uint8_t *>(node) +
                                                   device_path_node_length(node));
}

// True for the end-of-entire-path node; asserts that node is not NULL.
bool device_path_is_end(const EFI_DEVICE_PATH *node);

// True when a walk has to stop at node: the end of the entire path, or a
// node whose length field cannot even cover its own header (stepping by it
// would never leave the node).
bool device_path_walk_ends(const EFI_DEVICE_PATH *node);

// The device's own path followed by a file path node holding file.
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH **ret_dp);

// The part of path before node, then replacement (when not NULL), then the
// end node.
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *replacement);

// Text form of a path: the firmware's device-path-to-text protocol when it
// has one, our own form otherwise. A path that is only an end node gives
// EFI_SUCCESS and *ret NULL with our own form.
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, CHAR16 **ret);

// The conversion used when the firmware has no device-path-to-text
// protocol.
CHAR16 *device_path_to_str_builtin(const EFI_DEVICE_PATH *dp);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of the first GPT hard-drive node
// on the handle's device path, or NULL.
CHAR16 *partition_uuid_of_handle(EFI_HANDLE handle);

// For an image path made of file path nodes only: its text with the
// separators normalised, a "+N" or "+N-M" boot-counter tag removed from the
// file name, and ".extra.d" appended. NULL otherwise.
CHAR16 *image_extra_dir_path(const EFI_DEVICE_PATH *file_path);

// Removes a "+N" or "+N-M" tag at the first '+' when it ends the text or
// is followed by '.'; otherwise leaves the text alone.
void strip_boot_counter(CHAR16 *text);
