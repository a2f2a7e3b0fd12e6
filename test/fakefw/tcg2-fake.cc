/*
 * Turns each protocol call back into its fake object through the This pointer and notes the call
 * there. Both HashLogExtendEvent functions share one helper that copies the bytes, then answer
 * with the status the test chose. The constructors fill in the tables and install a pointer to the
 * one inside the object, so a fake must stay at its address while in use.
 */
#include "fakefw/tcg2-fake.h"

#include "harness/check.h"

#include <cstring>

namespace fakefw {

namespace {

// Copies both buffers, so a test can inspect them after the caller has reused its memory. The
// record's length comes from its own first four bytes: a Size of 18 is copied whole, 17 ends the
// case with no event stored.
measured_event record(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, const void *event) {
  measured_event e;
  e.flags = flags;
  const uint8_t *d = reinterpret_cast<const uint8_t *>(uintptr_t(data));
  e.data.assign(d, d + length);
  uint32_t size;
  memcpy(&size, event, 4);
  if (size < 18 || size > 0x10000) check::abort_case("fake TCG2: event record with Size " + std::to_string(size));
  const uint8_t *p = static_cast<const uint8_t *>(event);
  e.event.assign(p, p + size);
  return e;
}

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap) {
  auto *self = reinterpret_cast<tcg2_fake *>(This);
  self->capability_calls++;
  if (!cap) return EFI_INVALID_PARAMETER;
  memset(cap, 0, sizeof *cap);
  cap->Size = sizeof *cap;
  cap->StructureVersion = {1, 1};
  cap->ProtocolVersion = {1, 1};
  cap->HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  cap->SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  cap->TPMPresentFlag = 1;
  cap->NumberOfPCRBanks = 1;
  cap->ActivePcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  return EFI_SUCCESS;
}

// The event is kept even when status is an error; a null event is refused and leaves no entry.
EFI_STATUS EFIAPI tcg2_hash_log_extend(EFI_TCG2_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                       EFI_TCG2_EVENT *event) {
  auto *self = reinterpret_cast<tcg2_fake *>(This);
  if (!event) return EFI_INVALID_PARAMETER;
  self->events.push_back(record(flags, data, length, event));
  return self->status;
}

EFI_STATUS EFIAPI cc_hash_log_extend(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 length, EFI_CC_EVENT *event) {
  auto *self = reinterpret_cast<cc_fake *>(This);
  if (!event) return EFI_INVALID_PARAMETER;
  self->events.push_back(record(flags, data, length, event));
  return self->status;
}

EFI_STATUS EFIAPI cc_map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 pcr, EFI_CC_MR_INDEX *index) {
  auto *self = reinterpret_cast<cc_fake *>(This);
  // Noted before the checks, so refused requests are listed too; on failure *index is not written.
  self->mapped_pcrs.push_back(pcr);
  if (!index) return EFI_INVALID_PARAMETER;
  if (self->map_status != EFI_SUCCESS) return self->map_status;
  *index = self->mr_index;
  return EFI_SUCCESS;
}

}  // namespace

tcg2_fake::tcg2_fake(firmware &fw) {
  memset(&proto, 0, sizeof proto);
  proto.GetCapability = tcg2_get_capability;
  proto.HashLogExtendEvent = tcg2_hash_log_extend;
  handle = fw.install(nullptr, EFI_TCG2_PROTOCOL_GUID, &proto);
}

cc_fake::cc_fake(firmware &fw) {
  memset(&proto, 0, sizeof proto);
  proto.HashLogExtendEvent = cc_hash_log_extend;
  proto.MapPcrToMrIndex = cc_map_pcr;
  handle = fw.install(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &proto);
}

}  // namespace fakefw
