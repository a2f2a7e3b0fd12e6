// Tagged events into PCR 9: the load options and the initrd, hashed and
// logged by the TPM's protocol, or by the confidential-computing
// measurement protocol into the register it maps PCR 9 to.
#include "uefi/protocols/tcg2.h"
#include "vexal/efi-stub/initrd.h"

namespace vexal::efi {

// Hashes a memory range into a measurement register and logs it with a tagged event that carries
// one of two fixed descriptions. measure_tagged_event takes the record by its position here, so
// the order matters: options.cc passes 1 for the load options. It prefers the TCG2 protocol, falls
// back to the confidential-computing one, builds the event in pool memory and passes both to
// hash_log_extend. Each data size counts the closing NUL, as in 12 characters plus one for the
// first record.
const tagged_event_record tagged_event_records[2] = {
    {9, 0x8f3b22ec, 13, "Vexal initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// Slots in the 32-bit protocol layouts (4-byte pointers).
constexpr uint32_t measure32_hash_log_extend_event = 8;
constexpr uint32_t cc32_map_pcr_to_mr_index = 12;

void put_u16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The tcg2 flag must match the protocol pointer, since it selects the cast. The 32-bit path
// ignores it because both protocols are called through the same slot with the same argument
// layout.
EFI_STATUS hash_log_extend(void *protocol, bool tcg2, uint64_t address, uint64_t length, void *event) {
  if (firmware_is_native()) {
    if (tcg2) {
      auto *p = static_cast<EFI_TCG2_PROTOCOL *>(protocol);
      return p->HashLogExtendEvent(p, 0, address, length, static_cast<EFI_TCG2_EVENT *>(event));
    }
    auto *p = static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(protocol);
    return p->HashLogExtendEvent(p, 0, address, length, static_cast<EFI_CC_EVENT *>(event));
  }
  // Each 64-bit argument takes two 32-bit words, low half first, so the pair of zeros is the one
  // flags argument.
  return call_firmware_32(word_of(protocol), measure32_hash_log_extend_event, word_of(protocol), 0, 0,
                          low_word(address), high_word(address), low_word(length), high_word(length),
                          word_of(event));
}

EFI_STATUS map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t pcr, uint32_t *index) {
  if (firmware_is_native()) return cc->MapPcrToMrIndex(cc, pcr, index);
  return call_firmware_32(word_of(cc), cc32_map_pcr_to_mr_index, word_of(cc), pcr, word_of(index));
}

}  // namespace

EFI_STATUS measure_tagged_event(uint64_t address, uint64_t length, uint32_t record_index) {
  if (record_index >= sizeof tagged_event_records / sizeof tagged_event_records[0]) return EFI_INVALID_PARAMETER;
  const tagged_event_record &record = tagged_event_records[record_index];

  void *protocol = nullptr;
  bool tcg2 = true;
  uint32_t index = record.pcr_index;
  EFI_STATUS status = EFI_SUCCESS;
  if (EFI_ERROR(bs_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &protocol))) protocol = nullptr;
  if (!protocol) {
    tcg2 = false;
    if (EFI_ERROR(bs_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol))) protocol = nullptr;
    if (!protocol) return EFI_UNSUPPORTED;
    // The mapped index replaces the PCR number in the event. If mapping fails, the error skips the
    // allocation and ends in the warning below.
    status = map_pcr_to_mr_index(static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(protocol), record.pcr_index, &index);
  }

  if (!EFI_ERROR(status)) {
    void *pool = nullptr;
    uint32_t event_size = tagged_event_header_bytes + record.data_size;
    status = bs_allocate_pool(EfiLoaderData, event_size, &pool);
    if (!EFI_ERROR(status)) {
      uint8_t *event = static_cast<uint8_t *>(pool);
      // The fields are packed, with 32-bit values at offsets such as 10 and 14, so they are
      // written bytewise in little-endian order. The text starts at byte 26, which
      // tagged_event_header_bytes has to cover.
      put_u32(event + 0, event_size);
      put_u32(event + 4, sizeof(EFI_TCG2_EVENT_HEADER));
      put_u16(event + 8, EFI_TCG2_EVENT_HEADER_VERSION);
      put_u32(event + 10, index);
      put_u32(event + 14, EV_EVENT_TAG);
      put_u32(event + 18, record.tagged_event_id);
      put_u32(event + 22, record.data_size);
      for (uint32_t i = 0; i < record.data_size; i++) event[26 + i] = uint8_t(record.data[i]);
      status = hash_log_extend(protocol, tcg2, address, length, event);
      bs_free_pool(pool);
    }
  }
  if (EFI_ERROR(status)) {
    stub_log(VEXAL_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", int(record_index),
             static_cast<unsigned long>(status));
    return status;
  }
  return EFI_SUCCESS;
}

}  // namespace vexal::efi
