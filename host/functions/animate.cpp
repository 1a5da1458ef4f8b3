// Animate and ApplyRange: another function applied to a clip frame by frame, with arguments
// that move from one list to another (a Ken Burns move through a resizer's source window) or
// over a range of frames alone.
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/colour.h"
#include "host/core/frames.h"
#include "host/core/params.h"
#include "host/functions/functions.h"

namespace qv::host {
namespace {

std::string Describe(const VideoInfo& vi) {
  const PixelFormat* f = PixelFormatOf(vi.pixel_type);
  return std::to_string(vi.width) + "x" + std::to_string(vi.height) + " " +
         (vi.HasVideo() && f ? f->name : "without video");
}

// filter(clip, args...), the error of a call that fails named as the caller's.
PClip Apply(IScriptEnvironment* env, const char* fn, const std::string& filter, const PClip& clip,
            const std::vector<AVSValue>& args, int frame) {
  std::vector<AVSValue> all;
  all.reserve(args.size() + 1);
  all.push_back(clip);
  all.insert(all.end(), args.begin(), args.end());
  AVSValue made;
  try {
    made = env->Invoke(filter.c_str(), AVSValue(all.data(), int(all.size())));
  } catch (const AvisynthError& e) {
    if (frame < 0) env->ThrowError("%s: %s", fn, e.msg);
    env->ThrowError("%s: at frame %d: %s", fn, frame, e.msg);
  }
  if (!made.IsClip()) env->ThrowError("%s: %s does not make a clip", fn, filter.c_str());
  return made.AsClip();
}

// The arguments of frame n: the first list up to `start`, the last from `end` on, in between each
// int moved linearly and rounded (halves up), each float moved as it is.
std::vector<AVSValue> ArgumentsAt(const std::vector<AVSValue>& first,
                                  const std::vector<AVSValue>& last, int start, int end, int n) {
  if (n >= end) return last;
  if (n <= start) return first;
  const double t = double(n - start) / double(end - start);
  std::vector<AVSValue> out;
  for (size_t i = 0; i < first.size(); ++i) {
    const AVSValue &a = first[i], &b = last[i];
    if (a.IsInt() && b.IsInt()) {
      out.push_back(int(std::floor(a.AsInt() + (double(b.AsInt()) - a.AsInt()) * t + 0.5)));
    } else if (a.IsFloat() && b.IsFloat()) {
      out.push_back(a.AsFloat() + (b.AsFloat() - a.AsFloat()) * t);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

class Animate final : public IClip, public ColourClip {
 public:
  Animate(PClip clip, std::string filter, std::vector<AVSValue> first, std::vector<AVSValue> last,
          int start, int end, PClip at_first, PClip at_last)
      : clip_(std::move(clip)),
        filter_(std::move(filter)),
        first_(std::move(first)),
        last_(std::move(last)),
        start_(start),
        end_(end),
        at_first_(std::move(at_first)),
        at_last_(std::move(at_last)),
        vi_(at_first_->GetVideoInfo()) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return FilterOf(n, env)->GetFrame(n, env);
  }
  bool GetParity(int n) override { return at_first_->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    at_first_->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  // The filter's colour: a resize keeps the clip's, whatever the new size's convention.
  ClipColour OwnColour() override { return ColourOf(at_first_); }

 private:
  // The filter of frame n: one for all the frames before and one for all after the move, one
  // of each frame in between (the last few kept, for a frame asked for again).
  PClip FilterOf(int n, IScriptEnvironment* env) {
    if (n >= end_) return at_last_;
    if (n <= start_) return at_first_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = made_.find(n);
      if (it != made_.end()) return it->second;
    }
    PClip made =
        Apply(env, "Animate", filter_, clip_, ArgumentsAt(first_, last_, start_, end_, n), n);
    std::lock_guard<std::mutex> lock(mutex_);
    made_[n] = made;
    while (made_.size() > kKept) {
      // Away from n: the frames of a render that goes on are near it.
      auto lowest = made_.begin();
      auto highest = std::prev(made_.end());
      made_.erase(n - lowest->first > highest->first - n ? lowest : highest);
    }
    return made;
  }

  static constexpr size_t kKept = 32;
  PClip clip_;
  std::string filter_;
  std::vector<AVSValue> first_, last_;
  int start_, end_;
  PClip at_first_, at_last_;
  VideoInfo vi_;
  std::mutex mutex_;
  std::map<int, PClip> made_;
};

const char* ValueKind(const AVSValue& v) {
  switch (v.Type()) {
    case 'c': return "a clip";
    case 'b': return "a bool";
    case 'i': return "an int";
    case 'f': return "a float";
    case 's': return "a string";
    default: return "nothing";
  }
}

// Animate and ApplyRange: the frames, the filter's name and the filter's arguments.
constexpr Params kAnimate{"ciis.*", "clip start end filter rest"};

AVSValue CreateAnimate(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kAnimate> given(args);
  PClip clip = given.Get<kAnimate["clip"]>().AsClip();
  const int start = given.Get<kAnimate["start"]>().AsInt(),
            end = given.Get<kAnimate["end"]>().AsInt();
  const std::string filter = given.Get<kAnimate["filter"]>().AsString();
  const AVSValue& rest = given.Get<kAnimate["rest"]>();
  const int count = rest.ArraySize();
  if (count % 2 != 0) {
    env->ThrowError("Animate: the arguments after \"%s\" must be two lists of one length, got %d",
                    filter.c_str(), count);
  }
  if (start > end) env->ThrowError("Animate: start_frame %d is after end_frame %d", start, end);
  std::vector<AVSValue> first, last;
  for (int i = 0; i < count / 2; ++i) {
    const AVSValue &a = rest[i], &b = rest[i + count / 2];
    const bool numbers = a.IsFloat() && b.IsFloat();
    if (!numbers && a.Type() != b.Type()) {
      env->ThrowError("Animate: argument %d is %s in the first list and %s in the last", i + 1,
                      ValueKind(a), ValueKind(b));
    }
    const bool same = numbers || (a.IsClip() && a.AsClip().get() == b.AsClip().get()) ||
                      (a.IsBool() && a.AsBool() == b.AsBool()) ||
                      (a.IsString() && std::strcmp(a.AsString(), b.AsString()) == 0);
    if (!same) {
      if (a.IsString()) {
        env->ThrowError(
            "Animate: argument %d must be the same in both lists, got \"%s\" and \"%s\"", i + 1,
            a.AsString(), b.AsString());
      }
      env->ThrowError("Animate: argument %d (%s) must be the same in both lists", i + 1,
                      ValueKind(a));
    }
    first.push_back(a);
    last.push_back(b);
  }
  PClip at_first = Apply(env, "Animate", filter, clip, first, start);
  PClip at_last = Apply(env, "Animate", filter, clip, last, end);
  const VideoInfo& vi = at_first->GetVideoInfo();
  // Every frame of the move is made once here, so that one of another size stops the script.
  for (int n = start; n <= end; ++n) {
    PClip made = n == start ? at_first
                 : n == end ? at_last
                            : Apply(env, "Animate", filter, clip,
                                    ArgumentsAt(first, last, start, end, n), n);
    const VideoInfo& m = made->GetVideoInfo();
    if (m.width != vi.width || m.height != vi.height || m.pixel_type != vi.pixel_type) {
      env->ThrowError(
          "Animate: frame %d would be %s, frame %d %s: every frame must have one size and pixel "
          "type",
          n, Describe(m).c_str(), start, Describe(vi).c_str());
    }
  }
  return new Animate(clip, filter, std::move(first), std::move(last), start, end, at_first,
                     at_last);
}

// ApplyRange: frames start..end through the filter, the others and the sound as they are.
class ApplyRange final : public GenericVideoFilter {
 public:
  ApplyRange(PClip clip, PClip filtered, int start, int end)
      : GenericVideoFilter(std::move(clip)),
        filtered_(std::move(filtered)),
        start_(start),
        end_(end) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return n >= start_ && n <= end_ ? filtered_->GetFrame(n, env) : child->GetFrame(n, env);
  }

 private:
  PClip filtered_;
  int start_, end_;
};

AVSValue CreateApplyRange(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kAnimate> a(args);
  PClip clip = a.Get<kAnimate["clip"]>().AsClip();
  const int start = a.Get<kAnimate["start"]>().AsInt(), end = a.Get<kAnimate["end"]>().AsInt();
  const std::string filter = a.Get<kAnimate["filter"]>().AsString();
  if (start < 0 || start > end) {
    env->ThrowError("ApplyRange: the range %d to %d is not one of frames from 0", start, end);
  }
  std::vector<AVSValue> rest;
  const AVSValue& given = a.Get<kAnimate["rest"]>();
  for (int i = 0; i < given.ArraySize(); ++i) rest.push_back(given[i]);
  PClip filtered = Apply(env, "ApplyRange", filter, clip, rest, -1);
  const VideoInfo &vi = clip->GetVideoInfo(), &m = filtered->GetVideoInfo();
  if (m.width != vi.width || m.height != vi.height || m.pixel_type != vi.pixel_type) {
    env->ThrowError(
        "ApplyRange: %s makes %s of the %s clip: the frames must keep their size and "
        "pixel type",
        filter.c_str(), Describe(m).c_str(), Describe(vi).c_str());
  }
  return new ApplyRange(clip, filtered, start, end);
}

}  // namespace

void RegisterAnimateFunctions(Environment& env) {
  env.AddFunction("Animate", kAnimate.signature(), CreateAnimate, nullptr);
  env.AddFunction("ApplyRange", kAnimate.signature(), CreateApplyRange, nullptr);
}

}  // namespace qv::host
