// Fake measurement protocols for host tests: a TCG2 protocol and a
// confidential-computing measurement protocol that record every
// HashLogExtendEvent call (flags, the hashed bytes and the event record's
// bytes as given) instead of talking to a TPM.
//
//   fakefw::tcg2_fake tpm(fw);            // installs EFI_TCG2_PROTOCOL
//   ... code under test ...
//   EXPECT_EQ(tpm.events.size(), 1u);     // tpm.events[0].event: exact bytes
//   tpm.status = EFI_DEVICE_ERROR;        // the answer of later calls
//
// GetCapability answers a TPM 2.0 with the SHA-256 bank and counts its
// calls; the other functions end the case as not implemented.
#pragma once

#include "fakefw/fakefw.h"
#include "uefi/protocols/tcg2.h"

#include <vector>

namespace fakefw {

struct measured_event {
  uint64_t flags;
  std::vector<uint8_t> data;   // the bytes at DataToHash
  std::vector<uint8_t> event;  // the event record, Size bytes
};

class tcg2_fake {
public:
  explicit tcg2_fake(firmware &fw);
  EFI_TCG2_PROTOCOL proto;  // first: the protocol pointer is the object
  EFI_HANDLE handle;
  std::vector<measured_event> events;
  EFI_STATUS status = EFI_SUCCESS;
  int capability_calls = 0;
};
static_assert(offsetof(tcg2_fake, proto) == 0);

class cc_fake {
public:
  explicit cc_fake(firmware &fw);
  EFI_CC_MEASUREMENT_PROTOCOL proto;  // first
  EFI_HANDLE handle;
  std::vector<measured_event> events;
  std::vector<uint32_t> mapped_pcrs;  // each MapPcrToMrIndex request
  uint32_t mr_index = 3;              // its answer (index = mr_index for any PCR)
  EFI_STATUS map_status = EFI_SUCCESS;
  EFI_STATUS status = EFI_SUCCESS;
};
static_assert(offsetof(cc_fake, proto) == 0);

}  // namespace fakefw
