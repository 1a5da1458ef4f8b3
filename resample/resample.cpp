// The eight nearest-neighbour routines and the paste sequence.
//
// Every routine first rejects the calls that copy nothing, then picks source index
// k(i) = trunc(i * scale + 0.5) (trunc(i * scale) for the RGB24 rows) with
// scale = (S - 1) / (D - 1), once per destination column or row. The Rows routines copy whole
// rows; the Columns routines gather whole pixels (pairs for YUY2) through a small table of
// source byte offsets on the stack, row by row, so the routines allocate nothing (the widest
// permute tables lie in one buffer of each thread's, made once). On x86-64
// they move 16 destination bytes at a time with byte shuffles of a few 16-byte source loads
// instead, whenever every such block needs at most 96 source bytes, or 64 destination bytes
// at a time with byte permutes where the CPU has AVX-512 VBMI and a block needs at most 384.
#include "resample/resample.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv {
namespace {

// The product and the sum are separate statements, each rounded to double, so that no
// compiler setting fuses them into one multiply-add (which would change the index at
// counts such as 4 to 48).
inline int NearestIndex(int i, double scale) {
  const double product = i * scale;
  const double sum = product + 0.5;
  return static_cast<int>(sum);
}

inline int TruncatedIndex(int i, double scale) {
  const double product = i * scale;
  return static_cast<int>(product);
}

// The calls that copy nothing: the counts of the unscaled axis differ, or either count of
// the scaled axis is odd or below 2 (negative counts included). A non-positive count along
// the unscaled axis copies nothing either.
inline bool CopiesNothing(int src_scaled, int dst_scaled, int src_other, int dst_other) {
  return src_other != dst_other || dst_scaled % 2 != 0 || src_scaled % 2 != 0 || dst_scaled < 2 ||
         src_scaled < 2 || dst_other <= 0;
}

inline double ScaleOf(int src_count, int dst_count) {
  return static_cast<double>(src_count - 1) / static_cast<double>(dst_count - 1);
}

inline uint32_t Load32(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(BYTE* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline void Store64(BYTE* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

// Destination units (pixels, or YUY2 pairs) whose source offsets are tabled at a time.
constexpr int kBlock = 1024;

// ---- Rows -----------------------------------------------------------------------------

template <int kBytesPerPixel, bool kRounded>
void ResampleRows(const BYTE* src, BYTE* dst, int src_rows, int src_width, int dst_rows,
                  int dst_width, int src_pitch, int dst_pitch) {
  if (CopiesNothing(src_rows, dst_rows, src_width, dst_width)) return;
  const double scale = ScaleOf(src_rows, dst_rows);
  const size_t row_bytes = static_cast<size_t>(dst_width) * kBytesPerPixel;
  for (int i = 0; i < dst_rows; ++i) {
    const int k = kRounded ? NearestIndex(i, scale) : TruncatedIndex(i, scale);
    std::memcpy(dst + static_cast<ptrdiff_t>(i) * dst_pitch,
                src + static_cast<ptrdiff_t>(k) * src_pitch, row_bytes);
  }
}

// ---- Columns --------------------------------------------------------------------------

// Copies n 4-byte units, unit j from s + offset[j] to d + 4 j; two units per 8-byte store.
inline void Gather4(const BYTE* s, BYTE* d, const int32_t* offset, int n) {
  int j = 0;
  for (; j + 2 <= n; j += 2) {
    const uint64_t lo = Load32(s + offset[j]);
    const uint64_t hi = Load32(s + offset[j + 1]);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    Store64(d + 4 * j, lo | (hi << 32));
#else
    Store64(d + 4 * j, (lo << 32) | hi);
#endif
  }
  for (; j < n; ++j) Store32(d + 4 * j, Load32(s + offset[j]));
}

// Copies n single bytes, byte j from s[offset[j]] to d[j]; eight bytes per store.
inline void Gather1(const BYTE* s, BYTE* d, const int32_t* offset, int n) {
  int j = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; j + 8 <= n; j += 8) {
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= uint64_t(s[offset[j + b]]) << (8 * b);
    Store64(d + j, v);
  }
#endif
  for (; j < n; ++j) d[j] = s[offset[j]];
}

// Copies n 3-byte pixels. The first `wide` of them move as 4-byte words: each read stays in
// the source row (its pixel is not the row's last) and each write's fourth byte is the next
// destination pixel, written right after. The rest move as 3 bytes.
inline void Gather3(const BYTE* s, BYTE* d, const int32_t* offset, int n, int wide) {
  int j = 0;
  for (; j < wide; ++j) Store32(d + 3 * j, Load32(s + offset[j]));
  for (; j < n; ++j) std::memcpy(d + 3 * j, s + offset[j], 3);
}

enum class Columns { kRGB32, kRGB24, kYUY2, kPlane };

template <Columns kKind>
struct ColumnsUnit {
  static constexpr int kBytesPerPixel = kKind == Columns::kRGB32   ? 4
                                        : kKind == Columns::kRGB24 ? 3
                                        : kKind == Columns::kYUY2  ? 2
                                                                   : 1;
  // A YUY2 unit is a pair of pixels: destination pixels 2u and 2u + 1.
  static constexpr int kPixelsPerUnit = kKind == Columns::kYUY2 ? 2 : 1;
  static constexpr int kBytes = kBytesPerPixel * kPixelsPerUnit;

  // The source byte offset, in its row, of destination unit u.
  static int SourceOffset(int u, double scale) {
    int k = NearestIndex(u * kPixelsPerUnit, scale);
    if constexpr (kKind == Columns::kYUY2) k &= ~1;
    return k * kBytesPerPixel;
  }
};

// ---- Columns by byte shuffles (x86-64) ------------------------------------------------
//
// Destination row bytes go in vectors of 16, at 16 v, the last one moved back to end at the
// row's end (it rewrites bytes of the one before with the same values). The source bytes of
// a vector lie in `chunks` 16-byte loads from one offset, that offset moved back, if need
// be, so that the loads end inside the source row; per vector and load a pshufb mask puts
// each byte in place (0x80 elsewhere). The masks are the same for every row, so they are
// made once per segment of vectors and used for all rows.

// How the Columns routines gather their bytes: the scalar gather every build has, the byte
// shuffles of SSSE3 and AVX2, the 64-byte permutes of AVX-512 VBMI (each used where a call's
// blocks need few source bytes each, the next narrower gather elsewhere).
enum class Gather : int { kPlain, kSsse3, kAvx2, kAvx512 };

constexpr int kVector = 16;
constexpr int kMaxChunks = 6;  // source bytes per vector at most 96
// Masks per segment: 512 vectors of one load each, down to 84 of six. A segment should
// span a whole row where it can, so that each row's source is read in one pass.
constexpr int kMasks = 512;

struct ShuffleSegment {
  alignas(32) uint8_t mask[kMasks][kVector];  // of load c of vector v at c * stride + v
  int32_t load[kMasks];                       // source byte offset of each vector's first load
  int32_t store[kMasks];                      // destination byte offset of each vector
  int count;                                  // vectors
  int stride;                                 // even, so that mask pairs are 32-byte aligned
  int paired;                                 // leading vectors stored back to back
  int first_byte, bytes;  // the destination bytes of each row the segment covers
};

struct RowSet {
  const BYTE* src;
  BYTE* dst;
  int rows, src_pitch, dst_pitch;
  const int* source_row;  // as in ResampleColumns
};

typedef void (*ShuffleRowsFn)(const RowSet&, const ShuffleSegment&);

#if defined(__x86_64__)

// The source row of destination row r (at d), or null when it repeats the previous row's:
// the segment's bytes of row r are then copied from the row before.
template <typename Segment>
inline const BYTE* SourceRowOf(const RowSet& rs, const Segment& seg, int r, BYTE* d) {
  const int row = rs.source_row ? rs.source_row[r] : r;
  if (rs.source_row && r > 0 && rs.source_row[r - 1] == row) {
    std::memcpy(d + seg.first_byte, d - rs.dst_pitch + seg.first_byte, seg.bytes);
    return nullptr;
  }
  return rs.src + static_cast<ptrdiff_t>(row) * rs.src_pitch;
}

template <int kChunks>
__attribute__((target("ssse3"))) inline __m128i ShuffleOne(const BYTE* s, const ShuffleSegment& seg,
                                                           int v) {
  const BYTE* p = s + seg.load[v];
  __m128i out = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(seg.mask[v])));
  for (int c = 1; c < kChunks; ++c) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kVector * c));
    const __m128i mask =
        _mm_load_si128(reinterpret_cast<const __m128i*>(seg.mask[c * seg.stride + v]));
    out = _mm_or_si128(out, _mm_shuffle_epi8(bytes, mask));
  }
  return out;
}

