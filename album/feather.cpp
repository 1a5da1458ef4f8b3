#include "album/feather.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "plugin/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define QV_FEATHER_AVX2 1
#endif

namespace qv {
namespace {

inline BYTE Mix(int p, int b, int w, int K) {
  return BYTE((p * w + b * (K - w)) / K);
}

// n bytes of one run, all with weight w.
void MixRun(BYTE* p, const BYTE* b, int n, int w, int K) {
  for (int i = 0; i < n; ++i) p[i] = Mix(p[i], b[i], w, K);
}

#if defined(__SSE2__)

// Eight bytes at a time in 16-bit lanes. The numerator p w + b (K - w) equals
// b K + d w with d = p - b, so the quotient is b + floor(d w / K). An estimate from a 15-bit
// fraction f = floor(w 2^15 / K), q = floor(2 d f / 2^16), is off by at most one, since
// |d| < 256 makes the fraction's error below 1/128. The remainder r = d w - q K then lies in
// [-K, 2K), which 16 bits hold for K <= kMaxLaneK even though d w and q K themselves do not:
// computed modulo 2^16 it is exact, and one step up or down fixes q.
constexpr int kMaxLaneK = 16383;

struct Lanes {
  __m128i w, f;
};

inline Lanes LanesOf(int w, int K) {
  return {_mm_set1_epi16(short(w)), _mm_set1_epi16(short((w << 15) / K))};
}

// The weight w and the fraction floor(w 2^15 / K) of every byte of the left and the right
// column runs, whose bytes each take their own band's: worked out once for a feather and kept,
// so that blending a rectangle a few rows at a time divides no more often than blending it
// whole. Byte i of the left run lies in band i / bpp; byte i of the right run, which begins
// `bands` pixels before the rectangle's right edge, in band bands - 1 - i / bpp.
struct ColumnLanes {
  int bands = -1, step = -1, K = -1, bpp = -1;
  std::vector<short> w[2], f[2];  // [0] left, [1] right
};

const ColumnLanes& ColumnLanesOf(int bands, int step, int K, int bpp) {
  thread_local ColumnLanes t;
  if (t.bands != bands || t.step != step || t.K != K || t.bpp != bpp) {
    const size_t n = size_t(std::max(bands, 0)) * size_t(bpp);
    for (int right = 0; right < 2; ++right) {
      t.w[right].resize(n);
      t.f[right].resize(n);
      for (size_t i = 0; i < n; ++i) {
        const int band = right ? bands - 1 - int(i) / bpp : int(i) / bpp;
        const int w = band * step;
        t.w[right][i] = short(w);
        t.f[right][i] = short((w << 15) / K);
      }
    }
    t.bands = bands, t.step = step, t.K = K, t.bpp = bpp;
  }
  return t;
}

// Mix8's arithmetic on one byte whose weight w has the fraction f = floor(w 2^15 / K): the
// same result as Mix without a division, for the few bytes a run leaves over.
inline BYTE MixLane(int p, int b, int w, int f, int K) {
  const int d = p - b;
  int q = (2 * d * f) >> 16;  // rounds down, as _mm_mulhi_epi16 does
  const int r = d * w - q * K;
  q += int(r >= K) - int(r < 0);
  return BYTE(b + q);
}

inline void Mix8(BYTE* p, const BYTE* b, const Lanes& l, __m128i k, __m128i k_less_1) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
  const __m128i bv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), zero);
  const __m128i d = _mm_sub_epi16(pv, bv);
  __m128i q = _mm_mulhi_epi16(_mm_add_epi16(d, d), l.f);
  const __m128i r = _mm_sub_epi16(_mm_mullo_epi16(d, l.w), _mm_mullo_epi16(q, k));
  q = _mm_add_epi16(q, _mm_cmplt_epi16(r, zero));      // r < 0: one less
  q = _mm_sub_epi16(q, _mm_cmpgt_epi16(r, k_less_1));  // r >= K: one more
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(_mm_add_epi16(bv, q), zero));
}

#endif

// The rectangle's rows y0 to y1 - 1 of a width x height rectangle of bpp-byte pixels; pic and
// base point at the rectangle's left edge in its row y0.
struct Window {
  BYTE* pic;
  int pic_pitch;
  const BYTE* base;
  int base_pitch;
  int bpp, width, height, y0, y1;

