/*
 * Settles the vector level as the lowest of three limits: the CPU probe, QV_CPU and an adjustable
 * hold. The first two are computed on first use and cached; the hold is an atomic read on every
 * query.
 */
#include "plugin/cpu.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>

namespace qv {
namespace {

// Indexed by CpuLevel's value, so the order must follow the enum.
constexpr const char* kNames[kCpuLevelCount] = {"plain", "sse2",   "ssse3",
                                                "avx2",  "avx512", "avx512vbmi"};

CpuLevel Probe() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("sse2")) return CpuLevel::kPlain;
  if (!__builtin_cpu_supports("ssse3")) return CpuLevel::kSse2;
  if (!__builtin_cpu_supports("avx2")) return CpuLevel::kSsse3;
  // AVX-512 F without BW or VL counts as AVX2.
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512vl"))
    return CpuLevel::kAvx2;
  if (!__builtin_cpu_supports("avx512vbmi")) return CpuLevel::kAvx512;
  return CpuLevel::kAvx512Vbmi;
#else
  return CpuLevel::kPlain;
#endif
}

// The machine's level held to QV_CPU's (an unknown name holds nothing: the host says so).
CpuLevel Allowed() {
  const CpuLevel machine = CpuLevelOfMachine();
  const char* asked = std::getenv("QV_CPU");
  for (int i = 0; asked && i < kCpuLevelCount; ++i) {
    // Case is ignored; avx512 asked on an AVX2 machine gives kAvx2.
    if (strcasecmp(asked, kNames[i]) == 0) return CpuLevel(i) < machine ? CpuLevel(i) : machine;
  }
  return machine;
}

std::atomic<int> g_held{kCpuLevelCount - 1};

}  // namespace

CpuLevel CpuLevelOfMachine() {
  static const CpuLevel level = Probe();
  return level;
}

CpuLevel CpuLevelHere() {
  // Changing QV_CPU after the first call has no effect.
  static const CpuLevel allowed = Allowed();
  const CpuLevel held = CpuLevel(g_held.load(std::memory_order_relaxed));
  return held < allowed ? held : allowed;
}

bool HoldCpuLevel(CpuLevel level) {
  // The top level is accepted on every machine, as CpuLevelHere still takes the minimum.
  if (level > CpuLevelOfMachine() && level != CpuLevel::kAvx512Vbmi) return false;
  g_held.store(int(level), std::memory_order_relaxed);
  return true;
}

const char* CpuLevelName(CpuLevel level) {
  return kNames[int(level)];
}

}  // namespace qv