template <int kChunks>
__attribute__((target("ssse3"))) void ShuffleRowsSsse3(const RowSet& rs,
                                                       const ShuffleSegment& seg) {
  for (int r = 0; r < rs.rows; ++r) {
    BYTE* d = rs.dst + static_cast<ptrdiff_t>(r) * rs.dst_pitch;
    const BYTE* s = SourceRowOf(rs, seg, r, d);
    if (!s) continue;
    for (int v = 0; v < seg.count; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + seg.store[v]),
                       ShuffleOne<kChunks>(s, seg, v));
    }
  }
}

// pshufb works within each 128-bit lane, so a 32-byte step is two neighbouring vectors of
// the table, each lane loaded from its own vector's offset.
template <int kChunks>
__attribute__((target("avx2"))) void ShuffleRowsAvx2(const RowSet& rs, const ShuffleSegment& seg) {
  for (int r = 0; r < rs.rows; ++r) {
    BYTE* d = rs.dst + static_cast<ptrdiff_t>(r) * rs.dst_pitch;
    const BYTE* s = SourceRowOf(rs, seg, r, d);
    if (!s) continue;
    int v = 0;
    for (; v + 2 <= seg.paired; v += 2) {
      const BYTE* p0 = s + seg.load[v];
      const BYTE* p1 = s + seg.load[v + 1];
      __m256i out = _mm256_setzero_si256();
      for (int c = 0; c < kChunks; ++c) {
        const __m256i bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + kVector * c))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + kVector * c)), 1);
        const __m256i mask =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(seg.mask[c * seg.stride + v]));
        out = _mm256_or_si256(out, _mm256_shuffle_epi8(bytes, mask));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + seg.store[v]), out);
    }
    for (; v < seg.count; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + seg.store[v]),
                       ShuffleOne<kChunks>(s, seg, v));
    }
  }
}

