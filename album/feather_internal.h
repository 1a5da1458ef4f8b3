// Internal hooks of the feather blend, for tests and benchmarks only.
#pragma once

namespace qv::feather_internal {

// How FeatherPlane blends: kBest picks, once, the fastest path this CPU runs; kPlain is the
// byte-by-byte blend every build has; kSse2 takes 8 bytes at a time, kAvx2 16, kAvx512 32
// (AVX-512 BW and VL).
enum class FeatherPath { kBest, kPlain, kSse2, kAvx2, kAvx512 };

// Makes every later FeatherPlane call use `path`. Returns false, changing nothing, when this
// CPU or build cannot run it.
bool SetFeatherPath(FeatherPath path);

}  // namespace qv::feather_internal
