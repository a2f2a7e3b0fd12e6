/*
 * Publishes what is known about the boot as EFI variables under loader_vendor_guid. Values already
 * left by an earlier loader are kept, because each one is probed before it is written, while the
 * stub's own values are written without a probe. Write results are ignored, so one failed variable
 * doesn't stop the others.
 */
#include "export-vars.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "efivars.h"
#include "log.h"
#include "util.h"

static bool loader_variable_is_set(const CHAR16 *name) {
  // With both outputs null, efivar_get_raw frees what it read and only the status matters. Every
  // error counts as not set, not just a missing variable.
  return efivar_get_raw(&loader_vendor_guid, name, nullptr, nullptr) == EFI_SUCCESS;
}

static void set_partition_uuid(EFI_HANDLE device, const CHAR16 *name) {
  CHAR16 *uuid = partition_uuid_of_handle(device);
  // Without this return, a NULL uuid would reach efivar_set_str16, which deletes the variable
  // instead of leaving it alone.
  if (!uuid) return;
  efivar_set_str16(&loader_vendor_guid, name, uuid);
  free_pool(uuid);
}

static void set_image_identifier(const EFI_DEVICE_PATH *file_path, const CHAR16 *name) {
  CHAR16 *text = nullptr;
  if (device_path_to_str(file_path, &text) == EFI_SUCCESS && text) efivar_set_str16(&loader_vendor_guid, name, text);
  free_pool(text);
}

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  assert(loaded_image);

  if (loaded_image->DeviceHandle && !loader_variable_is_set(u"LoaderDevicePartUUID"))
    set_partition_uuid(loaded_image->DeviceHandle, u"LoaderDevicePartUUID");

  if (loaded_image->FilePath && !loader_variable_is_set(u"LoaderImageIdentifier"))
    set_image_identifier(loaded_image->FilePath, u"LoaderImageIdentifier");

  if (!loader_variable_is_set(u"LoaderFirmwareInfo")) {
    CHAR16 *info = format_alloc16("%ls %u.%02u", ST->FirmwareVendor, unsigned(ST->FirmwareRevision >> 16),
                                  unsigned(ST->FirmwareRevision & 0xffff));
    efivar_set_str16(&loader_vendor_guid, u"LoaderFirmwareInfo", info);
    free_pool(info);
  }

  if (!loader_variable_is_set(u"LoaderFirmwareType")) {
    // The major number sits in the upper 16 bits and the minor in the lower: 0x00020046 prints as
    // "UEFI 2.70", and a minor of 5 as "05".
    CHAR16 *type =
        format_alloc16("UEFI %u.%02u", unsigned(ST->Hdr.Revision >> 16), unsigned(ST->Hdr.Revision & 0xffff));
    efivar_set_str16(&loader_vendor_guid, u"LoaderFirmwareType", type);
    free_pool(type);
  }
}

void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
  assert(loaded_image);

  efivar_set_str16(&loader_vendor_guid, u"StubInfo", u"quorind-stub " QUORIND_STUB_VERSION);

  // Little-endian, as the firmware stores it.
  uint8_t features[8];
  // Shifting fixes the byte order whatever the host uses: 0x7ff becomes FF 07 followed by six zero
  // bytes.
  for (unsigned i = 0; i < sizeof(features); i++) features[i] = uint8_t(STUB_FEATURES >> (8 * i));
  efivar_set_raw(&loader_vendor_guid, u"StubFeatures", features, sizeof(features));

  efivar_set_uint64_str16(&loader_vendor_guid, u"StubProfile", profile);

  if (loaded_image->DeviceHandle) set_partition_uuid(loaded_image->DeviceHandle, u"StubDevicePartUUID");
  if (loaded_image->FilePath) set_image_identifier(loaded_image->FilePath, u"StubImageIdentifier");
}