constexpr ShuffleRowsFn kSsse3Rows[kMaxChunks + 1] = {nullptr,
                                                      ShuffleRowsSsse3<1>,
                                                      ShuffleRowsSsse3<2>,
                                                      ShuffleRowsSsse3<3>,
                                                      ShuffleRowsSsse3<4>,
                                                      ShuffleRowsSsse3<5>,
                                                      ShuffleRowsSsse3<6>};
constexpr ShuffleRowsFn kAvx2Rows[kMaxChunks + 1] = {nullptr,
                                                     ShuffleRowsAvx2<1>,
                                                     ShuffleRowsAvx2<2>,
                                                     ShuffleRowsAvx2<3>,
                                                     ShuffleRowsAvx2<4>,
                                                     ShuffleRowsAvx2<5>,
                                                     ShuffleRowsAvx2<6>};

// ---- Columns by byte permutes across 64 bytes (AVX-512 VBMI) ---------------------------
//
// As above with destination vectors of 64 bytes: each destination byte comes from one of
// `chunks` 64-byte loads, and per vector and load a vpermb index and a mask of the bytes that
// load gives put them in place, one masked permute per load.

constexpr int kWideVector = 64;
constexpr int kWideMaxChunks = 6;  // source bytes per vector at most 384
constexpr int kWideVectors = 128;  // per segment: 8 KiB of destination row

struct WideSegment {
  alignas(64) uint8_t index[kWideMaxChunks][kWideVectors][kWideVector];
  uint64_t take[kWideMaxChunks][kWideVectors];  // the bytes of each vector that load c gives
  int32_t load[kWideVectors];
  int32_t store[kWideVectors];
  int count;
  int first_byte, bytes;
};

typedef void (*WideRowsFn)(const RowSet&, const WideSegment&);

template <int kChunks>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void WideRows(const RowSet& rs,
                                                                     const WideSegment& seg) {
  for (int r = 0; r < rs.rows; ++r) {
    BYTE* d = rs.dst + static_cast<ptrdiff_t>(r) * rs.dst_pitch;
    const BYTE* s = SourceRowOf(rs, seg, r, d);
    if (!s) continue;
    for (int v = 0; v < seg.count; ++v) {
      const BYTE* p = s + seg.load[v];
      __m512i out = _mm512_maskz_permutexvar_epi8(
          seg.take[0][v], _mm512_load_si512(seg.index[0][v]), _mm512_loadu_si512(p));
      for (int c = 1; c < kChunks; ++c) {
        out = _mm512_mask_permutexvar_epi8(out, seg.take[c][v], _mm512_load_si512(seg.index[c][v]),
                                           _mm512_loadu_si512(p + kWideVector * c));
      }
      _mm512_storeu_si512(d + seg.store[v], out);
    }
  }
}

