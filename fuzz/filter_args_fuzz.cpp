// Fuzzes the plugin's four filters through the host's real argument binding: the input picks a
// filter, the clips' pixel type, size, length and audio, and every argument (positional or
// named, of the right type or not, from a table of edge values or anything). A call must end
// either in an AvisynthError with a readable message or in a clip whose frames, audio and
// parity can be requested without a sanitizer report, a guard-byte hit, a write into an input
// frame or a leaked clip or frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/core/checked_clip.h"
#include "host/core/environment.h"
#include "host/core/frame.h"
#include "plugin/registration.h"
#include "testing/fuzz_support.h"

// Turns one fuzz input into a call of one of four filters and checks how that call ends. RunOne
// registers the plugin in a fresh host environment, draws a base clip and its companions, builds
// the argument list for the chosen filter and makes the call. An AvisynthError at that point is an
// accepted result, but the same error while Exercise requests frames, audio and parity is a
// failure. Every choice comes from the one FuzzedDataProvider that Context refers to, so adding,
// dropping or reordering a draw changes what existing inputs mean. At the end the clips are
// released in a set order, so that the counts of live clips and frame buffers can be compared with
// zero.
AVS_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env);

namespace {

using qv::fuzz::Fail;
using qv::fuzz::PatternSource;
using qv::host::Arg;

// The most samples Exercise asks for in one GetAudio call. Each PatternSource is constructed with
// the same limit, so the two change together.
constexpr int64_t kMaxAudioRequest = 3000;

// The last three values match no entry of kLayouts, so a filter also meets clips whose format is
// none of the five.
const int kPixelTypes[] = {CS_BGR24, CS_BGR32,   CS_YUY2, CS_YV12,
                           CS_I420,  CS_UNKNOWN, CS_BGR,  CS_YUV};
const int kLayouts[] = {CS_BGR24, CS_BGR32, CS_YUY2, CS_YV12, CS_I420};

// A pixel type a source can have: one of the five layouts, or a value that holds the flags of
// none of them. (A value with the flags of two layouts, say CS_PLANAR | CS_YUY2, means
// different things to the host's frame allocation and to a filter's test of its bits; no
// source makes one, so such values become YV12.)
int SourcePixelType(int v) {
  // Exact matches must be found first: a plain layout also passes the mask test of the next loop,
  // which would turn it into YV12.
  for (int layout : kLayouts)
    if (v == layout) return v;
  for (int layout : kLayouts)
    if ((v & layout) == layout) return CS_YV12;
  // Values that hold no layout's complete set of flags come through unchanged, CS_UNKNOWN among
  // them.
  return v;
}
const int kSampleTypes[] = {SAMPLE_INT8, SAMPLE_INT16, SAMPLE_INT24, SAMPLE_INT32, SAMPLE_FLOAT};
// A rate of 0 gives a clip without audio, even where the other audio fields are set.
const int kRates[] = {0, 1, 8000, 11025, 22050, 44100, 48000, 96000};
const int kFpsNum[] = {25, 30000, 24, 1, 60, 50};
// Drawn independently of kFpsNum, so 30000/1001 can come up, but so can 25/1001.
const int kFpsDen[] = {1, 1001, 1, 2};

// The draws and facts that the pickers share. The provider is held by reference, so all of them
// consume the same input. given stays empty until RunOne has built the arguments, so only the
// frame numbers picked afterwards can use it.
struct Context {
  FuzzedDataProvider& in;
  VideoInfo base;
  std::vector<int> given;  // the integer arguments, for frame numbers near them
};

// Six of the eight cases give a multiple of 4 from 4 to 64. When the input has run out, range
// draws return their lower bound, so case 0 is taken and the size is 0.
int PickSize(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeIntegralInRange(0, 70);  // anything, also not multiples of 4
    case 1: return 0;
    default: return 4 * in.ConsumeIntegralInRange(1, 16);
  }
}

// Mostly 1 to 40 frames. The rare cases add an empty clip, lengths around 8 and 16, and very long
// clips up to INT_MAX.
int PickFrames(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return 0;
    case 1: return in.PickValueInArray({1, 7, 8, 9, 16, 17, 1000, 100000, INT_MAX});
    default: return in.ConsumeIntegralInRange(1, 40);
  }
}

