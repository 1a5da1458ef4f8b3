// routine_check: every vector routine of the host and the plugin beside its plain form. For
// each family of routines and each instruction-set level this machine runs that has routines of
// its own, the level's routine and the plain one run on the same input and must write the same
// bytes: rows of every width from none to past a few vector steps, starting on a 64-byte
// boundary and 1, 3 and 7 bytes past it, in buffers with guard bytes before and after every
// row, which must stay as they were.
//
//   routine_check                every width up to 200 and a few wide ones
//   routine_check --quick        widths up to 70 and a few wide ones (the suite runs this)
//   routine_check --bench        each level's time against the plain routine's, on the rows
//                                of a 1920 x 1080 frame (medians of 7 interleaved rounds)
//   routine_check --only TEXT    the families whose name holds TEXT
//
// It prints one line per family and level, and exits 1 when any level differs from plain.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "album/feather.h"
#include "host/core/cpu.h"
#include "host/core/formats.h"
#include "host/core/yuy2.h"
#include "host/functions/mirror.h"
#include "host/functions/resize_internal.h"
#include "plugin/cpu.h"
#include "resample/resample.h"
#include "testing/support.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGuard = 0xA5;
constexpr int kPad = 48;  // guard bytes before and after every row

// Rows of row_bytes each, the first `skew` bytes past a 64-byte boundary, with guard bytes
// around every row; filled from seed, or with zeros for seed 0.
class Padded {
 public:
  Padded(int rows, int row_bytes, int skew, uint32_t seed)
      : rows_(rows), row_bytes_(row_bytes), pitch_((kPad + row_bytes + kPad + 63) / 64 * 64) {
    store_.assign(size_t(rows + 2) * size_t(pitch_) + 128, kGuard);
    const auto at = reinterpret_cast<uintptr_t>(store_.data());
    base_ = size_t((64 - at % 64) % 64);
    first_ = base_ + size_t(pitch_) + size_t(skew);
    std::mt19937 random(seed);
    for (int y = 0; y < rows; ++y) {
      uint8_t* r = Row(y);
      for (int x = 0; x < row_bytes; ++x) r[x] = seed ? uint8_t(random() >> 24) : 0;
    }
  }
  uint8_t* Row(int y) { return store_.data() + first_ + size_t(y) * size_t(pitch_); }
  uint8_t* data() { return Row(0); }
  int pitch() const { return pitch_; }
  // Every byte of the rows and the guards around them, for comparing one run with another.
  Bytes All() const {
    return Bytes(store_.begin() + long(base_),
                 store_.begin() + long(base_) + long(rows_ + 2) * pitch_);
  }
  // Whether every byte outside the rows still holds the guard.
  bool GuardsIntact() const {
    for (size_t i = 0; i < store_.size(); ++i) {
      const bool inside = i >= first_ && (i - first_) % size_t(pitch_) < size_t(row_bytes_) &&
                          (i - first_) / size_t(pitch_) < size_t(rows_);
      if (!inside && store_[i] != kGuard) return false;
    }
    return true;
  }

 private:
  int rows_, row_bytes_, pitch_;
  size_t base_ = 0, first_ = 0;
  Bytes store_;
};

// What one run of a routine wrote: every byte of its output buffers, and whether their guards
// and its inputs stayed as they were.
struct Output {
  Bytes bytes;
  bool guards = true;
};

void Take(Output* out, const Padded& p) {
  const Bytes all = p.All();
  out->bytes.insert(out->bytes.end(), all.begin(), all.end());
  out->guards = out->guards && p.GuardsIntact();
}

// One input of a routine made ready: call(level) runs the routine of a level on it, result()
// is what the calls wrote.
struct Job {
  std::function<void(int level)> call;
  std::function<Output()> result;
};

// A family of routines: the levels with routines of their own, and the input of `width`
// samples (pixels, pairs or bytes as the family counts) at `skew`, made from seed: a few rows,
// or with `tall` the rows of a 1920 x 1080 frame (a 1280 x 720 one for the columns).
struct Family {
  std::string name;
  std::vector<int> levels;
  std::function<Job(int width, int skew, uint32_t seed, bool tall)> make;
  int bench_width = 1920;
  int bench_calls = 1080;  // calls of the routine in one timed round
  bool even = false;       // widths must be even
  bool skews = true;       // the run starts at the skew given (frames of the host's do not)
};

// The levels of a host table at which its routine changes.
template <typename Routine>
std::vector<int> HostLevels(const std::function<Routine(host::CpuLevel)>& routine) {
  std::vector<int> levels;
  for (int l = 1; l <= int(host::CpuLevelOfMachine()); ++l) {
    if (routine(host::CpuLevel(l)) != routine(host::CpuLevel(l - 1))) levels.push_back(l);
  }
  return levels;
}

