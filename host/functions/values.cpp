// Numbers, strings and the properties of a clip.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/core/params.h"
#include "host/functions/functions.h"

namespace qv::host {
namespace {

// Gives scripts the built-in functions that work on plain values, and those that read one fact
// from a clip's VideoInfo. RegisterValueFunctions at the end ties it together: it pairs each
// script name with a signature from a Params constant and a callback, plus a user pointer where
// several names share one callback. A callback unpacks its arguments through Args with the same
// Params constant, so signature and argument names stay in step. Results go back as an AVSValue,
// and unusable input ends the call through ThrowError. No state changes between calls.
constexpr Params kMinMax{"f+", "values"};

// Tracks the best value both as a double and as an int, because the result is an int just when
// every argument is: Max(1, 2) gives the int 2, Max(3, 2.5) the float 3.0. The signature's "+"
// asks for at least one value, so v[0] exists.
AVSValue MinMax(AVSValue args, bool max) {
  const AVSValue& v = Args<kMinMax>(args).Get<kMinMax["values"]>();
  bool all_int = true;
  double best = v[0].AsFloat();
  int best_int = v[0].AsInt();
  for (int i = 0; i < v.ArraySize(); ++i) {
    all_int = all_int && v[i].IsInt();
    const double x = v[i].AsFloat();
    // A NaN compares false either way: a later one is passed over, while one in first place stays
    // the result.
    if (max ? x > best : x < best) best = x;
    if (v[i].IsInt() && (max ? v[i].AsInt() > best_int : v[i].AsInt() < best_int)) {
      best_int = v[i].AsInt();
    }
  }
  // If v[0] is not an int, best_int's starting value does not matter, since all_int is then false.
  return all_int ? AVSValue(best_int) : AVSValue(best);
}

// A float rounded to an int, refusing what an int cannot hold.
int ToInt(const char* function, double x, IScriptEnvironment* env) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  // Converting a double outside this range to int is undefined in C++.
  if (!(x >= -2147483648.0 && x <= 2147483647.0)) {
    env->ThrowError("%s: %g does not fit in an int", function, x);
  }
  // The cast drops any fraction, so callers round first.
  return int(x);
}

// The functions of one number.
constexpr Params kNumber{"f", "x"};

// The rounding rule is fixed at compile time, while the script name arrives as the user pointer,
// for the error message.
template <double (*Op)(double)>
AVSValue Rounding(AVSValue args, void* name, IScriptEnvironment* env) {
  const AVSValue& x = Args<kNumber>(args).Get<kNumber["x"]>();
  // An int is already whole and passes through without the trip to floating point and back.
  if (x.IsInt()) return x.AsInt();
  return ToInt(static_cast<const char*>(name), Op(x.AsFloat()), env);
}

double Nearest(double x) {
  // For negative halves this differs from std::round: -2.5 becomes floor(-2.0) = -2, not -3.
  return std::floor(x + 0.5);
}  // halves round up, as scripts expect
// Towards zero, so -2.7 gives -2, where Down gives -3.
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
    // "%%" prints a percent sign and reads no argument, so both characters are skipped and not
    // counted.
    if (i + 1 < f.size() && f[i + 1] == '%') {
      ++i;
      continue;
    }
    // Leading zeros are taken as flags, not width digits: "%0005d" counts one digit.
    ++i;
    while (i < f.size() && std::strchr("-+ #0", f[i])) ++i;
    // A width and a precision of at most three digits: the text stays short.
    size_t digits = 0;
    while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i, ++digits;
    *too_wide |= digits > 3;
    // Precision is counted apart from width, so "%999.999f" passes. A point without digits is
    // valid as well.
    if (i < f.size() && f[i] == '.') {
      ++i;
      digits = 0;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i, ++digits;
      *too_wide |= digits > 3;
    }
    // The conversion letter must come right here, which refuses "%s", a lone "%" at the end,
    // length modifiers as in "%ld", and "%*d", which would read a second argument.
    if (i >= f.size() || !std::strchr("dieEfFgGxX", f[i])) return false;
    *conversion = f[i];
    ++conversions;
  }
  // Plain text (0) and "%d of %d" (2) both fail.
  return conversions == 1;
}

// The value may be of any type; format is optional, hence the Defined() test before it is read.
constexpr Params kString{".[format]s", "value format"};