// The frame count and rate have to be set before the audio, because the number of samples is
// computed from them.
VideoInfo PickVideoInfo(FuzzedDataProvider& in) {
  VideoInfo vi;
  vi.pixel_type =
      SourcePixelType(in.ConsumeIntegralInRange(0, 9) < 8 ? in.PickValueInArray(kPixelTypes)
                                                          : in.ConsumeIntegral<int>());
  // In seven of eight draws a type other than the four named here, which includes YV12 and the
  // values of no layout, is drawn again from kLayouts. The eighth lets it stand.
  if (in.ConsumeIntegralInRange(0, 7) != 0 && SourcePixelType(vi.pixel_type) == vi.pixel_type &&
      vi.pixel_type != CS_BGR24 && vi.pixel_type != CS_BGR32 && vi.pixel_type != CS_YUY2 &&
      vi.pixel_type != CS_I420)
    vi.pixel_type = in.PickValueInArray(kLayouts);  // mostly a format the filters take
  vi.width = PickSize(in);
  vi.height = PickSize(in);
  vi.num_frames = PickFrames(in);
  vi.fps_numerator = in.PickValueInArray(kFpsNum);
  vi.fps_denominator = in.PickValueInArray(kFpsDen);
  if (in.ConsumeBool()) {
    vi.audio_samples_per_second = in.PickValueInArray(kRates);
    vi.sample_type = in.PickValueInArray(kSampleTypes);
    vi.nchannels = in.ConsumeIntegralInRange(1, 6);
    // Audio as long as the video: 40 frames at 25/1 and 48000 Hz make 76800 samples.
    vi.num_audio_samples = vi.AudioSamplesFromFrames(vi.num_frames);
    // One time in four the audio length has nothing to do with the video's, and may be zero.
    if (in.ConsumeIntegralInRange(0, 3) == 0)
      vi.num_audio_samples = in.ConsumeIntegralInRange<int64_t>(0, 5000);
  }
  return vi;
}

// Another clip for the same filter: mostly the base clip's properties, sometimes one changed.
VideoInfo PickOther(FuzzedDataProvider& in, const VideoInfo& base) {
  VideoInfo vi = base;
  // Cases 0 to 10 redraw a property, which may land on the base's value again; 11 to 15 leave the
  // copy as it is.
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: vi.pixel_type = in.PickValueInArray(kPixelTypes); break;
    case 1: vi.width = PickSize(in); break;
    case 2: vi.height = PickSize(in); break;
    case 3:
    case 4:
    case 5: vi.num_frames = PickFrames(in); break;
    case 6: vi.audio_samples_per_second = in.PickValueInArray(kRates); break;
    case 7: vi.nchannels = in.ConsumeIntegralInRange(1, 6); break;
    case 8: vi.sample_type = in.PickValueInArray(kSampleTypes); break;
    case 9:
      vi.audio_samples_per_second = 0;
      vi.num_audio_samples = 0;
      break;
    case 10: vi.num_audio_samples = in.ConsumeIntegralInRange<int64_t>(0, 5000); break;
    default: break;
  }
  // A new frame count with the base's sample count would leave audio of the old length, so it is
  // recomputed: from 40 to 10 frames at 25/1 and 48000 Hz, 76800 samples become 19200. Case 10
  // leaves the frame count alone and so keeps its own sample count.
  if (vi.HasAudio() && vi.num_audio_samples == base.num_audio_samples &&
      vi.num_frames != base.num_frames)
    vi.num_audio_samples = vi.AudioSamplesFromFrames(vi.num_frames);
  return vi;
}

