// Numbers, strings and the properties of a clip.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/functions/functions.h"

namespace qv::host {
namespace {

AVSValue MinMax(AVSValue args, bool max) {
  const AVSValue& v = args[0];
  bool all_int = true;
  double best = v[0].AsFloat();
  int best_int = v[0].AsInt();
  for (int i = 0; i < v.ArraySize(); ++i) {
    all_int = all_int && v[i].IsInt();
    const double x = v[i].AsFloat();
    if (max ? x > best : x < best) best = x;
    if (v[i].IsInt() && (max ? v[i].AsInt() > best_int : v[i].AsInt() < best_int)) {
      best_int = v[i].AsInt();
    }
  }
  return all_int ? AVSValue(best_int) : AVSValue(best);
}

// A float rounded to an int, refusing what an int cannot hold.
int ToInt(const char* function, double x, IScriptEnvironment* env) {
  if (!(x >= -2147483648.0 && x <= 2147483647.0)) {
    env->ThrowError("%s: %g does not fit in an int", function, x);
  }
  return int(x);
}

template <double (*Op)(double)>
AVSValue Rounding(AVSValue args, void* name, IScriptEnvironment* env) {
  if (args[0].IsInt()) return args[0].AsInt();
  return ToInt(static_cast<const char*>(name), Op(args[0].AsFloat()), env);
}

double Nearest(double x) {
  return std::floor(x + 0.5);
}  // halves round up, as scripts expect
double Truncate(double x) {
  return std::trunc(x);
}
double Down(double x) {
  return std::floor(x);
}
double Up(double x) {
  return std::ceil(x);
}

// Whether a printf format holds text and exactly one conversion of a number (%d, %.2f, ...),
// so a script cannot make String read an argument that is not there; *too_wide is set when a
// width or precision has more than three digits (the text would not be short).
bool NumberFormat(const std::string& f, char* conversion, bool* too_wide) {
  int conversions = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      ++i;
      continue;
    }
    ++i;
    while (i < f.size() && std::strchr("-+ #0", f[i])) ++i;
    // A width and a precision of at most three digits: the text stays short.
    size_t digits = 0;
    while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i, ++digits;
    *too_wide |= digits > 3;
    if (i < f.size() && f[i] == '.') {
      ++i;
      digits = 0;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i, ++digits;
      *too_wide |= digits > 3;
    }
    if (i >= f.size() || !std::strchr("dieEfFgGxX", f[i])) return false;
    *conversion = f[i];
    ++conversions;
  }
  return conversions == 1;
}

AVSValue String(AVSValue args, void*, IScriptEnvironment* env) {
  const AVSValue& v = args[0];
  std::string out;
  if (args[1].Defined()) {
    const std::string format = args[1].AsString();
    char conversion = 0;
    bool too_wide = false;
    if (v.IsFloat() && NumberFormat(format, &conversion, &too_wide) && too_wide) {
      env->ThrowError("String: the format \"%s\" asks for a width or precision past 999",
                      format.c_str());
    }
    if (!v.IsFloat() || !NumberFormat(format, &conversion, &too_wide)) {
      env->ThrowError(
          "String: the format \"%s\" must hold one number conversion such as %%d or %%.2f, for "
          "a number",
          format.c_str());
    }
    char buf[4096];  // 999 digits before the point and 999 after fit
    const bool integer = std::strchr("dixX", conversion) != nullptr;
    if (integer) {
      std::snprintf(buf, sizeof buf, format.c_str(), v.IsInt() ? v.AsInt() : int(v.AsFloat()));
    } else {
      std::snprintf(buf, sizeof buf, format.c_str(), v.AsFloat());
    }
    out = buf;
  } else if (v.IsInt()) {
    out = std::to_string(v.AsInt());
  } else if (v.IsFloat()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v.AsFloat());
    out = buf;
  } else if (v.IsBool()) {
    out = v.AsBool() ? "true" : "false";
  } else if (v.IsString()) {
    out = v.AsString();
  } else {
    env->ThrowError("String: a clip has no text form");
  }
  return env->SaveString(out.c_str(), int(out.size()));
}

// Clip properties.
using Property = AVSValue (*)(const VideoInfo&);

AVSValue AudioLength(AVSValue args, void*, IScriptEnvironment* env) {
  const int64_t n = args[0].AsClip()->GetVideoInfo().num_audio_samples;
  if (n > 2147483647) {
    env->ThrowError("AudioLength: %lld samples do not fit in an int; use AudioLengthF",
                    static_cast<long long>(n));
  }
  return int(n);
}

}  // namespace