  BYTE* PicRow(int row) const { return pic + ptrdiff_t(row - y0) * pic_pitch; }
  const BYTE* BaseRow(int row) const { return base + ptrdiff_t(row - y0) * base_pitch; }
  // The band of the top and bottom rows that row lies in, or -1.
  int BandOf(int row, int bands) const {
    const int j = std::min(row, height - 1 - row);
    return j < bands ? j : -1;
  }
};

#if defined(__SSE2__)
// Bytes i .. n - 1 of a column run at p0 and b0 (the left run: right = 0), down the window's
// rows, eight at a time and the last few one at a time, with the lanes of t.
void MixColumnRun(BYTE* p0, const BYTE* b0, const Window& win, int i, int n, const ColumnLanes& t,
                  int right, int K) {
  const int rows = win.y1 - win.y0;
  const __m128i k = _mm_set1_epi16(short(K)), k_less_1 = _mm_set1_epi16(short(K - 1));
  for (; i + 8 <= n; i += 8) {
    const Lanes l = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.w[right][size_t(i)])),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.f[right][size_t(i)]))};
    BYTE* p = p0 + i;
    const BYTE* b = b0 + i;
    for (int y = 0; y < rows; ++y, p += win.pic_pitch, b += win.base_pitch)
      Mix8(p, b, l, k, k_less_1);
  }
  for (; i < n; ++i) {
    const int w = t.w[right][size_t(i)], f = t.f[right][size_t(i)];
    BYTE* p = p0 + i;
    const BYTE* b = b0 + i;
    for (int y = 0; y < rows; ++y, p += win.pic_pitch, b += win.base_pitch)
      *p = MixLane(*p, *b, w, f, K);
  }
}
#endif

// The top and bottom rows: each a run of one weight. `lanes` is false for the plain path; the
// first `skip` bytes of each row are left alone.
void FeatherRows(const Window& win, int bands, int step, int K, bool lanes, int skip = 0) {
  const int n = win.width * win.bpp;
  for (int row = win.y0; row < win.y1; ++row) {
    const int j = win.BandOf(row, bands);
    if (j < 0) continue;
    const int w = j * step;
    BYTE* p = win.PicRow(row);
    const BYTE* b = win.BaseRow(row);
    int i = skip;
#if defined(__SSE2__)
    if (lanes && K <= kMaxLaneK) {
      const Lanes l = LanesOf(w, K);
      const __m128i k = _mm_set1_epi16(short(K)), k_less_1 = _mm_set1_epi16(short(K - 1));
      for (; i + 8 <= n; i += 8) Mix8(p + i, b + i, l, k, k_less_1);
      const int f = (w << 15) / K;
      for (; i < n; ++i) p[i] = MixLane(p[i], b[i], w, f, K);
    }
#endif
    MixRun(p + i, b + i, n - i, w, K);
  }
}

// The left and right columns: in each row a run of bands x bpp bytes whose weight changes
// from pixel to pixel, the same in every row. Each pixel is blended once here, so the runs
// may go a few lanes at a time down all rows.
void FeatherColumns(const Window& win, int bands, int step, int K, bool lanes) {
  const int bpp = win.bpp;
  const int n = bands * bpp;
  const int rows = win.y1 - win.y0;
  // Byte i of the left run lies in band i / bpp; byte i of the right run, which begins
  // `bands` pixels before the rectangle's right edge, in band bands - 1 - i / bpp.
  auto weight = [&](bool right, int i) { return (right ? bands - 1 - i / bpp : i / bpp) * step; };
  for (const bool right : {false, true}) {
    const int col = right ? win.width - bands : 0;
    BYTE* const p0 = win.pic + ptrdiff_t(col) * bpp;
    const BYTE* const b0 = win.base + ptrdiff_t(col) * bpp;
#if defined(__SSE2__)
    if (lanes && K <= kMaxLaneK) {
      MixColumnRun(p0, b0, win, 0, n, ColumnLanesOf(bands, step, K, bpp), int(right), K);
      continue;
    }
#endif
    int i = 0;
    for (; i < n; ++i) {
      const int w = weight(right, i);
      BYTE* p = p0 + i;
      const BYTE* b = b0 + i;
      for (int y = 0; y < rows; ++y, p += win.pic_pitch, b += win.base_pitch)
        *p = Mix(*p, *b, w, K);
    }
  }
}

#if defined(QV_FEATHER_AVX2)

// Mix8's arithmetic in sixteen 16-bit lanes.
struct Lanes16 {
  __m256i w, f;
};