// An integer argument: the extremes, values at the edges of the clip's frames and picture,
// small values, or anything.
int PickInt(Context& c) {
  FuzzedDataProvider& in = c.in;
  // Held in 64 bits so that n + 1 cannot overflow for a clip of INT_MAX frames; fit then brings
  // the result back to INT_MAX.
  const int64_t n = c.base.num_frames, w = c.base.width, h = c.base.height;
  auto fit = [](int64_t v) { return int(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return in.PickValueInArray(
          {INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1, -1, 0, 1, 32767, 32768, -32768});
    case 1: return fit(in.PickValueInArray({n - 2, n - 1, n, n + 1, n / 2}));
    case 2: return fit(in.PickValueInArray({w - 1, w, h - 1, h, w / 2, h / 2, w - 4, h - 4}));
    case 3: return in.ConsumeIntegral<int>();
    default: return in.ConsumeIntegralInRange(-3, 20);
  }
}

// A value of the given type, or now and then of another type.
AVSValue PickValue(Context& c, char type, const std::vector<PClip>& clips,
                   qv::host::Environment& env) {
  FuzzedDataProvider& in = c.in;
  char t = type;
  // One draw in sixteen replaces the type, possibly by the same one. 'u' has no case of its own
  // below and gives an undefined value.
  if (in.ConsumeIntegralInRange(0, 15) == 0)
    t = in.PickValueInArray({'i', 'b', 'f', 's', 'c', 'u'});
  switch (t) {
    case 'i': return PickInt(c);
    case 'b': return in.ConsumeBool();
    case 'f': return float(in.ConsumeFloatingPoint<double>());
    // An AVSValue keeps only the pointer to its text, and the drawn string is a temporary, so the
    // environment has to hold the characters.
    case 's': return env.SaveString(in.ConsumeRandomLengthString(12).c_str());
    // Needs at least one clip, since size() - 1 would wrap round on an empty vector. RunOne always
    // makes the base clip.
    case 'c': return clips[in.ConsumeIntegralInRange<size_t>(0, clips.size() - 1)];
    default: return AVSValue();
  }
}

// One optional argument of Album or MAlbum; type is one of the letters PickValue switches on.
struct Param {
  const char* name;  // null for positional-only
  char type;
};

// Kept in positional order, with merge last: AlbumArgs takes the first 15 entries for Album and
// all 16 for MAlbum.
const Param kAlbumParams[] = {
    {"preset", 'b'},   {"nphotos", 'i'},    {"position", 'i'}, {"startframe", 'i'},
    {"endframe", 'i'}, {"photoframe", 'i'}, {"border", 'i'},   {"inxl", 'i'},
    {"inyt", 'i'},     {"inxr", 'i'},       {"inyb", 'i'},     {"outxl", 'i'},
    {"outyt", 'i'},    {"outxr", 'i'},      {"outyb", 'i'},    {"merge", 'i'},
};

// The arguments of Album or MAlbum: the two clips, then some optional ones by position and
// some by name (a name may repeat a positional one, or be unknown).
std::vector<Arg> AlbumArgs(Context& c, bool malbum, const std::vector<PClip>& clips,
                           qv::host::Environment& env) {
  FuzzedDataProvider& in = c.in;
  std::vector<Arg> args;
  // One time in sixteen the number of leading clips is anything from 0 to 3. A third repeats the
  // last clip, as RunOne makes just two for these filters.
  const int first_clips =
      in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(0, 3) : 2;
  for (int i = 0; i < first_clips; ++i)
    args.push_back({clips[std::min<size_t>(i, clips.size() - 1)], ""});
  const int count = malbum ? 16 : 15;
  // One time in four some options go by position, up to one more than the filter's list holds;
  // that extra value is drawn as an integer.
  const int positional =
      in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(0, count + 1) : 0;
  for (int i = 0; i < positional; ++i)
    args.push_back({PickValue(c, i < count ? kAlbumParams[i].type : 'i', clips, env), ""});
  const int named = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < named; ++i) {
    // Now and then a name outside the table, or one that differs from an entry only in its case.
    if (in.ConsumeIntegralInRange(0, 31) == 0) {
      args.push_back({PickInt(c), in.PickValueInArray({"foo", "Merge", "NPHOTOS", "c"})});
      continue;
    }
    const Param& p = kAlbumParams[in.ConsumeIntegralInRange(0, count - 1)];
    args.push_back({PickValue(c, p.type, clips, env), p.name});
  }
  return args;
}

// Reads clips[1] without a check, so it relies on RunOne making two clips for PopUp. One time in
// sixteen the four integers become 0 to 6.
std::vector<Arg> PopUpArgs(Context& c, const std::vector<PClip>& clips,
                           qv::host::Environment& env) {
  FuzzedDataProvider& in = c.in;
  std::vector<Arg> args{{clips[0], ""}, {clips[1], ""}};
  const int ints = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(0, 6) : 4;
  for (int i = 0; i < ints; ++i) args.push_back({PickValue(c, 'i', clips, env), ""});
  return args;
}

