// Numbers, strings and clip properties as scripts read them.
#include <gtest/gtest.h>

#include <string>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/script/script.h"
#include "testing/support.h"

namespace qv {
namespace {

using test::ShowValue;

// Evaluates short script expressions and compares each result, written as text, with the text
// expected. Result runs the expression as a script's return value in an environment of its own, so
// no row can depend on another. The text starts with the value's type, as in i:3 or f:1.5, which
// lets a row tell an int from a float of equal value. A ScriptError becomes text as well, so
// refusals sit in the same tables as values.
std::string Result(const std::string& expr) {
  host::Environment env;
  host::RegisterBuiltins(env);
  try {
    return ShowValue(host::RunScript(env, "return " + expr, "v.avs"));
  } catch (const host::ScriptError& e) {
    return "error: " + e.message();
  }
}

// Among the rules fixed here: one float argument makes the result of Min or Max a float, even when
// an int wins; Round takes halves upwards, so -2.5 gives -2; Int drops the fraction towards zero.
// Abs refuses the lowest int because 2147483648 is above the int range.
TEST(Values, Numbers) {
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"Min(3, 1, 2)", "i:1"},
      {"Max(3, 1, 2)", "i:3"},
      {"Min(3, 1.5)", "f:1.5"},
      {"Max(-1, -2.5)", "f:-1"},
      {"Round(2.5)", "i:3"},
      {"Round(-2.5)", "i:-2"},
      {"Round(7)", "i:7"},
      {"Floor(-1.2)", "i:-2"},
      {"Ceil(1.2)", "i:2"},
      {"Int(-1.8)", "i:-1"},
      {"Float(3) / 2", "f:1.5"},
      {"Abs(-4)", "i:4"},
      {"Abs(-4.5)", "f:4.5"},
      {"String(42)", "s:42"},
      {"String(1.5)", "s:1.500000"},
      {"String(true)", "s:true"},
      {"String(2.345, \"%.1f\")", "s:2.3"},
      {"String(7, \"frame %03d\")", "s:frame 007"},
      {"String(3, \"%s\")",
       "error: String: the format \"%s\" must hold one number conversion such as %d or %.2f, for "
       "a number"},
      {"String(3, \"%d %d\")",
       "error: String: the format \"%d %d\" must hold one number conversion such as %d or %.2f, "
       "for a number"},
      {"Round(3000000000.0)", "error: Round: 3e+09 does not fit in an int"},
      {"Abs(-2147483647 - 1)", "error: Abs: -2147483648 has no int opposite"},
  };
  // The expression is added to the message because a failure would otherwise not say which row it
  // came from.
  for (const auto& c : cases) EXPECT_EQ(Result(c.expr), c.want) << c.expr;
}

TEST(Values, ClipProperties) {
  // Pasted in front of each property as text, so every row builds its clip afresh.
  const std::string c =
      "BlankClip(length=30, width=320, height=240, pixel_type=\"YV12\", fps=30000, "
      "fps_denominator=1001, audio_rate=48000, channels=2, sample_type=\"float\")";
  const std::string rgb = "BlankClip(length=5, pixel_type=\"RGB24\")";
  const struct {
    // Owns its text, unlike the table above: these expressions are joined at run time, and a
    // pointer into the temporary would dangle.
    std::string expr;
    const char* want;
  } cases[] = {
      {c + ".FrameCount", "i:30"},
      {c + ".FrameRate", "f:29.97"},
      {c + ".FrameRateNumerator", "i:30000"},
      {c + ".FrameRateDenominator", "i:1001"},
      {c + ".Width", "i:320"},
      {"Height(" + c + ")", "i:240"},
      {c + ".AudioRate", "i:48000"},
      {c + ".AudioChannels", "i:2"},
      // 30 frames at 30000/1001 fps hold 30 * 48000 * 1001 / 30000 samples.
      {c + ".AudioLength", "i:48048"},
      {c + ".HasAudio", "b:true"},
      {"BlankClip(audio_rate=0).HasAudio", "b:false"},
      {c + ".HasVideo", "b:true"},
      {c + ".IsYV12 && " + c + ".IsPlanar && !" + c + ".IsRGB", "b:true"},
      {rgb + ".IsRGB && " + rgb + ".IsRGB24 && !" + rgb + ".IsRGB32", "b:true"},
      {rgb + ".IsYUY2 || " + rgb + ".IsPlanar", "b:false"},
      {c + ".IsFrameBased && !" + c + ".IsFieldBased", "b:true"},
      {c + ".AssumeFieldBased().IsFieldBased", "b:true"},
  };
  for (const auto& k : cases) EXPECT_EQ(Result(k.expr), k.want) << k.expr;
}

}  // namespace
}  // namespace qv