// The given plugin levels this machine runs.
std::vector<int> PluginLevels(std::initializer_list<CpuLevel> levels) {
  std::vector<int> out;
  for (CpuLevel l : levels) {
    if (l <= CpuLevelOfMachine()) out.push_back(int(l));
  }
  return out;
}

void MirrorFamilies(std::vector<Family>* families) {
  const struct {
    const char* name;
    host::MirrorSample sample;
    int bytes;
  } kinds[] = {{"mirror bytes", host::MirrorSample::kByte, 1},
               {"mirror yuy2 pairs", host::MirrorSample::kYuy2Pair, 4},
               {"mirror rgb24", host::MirrorSample::kRgb24, 3},
               {"mirror rgb32", host::MirrorSample::kRgb32, 4}};
  for (const auto& k : kinds) {
    Family f;
    f.name = k.name;
    const host::MirrorSample sample = k.sample;
    const int bytes = k.bytes;
    f.levels =
        HostLevels<host::MirrorRow>([sample](host::CpuLevel l) { return host::Mirror(sample, l); });
    f.make = [sample, bytes](int width, int skew, uint32_t seed, bool) {
      auto in = std::make_shared<Padded>(1, width * bytes, skew, seed);
      auto out = std::make_shared<Padded>(1, width * bytes, skew, 0);
      return Job{[=](int level) {
                   host::Mirror(sample, host::CpuLevel(level))(in->data(), width, out->data());
                 },
                 [=] {
                   Output o;
                   Take(&o, *out);
                   o.guards = o.guards && in->GuardsIntact();
                   return o;
                 }};
    };
    f.bench_width = sample == host::MirrorSample::kYuy2Pair ? 960 : 1920;
    families->push_back(f);
  }
}

void Yuy2Families(std::vector<Family>* families) {
  using Split = host::SplitYuy2Row;
  for (const bool stream : {false, true}) {
    Family f;
    f.name = stream ? "yuy2 split streaming" : "yuy2 split";
    f.levels = HostLevels<Split>([stream](host::CpuLevel l) {
      return stream ? host::Yuy2RoutinesOf(l).split_stream : host::Yuy2RoutinesOf(l).split;
    });
    f.make = [stream](int pairs, int skew, uint32_t seed, bool) {
      auto src = std::make_shared<Padded>(1, 4 * pairs, skew, seed);
      auto y = std::make_shared<Padded>(1, 2 * pairs, skew, 0);
      auto u = std::make_shared<Padded>(1, pairs, skew, 0);
      auto v = std::make_shared<Padded>(1, pairs, skew, 0);
      return Job{[=](int level) {
                   const host::Yuy2Routines& r = host::Yuy2RoutinesOf(host::CpuLevel(level));
                   (stream ? r.split_stream : r.split)(src->data(), pairs, y->data(), u->data(),
                                                       v->data());
                 },
                 [=] {
                   Output o;
                   for (const Padded* p : {y.get(), u.get(), v.get()}) Take(&o, *p);
                   o.guards = o.guards && src->GuardsIntact();
                   return o;
                 }};
    };
    f.bench_width = 960;
    families->push_back(f);
  }
  Family f;
  f.name = "yuy2 merge";
  f.levels = HostLevels<host::MergeYuy2Row>(
      [](host::CpuLevel l) { return host::Yuy2RoutinesOf(l).merge; });
  f.make = [](int pairs, int skew, uint32_t seed, bool) {
    auto y = std::make_shared<Padded>(1, 2 * pairs, skew, seed);
    auto u = std::make_shared<Padded>(1, pairs, skew, seed + 1);
    auto v = std::make_shared<Padded>(1, pairs, skew, seed + 2);
    auto dst = std::make_shared<Padded>(1, 4 * pairs, skew, 0);
    return Job{[=](int level) {
                 host::Yuy2RoutinesOf(host::CpuLevel(level))
                     .merge(y->data(), u->data(), v->data(), pairs, dst->data());
               },
               [=] {
                 Output o;
                 Take(&o, *dst);
                 for (const Padded* p : {y.get(), u.get(), v.get()})
                   o.guards = o.guards && p->GuardsIntact();
                 return o;
               }};
  };
  f.bench_width = 960;
  families->push_back(f);
}

// The plugin's routines run under a hold of the level, let go of afterwards.
template <typename Run>
void Held(int level, Run run) {
  HoldCpuLevel(CpuLevel(level));
  run();
  HoldCpuLevel(CpuLevel::kAvx512Vbmi);
}

