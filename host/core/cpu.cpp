/*
 * Finds the highest instruction set level the processor supports and lets QV_CPU lower it. Both
 * answers are worked out on first use and then kept, so a later change of the variable has no
 * effect. Names and levels convert through one table.
 */
#include "host/core/cpu.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

namespace qv::host {
namespace {

// Indexed by CpuLevel, so the order must match the enum.
constexpr const char* kNames[kCpuLevelCount] = {"plain", "sse2",   "ssse3",
                                                "avx2",  "avx512", "avx512vbmi"};

CpuLevel Probe() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // Stops at the first set missing, so a level implies all those below it.
  if (!__builtin_cpu_supports("sse2")) return CpuLevel::kPlain;
  if (!__builtin_cpu_supports("ssse3")) return CpuLevel::kSse2;
  if (!__builtin_cpu_supports("avx2")) return CpuLevel::kSsse3;
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512vl"))
    return CpuLevel::kAvx2;
  if (!__builtin_cpu_supports("avx512vbmi")) return CpuLevel::kAvx512;
  return CpuLevel::kAvx512Vbmi;
#else
  return CpuLevel::kPlain;
#endif
}

CpuLevel Here() {
  CpuLevel level = CpuLevelOfMachine();
  const char* asked = std::getenv("QV_CPU");
  if (!asked || !*asked) return level;
  CpuLevel cap;
  if (!CpuLevelOfName(asked, &cap)) {
    std::fprintf(stderr,
                 "quadrivista: QV_CPU=%s is not one of plain, sse2, ssse3, avx2, avx512, "
                 "avx512vbmi; it is left out\n",
                 asked);
    return level;
  }
  // Only ever lowers: avx512 asked for on an avx2 machine still gives avx2.
  return cap < level ? cap : level;
}

}  // namespace

CpuLevel CpuLevelOfMachine() {
  static const CpuLevel level = Probe();
  return level;
}

CpuLevel CpuLevelHere() {
  static const CpuLevel level = Here();
  return level;
}

const char* CpuLevelName(CpuLevel level) {
  return kNames[int(level)];
}

// Leaves *level unset when the name is unknown, so callers must check the result.
bool CpuLevelOfName(const char* name, CpuLevel* level) {
  for (int i = 0; i < kCpuLevelCount; ++i) {
    if (strcasecmp(name, kNames[i]) == 0) {
      *level = CpuLevel(i);
      return true;
    }
  }
  return false;
}

}  // namespace qv::host