// AlbumPop(base, thumbnails, mode, clip, clip, ..., frame, frame, ...).
std::vector<Arg> AlbumPopArgs(Context& c, const std::vector<PClip>& clips,
                              qv::host::Environment& env) {
  FuzzedDataProvider& in = c.in;
  std::vector<Arg> args{{clips[0], ""}};
  const bool thumbnails = in.ConsumeBool();
  args.push_back({PickValue(c, 'b', clips, env), ""});
  // Usually the flag passed is the one that sets the grouping of the numbers below. One time in
  // sixteen PickValue's result stays, so flag and grouping may disagree, or the value may not be a
  // bool.
  args.back().value =
      in.ConsumeIntegralInRange(0, 15) == 0 ? args.back().value : AVSValue(thumbnails);
  args.push_back({in.ConsumeBool() ? AVSValue(in.ConsumeIntegralInRange(-1, 3))
                                   : PickValue(c, 'i', clips, env),
                  ""});
  // The base clip is not counted, so n is 0 when RunOne drew no extra clips.
  const int n = int(clips.size()) - 1;
  for (int i = 0; i < n; ++i) args.push_back({clips[size_t(i) + 1], ""});
  // Three numbers per clip with thumbnails, two without; one time in sixteen the count is drawn
  // from 0 to 13 instead.
  int m = (thumbnails ? 3 : 2) * n;
  if (in.ConsumeIntegralInRange(0, 15) == 0) m = in.ConsumeIntegralInRange(0, 13);
  // Mostly increasing expand/cutoff pairs that fit the clips, else anything.
  const bool plausible = in.ConsumeIntegralInRange(0, 2) != 0;
  // Start of the next clip's range. From at = 2, a draw of 10 gives the pair 2 and 12, and the
  // next pair then starts at 13 to 16.
  int at = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < m; ++i) {
    int v;
    const int role = i % (thumbnails ? 3 : 2);
    if (plausible && role == 0) {
      v = at;
    } else if (plausible && role == 1) {
      v = at + in.ConsumeIntegralInRange(7, 14);
      at = v + in.ConsumeIntegralInRange(1, 4);
    } else if (plausible) {
      v = in.ConsumeIntegralInRange(-1, 4);
    } else {
      v = PickInt(c);
    }
    // Even a plausible list can have single entries replaced, at times by a value of another type.
    args.push_back(
        {in.ConsumeIntegralInRange(0, 31) == 0 ? PickValue(c, 'i', clips, env) : AVSValue(v), ""});
  }
  return args;
}

int64_t PickAudioStart(Context& c, const VideoInfo& vi, int64_t count) {
  FuzzedDataProvider& in = c.in;
  const int64_t total = vi.num_audio_samples;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    // Starts at the edges: -count ends just before sample 0, and total - count ends exactly on the
    // last sample.
    case 0: return in.PickValueInArray<int64_t>({0, -1, -count, total - 1, total, total - count});
    // Within two samples of where some frame's audio begins.
    case 1: return vi.AudioSamplesFromFrames(PickInt(c)) + in.ConsumeIntegralInRange(-2, 2);
    case 2: return in.ConsumeIntegralInRange<int64_t>(-(int64_t(1) << 40), int64_t(1) << 40);
    default: return in.ConsumeIntegralInRange<int64_t>(-100, total + 100);
  }
}

int PickFrameNumber(Context& c, const VideoInfo& vi) {
  FuzzedDataProvider& in = c.in;
  const int last = vi.num_frames - 1;
  // One time in sixteen a number just outside the clip, before the first frame or after the last.
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.PickValueInArray({-1, last + 1});
  if (last <= 0) return 0;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.PickValueInArray({0, last, last - 1, 1});
    case 1: {
      int64_t v = PickInt(c);
      // Looks around a number the filter was given: an argument of 10 leads to frames 8 to 19. The
      // sum is made in 64 bits, so an argument of INT_MAX does not overflow before the clamp.
      if (!c.given.empty() && in.ConsumeBool())
        v = int64_t(c.given[in.ConsumeIntegralInRange<size_t>(0, c.given.size() - 1)]) +
            in.ConsumeIntegralInRange(-2, 9);
      return int(v < 0 ? 0 : v > last ? last : v);
    }
    default: return in.ConsumeIntegralInRange(0, std::min(last, 200));
  }
}