constexpr WideRowsFn kWideRows[kWideMaxChunks + 1] = {
    nullptr, WideRows<1>, WideRows<2>, WideRows<3>, WideRows<4>, WideRows<5>, WideRows<6>};

#endif  // defined(__x86_64__)

// The gather of the level the routines use now.
Gather GatherHere() {
  const CpuLevel level = CpuLevelHere();
  if (level >= CpuLevel::kAvx512Vbmi) return Gather::kAvx512;
  if (level >= CpuLevel::kAvx2) return Gather::kAvx2;
  if (level >= CpuLevel::kSsse3) return Gather::kSsse3;
  return Gather::kPlain;
}

// The range of source byte offsets, in their row, of destination bytes p to p + 15, from the
// units the bytes belong to: source offsets never decrease from unit to unit, so the lowest
// is in the first unit or at the start of the second, the highest in the last unit or at the
// end of the one before.
template <Columns kKind, int kWidth = kVector>
void VectorRange(int p, double scale, int* lo, int* hi) {
  using Unit = ColumnsUnit<kKind>;
  const int u0 = p / Unit::kBytes, u1 = (p + kWidth - 1) / Unit::kBytes;
  *lo = Unit::SourceOffset(u0, scale) + p % Unit::kBytes;
  *hi = Unit::SourceOffset(u1, scale) + (p + kWidth - 1) % Unit::kBytes;
  if (u1 > u0) {
    *lo = std::min(*lo, Unit::SourceOffset(u0 + 1, scale));
    *hi = std::max(*hi, Unit::SourceOffset(u1 - 1, scale) + Unit::kBytes - 1);
  }
}

// The whole Columns call through the 64-byte permutes; false, having written nothing, when the
// rows are too short or a vector needs more than kWideMaxChunks loads.
template <Columns kKind>
bool WideColumns(const RowSet& rs, int src_width, int dst_width, double scale) {
#if defined(__x86_64__)
  constexpr int kBpp = ColumnsUnit<kKind>::kBytesPerPixel;
  const int src_bytes = src_width * kBpp;
  const int dst_bytes = dst_width * kBpp;
  if (dst_bytes < kWideVector) return false;
  const int vectors = (dst_bytes + kWideVector - 1) / kWideVector;
  auto store_of = [dst_bytes](int v) { return std::min(v * kWideVector, dst_bytes - kWideVector); };
  int lo, hi, span = 0;
  for (int v = 0; v < vectors; ++v) {
    VectorRange<kKind, kWideVector>(store_of(v), scale, &lo, &hi);
    span = std::max(span, hi + 1 - lo);
  }
  const int chunks = (span + kWideVector - 1) / kWideVector;
  if (chunks > kWideMaxChunks || src_bytes < chunks * kWideVector) return false;

  using Unit = ColumnsUnit<kKind>;
  thread_local WideSegment seg;  // 56 KiB: kept off the stack
  // The source offsets of the last 256 units reached; each vector reaches at most 64, and
  // only the last one starts before the end of the one before.
  int32_t recent[256];
  int next_unit = 0;
  auto unit_offset = [&](int u) {
    for (; next_unit <= u; ++next_unit)
      recent[next_unit % 256] = Unit::SourceOffset(next_unit, scale);
    return recent[u % 256];
  };
  for (int v0 = 0; v0 < vectors; v0 += kWideVectors) {
    seg.count = std::min(kWideVectors, vectors - v0);
    for (int v = 0; v < seg.count; ++v) {
      const int p = store_of(v0 + v);
      int offset[kWideVector];
      lo = INT_MAX;
      for (int j = 0; j < kWideVector; ++j) {
        const int q = p + j;
        offset[j] = unit_offset(q / Unit::kBytes) + q % Unit::kBytes;
        lo = std::min(lo, offset[j]);
      }
      const int load = std::min(lo, src_bytes - chunks * kWideVector);
      seg.load[v] = load;
      seg.store[v] = p;
      for (int c = 0; c < chunks; ++c) seg.take[c][v] = 0;
      for (int j = 0; j < kWideVector; ++j) {
        const int at = offset[j] - load;
        const int c = at / kWideVector;
        for (int other = 0; other < chunks; ++other) seg.index[other][v][j] = 0;
        seg.index[c][v][j] = static_cast<uint8_t>(at % kWideVector);
        seg.take[c][v] |= uint64_t(1) << j;
      }
    }
    seg.first_byte = seg.store[0];
    seg.bytes = seg.store[seg.count - 1] + kWideVector - seg.store[0];
    kWideRows[chunks](rs, seg);
  }
  return true;
#else
  (void)rs, (void)src_width, (void)dst_width, (void)scale;
  return false;
#endif
}

