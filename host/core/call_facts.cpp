/*
 * Turns the arguments of a filter call into text for messages. BoundFunction picks the function
 * that a call goes to; ClipsOfCall binds the arguments to that function's signature and lists each
 * clip with a readable name and its VideoInfo. ValuesLine and RateWarning take that list and write
 * it out through the shared formatting helpers. Apart from one constant name table, no state is
 * kept between calls.
 */
#include "host/core/call_facts.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <numeric>

#include "host/core/formats.h"
#include "host/core/signature.h"

namespace qv::host {
namespace {

// The arguments that the four filters take by position alone, by the names their users
// know them by (the plugin's signatures name only the optional ones).
struct PositionNames {
  const char* function;
  std::vector<const char*> names;
};

const std::vector<PositionNames>& FilterPositions() {
  static const std::vector<PositionNames> kTable = {
      {"Album", {"base", "albumclip"}},
      {"MAlbum", {"base", "albumclip"}},
      {"PopUp", {"base", "popclip", "PopAtFrame", "endframe", "PopInFrame", "zframes"}},
      {"AlbumPop", {"base", "thumbnails", "mode", "clips", "frames"}},
  };
  return kTable;
}

std::string NameOf(const Function& f, const ParamItem& item, size_t index) {
  // A name in the signature wins, then the table by position; failing both, the position counted
  // from one, so index 2 becomes "argument 3".
  if (!item.name.empty()) return item.name;
  for (const PositionNames& p : FilterPositions()) {
    if (strcasecmp(p.function, f.name.c_str()) == 0 && index < p.names.size()) {
      return p.names[index];
    }
  }
  return "argument " + std::to_string(index + 1);
}

double Rate(const VideoInfo& vi) {
  // A zero denominator gives rate 0, which RateWarning takes as no usable rate.
  return vi.fps_denominator ? double(vi.fps_numerator) / vi.fps_denominator : 0;
}

// A number of up to three decimals without trailing zeros: 25, 29.97, 23.976.
std::string Decimal(double v) {
  char text[64];
  // Three decimals are always printed, so the zeros stripped next stand after the point and those
  // of a whole number survive: 100 goes "100.000", "100.", "100".
  std::snprintf(text, sizeof text, "%.3f", v);
  std::string s(text);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The rate as ChangeFPS and AssumeFPS take it: "25", "30000, 1001".
std::string RateArguments(const VideoInfo& vi) {
  // 50/2 has the divisor 2 and becomes "25"; 30000/1001 has 1 and stays a pair. The divisor is 0
  // only when both numbers are, and the checks below then avoid dividing by it.
  const unsigned d = std::gcd(vi.fps_numerator, vi.fps_denominator);
  const unsigned num = d ? vi.fps_numerator / d : vi.fps_numerator;
  const unsigned den = d ? vi.fps_denominator / d : vi.fps_denominator;
  return den == 1 ? std::to_string(num) : std::to_string(num) + ", " + std::to_string(den);
}

}  // namespace

const Function* BoundFunction(const Environment& env, const std::string& name,
                              const std::vector<Arg>& args) {
  const std::vector<Function>& functions = env.Functions();
  // Walking backwards tries the newest first, and an overload whose signature refuses the
  // arguments is passed over for an older one. The pointer returned goes into this list, so it
  // must not be kept while functions are added.
  for (auto it = functions.rbegin(); it != functions.rend(); ++it) {
    if (strcasecmp(it->name.c_str(), name.c_str()) != 0) continue;
    BoundArgs bound;
    std::string error;
    if (BindArguments(it->name, it->params, args, &bound, &error)) return &*it;
  }
  return nullptr;
}

std::string RateText(const VideoInfo& vi) {
  return Decimal(Rate(vi)) + " fps";
}

std::string ClipFacts(const VideoInfo& vi) {
  std::string text;
  if (vi.HasVideo()) {
    const PixelFormat* pixels = PixelFormatOf(vi.pixel_type);
    text = std::to_string(vi.width) + "x" + std::to_string(vi.height) + " " +
           (pixels ? pixels->name : "pixel type " + std::to_string(vi.pixel_type)) + ", " +
           std::to_string(vi.num_frames) + (vi.num_frames == 1 ? " frame" : " frames") + " at " +
           RateText(vi);
  } else {
    text = "no video";
  }
  if (vi.HasAudio()) {
    const SampleFormat* samples = SampleFormatOf(vi.sample_type);
    text += ", " + std::to_string(vi.audio_samples_per_second) + " Hz " +
            std::to_string(vi.nchannels) + "ch " +
            (samples ? samples->name : "sample type " + std::to_string(vi.sample_type));
  } else {
    text += ", no sound";
  }
  return text;
}

std::vector<CallClip> ClipsOfCall(const Function& f, const std::vector<Arg>& args) {
  std::vector<ParamItem> items;
  std::string error;
  BoundArgs bound;
  // Items and bound values run parallel: value i belongs to item i, which is how each clip below
  // finds its name.
  if (!ParseSignature(f.params, &items, &error) ||
      !BindArguments(f.name, f.params, args, &bound, &error)) {
    return {};
  }
  std::vector<CallClip> clips;
  for (size_t i = 0; i < items.size() && i < bound.Values().size(); ++i) {
    const AVSValue& v = bound.Values()[i];
    const std::string name = NameOf(f, items[i], i);
    if (v.IsClip() && v.AsClip()) {
      clips.push_back({name, v.AsClip()->GetVideoInfo()});
    } else if (v.IsArray()) {
      int n = 0;
      for (int k = 0; k < v.ArraySize(); ++k) {
        // Counted beforehand, because whether the first clip gets a number depends on how many
        // follow.
        if (v[k].IsClip() && v[k].AsClip()) ++n;
      }
      int k1 = 0;
      for (int k = 0; k < v.ArraySize(); ++k) {
        if (!v[k].IsClip() || !v[k].AsClip()) continue;
        // Counts clips, not array places: in {clip, 5, clip} the last one is number 2.
        ++k1;
        // One of a list of "clips" is "clip 2", or "clip" when there is one.
        std::string one = name;
        // The length check keeps a name that is just "s" from becoming empty.
        if (one.size() > 1 && one.back() == 's') one.pop_back();
        clips.push_back(
            {n == 1 ? one : one + " " + std::to_string(k1), v[k].AsClip()->GetVideoInfo()});
      }
    }
  }
  return clips;
}

std::string ValuesLine(const std::vector<CallClip>& clips) {
  std::string line;
  for (const CallClip& c : clips) {
    line += (line.empty() ? "  " : "; ") + c.name + ": " + ClipFacts(c.vi);
  }
  return line;
}

std::string RateWarning(const std::string& function, const std::vector<CallClip>& clips) {
  const CallClip* first = nullptr;
  for (const CallClip& c : clips) {
    // Skipping rates of 0 also keeps the division for the ratio below sound, as the reference clip
    // then has a positive rate.
    if (!c.vi.HasVideo() || Rate(c.vi) <= 0) continue;
    if (!first) {
      first = &c;
      continue;
    }
    // Rates as fractions: 30000/1001 and 2997/100 are not the same rate.
    if (uint64_t(c.vi.fps_numerator) * first->vi.fps_denominator ==
        uint64_t(first->vi.fps_numerator) * c.vi.fps_denominator) {
      // For the pair above, 30000*100 = 3000000 differs from 2997*1001 = 2999997, so they go on to
      // the warning although both print as 29.97. The products are taken in 64 bits, since two
      // 32-bit factors can overflow 32.
      continue;
    }
    // With the first clip at 25 fps, one of 30 gives 1.2, "1.2 times slower"; one of 20 gives 0.8,
    // which is turned over to "1.25 times faster".
    const double ratio = Rate(c.vi) / Rate(first->vi);
    const std::string base_rate = RateArguments(first->vi);
    std::string text = function + ": " + c.name + " runs at " + RateText(c.vi) + " and " +
                       first->name + " at " + RateText(first->vi) +
                       ": its frames are shown one for one at " + RateText(first->vi) + ", " +
                       Decimal(ratio > 1 ? ratio : 1 / ratio) + " times " +
                       (ratio > 1 ? "slower" : "faster") + " than they were made";
    // The pop-ups play the clip's sound in time and its frames one for one.
    if (c.vi.HasAudio() && (strcasecmp(function.c_str(), "PopUp") == 0 ||
                            strcasecmp(function.c_str(), "AlbumPop") == 0)) {
      text += ", and its sound drifts from its picture";
    }
    // Returns at the first clip that differs, so a call gets one warning however many rates
    // disagree.
    return text + "; make the rates equal first with ChangeFPS(" + base_rate +
           ") (frames repeated or dropped) or AssumeFPS(" + base_rate +
           ") (the same frames, faster or slower)";
  }
  return "";
}

}  // namespace qv::host