void ColumnsFamilies(std::vector<Family>* families) {
  const struct {
    const char* name;
    ResampleFn fn;
    int bpp;
    bool pairs;
  } kinds[] = {{"columns rgb32", ResampleColumnsRGB32, 4, false},
               {"columns rgb24", ResampleColumnsRGB24, 3, false},
               {"columns yuy2", ResampleColumnsYUY2, 2, true},
               {"columns plane", ResampleColumnsPlane, 1, false}};
  for (const auto& k : kinds) {
    Family f;
    f.name = k.name;
    f.levels = PluginLevels({CpuLevel::kSsse3, CpuLevel::kAvx2, CpuLevel::kAvx512Vbmi});
    const ResampleFn fn = k.fn;
    const int bpp = k.bpp;
    // The source of each width in turn a little wider (a shrink), narrower (an enlargement)
    // and three times as wide, as the album's tiles scale.
    f.make = [fn, bpp](int dst_w, int skew, uint32_t seed, bool tall) {
      const int scales[] = {dst_w + dst_w / 3 + 2, dst_w / 2 + 2, 3 * dst_w + 2};
      const int src_w = scales[seed % 3] & ~1;
      const int rows = tall ? 720 : 3;
      auto src = std::make_shared<Padded>(rows, src_w * bpp, skew, seed);
      auto dst = std::make_shared<Padded>(rows, dst_w * bpp, skew, 0);
      return Job{[=](int level) {
                   Held(level, [&] {
                     fn(src->data(), dst->data(), rows, src_w, rows, dst_w, src->pitch(),
                        dst->pitch());
                   });
                 },
                 [=] {
                   Output o;
                   Take(&o, *dst);
                   o.guards = o.guards && src->GuardsIntact();
                   return o;
                 }};
    };
    f.even = k.pairs;
    f.bench_width = 1280;
    f.bench_calls = 10;  // a call makes 720 rows
    families->push_back(f);
  }
}

void FeatherFamilies(std::vector<Family>* families) {
  for (const int bpp : {1, 3, 4}) {
    Family f;
    f.name = "feather " + std::to_string(bpp) + " byte" + (bpp > 1 ? "s" : "");
    f.levels = PluginLevels({CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kAvx512});
    f.make = [bpp](int width, int skew, uint32_t seed, bool tall) {
      const int Ks[] = {20, 255, 1000, 16383, 20000};
      const int K = tall ? 256 : Ks[seed % 5];
      const int bands = std::min(tall ? 40 : 9, width / 2);
      const int step = std::max(1, (K - 1) / std::max(bands - 1, 1));
      const int height = tall ? 1080 : 2 * bands + 3;
      auto pic = std::make_shared<Padded>(height, width * bpp, skew, seed);
      auto base = std::make_shared<Padded>(height, width * bpp, skew, seed + 1);
      return Job{[=](int level) {
                   if (bands < 1) return;
                   Held(level, [&] {
                     FeatherRowsOf(pic->data(), pic->pitch(), base->data(), base->pitch(), bpp,
                                   width, height, 0, height, bands, step, K);
                   });
                 },
                 [=] {
                   Output o;
                   Take(&o, *pic);
                   o.guards = o.guards && base->GuardsIntact();
                   return o;
                 }};
    };
    f.bench_width = 1920;
    f.bench_calls = 20;
    families->push_back(f);
  }
}

// The resizer on host frames, whose rows have padding and guard bytes after them (checked as
// each frame is freed): Spline36 from each width to two thirds of it and to twice it.
void ResizeFamilies(std::vector<Family>* families, IScriptEnvironment* env) {
  for (const int type : {CS_YV12, CS_YUY2, CS_BGR24, CS_BGR32}) {
    const host::PixelFormat& format = *host::PixelFormatOf(type);
    Family f;
    f.name = std::string("resize ") + format.name;
    f.levels = {int(host::CpuLevel::kAvx2)};
    if (host::CpuLevelOfMachine() < host::CpuLevel::kAvx2) f.levels.clear();
    f.make = [type, env](int width, int, uint32_t seed, bool tall) {
      if (width < 4) return Job{[](int) {}, [] { return Output{}; }};
      const int height = tall ? 1080 : 10;
      const VideoInfo vi = test::MakeVideoInfo(type, width, height, 1);
      std::mt19937 random(seed);
      PClip src = test::NewFramesClip(
          vi, {test::NewFilledFrame(env, vi, [&](int, int, int) { return uint8_t(random()); })});
      host::ResizeArgs a;
      a.function = "Spline36Resize";
      a.kernel = host::Kernel::kSpline36;
      a.width = tall ? 1280 : seed % 2 ? std::max(2, width * 2 / 3 / 2 * 2) : 2 * width;
      a.height = tall ? 720 : 14;
      a.src_width = width;
      a.src_height = height;
      a.format = host::PixelFormatOf(type);
      auto made = std::make_shared<PVideoFrame>();
      auto out_vi = std::make_shared<VideoInfo>();
      // A new resizer each call: one resizer hands out the frame it made of the same input
      // frame again.
      return Job{[=](int level) {
                   PClip resized =
                       host::resize_internal::NewKernelResize(src, a, host::CpuLevel(level));
                   *out_vi = resized->GetVideoInfo();
                   *made = resized->GetFrame(0, env);
                 },
                 [=] {
                   Output o;
                   o.bytes = test::FrameBytes(*out_vi, *made);
                   return o;
                 }};
    };
    f.even = true;
    f.skews = false;
    f.bench_width = 1920;
    f.bench_calls = 1;
    families->push_back(f);
  }
}

