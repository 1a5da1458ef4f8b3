// ShowFrameNumber, ShowTime, ShowSMPTE and Info: the frame's number, time, timecode or the
// clip's properties drawn on each frame by Subtitle.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "host/core/frames.h"
#include "host/core/params.h"
#include "host/functions/functions.h"

namespace qv::host {
namespace {

// How the text is drawn: Subtitle's arguments after the text.
struct Look {
  AVSValue x, y;  // undefined: Subtitle's place for the alignment
  std::string font;
  double size;
  int text_color, halo_color, align;
  // The text moves down one line (size pixels) a frame from y (the top unless given), and
  // starts again there after the last whole line that fits above the bottom.
  bool scroll = false;
};

// "hh:mm:ss.mmm" of a time in seconds.
std::string Clock(double seconds) {
  const int64_t ms = int64_t(std::floor(seconds * 1000 + 0.5));
  char out[48];
  snprintf(out, sizeof out, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
           static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
           static_cast<long long>(ms % 1000));
  return out;
}

using TextOf = std::string (*)(const VideoInfo& vi, int n, int64_t offset, IClip* clip);

class Show final : public GenericVideoFilter {
 public:
  Show(PClip clip, TextOf text, int64_t offset, Look look)
      : GenericVideoFilter(std::move(clip)), text_(text), offset_(offset), look_(std::move(look)) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const std::string text = text_(vi, n, offset_, child.get());
    std::vector<AVSValue> args = {child,
                                  text.c_str(),
                                  n,
                                  n,
                                  look_.font.c_str(),
                                  look_.size,
                                  look_.text_color,
                                  look_.halo_color,
                                  look_.align};
    std::vector<const char*> names = {nullptr, nullptr,      "first_frame", "last_frame", "font",
                                      "size",  "text_color", "halo_color",  "align"};
    // Without x or y, Subtitle's own place for the alignment.
    if (look_.x.Defined()) args.push_back(look_.x), names.push_back("x");
    if (look_.scroll) {
      const double top = look_.y.Defined() ? look_.y.AsFloat() : 0;
      const double fit = std::floor((vi.height - top) / look_.size);  // Subtitle checks size
      const int lines = fit >= 1 && fit < 1e9 ? int(fit) : 1;
      args.push_back(top + look_.size * (n % lines)), names.push_back("y");
    } else if (look_.y.Defined()) {
      args.push_back(look_.y), names.push_back("y");
    }
    return env->Invoke("Subtitle", AVSValue(args.data(), int(args.size())), names.data())
        .AsClip()
        ->GetFrame(n, env);
  }