__attribute__((target("avx2"))) inline void Mix16(BYTE* p, const BYTE* b, const Lanes16& l,
                                                  __m256i k, __m256i k_less_1) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i pv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const __m256i bv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  const __m256i d = _mm256_sub_epi16(pv, bv);
  __m256i q = _mm256_mulhi_epi16(_mm256_add_epi16(d, d), l.f);
  const __m256i r = _mm256_sub_epi16(_mm256_mullo_epi16(d, l.w), _mm256_mullo_epi16(q, k));
  q = _mm256_add_epi16(q, _mm256_cmpgt_epi16(zero, r));      // r < 0: one less
  q = _mm256_sub_epi16(q, _mm256_cmpgt_epi16(r, k_less_1));  // r >= K: one more
  const __m256i out = _mm256_add_epi16(bv, q);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packus_epi16(_mm256_castsi256_si128(out), _mm256_extracti128_si256(out, 1)));
}

// FeatherRows and FeatherColumns sixteen bytes at a time; what is left over takes the SSE2
// and plain paths of the same rows and columns.
__attribute__((target("avx2"))) void FeatherWindowAvx2(const Window& win, int bands, int step,
                                                       int K) {
  const __m256i k = _mm256_set1_epi16(short(K)), k_less_1 = _mm256_set1_epi16(short(K - 1));
  const int bpp = win.bpp;
  const int row_bytes = win.width * bpp;
  const int done = row_bytes / 16 * 16;  // of each row, taken here
  for (int row = win.y0; row < win.y1; ++row) {
    const int j = win.BandOf(row, bands);
    if (j < 0) continue;
    const int w = j * step;
    const Lanes16 l = {_mm256_set1_epi16(short(w)), _mm256_set1_epi16(short((w << 15) / K))};
    BYTE* p = win.PicRow(row);
    const BYTE* b = win.BaseRow(row);
    for (int i = 0; i < done; i += 16) Mix16(p + i, b + i, l, k, k_less_1);
  }
  // The rest of the top and bottom rows, from byte `done` on: a row has one weight, so its
  // bytes blend as one-byte pixels would.
  if (done < row_bytes) {
    Window bytes = win;
    bytes.bpp = 1;
    bytes.width = row_bytes;
    FeatherRows(bytes, bands, step, K, true, done);
  }
  const int n = bands * bpp;
  const int rows = win.y1 - win.y0;
  for (const bool right : {false, true}) {
    const int col = right ? win.width - bands : 0;
    BYTE* const p0 = win.pic + ptrdiff_t(col) * bpp;
    const BYTE* const b0 = win.base + ptrdiff_t(col) * bpp;
    int i = 0;
    const ColumnLanes& t = ColumnLanesOf(bands, step, K, bpp);
    for (; i + 16 <= n; i += 16) {
      const Lanes16 l = {
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&t.w[right][size_t(i)])),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&t.f[right][size_t(i)]))};
      BYTE* p = p0 + i;
      const BYTE* b = b0 + i;
      for (int y = 0; y < rows; ++y, p += win.pic_pitch, b += win.base_pitch) {
        Mix16(p, b, l, k, k_less_1);
      }
    }
    MixColumnRun(p0, b0, win, i, n, t, int(right), K);
  }
}

// Mix8's arithmetic in thirty-two 16-bit lanes, n <= 32 bytes at p and b (the others are
// neither read nor written). The blend lies between p and b, so each lane's low byte is it.
struct Lanes32 {
  __m512i w, f;
};

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void Mix32(BYTE* p, const BYTE* b,
                                                                       __mmask32 n_mask,
                                                                       const Lanes32& l, __m512i k,
                                                                       __m512i k_less_1) {
  const __m512i one = _mm512_set1_epi16(1);
  const __m512i pv = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(n_mask, p));
  const __m512i bv = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(n_mask, b));
  const __m512i d = _mm512_sub_epi16(pv, bv);
  __m512i q = _mm512_mulhi_epi16(_mm512_add_epi16(d, d), l.f);
  const __m512i r = _mm512_sub_epi16(_mm512_mullo_epi16(d, l.w), _mm512_mullo_epi16(q, k));
  q = _mm512_mask_sub_epi16(q, _mm512_cmplt_epi16_mask(r, _mm512_setzero_si512()), q, one);
  q = _mm512_mask_add_epi16(q, _mm512_cmpgt_epi16_mask(r, k_less_1), q, one);
  _mm512_mask_cvtepi16_storeu_epi8(p, n_mask, _mm512_add_epi16(bv, q));
}

