// The instruction sets the plugin's vector routines may use: the one place of the plugin that
// asks the CPU (the host has its own, host/core/cpu.h, with the same levels and names).
//
// QV_CPU=plain|sse2|ssse3|avx2|avx512|avx512vbmi in the environment holds the routines to that
// level at most; tests and benchmarks may hold them lower still with HoldCpuLevel.
#pragma once

namespace qv {

// Each level includes every one before it. kAvx512 is AVX-512 F, BW and VL; kAvx512Vbmi adds
// VBMI's byte permutes.
enum class CpuLevel { kPlain, kSse2, kSsse3, kAvx2, kAvx512, kAvx512Vbmi };
constexpr int kCpuLevelCount = 6;

// The highest level the routines use now: what this CPU and build run, held to QV_CPU's level
// and to HoldCpuLevel's. Cheap enough to ask on every call.
CpuLevel CpuLevelHere();
// The highest level this CPU and build run, whatever QV_CPU says.
CpuLevel CpuLevelOfMachine();

// For tests and benchmarks: holds every later call to `level` at most (kAvx512Vbmi lets go of
// the hold). Returns false, changing nothing, when this machine does not run the level.
bool HoldCpuLevel(CpuLevel level);

// "plain", "sse2", ...
const char* CpuLevelName(CpuLevel level);

}  // namespace qv