 private:
  TextOf text_;
  int64_t offset_;
  Look look_;
};

std::string FrameNumberText(const VideoInfo&, int n, int64_t offset, IClip*) {
  return std::to_string(n + offset);
}

std::string TimeText(const VideoInfo& vi, int n, int64_t offset, IClip*) {
  return Clock(double(n + offset) * vi.fps_denominator / vi.fps_numerator);
}

// hh:mm:ss:ff at the clip's whole rate; at 30000/1001 and 60000/1001 drop-frame timecode
// (hh:mm:ss;ff: frame numbers 0 and 1, or 0 to 3, left out of each minute but every tenth).
std::string SmpteText(const VideoInfo& vi, int n, int64_t offset, IClip*) {
  const int64_t rate = (int64_t(vi.fps_numerator) + vi.fps_denominator / 2) / vi.fps_denominator;
  int64_t f = n + offset;
  const bool drop = vi.fps_denominator == 1001 && (rate == 30 || rate == 60);
  if (drop) {
    const int64_t dropped = rate / 15;                 // 2 at 29.97, 4 at 59.94
    const int64_t per_ten = rate * 600 - 9 * dropped;  // frames in ten minutes
    const int64_t per_minute = rate * 60 - dropped;
    const int64_t tens = f / per_ten, rest = f % per_ten;
    f += 9 * dropped * tens + (rest > dropped ? dropped * ((rest - dropped) / per_minute) : 0);
  }
  char out[48];
  snprintf(out, sizeof out, "%02lld:%02lld:%02lld%c%02lld",
           static_cast<long long>(f / (rate * 3600)), static_cast<long long>(f / (rate * 60) % 60),
           static_cast<long long>(f / rate % 60), drop ? ';' : ':',
           static_cast<long long>(f % rate));
  return out;
}

// One line of Info's text, formatted as printf does, added to `out`.
__attribute__((format(printf, 2, 3))) void AddLine(std::string& out, const char* format, ...) {
  char line[160];
  va_list values;
  va_start(values, format);
  std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  out += line;
  out += '\n';
}

std::string InfoText(const VideoInfo& vi, int n, int64_t, IClip* clip) {
  const PixelFormat* f = PixelFormatOf(vi.pixel_type);
  const double fps = double(vi.fps_numerator) / vi.fps_denominator;
  std::string out;
  AddLine(out, "Frame: %d of %d", n, vi.num_frames);
  AddLine(out, "Time: %s of %s", Clock(n / fps).c_str(), Clock(vi.num_frames / fps).c_str());
  AddLine(out, "ColorSpace: %s", f ? f->name : "none");
  AddLine(out, "Width: %d pixels, Height: %d pixels", vi.width, vi.height);
  AddLine(out, "Frames per second: %.4f (%u/%u)", fps, vi.fps_numerator, vi.fps_denominator);
  AddLine(out, "FieldBased (Separated) Video: %s", vi.IsFieldBased() ? "Yes" : "No");
  AddLine(out, "Parity: %s", clip->GetParity(n) ? "Top Field First" : "Bottom Field First");
  if (vi.HasAudio()) {
    const SampleFormat* s = SampleFormatOf(vi.sample_type);
    AddLine(out, "Audio: %d Hz, %d channel%s, %s", vi.audio_samples_per_second, vi.nchannels,
            vi.nchannels == 1 ? "" : "s", s ? s->name : "?");
    AddLine(out, "Audio length: %lld samples (%s)", static_cast<long long>(vi.num_audio_samples),
            Clock(double(vi.num_audio_samples) / vi.audio_samples_per_second).c_str());
  } else {
    AddLine(out, "Audio: none");
  }
  out.pop_back();
  return out;
}

struct ShowKind {
  const char* name;
  TextOf text;
  double size;
  int align;
};

constexpr ShowKind kShows[] = {
    {"ShowFrameNumber", FrameNumberText, 24, 7},
    {"ShowTime", TimeText, 24, 2},
    {"ShowSMPTE", SmpteText, 24, 2},
    {"Info", InfoText, 16, 7},
};

// Each one's arguments end in the ones they share: x, y, font, size, text_color, halo_color.
#define QV_LOOK_SIGNATURE "[x]f[y]f[font]s[size]f[text_color]i[halo_color]i"
#define QV_LOOK_NAMES " x y font size text_color halo_color"
constexpr Params kShowFrameNumber{"c[scroll]b[offset]i" QV_LOOK_SIGNATURE,
                                  "clip scroll offset" QV_LOOK_NAMES};
constexpr Params kShowTime{"c[offset_f]i" QV_LOOK_SIGNATURE, "clip offset_f" QV_LOOK_NAMES};
constexpr Params kShowSMPTE{"c[offset]s[offset_f]i" QV_LOOK_SIGNATURE,
                            "clip offset offset_f" QV_LOOK_NAMES};
constexpr Params kInfo{"c" QV_LOOK_SIGNATURE, "clip" QV_LOOK_NAMES};
#undef QV_LOOK_SIGNATURE
#undef QV_LOOK_NAMES

template <const Params& P>
Look LookOf(const Args<P>& args, const ShowKind& k) {
  Look look;
  look.x = args.template Get<P["x"]>();
  look.y = args.template Get<P["y"]>();
  look.font = args.template Get<P["font"]>().AsString("DejaVu Sans");
  look.size = args.template Get<P["size"]>().AsFloat(k.size);
  look.text_color = args.template Get<P["text_color"]>().AsInt(0xFFFF00);
  look.halo_color = args.template Get<P["halo_color"]>().AsInt(0);
  look.align = k.align;
  return look;
}

const PixelFormat& Checked(IScriptEnvironment* env, const ShowKind& k, const PClip& clip) {
  const PixelFormat& f = VideoFormat(env, k.name, clip->GetVideoInfo());
  if (!env->FunctionExists("Subtitle")) {
    env->ThrowError("%s: this build draws no text (it has no FreeType, HarfBuzz or fontconfig)",
                    k.name);
  }
  return f;
}

// Makes the clip, and draws frame 0's text once, so that a font or size Subtitle refuses
// stops the script here.
AVSValue Made(IScriptEnvironment* env, const ShowKind& k, PClip clip, int64_t offset, Look look) {
  PClip show = new Show(clip, k.text, offset, std::move(look));
  try {
    if (clip->GetVideoInfo().num_frames > 0) show->GetFrame(0, env);
  } catch (const AvisynthError& e) {
    env->ThrowError("%s: %s", k.name, e.msg);
  }
  return show;
}

// ShowFrameNumber(clip, scroll=false, offset=0, x, y, font, size=24, text_color, halo_color)
AVSValue CreateShowFrameNumber(AVSValue args, void*, IScriptEnvironment* env) {
  const ShowKind& k = kShows[0];
  const Args<kShowFrameNumber> a(args);
  PClip clip = a.Get<kShowFrameNumber["clip"]>().AsClip();
  Checked(env, k, clip);
  Look look = LookOf(a, k);
  look.scroll = a.Get<kShowFrameNumber["scroll"]>().AsBool(false);
  return Made(env, k, clip, a.Get<kShowFrameNumber["offset"]>().AsInt(0), std::move(look));
}

// ShowTime(clip, offset_f=0, x, y, font, size=24, text_color, halo_color)
AVSValue CreateShowTime(AVSValue args, void*, IScriptEnvironment* env) {
  const ShowKind& k = kShows[1];
  const Args<kShowTime> a(args);
  PClip clip = a.Get<kShowTime["clip"]>().AsClip();
  Checked(env, k, clip);
  return Made(env, k, clip, a.Get<kShowTime["offset_f"]>().AsInt(0), LookOf(a, k));
}

// ShowSMPTE(clip, offset="00:00:00:00", offset_f=0, x, y, font, size=24, text_color,
// halo_color): offset_f, when given, is used instead of offset.
AVSValue CreateShowSMPTE(AVSValue args, void*, IScriptEnvironment* env) {
  const ShowKind& k = kShows[2];
  const Args<kShowSMPTE> a(args);
  PClip clip = a.Get<kShowSMPTE["clip"]>().AsClip();
  Checked(env, k, clip);
  const VideoInfo& vi = clip->GetVideoInfo();
  const int64_t rate = (int64_t(vi.fps_numerator) + vi.fps_denominator / 2) / vi.fps_denominator;
  if (rate < 1) {
    env->ThrowError("ShowSMPTE: the clip runs at %u/%u fps; a timecode needs at least 1",
                    vi.fps_numerator, vi.fps_denominator);
  }
  int64_t offset = 0;
  const AVSValue& offset_f = a.Get<kShowSMPTE["offset_f"]>();
  const AVSValue& timecode = a.Get<kShowSMPTE["offset"]>();
  if (offset_f.Defined()) {
    offset = offset_f.AsInt();
  } else if (timecode.Defined()) {
    const std::string code = timecode.AsString();
    int h, m, s, f;
    char sep1, sep2, sep3, end;
    if (sscanf(code.c_str(), "%d%c%d%c%d%c%d%c", &h, &sep1, &m, &sep2, &s, &sep3, &f, &end) != 7 ||
        sep1 != ':' || sep2 != ':' || (sep3 != ':' && sep3 != ';') || h < 0 || m < 0 || m > 59 ||
        s < 0 || s > 59 || f < 0 || f >= rate) {
      env->ThrowError("ShowSMPTE: offset \"%s\" is not a timecode hh:mm:ss:ff at %lld fps",
                      code.c_str(), static_cast<long long>(rate));
    }
    offset = ((int64_t(h) * 60 + m) * 60 + s) * rate + f;
  }
  return Made(env, k, clip, offset, LookOf(a, k));
}

// Info(clip, x, y, font, size=16, text_color, halo_color)
AVSValue CreateInfo(AVSValue args, void*, IScriptEnvironment* env) {
  const ShowKind& k = kShows[3];
  const Args<kInfo> a(args);
  PClip clip = a.Get<kInfo["clip"]>().AsClip();
  Checked(env, k, clip);
  return Made(env, k, clip, 0, LookOf(a, k));
}

}  // namespace

void RegisterShowFunctions(Environment& env) {
  env.AddFunction("ShowFrameNumber", kShowFrameNumber.signature(), CreateShowFrameNumber, nullptr);
  env.AddFunction("ShowTime", kShowTime.signature(), CreateShowTime, nullptr);
  env.AddFunction("ShowSMPTE", kShowSMPTE.signature(), CreateShowSMPTE, nullptr);
  env.AddFunction("Info", kInfo.signature(), CreateInfo, nullptr);
}

}  // namespace qv::host