bool Check(const Family& f, bool quick) {
  std::vector<int> widths;
  for (int w = 0; w <= (quick ? 70 : 200); ++w) widths.push_back(w);
  for (int w : {255, 256, 257, 640, 961, 1920}) widths.push_back(w);
  bool ok = true;
  for (const int level : f.levels) {
    int runs = 0;
    std::string failure;
    for (const int width0 : widths) {
      const int width = f.even ? width0 & ~1 : width0;
      if (f.even && width != width0) continue;
      for (const int skew : f.skews ? std::vector<int>{0, 1, 3, 7} : std::vector<int>{0}) {
        const uint32_t seed = uint32_t(width * 31 + skew + 1);
        const Job plain_job = f.make(width, skew, seed, false),
                  job = f.make(width, skew, seed, false);
        plain_job.call(0);
        job.call(level);
        const Output plain = plain_job.result(), mine = job.result();
        ++runs;
        if (!plain.guards) failure = "the plain routine wrote outside its rows";
        if (!mine.guards) failure = "it wrote outside its rows or into its input";
        if (mine.bytes != plain.bytes) {
          const auto at = std::mismatch(mine.bytes.begin(), mine.bytes.end(), plain.bytes.begin(),
                                        plain.bytes.end());
          failure = "byte " + std::to_string(at.first - mine.bytes.begin()) +
                    " differs from the plain routine's";
        }
        if (!failure.empty()) {
          failure =
              "width " + std::to_string(width) + ", skew " + std::to_string(skew) + ": " + failure;
          break;
        }
      }
      if (!failure.empty()) break;
    }
    std::printf("%-22s %-11s %s", f.name.c_str(), CpuLevelName(CpuLevel(level)),
                failure.empty() ? "same as plain" : "DIFFERS");
    if (failure.empty()) {
      std::printf(" (%d runs)\n", runs);
    } else {
      std::printf(": %s\n", failure.c_str());
      ok = false;
    }
  }
  if (f.levels.empty()) std::printf("%-22s plain only on this machine\n", f.name.c_str());
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Bench(const Family& f) {
  std::vector<int> levels = {0};
  levels.insert(levels.end(), f.levels.begin(), f.levels.end());
  std::vector<std::vector<double>> times(levels.size());
  std::vector<Job> jobs;
  for (size_t i = 0; i < levels.size(); ++i) {
    jobs.push_back(f.make(f.bench_width, 0, 1, true));
    jobs.back().call(levels[i]);  // the first call outside the timing
  }
  for (int round = 0; round < 7; ++round) {
    for (size_t i = 0; i < levels.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      for (int c = 0; c < f.bench_calls; ++c) jobs[i].call(levels[i]);
      times[i].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  const double plain = Median(times[0]);
  for (size_t i = 0; i < levels.size(); ++i) {
    const double t = Median(times[i]);
    std::printf("%-22s %-11s %10.0f us   %5.2fx plain\n", f.name.c_str(),
                CpuLevelName(CpuLevel(levels[i])), t, plain / t);
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  bool quick = false, bench = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--bench") {
      bench = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: routine_check [--quick] [--bench] [--only TEXT]\n");
      return 2;
    }
  }
  auto env = qv::test::NewEnv();
  std::vector<qv::Family> families;
  qv::MirrorFamilies(&families);
  qv::Yuy2Families(&families);
  qv::ColumnsFamilies(&families);
  qv::FeatherFamilies(&families);
  qv::ResizeFamilies(&families, env.get());
  std::printf("this machine runs %s\n", qv::CpuLevelName(qv::CpuLevelOfMachine()));
  bool ok = true;
  for (const qv::Family& f : families) {
    if (f.name.find(only) == std::string::npos) continue;
    if (bench) {
      qv::Bench(f);
    } else {
      ok = qv::Check(f, quick) && ok;
    }
  }
  return ok ? 0 : 1;
}