void RegisterValueFunctions(Environment& env) {
  env.AddFunction(
      "Min", "f+", [](AVSValue a, void*, IScriptEnvironment*) { return MinMax(a, false); },
      nullptr);
  env.AddFunction(
      "Max", "f+", [](AVSValue a, void*, IScriptEnvironment*) { return MinMax(a, true); }, nullptr);
  env.AddFunction("Round", "f", Rounding<Nearest>, const_cast<char*>("Round"));
  env.AddFunction("Floor", "f", Rounding<Down>, const_cast<char*>("Floor"));
  env.AddFunction("Ceil", "f", Rounding<Up>, const_cast<char*>("Ceil"));
  env.AddFunction("Int", "f", Rounding<Truncate>, const_cast<char*>("Int"));
  env.AddFunction(
      "Float", "f", [](AVSValue a, void*, IScriptEnvironment*) { return AVSValue(a[0].AsFloat()); },
      nullptr);
  env.AddFunction(
      "Abs", "f",
      [](AVSValue a, void*, IScriptEnvironment* e) -> AVSValue {
        if (!a[0].IsInt()) return std::fabs(a[0].AsFloat());
        if (a[0].AsInt() == -2147483647 - 1) e->ThrowError("Abs: -2147483648 has no int opposite");
        return std::abs(a[0].AsInt());
      },
      nullptr);
  env.AddFunction("String", ".[format]s", String, nullptr);

  struct Prop {
    const char* name;
    Property get;
  };
  static const Prop kProps[] = {
      {"FrameCount", [](const VideoInfo& vi) -> AVSValue { return vi.num_frames; }},
      {"FrameRate",
       [](const VideoInfo& vi) -> AVSValue {
         return vi.fps_denominator ? double(vi.fps_numerator) / vi.fps_denominator : 0.0;
       }},
      {"FrameRateNumerator", [](const VideoInfo& vi) -> AVSValue { return int(vi.fps_numerator); }},
      {"FrameRateDenominator",
       [](const VideoInfo& vi) -> AVSValue { return int(vi.fps_denominator); }},
      {"Width", [](const VideoInfo& vi) -> AVSValue { return vi.width; }},
      {"Height", [](const VideoInfo& vi) -> AVSValue { return vi.height; }},
      {"AudioRate", [](const VideoInfo& vi) -> AVSValue { return vi.audio_samples_per_second; }},
      {"AudioChannels",
       [](const VideoInfo& vi) -> AVSValue { return vi.HasAudio() ? vi.nchannels : 0; }},
      {"AudioLengthF",
       [](const VideoInfo& vi) -> AVSValue { return double(vi.num_audio_samples); }},
      {"AudioBits", [](const VideoInfo& vi) -> AVSValue { return vi.BytesPerChannelSample() * 8; }},
      {"IsAudioFloat",
       [](const VideoInfo& vi) -> AVSValue { return vi.sample_type == SAMPLE_FLOAT; }},
      {"HasAudio", [](const VideoInfo& vi) -> AVSValue { return vi.HasAudio(); }},
      {"HasVideo", [](const VideoInfo& vi) -> AVSValue { return vi.HasVideo(); }},
      {"IsRGB", [](const VideoInfo& vi) -> AVSValue { return vi.IsRGB(); }},
      {"IsRGB24", [](const VideoInfo& vi) -> AVSValue { return vi.IsRGB24(); }},
      {"IsRGB32", [](const VideoInfo& vi) -> AVSValue { return vi.IsRGB32(); }},
      {"IsYUV", [](const VideoInfo& vi) -> AVSValue { return vi.IsYUV(); }},
      {"IsYUY2", [](const VideoInfo& vi) -> AVSValue { return vi.IsYUY2(); }},
      {"IsYV12", [](const VideoInfo& vi) -> AVSValue { return vi.IsYV12(); }},
      {"IsPlanar", [](const VideoInfo& vi) -> AVSValue { return vi.IsPlanar(); }},
      {"IsInterleaved",
       [](const VideoInfo& vi) -> AVSValue { return vi.HasVideo() && !vi.IsPlanar(); }},
      {"IsFieldBased", [](const VideoInfo& vi) -> AVSValue { return vi.IsFieldBased(); }},
      {"IsFrameBased", [](const VideoInfo& vi) -> AVSValue { return !vi.IsFieldBased(); }},
  };
  for (const Prop& p : kProps) {
    env.AddFunction(
        p.name, "c",
        [](AVSValue a, void* user, IScriptEnvironment*) {
          return static_cast<const Prop*>(user)->get(a[0].AsClip()->GetVideoInfo());
        },
        const_cast<Prop*>(&p));
  }
  env.AddFunction("AudioLength", "c", AudioLength, nullptr);
}

}  // namespace qv::host
