#include "host/core/yuy2.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_X86 1
#endif

namespace qv::host {
namespace {

void SplitPlain(const uint8_t* src, int pairs, uint8_t* y, uint8_t* u, uint8_t* v) {
  for (int x = 0; x < pairs; ++x) {
    y[2 * x] = src[4 * x];
    u[x] = src[4 * x + 1];
    y[2 * x + 1] = src[4 * x + 2];
    v[x] = src[4 * x + 3];
  }
}

void MergePlain(const uint8_t* y, const uint8_t* u, const uint8_t* v, int pairs, uint8_t* dst) {
  for (int x = 0; x < pairs; ++x) {
    dst[4 * x] = y[2 * x];
    dst[4 * x + 1] = u[x];
    dst[4 * x + 2] = y[2 * x + 1];
    dst[4 * x + 3] = v[x];
  }
}

#ifdef QV_X86

// 16 pixel pairs a step: the even bytes are Y; of the odd ones (U V U V ...) the even are U
// and the odd V. Masking and shifting 16-bit lanes, then packing, takes them apart.
__attribute__((target("sse2"))) void SplitSse2(const uint8_t* src, int pairs, uint8_t* y,
                                               uint8_t* u, uint8_t* v) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 16 <= pairs; x += 16) {
    const auto* s = reinterpret_cast<const __m128i*>(src + 4 * x);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2), d = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * x),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * x + 16),
                     _mm_packus_epi16(_mm_and_si128(c, low), _mm_and_si128(d, low)));
    const __m128i uv0 = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    const __m128i uv1 = _mm_packus_epi16(_mm_srli_epi16(c, 8), _mm_srli_epi16(d, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x),
                     _mm_packus_epi16(_mm_and_si128(uv0, low), _mm_and_si128(uv1, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x),
                     _mm_packus_epi16(_mm_srli_epi16(uv0, 8), _mm_srli_epi16(uv1, 8)));
  }
  SplitPlain(src + 4 * x, pairs - x, y + 2 * x, u + x, v + x);
}

__attribute__((target("avx2"))) inline __m256i Pack(__m256i p, __m256i q) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(p, q), 0xD8);
}

template <bool kStream>
__attribute__((target("avx2"))) inline void Store(uint8_t* p, __m256i v) {
  if (kStream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

// The same 32 pairs at a time in 256-bit registers; packing works within each 128-bit half,
// so each packed result has its 64-bit quarters put back in order. Streamed stores need y, u
// and v 32-byte aligned, and a fence after them so that they are seen before whatever this
// thread publishes next.
template <bool kStream>
__attribute__((target("avx2"))) void SplitAvx2Steps(const uint8_t* src, int pairs, uint8_t* y,
                                                    uint8_t* u, uint8_t* v) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 32 <= pairs; x += 32) {
    const auto* s = reinterpret_cast<const __m256i*>(src + 4 * x);
    const __m256i a = _mm256_loadu_si256(s), b = _mm256_loadu_si256(s + 1);
    const __m256i c = _mm256_loadu_si256(s + 2), d = _mm256_loadu_si256(s + 3);
    Store<kStream>(y + 2 * x, Pack(_mm256_and_si256(a, low), _mm256_and_si256(b, low)));
    Store<kStream>(y + 2 * x + 32, Pack(_mm256_and_si256(c, low), _mm256_and_si256(d, low)));
    const __m256i uv0 = Pack(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
    const __m256i uv1 = Pack(_mm256_srli_epi16(c, 8), _mm256_srli_epi16(d, 8));
    Store<kStream>(u + x, Pack(_mm256_and_si256(uv0, low), _mm256_and_si256(uv1, low)));
    Store<kStream>(v + x, Pack(_mm256_srli_epi16(uv0, 8), _mm256_srli_epi16(uv1, 8)));
  }
  if (kStream) _mm_sfence();
  SplitSse2(src + 4 * x, pairs - x, y + 2 * x, u + x, v + x);
}

__attribute__((target("avx2"))) void SplitAvx2(const uint8_t* src, int pairs, uint8_t* y,
                                               uint8_t* u, uint8_t* v) {
  SplitAvx2Steps<false>(src, pairs, y, u, v);
}

__attribute__((target("avx2"))) void SplitAvx2Stream(const uint8_t* src, int pairs, uint8_t* y,
                                                     uint8_t* u, uint8_t* v) {
  if (((reinterpret_cast<uintptr_t>(y) | reinterpret_cast<uintptr_t>(u) |
        reinterpret_cast<uintptr_t>(v)) &
       31) == 0) {
    SplitAvx2Steps<true>(src, pairs, y, u, v);
  } else {
    SplitAvx2Steps<false>(src, pairs, y, u, v);
  }
}

// 16 pairs a step: U and V interleaved (U V U V ...), then Y with those.
__attribute__((target("sse2"))) void MergeSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                               int pairs, uint8_t* dst) {
  int x = 0;
  for (; x + 16 <= pairs; x += 16) {
    const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * x));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * x + 16));
    const __m128i uv0 = _mm_unpacklo_epi8(us, vs), uv1 = _mm_unpackhi_epi8(us, vs);
    auto* d = reinterpret_cast<__m128i*>(dst + 4 * x);
    _mm_storeu_si128(d, _mm_unpacklo_epi8(y0, uv0));
    _mm_storeu_si128(d + 1, _mm_unpackhi_epi8(y0, uv0));
    _mm_storeu_si128(d + 2, _mm_unpacklo_epi8(y1, uv1));
    _mm_storeu_si128(d + 3, _mm_unpackhi_epi8(y1, uv1));
  }
  MergePlain(y + 2 * x, u + x, v + x, pairs - x, dst + 4 * x);
}