AVSValue String(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kString> a(args);
  const AVSValue& v = a.Get<kString["value"]>();
  std::string out;
  if (a.Get<kString["format"]>().Defined()) {
    const std::string format = a.Get<kString["format"]>().AsString();
    char conversion = 0;
    bool too_wide = false;
    // Checked first so that an otherwise valid format such as "%1000d" gets the message about its
    // width. "%1000s" fails NumberFormat and gets the general message below.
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
    // snprintf trusts the format for its argument's type, so these letters must be given an int
    // and the others a double. An int under "%.2f" therefore goes through AsFloat: 3 prints as
    // "3.00".
    const bool integer = std::strchr("dixX", conversion) != nullptr;
    if (integer) {
      std::snprintf(buf, sizeof buf, format.c_str(), v.IsInt() ? v.AsInt() : int(v.AsFloat()));
    } else {
      std::snprintf(buf, sizeof buf, format.c_str(), v.AsFloat());
    }
    out = buf;
  } else if (v.IsInt()) {
    // Ints are tested before floats because IsFloat also accepts an int; in the other order 5
    // would print as "5.000000".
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
  // The result refers to its text by pointer and out ends with this call, so the environment keeps
  // a copy.
  return env->SaveString(out.c_str(), int(out.size()));
}

// Clip properties.
using Property = AVSValue (*)(const VideoInfo&);

// The clip's properties.
constexpr Params kProperty{"c", "clip"};

// Stands apart from the property table because a Property receives no environment and so could not
// report an overflow.
AVSValue AudioLength(AVSValue args, void*, IScriptEnvironment* env) {
  const PClip clip = Args<kProperty>(args).Get<kProperty["clip"]>().AsClip();
  const int64_t n = clip->GetVideoInfo().num_audio_samples;
  // The count is 64-bit; at 44100 samples a second an int runs out after about 13.5 hours.
  if (n > 2147483647) {
    env->ThrowError("AudioLength: %lld samples do not fit in an int; use AudioLengthF",
                    static_cast<long long>(n));
  }
  return int(n);
}

}  // namespace

void RegisterValueFunctions(Environment& env) {
  env.AddFunction(
      "Min", kMinMax.signature(),
      [](AVSValue a, void*, IScriptEnvironment*) { return MinMax(a, false); }, nullptr);
  env.AddFunction(
      "Max", kMinMax.signature(),
      [](AVSValue a, void*, IScriptEnvironment*) { return MinMax(a, true); }, nullptr);
  env.AddFunction("Round", kNumber.signature(), Rounding<Nearest>, const_cast<char*>("Round"));
  env.AddFunction("Floor", kNumber.signature(), Rounding<Down>, const_cast<char*>("Floor"));
  env.AddFunction("Ceil", kNumber.signature(), Rounding<Up>, const_cast<char*>("Ceil"));
  env.AddFunction("Int", kNumber.signature(), Rounding<Truncate>, const_cast<char*>("Int"));
  env.AddFunction(
      "Float", kNumber.signature(),
      [](AVSValue args, void*, IScriptEnvironment*) {
        return AVSValue(Args<kNumber>(args).Get<kNumber["x"]>().AsFloat());
      },
      nullptr);
  env.AddFunction(
      "Abs", kNumber.signature(),
      [](AVSValue args, void*, IScriptEnvironment* e) -> AVSValue {
        const AVSValue& x = Args<kNumber>(args).Get<kNumber["x"]>();
        if (!x.IsInt()) return std::fabs(x.AsFloat());
        // The lowest int has no positive counterpart, and std::abs on it is undefined.
        if (x.AsInt() == -2147483647 - 1) e->ThrowError("Abs: -2147483648 has no int opposite");
        return std::abs(x.AsInt());
      },
      nullptr);
  env.AddFunction("String", kString.signature(), String, nullptr);

  struct Prop {
    const char* name;
    Property get;
  };
  // Static because the address of each entry is handed over as a user pointer and read when a
  // script calls the function, long after registration returns.
  static const Prop kProps[] = {
      {"FrameCount", [](const VideoInfo& vi) -> AVSValue { return vi.num_frames; }},
      {"FrameRate",
       [](const VideoInfo& vi) -> AVSValue {
         // A zero denominator gives 0.0 instead of a division by zero. The cast comes before the
         // division to keep the fraction: 30000/1001 gives about 29.97, not 29.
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
  // p must be a reference: &p then points into kProps, while a copy's address would be dead after
  // the iteration.
  for (const Prop& p : kProps) {
    env.AddFunction(
        p.name, kProperty.signature(),
        [](AVSValue args, void* user, IScriptEnvironment*) {
          const PClip clip = Args<kProperty>(args).Get<kProperty["clip"]>().AsClip();
          return static_cast<const Prop*>(user)->get(clip->GetVideoInfo());
        },
        const_cast<Prop*>(&p));
  }
  env.AddFunction("AudioLength", kProperty.signature(), AudioLength, nullptr);
}

}  // namespace qv::host