// Catches nothing itself: an AvisynthError from any request goes up to RunOne, which reports it as
// a failure.
void Exercise(Context& c, const PClip& clip, qv::host::Environment& env) {
  FuzzedDataProvider& in = c.in;
  const VideoInfo vi = clip->GetVideoInfo();
  const int frames = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < frames && vi.HasVideo(); ++i) {
    const int n = PickFrameNumber(c, vi);
    if (std::getenv("QV_FUZZ_TRACE")) std::fprintf(stderr, "GetFrame(%d)\n", n);
    PVideoFrame f = clip->GetFrame(n, &env);
    const std::vector<uint8_t> bytes = qv::test::FrameBytes(vi, f);
    if (in.ConsumeIntegralInRange(0, 3) == 0) {  // the same frame again, same picture
      // The first reference is dropped before the second request; bytes already holds a copy of
      // the picture to compare with.
      f = nullptr;
      PVideoFrame again = clip->GetFrame(n, &env);
      if (qv::test::FrameBytes(vi, again) != bytes)
        Fail("frame " + std::to_string(n) + " differs when asked again");
    }
  }
  const int audio = vi.HasAudio() ? in.ConsumeIntegralInRange(0, 3) : 0;
  for (int i = 0; i < audio; ++i) {
    const int64_t count = in.ConsumeIntegralInRange(0, 5) == 0
                              ? in.ConsumeIntegralInRange<int64_t>(0, 2)
                              : in.ConsumeIntegralInRange<int64_t>(0, kMaxAudioRequest);
    const int64_t start = PickAudioStart(c, vi, count);
    const size_t bytes = size_t(vi.BytesFromAudioSamples(count));
    // Two requests into buffers of the exact size, filled differently before: every byte
    // must be written, and the same.
    std::unique_ptr<uint8_t[]> a(new uint8_t[bytes]), b(new uint8_t[bytes]);
    std::memset(a.get(), 0x11, bytes);
    std::memset(b.get(), 0xEE, bytes);
    if (std::getenv("QV_FUZZ_TRACE"))
      std::fprintf(stderr, "GetAudio(%lld, %lld)\n", static_cast<long long>(start),
                   static_cast<long long>(count));
    clip->GetAudio(a.get(), start, count, &env);
    clip->GetAudio(b.get(), start, count, &env);
    if (bytes && std::memcmp(a.get(), b.get(), bytes) != 0)
      Fail("audio " + std::to_string(start) + "+" + std::to_string(count) +
           " left bytes unwritten or differs");
  }
  // Parity is asked for even when the clip has no video, and the number may lie just outside the
  // clip.
  const int parities = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < parities; ++i) {
    const int n = PickFrameNumber(c, vi);
    if (clip->GetParity(n) != clip->GetParity(n)) Fail("parity changes");
  }
}

// With QV_FUZZ_TRACE set, prints the call on stderr (for turning a finding into a test).
void Trace(const char* filter, const std::vector<PClip>& clips, const std::vector<Arg>& args) {
  for (size_t i = 0; i < clips.size(); ++i) {
    const VideoInfo& vi = clips[i]->GetVideoInfo();
    std::fprintf(stderr,
                 "clip %zu: pixel_type %#x %dx%d frames %d fps %u/%u audio %d Hz %d ch type %d "
                 "samples %lld\n",
                 i, unsigned(vi.pixel_type), vi.width, vi.height, vi.num_frames, vi.fps_numerator,
                 vi.fps_denominator, vi.audio_samples_per_second, vi.nchannels, vi.sample_type,
                 static_cast<long long>(vi.num_audio_samples));
  }
  std::fprintf(stderr, "%s(", filter);
  for (const Arg& a : args) {
    if (!a.name.empty()) std::fprintf(stderr, "%s=", a.name.c_str());
    const AVSValue& v = a.value;
    // IsInt has to be tested before IsFloat, which in AviSynth is true for integers as well.
    if (v.IsClip()) {
      // Clips are recognised by identity, so the index printed is that of the matching description
      // above.
      for (size_t i = 0; i < clips.size(); ++i)
        if (v.AsClip() == clips[i]) std::fprintf(stderr, "clip%zu", i);
    } else if (v.IsBool())
      std::fprintf(stderr, "%s", v.AsBool() ? "true" : "false");
    else if (v.IsInt())
      std::fprintf(stderr, "%d", v.AsInt());
    else if (v.IsFloat())
      std::fprintf(stderr, "%g", v.AsFloat());
    else if (v.IsString())
      std::fprintf(stderr, "\"%s\"", v.AsString());
    else
      std::fprintf(stderr, "undefined");
    std::fprintf(stderr, ", ");
  }
  std::fprintf(stderr, ")\n");
}