inline __mmask32 FirstBytes(int n) {
  return n >= 32 ? ~__mmask32(0) : (__mmask32(1) << n) - 1;
}

// FeatherRows and FeatherColumns thirty-two bytes at a time, the last bytes of each run
// under a mask.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void FeatherWindowAvx512(const Window& win,
                                                                              int bands, int step,
                                                                              int K) {
  const __m512i k = _mm512_set1_epi16(short(K)), k_less_1 = _mm512_set1_epi16(short(K - 1));
  const int bpp = win.bpp;
  const int row_bytes = win.width * bpp;
  for (int row = win.y0; row < win.y1; ++row) {
    const int j = win.BandOf(row, bands);
    if (j < 0) continue;
    const int w = j * step;
    const Lanes32 l = {_mm512_set1_epi16(short(w)), _mm512_set1_epi16(short((w << 15) / K))};
    BYTE* p = win.PicRow(row);
    const BYTE* b = win.BaseRow(row);
    for (int i = 0; i < row_bytes; i += 32)
      Mix32(p + i, b + i, FirstBytes(row_bytes - i), l, k, k_less_1);
  }
  const int n = bands * bpp;
  const int rows = win.y1 - win.y0;
  const ColumnLanes& t = ColumnLanesOf(bands, step, K, bpp);
  for (const int right : {0, 1}) {
    const int col = right ? win.width - bands : 0;
    BYTE* const p0 = win.pic + ptrdiff_t(col) * bpp;
    const BYTE* const b0 = win.base + ptrdiff_t(col) * bpp;
    for (int i = 0; i < n; i += 32) {
      const __mmask32 mask = FirstBytes(n - i);
      const Lanes32 l = {_mm512_maskz_loadu_epi16(mask, &t.w[right][size_t(i)]),
                         _mm512_maskz_loadu_epi16(mask, &t.f[right][size_t(i)])};
      BYTE* p = p0 + i;
      const BYTE* b = b0 + i;
      for (int y = 0; y < rows; ++y, p += win.pic_pitch, b += win.base_pitch)
        Mix32(p, b, mask, l, k, k_less_1);
    }
  }
}

#endif

// How the blend goes at the level the routines use now: byte by byte, 8 bytes at a time
// (SSE2), 16 (AVX2) or 32 (AVX-512 BW and VL).
enum class Blend { kPlain, kSse2, kAvx2, kAvx512 };

Blend BlendHere() {
  const CpuLevel level = CpuLevelHere();
#if defined(QV_FEATHER_AVX2)
  if (level >= CpuLevel::kAvx512) return Blend::kAvx512;
  if (level >= CpuLevel::kAvx2) return Blend::kAvx2;
#endif
#if defined(__SSE2__)
  if (level >= CpuLevel::kSse2) return Blend::kSse2;
#endif
  return Blend::kPlain;
}

}  // namespace

void FeatherRowsOf(BYTE* pic, int pic_pitch, const BYTE* base, int base_pitch, int bpp, int width,
                   int height, int y0, int y1, int bands, int step, int K) {
  if (y0 >= y1) return;
  const Window win{pic, pic_pitch, base, base_pitch, bpp, width, height, y0, y1};
  const Blend path = BlendHere();
#if defined(QV_FEATHER_AVX2)
  if (path == Blend::kAvx512 && K <= kMaxLaneK) {
    FeatherWindowAvx512(win, bands, step, K);
    return;
  }
  if (path == Blend::kAvx2 && K <= kMaxLaneK) {
    FeatherWindowAvx2(win, bands, step, K);
    return;
  }
#endif
  const bool lanes = path != Blend::kPlain;
  FeatherRows(win, bands, step, K, lanes);
  FeatherColumns(win, bands, step, K, lanes);
}

void FeatherPlane(BYTE* pic, int pic_pitch, const BYTE* base, int base_pitch, int bpp,
                  const Rect& r, int bands, int step, int K) {
  FeatherRowsOf(pic + ptrdiff_t(r.top) * pic_pitch + ptrdiff_t(r.left) * bpp, pic_pitch,
                base + ptrdiff_t(r.top) * base_pitch + ptrdiff_t(r.left) * bpp, base_pitch, bpp,
                r.width, r.height, 0, r.height, bands, step, K);
}

}  // namespace qv