// 32 pairs a step. Unpacking works within each 128-bit half, so the inputs have their 64-bit
// quarters put in the order that makes the unpacked halves come out in sequence.
__attribute__((target("avx2"))) void MergeAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                               int pairs, uint8_t* dst) {
  int x = 0;
  for (; x + 32 <= pairs; x += 32) {
    const __m256i us =
        _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + x)), 0xD8);
    const __m256i vs =
        _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x)), 0xD8);
    // uv0 holds the interleaved pairs 0-15, uv1 16-31, each in order.
    const __m256i uv0 = _mm256_unpacklo_epi8(us, vs), uv1 = _mm256_unpackhi_epi8(us, vs);
    // Then each 16 pairs' Y bytes with their U V bytes, reordered alike, unpack into the
    // 64 output bytes in order.
    for (int half = 0; half < 2; ++half) {
      const __m256i ys = _mm256_permute4x64_epi64(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * x + 32 * half)), 0xD8);
      const __m256i uvs = _mm256_permute4x64_epi64(half ? uv1 : uv0, 0xD8);
      auto* d = reinterpret_cast<__m256i*>(dst + 4 * x + 64 * half);
      _mm256_storeu_si256(d, _mm256_unpacklo_epi8(ys, uvs));
      _mm256_storeu_si256(d + 1, _mm256_unpackhi_epi8(ys, uvs));
    }
  }
  MergeSse2(y + 2 * x, u + x, v + x, pairs - x, dst + 4 * x);
}

#endif

void Fill(CpuLevel level, Yuy2Routines* r) {
  *r = {SplitPlain, SplitPlain, MergePlain};
#ifdef QV_X86
  if (level >= CpuLevel::kSse2) *r = {SplitSse2, SplitSse2, MergeSse2};
  if (level >= CpuLevel::kAvx2) *r = {SplitAvx2, SplitAvx2Stream, MergeAvx2};
#else
  (void)level;
#endif
}

}  // namespace

const Yuy2Routines& Yuy2RoutinesOf(CpuLevel level) {
  static const CpuTables<Yuy2Routines> tables(Fill);
  return tables.At(level);
}

}  // namespace qv::host