void RunOne(FuzzedDataProvider& in) {
  qv::host::EnvironmentOptions options;
  options.guard_frames = true;
  // Declared before the clips and arguments, so it is destroyed after them, whichever way the
  // function is left.
  qv::host::Environment env(options);
  // Registers the filters, without which env.Call could not find them by name.
  AvisynthPluginInit2(&env);

  Context c{in, PickVideoInfo(in), {}};
  const char* filter = in.PickValueInArray({"Album", "MAlbum", "PopUp", "AlbumPop"});
  std::vector<PClip> clips;
  std::vector<PatternSource*> sources;
  // AlbumPop gets 0 to 4 clips beside its base, the others exactly one.
  const int extra = std::string(filter) == "AlbumPop" ? in.ConsumeIntegralInRange(0, 4) : 1;
  for (int i = 0; i <= extra; ++i) {
    const VideoInfo vi = i == 0 ? c.base : PickOther(in, c.base);
    auto* s = new PatternSource(&env, vi, uint32_t(i) * 977u + 13u, kMaxAudioRequest);
    // A plain pointer that owns nothing: the reference in clips keeps the source alive, so sources
    // may be used only until clips is cleared.
    sources.push_back(s);
    clips.push_back(s);
  }

  std::vector<Arg> args;
  if (std::string(filter) == "Album")
    args = AlbumArgs(c, false, clips, env);
  else if (std::string(filter) == "MAlbum")
    args = AlbumArgs(c, true, clips, env);
  else if (std::string(filter) == "PopUp")
    args = PopUpArgs(c, clips, env);
  else
    args = AlbumPopArgs(c, clips, env);

  for (const Arg& a : args)
    if (a.value.IsInt()) c.given.push_back(a.value.AsInt());
  if (std::getenv("QV_FUZZ_TRACE")) Trace(filter, clips, args);
  PClip clip;
  // An error here leaves clip null, so once its message is checked the serving step is skipped.
  try {
    AVSValue result = env.Call(filter, args);
    if (!result.IsClip()) Fail(std::string(filter) + " returned no clip");
    clip = qv::host::NewCheckedClip(result.AsClip(), filter, &env);
  } catch (const AvisynthError& e) {
    qv::fuzz::CheckMessage(filter, e.msg);
  }
  // The arguments hold references to the source clips, which would otherwise still count as live
  // below.
  args.clear();
  if (clip) {
    try {
      Exercise(c, clip, env);
    } catch (const AvisynthError& e) {
      Fail(std::string(filter) + " raised while serving: " + (e.msg ? e.msg : ""));
    }
  }
  // The filter goes first, along with the references it holds. The sources are then checked while
  // clips still owns them, and only after that are they released and the live counts read.
  clip = nullptr;
  for (PatternSource* s : sources) s->CheckFramesUnchanged();
  sources.clear();
  clips.clear();
  if (PatternSource::Live().load() != 0)
    Fail(std::to_string(PatternSource::Live().load()) + " source clips still referenced");
  if (qv::host::LiveFrameBufferCount() != 0)
    Fail(std::to_string(qv::host::LiveFrameBufferCount()) + " frame buffers still alive");
}

}  // namespace

// The entry point libFuzzer calls by name for each input; RunOne builds its environment and clips
// anew every time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::RunInput<FuzzedDataProvider>(data, size, RunOne);
}
