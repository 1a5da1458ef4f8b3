// The instruction sets the host's vector routines may use: the one place of the host that asks
// the CPU. Each family of routines keeps a table filled once, plain routines first and then,
// level by level up to CpuLevelHere(), the vector ones that replace them.
//
// QV_CPU=plain|sse2|ssse3|avx2|avx512|avx512vbmi in the environment holds the host (and the
// plugin) to that level at most, for tests and benchmarks; routine_check
// (tests/routine_check.cpp) runs the table of every level beside the plain one.
#pragma once

namespace qv::host {

// Each level includes every one before it. kAvx512 is AVX-512 F, BW and VL; kAvx512Vbmi adds
// VBMI's byte permutes.
enum class CpuLevel { kPlain, kSse2, kSsse3, kAvx2, kAvx512, kAvx512Vbmi };
constexpr int kCpuLevelCount = 6;

// The highest level this CPU and build run, held to QV_CPU's level when that is set; asked
// once.
CpuLevel CpuLevelHere();
// The highest level this CPU and build run, whatever QV_CPU says.
CpuLevel CpuLevelOfMachine();

// A family's tables, one for each level, each filled once by fill(level, &table): the plain
// routines first, then those of each level up to the one asked. Keep it a function's static,
// so that it is filled before its first use. At(level) is the table of a
// level held to what this machine runs; Here() is CpuLevelHere()'s.
template <typename Table>
class CpuTables {
 public:
  template <typename Fill>
  explicit CpuTables(Fill fill) {
    for (int i = 0; i < kCpuLevelCount; ++i) fill(CpuLevel(i), &tables_[i]);
  }
  const Table& At(CpuLevel level) const {
    const CpuLevel machine = CpuLevelOfMachine();
    return tables_[int(level < machine ? level : machine)];
  }
  const Table& Here() const { return At(CpuLevelHere()); }

 private:
  Table tables_[kCpuLevelCount] = {};
};

// "plain", "sse2", ...; and the level of such a name (case-insensitive), false for another.
const char* CpuLevelName(CpuLevel level);
bool CpuLevelOfName(const char* name, CpuLevel* level);

}  // namespace qv::host