// The whole Columns call through the shuffle kernel; false, having written nothing, when the
// rows are too short or a vector needs more than kMaxChunks loads.
template <Columns kKind>
bool ShuffleColumns(Gather gather, const RowSet& rs, int src_width, int dst_width, double scale) {
#if defined(__x86_64__)
  if (gather == Gather::kAvx512 && WideColumns<kKind>(rs, src_width, dst_width, scale)) return true;
  constexpr int kBpp = ColumnsUnit<kKind>::kBytesPerPixel;
  const int src_bytes = src_width * kBpp;
  const int dst_bytes = dst_width * kBpp;
  if (gather == Gather::kPlain || dst_bytes < kVector) return false;
  const int vectors = (dst_bytes + kVector - 1) / kVector;
  auto store_of = [dst_bytes](int v) { return std::min(v * kVector, dst_bytes - kVector); };

  int lo, hi, span = 0;
  for (int v = 0; v < vectors; ++v) {
    VectorRange<kKind>(store_of(v), scale, &lo, &hi);
    span = std::max(span, hi + 1 - lo);
  }
  const int chunks = (span + kVector - 1) / kVector;
  if (chunks > kMaxChunks || src_bytes < chunks * kVector) return false;
  const ShuffleRowsFn rows_fn = gather >= Gather::kAvx2 ? kAvx2Rows[chunks] : kSsse3Rows[chunks];

  using Unit = ColumnsUnit<kKind>;
  ShuffleSegment seg;
  const int segment_vectors = kMasks / chunks / 2 * 2;
  // The source offsets of the last 64 units reached; each vector reaches at most 16, and
  // only the last one starts before the end of the one before.
  int32_t recent[64];
  int next_unit = 0;
  auto unit_offset = [&](int u) {
    for (; next_unit <= u; ++next_unit)
      recent[next_unit % 64] = Unit::SourceOffset(next_unit, scale);
    return recent[u % 64];
  };
  for (int v0 = 0; v0 < vectors; v0 += segment_vectors) {
    seg.count = std::min(segment_vectors, vectors - v0);
    seg.stride = (seg.count + 1) / 2 * 2;
    seg.paired = seg.count;
    for (int v = 0; v < seg.count; ++v) {
      const int p = store_of(v0 + v);
      int offset[kVector];
      lo = INT_MAX;
      for (int j = 0; j < kVector; ++j) {
        const int q = p + j;
        offset[j] = unit_offset(q / Unit::kBytes) + q % Unit::kBytes;
        lo = std::min(lo, offset[j]);
      }
      const int load = std::min(lo, src_bytes - chunks * kVector);
      seg.load[v] = load;
      seg.store[v] = p;
      if (v > 0 && p != seg.store[v - 1] + kVector) seg.paired = v;
      for (int c = 0; c < chunks; ++c) {
        for (int j = 0; j < kVector; ++j) {
          const int at = offset[j] - load - kVector * c;
          seg.mask[c * seg.stride + v][j] =
              at >= 0 && at < kVector ? static_cast<uint8_t>(at) : 0x80;
        }
      }
    }
    seg.first_byte = seg.store[0];
    seg.bytes = seg.store[seg.count - 1] + kVector - seg.store[0];
    rows_fn(rs, seg);
  }
  return true;
#else
  (void)kernel, (void)rs, (void)src_width, (void)dst_width, (void)scale;
  return false;
#endif
}

