#include "host/functions/mirror.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_X86 1
#endif

namespace qv::host {
namespace {

// kBytes bytes a sample; kSwap: a YUY2 pair, whose two lumas (bytes 0 and 2) change places.
template <int kBytes, bool kSwap>
void MirrorPlain(const uint8_t* in, int count, uint8_t* out) {
  const uint8_t* from = in + ptrdiff_t(count) * kBytes;
  for (int x = 0; x < count; ++x, out += kBytes) {
    from -= kBytes;
    if constexpr (kSwap) {
      out[0] = from[2];
      out[1] = from[1];
      out[2] = from[0];
      out[3] = from[3];
    } else {
      for (int b = 0; b < kBytes; ++b) out[b] = from[b];
    }
  }
}

#ifdef QV_X86

// The byte shuffle that mirrors the samples of one 16-byte lane.
template <int kBytes, bool kSwap>
constexpr std::array<uint8_t, 16> LaneMirror() {
  std::array<uint8_t, 16> m{};
  constexpr int per = 16 / kBytes;
  for (int i = 0; i < 16; ++i) {
    const int sample = i / kBytes, b = i % kBytes;
    const int from = kSwap && b != 1 && b != 3 ? 2 - b : b;
    m[size_t(i)] = uint8_t((per - 1 - sample) * kBytes + from);
  }
  return m;
}
template <int kBytes, bool kSwap>
constexpr std::array<uint8_t, 16> kLaneMirror = LaneMirror<kBytes, kSwap>();

// 16 bytes a step: the row read from its start (the direction memory streams best), each
// step's samples mirrored within the register and stored at the far end.
template <int kBytes, bool kSwap>
__attribute__((target("ssse3"))) void MirrorSsse3(const uint8_t* in, int count, uint8_t* out) {
  constexpr int per = 16 / kBytes;
  const __m128i mask =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneMirror<kBytes, kSwap>.data()));
  int x = 0;
  for (; x + per <= count; x += per) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + ptrdiff_t(x) * kBytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ptrdiff_t(count - x - per) * kBytes),
                     _mm_shuffle_epi8(v, mask));
  }
  MirrorPlain<kBytes, kSwap>(in + ptrdiff_t(x) * kBytes, count - x, out);
}

// 32 bytes a step: each 16-byte lane mirrored, then the two lanes swapped.
template <int kBytes, bool kSwap>
__attribute__((target("avx2"))) void MirrorAvx2(const uint8_t* in, int count, uint8_t* out) {
  constexpr int per = 32 / kBytes;
  const __m256i mask = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneMirror<kBytes, kSwap>.data())));
  int x = 0;
  for (; x + per <= count; x += per) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + ptrdiff_t(x) * kBytes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ptrdiff_t(count - x - per) * kBytes),
                        _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, mask), 0x4E));
  }
  MirrorSsse3<kBytes, kSwap>(in + ptrdiff_t(x) * kBytes, count - x, out);
}

// RGB24: five pixels (15 bytes) a step, stored with the byte before them so that the store
// ends at the last of them; that first byte is the next step's (or the tail's) to write.
__attribute__((target("ssse3"))) void MirrorRgb24Ssse3(const uint8_t* in, int count, uint8_t* out) {
  // Stored byte 1 + 3j + c is loaded pixel 4 - j's byte c, at 3 (4 - j) + c.
  const __m128i mask = _mm_setr_epi8(-128, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2);
  int x = 0;
  for (; x + 6 <= count; x += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + ptrdiff_t(x) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ptrdiff_t(count - x - 5) * 3 - 1),
                     _mm_shuffle_epi8(v, mask));
  }
  MirrorPlain<3, false>(in + ptrdiff_t(x) * 3, count - x, out);
}

// RGB24 ten pixels a step: five in each lane, as above; the lower lane's five go to the far
// end first, so that the upper lane's store then covers the byte before them.
__attribute__((target("avx2"))) void MirrorRgb24Avx2(const uint8_t* in, int count, uint8_t* out) {
  const __m256i mask = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(-128, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2));
  int x = 0;
  for (; x + 11 <= count; x += 10) {
    const uint8_t* s = in + ptrdiff_t(x) * 3;
    const __m256i v =
        _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 15),
                                                reinterpret_cast<const __m128i*>(s)),
                            mask);
    uint8_t* d = out + ptrdiff_t(count - x - 10) * 3 - 1;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 15), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_extracti128_si256(v, 1));
  }
  MirrorRgb24Ssse3(in + ptrdiff_t(x) * 3, count - x, out);
}

#endif

constexpr int kSampleKinds = int(MirrorSample::kRgb32) + 1;
struct Routines {
  MirrorRow row[kSampleKinds];  // by MirrorSample
};

void Fill(CpuLevel level, Routines* r) {
  *r = {
      {MirrorPlain<1, false>, MirrorPlain<4, true>, MirrorPlain<3, false>, MirrorPlain<4, false>}};
#ifdef QV_X86
  if (level >= CpuLevel::kSsse3) {
    *r = {{MirrorSsse3<1, false>, MirrorSsse3<4, true>, MirrorRgb24Ssse3, MirrorSsse3<4, false>}};
  }
  if (level >= CpuLevel::kAvx2) {
    *r = {{MirrorAvx2<1, false>, MirrorAvx2<4, true>, MirrorRgb24Avx2, MirrorAvx2<4, false>}};
  }
#else
  (void)level;
#endif
}

}  // namespace

MirrorRow Mirror(MirrorSample sample, CpuLevel level) {
  static const CpuTables<Routines> tables(Fill);
  return tables.At(level).row[int(sample)];
}

}  // namespace qv::host
