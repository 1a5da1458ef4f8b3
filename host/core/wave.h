// The numbers of the WAVE format that WavSource reads and the --audio output writes.
#pragma once

#include <cstdint>

namespace qv::host::wave {

// Format tags: integer PCM, IEEE float, and the extensible format whose sub-format GUID holds
// one of the two.
constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

// An extensible format's sub-format GUID, {0000000X-0000-0010-8000-00AA00389B71}, after its
// first two bytes (X, the format tag, little-endian), as the file stores it.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace qv::host::wave