// Destination row r is built from source row source_row[r] (row r itself when source_row is
// null); a row whose source row repeats the previous one is copied from the row before.
template <Columns kKind>
void ResampleColumns(const BYTE* src, BYTE* dst, int src_rows, int src_width, int dst_rows,
                     int dst_width, int src_pitch, int dst_pitch, const int* source_row = nullptr) {
  if (CopiesNothing(src_width, dst_width, src_rows, dst_rows)) return;
  const double scale = ScaleOf(src_width, dst_width);
  const RowSet rs{src, dst, dst_rows, src_pitch, dst_pitch, source_row};
  if (ShuffleColumns<kKind>(GatherHere(), rs, src_width, dst_width, scale)) return;
  constexpr int kBytesPerPixel = ColumnsUnit<kKind>::kBytesPerPixel;
  constexpr int kPixelsPerUnit = ColumnsUnit<kKind>::kPixelsPerUnit;
  const int units = dst_width / kPixelsPerUnit;

  int32_t offset[kBlock];
  for (int u0 = 0; u0 < units; u0 += kBlock) {
    const int n = std::min(kBlock, units - u0);
    int wide = 0;  // RGB24: the leading pixels of this block that move as 4-byte words
    for (int j = 0; j < n; ++j) {
      offset[j] = ColumnsUnit<kKind>::SourceOffset(u0 + j, scale);
      if constexpr (kKind == Columns::kRGB24) {
        if (offset[j] / kBytesPerPixel < src_width - 1 && u0 + j < dst_width - 1) wide = j + 1;
      }
    }
    BYTE* const dst_block = dst + static_cast<ptrdiff_t>(u0) * kPixelsPerUnit * kBytesPerPixel;
    const size_t block_bytes = static_cast<size_t>(n) * kPixelsPerUnit * kBytesPerPixel;
    for (int r = 0; r < dst_rows; ++r) {
      BYTE* d = dst_block + static_cast<ptrdiff_t>(r) * dst_pitch;
      const int row = source_row ? source_row[r] : r;
      if (source_row && r > 0 && source_row[r - 1] == row) {
        std::memcpy(d, d - dst_pitch, block_bytes);
        continue;
      }
      const BYTE* s = src + static_cast<ptrdiff_t>(row) * src_pitch;
      if constexpr (kKind == Columns::kRGB32 || kKind == Columns::kYUY2) {
        Gather4(s, d, offset, n);
      } else if constexpr (kKind == Columns::kRGB24) {
        Gather3(s, d, offset, n, wide);
      } else {
        Gather1(s, d, offset, n);
      }
    }
  }
}

}  // namespace

// The eight routines, each the generic body of its axis for its layout.
#define QV_RESAMPLE_ROUTINE(name, ...)                                                            \
  void name(const BYTE* src, BYTE* dst, int src_rows, int src_width, int dst_rows, int dst_width, \
            int src_pitch, int dst_pitch) {                                                       \
    __VA_ARGS__(src, dst, src_rows, src_width, dst_rows, dst_width, src_pitch, dst_pitch);        \
  }
QV_RESAMPLE_ROUTINE(ResampleColumnsRGB32, ResampleColumns<Columns::kRGB32>)
QV_RESAMPLE_ROUTINE(ResampleRowsRGB32, ResampleRows<4, true>)
QV_RESAMPLE_ROUTINE(ResampleColumnsRGB24, ResampleColumns<Columns::kRGB24>)
// The one routine whose index has no 0.5 added: its last row may come from S - 2.
QV_RESAMPLE_ROUTINE(ResampleRowsRGB24, ResampleRows<3, false>)
QV_RESAMPLE_ROUTINE(ResampleColumnsYUY2, ResampleColumns<Columns::kYUY2>)
QV_RESAMPLE_ROUTINE(ResampleRowsYUY2, ResampleRows<2, true>)
QV_RESAMPLE_ROUTINE(ResampleColumnsPlane, ResampleColumns<Columns::kPlane>)
QV_RESAMPLE_ROUTINE(ResampleRowsPlane, ResampleRows<1, true>)
#undef QV_RESAMPLE_ROUTINE

