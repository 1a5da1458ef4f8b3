// Internal hooks of the resampling routines, for tests and benchmarks only.
#pragma once

namespace qv::resample_internal {

// How the Columns routines gather their bytes: kBest picks, once, the fastest path this CPU
// runs; kPlain is the scalar gather every build has; kSsse3 and kAvx2 are the byte-shuffle
// paths of x86-64 builds, kAvx512 the 64-byte permutes of AVX-512 VBMI (each used where a
// call's blocks need few source bytes each, the next narrower path elsewhere).
enum class ColumnsPath { kBest, kPlain, kSsse3, kAvx2, kAvx512 };

// Makes every later Columns call use `path`. Returns false, changing nothing, when this CPU
// or build cannot run it.
bool SetColumnsPath(ColumnsPath path);

}  // namespace qv::resample_internal