namespace {

// Both passes at once, straight into the destination: destination row i is the Columns pass
// applied to the source row the Rows pass would pick for it. The bytes are those of the two
// passes through a temporary frame whenever both passes copy (CopiesNothing is false for
// each); the caller keeps the two-pass path for the other cases.
template <Columns kKind, bool kRounded>
void ResampleBoth(const BYTE* src, BYTE* dst, int src_rows, int src_width, int dst_rows,
                  int dst_width, int src_pitch, int dst_pitch) {
  std::vector<int> source_row(static_cast<size_t>(dst_rows));
  const double scale = ScaleOf(src_rows, dst_rows);
  for (int i = 0; i < dst_rows; ++i) {
    source_row[static_cast<size_t>(i)] =
        kRounded ? NearestIndex(i, scale) : TruncatedIndex(i, scale);
  }
  ResampleColumns<kKind>(src, dst, dst_rows, src_width, dst_rows, dst_width, src_pitch, dst_pitch,
                         source_row.data());
}

constexpr ResampleFn kBoth[] = {
    ResampleBoth<Columns::kRGB24, false>,  // Layout::RGB24
    ResampleBoth<Columns::kRGB32, true>,   // Layout::RGB32
    ResampleBoth<Columns::kYUY2, true>,    // Layout::YUY2
    ResampleBoth<Columns::kPlane, true>,   // Layout::Planar
};
static_assert(sizeof(kBoth) / sizeof(kBoth[0]) == kLayoutCount, "one routine per layout");

constexpr ResamplePair kPairs[] = {
    {ResampleColumnsRGB24, ResampleRowsRGB24},  // Layout::RGB24
    {ResampleColumnsRGB32, ResampleRowsRGB32},  // Layout::RGB32
    {ResampleColumnsYUY2, ResampleRowsYUY2},    // Layout::YUY2
    {ResampleColumnsPlane, ResampleRowsPlane},  // Layout::Planar, each plane alike
};
static_assert(sizeof(kPairs) / sizeof(kPairs[0]) == kLayoutCount, "one pair per layout");
}  // namespace

const ResamplePair& ResamplePairFor(Layout layout) {
  return kPairs[static_cast<int>(layout)];
}

void PasteInto(const PVideoFrame& src, const Rect& in, const PVideoFrame& dst, const Rect& out,
               Layout layout, const VideoInfo& vi, IScriptEnvironment* env) {
  const ResamplePair& pair = ResamplePairFor(layout);
  const ResampleFn both = kBoth[static_cast<int>(layout)];
  const int bpp = FactsOf(layout).bytes_per_pixel;
  PVideoFrame temp;  // taken only when a plane needs the two passes one after the other

  // The luma plane (or a packed frame's only plane) at full size, then the chroma planes
  // with every coordinate and size halved.
  for (const PlaneFacts& plane : PlanesOf(layout)) {
    const int id = plane.id;
    const int div = plane.divisor;
    const int x_in = in.left / div, y_in = in.top / div;
    const int w_in = in.width / div, h_in = in.height / div;
    const int x_out = out.left / div, y_out = out.top / div;
    const int w_out = out.width / div, h_out = out.height / div;

    const int src_pitch = src->GetPitch(id);
    const int dst_pitch = dst->GetPitch(id);
    const BYTE* s = src->GetReadPtr(id) + static_cast<ptrdiff_t>(y_in) * src_pitch + x_in * bpp;
    BYTE* d = dst->GetWritePtr(id) + static_cast<ptrdiff_t>(y_out) * dst_pitch + x_out * bpp;

    const bool columns_copy = !CopiesNothing(w_in, w_out, h_in, h_in);
    const bool rows_copy = !CopiesNothing(h_in, h_out, w_out, w_out);
    if (columns_copy && rows_copy) {
      both(s, d, h_in, w_in, h_out, w_out, src_pitch, dst_pitch);
      continue;
    }
    if (!rows_copy) continue;  // the Rows pass would write nothing
    if (!temp) temp = env->NewVideoFrame(vi, 16);
    const int temp_pitch = temp->GetPitch(id);
    BYTE* t = temp->GetWritePtr(id);
    pair.columns(s, t, h_in, w_in, h_in, w_out, src_pitch, temp_pitch);
    pair.rows(t, d, h_in, w_out, h_out, w_out, temp_pitch, dst_pitch);
  }
}

void Paste(PVideoFrame& base, const PVideoFrame& src, const Rect& in, const Rect& out,
           Layout layout, const VideoInfo& vi, IScriptEnvironment* env) {
  env->MakeWritable(&base);
  PasteInto(src, in, base, out, layout, vi, env);
}

}  // namespace qv
