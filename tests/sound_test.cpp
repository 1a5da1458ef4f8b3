// The sound functions against FFmpeg's volume, pan, amix and sample conversions on the same
// WAVE files, and against a small reference where FFmpeg has no like filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/functions/samples.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

// All of a clip's samples as doubles, and its sample type.
std::vector<double> Samples(PClip c, IScriptEnvironment* env) {
  const VideoInfo& vi = c->GetVideoInfo();
  // The buffer takes the whole sound in the clip's own packing, so its size comes from the clip:
  // 4000 samples of 16-bit stereo need 16000 bytes.
  std::vector<uint8_t> raw(size_t(vi.num_audio_samples * vi.BytesPerAudioSample()));
  c->GetAudio(raw.data(), 0, vi.num_audio_samples, env);
  // There is one double for each channel of each sample, interleaved, so entry i belongs to
  // channel i % nchannels. 400 stereo samples give 800 entries, and the tests below index the
  // result that way.
  std::vector<double> out(size_t(vi.num_audio_samples * vi.nchannels));
  host::LoadSamples(vi.sample_type, raw.data(), int64_t(out.size()), out.data());
  return out;
}

// Turns raw bytes from FFmpeg into doubles with the same LoadSamples that Samples uses, so both
// sides of a comparison have the same scale. sample_type must match the raw format FFmpeg was told
// to write; 32-bit integers and floats share the final case of 4 bytes.
std::vector<double> Decode(const std::string& bytes, int sample_type) {
  const int size = sample_type == SAMPLE_INT8    ? 1
                   : sample_type == SAMPLE_INT16 ? 2
                   : sample_type == SAMPLE_INT24 ? 3
                                                 : 4;
  // The division drops an incomplete sample at the end, so LoadSamples is asked for whole samples
  // that lie inside bytes.
  std::vector<double> out(bytes.size() / size_t(size));
  host::LoadSamples(sample_type, bytes.data(), int64_t(out.size()), out.data());
  return out;
}

// Runs each script on a WAVE file, gives FFmpeg the same file with the matching filter or output
// format, and compares the largest difference between the two with a tolerance counted in steps of
// the sample type.
TEST(Sound, MatchesFFmpeg) {
  test::TempDir dir;
  const std::string s16 = dir.At("a.wav"), f32 = dir.At("f.wav"), other = dir.At("b.wav");
  // The channels differ in frequency, level and phase, so a swapped or wrongly weighted channel
  // changes the result. Half a second at 8000 Hz is 4000 samples a channel.
  const std::string tone = "aevalsrc=0.6*sin(2*PI*440*t)|0.45*sin(2*PI*660*t+1):s=8000:d=0.5";
  test::Ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "pcm_s16le", s16});
  test::Ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "pcm_f32le", f32});
  // The second input has the same rate, channels and length as the first, as the mix needs. Mixed
  // at 0.5 and 0.5 the first channels peak at no more than 0.3 + 0.35 = 0.65, so clipping plays no
  // part.
  test::Ffmpeg({"-f", "lavfi", "-i",
                "aevalsrc=0.7*sin(2*PI*200*t)|0.3*sin(2*PI*300*t):s=8000:d=0.5", "-c:a",
                "pcm_s16le", other});
  const struct {
    const char* script;  // on a = WavSource(s16), f = WavSource(f32), b = WavSource(other)
    std::vector<std::string> ffmpeg;  // after -i s16 (and -i other for two inputs)
    bool two_inputs;
    const char* format;  // FFmpeg's raw output format
    int sample_type;
    double tolerance;  // in units of the last place
  } cases[] = {
      {"a.Amplify(0.5)", {"-af", "volume=0.5"}, false, "s16le", SAMPLE_INT16, 1},
      {"a.AmplifydB(-6)", {"-af", "volume=-6dB"}, false, "s16le", SAMPLE_INT16, 1},
      {"a.ConvertToMono()", {"-af", "pan=mono|c0=0.5*c0+0.5*c1"}, false, "s16le", SAMPLE_INT16, 1},
      {"a.GetChannel(2)", {"-af", "pan=mono|c0=c1"}, false, "s16le", SAMPLE_INT16, 0},
      {"a.GetChannel(2, 1)", {"-af", "pan=stereo|c0=c1|c1=c0"}, false, "s16le", SAMPLE_INT16, 0},
      {"MixAudio(a, b, 0.5, 0.5)",
       {"-filter_complex", "amix=inputs=2:weights=0.5 0.5:normalize=0"},
       true,
       "s16le",
       SAMPLE_INT16,
       1},
      {"a.ConvertAudioTo8bit()", {}, false, "u8", SAMPLE_INT8, 0},
      {"a.ConvertAudioTo24bit()", {}, false, "s24le", SAMPLE_INT24, 0},
      {"a.ConvertAudioTo32bit()", {}, false, "s32le", SAMPLE_INT32, 0},
      {"a.ConvertAudioToFloat()", {}, false, "f32le", SAMPLE_FLOAT, 0},
      {"f.ConvertAudioTo16bit()", {}, false, "s16le", SAMPLE_INT16, 0},
  };
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  // Each script starts by opening the three files, so a case can name a, f or b, and its own
  // expression becomes the script's result after "return".
  const std::string open = "a = WavSource(\"" + s16 + "\")\nf = WavSource(\"" + f32 +
                           "\")\nb = WavSource(\"" + other + "\")\n";
  for (const auto& c : cases) {
    PClip clip = host::RunScript(*env, open + "return " + c.script, "s.avs").AsClip();
    const std::vector<double> ours = Samples(clip, env.get());
    // rfind with position 0 is a prefix test: scripts that begin with "f." read the float file and
    // the others the 16-bit one, so FFmpeg starts from the same samples as the script.
    std::vector<std::string> args{"-i", std::string(c.script).rfind("f.", 0) == 0 ? f32 : s16};
    if (c.two_inputs) args.insert(args.end(), {"-i", other});
    // The order matters to FFmpeg, which applies options to the file named after them: the inputs
    // come first, then the filter, then the raw format of the output.
    args.insert(args.end(), c.ffmpeg.begin(), c.ffmpeg.end());
    args.insert(args.end(), {"-f", c.format, "-"});
    const std::vector<double> theirs = Decode(test::Ffmpeg(args), c.sample_type);
    // A fatal check, because the loop below indexes theirs by the length of ours.
    ASSERT_EQ(ours.size(), theirs.size()) << c.script;
    // The samples are scaled to a full range of 1, so one step of a 16-bit sample is 1/32768.
    // Floats have no fixed step; 0 leaves them just the small absolute allowance below.
    const double lsb = c.sample_type == SAMPLE_INT8    ? 1 / 128.0
                       : c.sample_type == SAMPLE_INT16 ? 1 / 32768.0
                       : c.sample_type == SAMPLE_INT24 ? 1 / 8388608.0
                       : c.sample_type == SAMPLE_INT32 ? 1 / 2147483648.0
                                                       : 0;
    double worst = 0;
    for (size_t i = 0; i < ours.size(); ++i)
      worst = std::max(worst, std::fabs(ours[i] - theirs[i]));
    // The 1e-9 absorbs rounding in the doubles themselves. In the message the error is divided by
    // the step, or by 1 for floats, where the step is 0.
    EXPECT_LE(worst, c.tolerance * lsb + 1e-9)
        << c.script << ": off by " << worst / (lsb ? lsb : 1);
  }
}

// Checks the functions against arithmetic done here on the clip's own samples. The doubles of the
// untouched clip in "in" are the reference for every part of the test.
TEST(Sound, LevelsDelayAndChannelsMatchAReference) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  VideoInfo vi = test::MakeVideoInfo(CS_YV12, 16, 16, 10, 1000, 2, SAMPLE_INT16);
  // The sound's length is set apart from the picture's: 400 samples at 1000 Hz, two channels, so
  // "in" has 800 entries.
  vi.num_audio_samples = 400;
  PClip c = test::NewPatternClip(env.get(), vi, 7);
  const std::vector<double> in = Samples(c, env.get());
  // The peak is taken over both channels together, since Normalize is expected to use one factor
  // for the whole clip. With a peak of 0.8 and a volume of 0.5 the factor would be 0.625.
  double peak = 0;
  for (double x : in) peak = std::max(peak, std::fabs(x));
  // Normalize: the loudest sample at volume.
  PClip norm = env->Call("Normalize", {{c, ""}, {AVSValue(0.5), ""}}).AsClip();
  const std::vector<double> n = Samples(norm, env.get());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(n[i], in[i] * 0.5 / peak, 1 / 32768.0) << i;
  // show=true writes the factor on the picture as Subtitle draws it; the sound is the same.
  {
    // This picture is larger so that the text has room. Seed, rate, channels and length are those
    // of c, because the sound is compared below with "in" and "peak", which were taken from c.
    VideoInfo big = test::MakeVideoInfo(CS_YV12, 320, 64, 2, 1000, 2, SAMPLE_INT16);
    big.num_audio_samples = 400;
    PClip b = test::NewPatternClip(env.get(), big, 7);
    PClip shown = env->Call("Normalize", {{b, ""}, {AVSValue(0.5), ""}, {true, "show"}}).AsClip();
    char text[64];
    // The expected text is built with four decimals, since the pictures are compared byte for byte
    // and one differing digit would fail.
    std::snprintf(text, sizeof text, "Amplify Factor: %.4f", 0.5 / peak);
    PClip want = env->Call("Subtitle", {{b, ""}, {AVSValue(text), ""}}).AsClip();
    PClip plain =
        env->Call("Subtitle", {{b, ""}, {AVSValue("Amplify Factor: 1.0000"), ""}}).AsClip();
    EXPECT_EQ(test::FrameBytes(big, shown->GetFrame(1, env.get())),
              test::FrameBytes(big, want->GetFrame(1, env.get())))
        << text;
    // Guards the comparison above: if Subtitle drew nothing, or the same for any text, the
    // equality would hold without proving that the factor is shown.
    EXPECT_NE(test::FrameBytes(big, shown->GetFrame(1, env.get())),
              test::FrameBytes(big, plain->GetFrame(1, env.get())));
    const std::vector<double> loud = Samples(shown, env.get());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(loud[i], in[i] * 0.5 / peak, 1 / 32768.0);
  }
  // DelayAudio: 0.1 s is 100 samples of silence in front; -0.1 s cuts them.
  PClip later = env->Call("DelayAudio", {{c, ""}, {AVSValue(0.1), ""}}).AsClip();
  PClip sooner = env->Call("DelayAudio", {{c, ""}, {AVSValue(-0.1), ""}}).AsClip();
  // The length follows the delay: 400 + 100 samples when the sound is moved back and 400 - 100
  // when its start is cut.
  EXPECT_EQ(later->GetVideoInfo().num_audio_samples, 500);
  EXPECT_EQ(sooner->GetVideoInfo().num_audio_samples, 300);
  const std::vector<double> l = Samples(later, env.get()), s = Samples(sooner, env.get());
  // 100 stereo samples are 200 entries, which is why the silence and both shifts below use 200 and
  // not 100.
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(l[i], 0.0);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(l[i + 200], in[i]);
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], in[i + 200]);
  // MergeChannels of the two single channels gives the clip back.
  PClip left = env->Call("GetChannel", {{c, ""}, {1, ""}}).AsClip();
  PClip right = env->Call("GetChannel", {{c, ""}, {2, ""}}).AsClip();
  PClip merged = env->Call("MergeChannels", {{left, ""}, {right, ""}}).AsClip();
  // Compared exactly, as splitting and joining channels should move samples without any arithmetic
  // on them.
  EXPECT_EQ(Samples(merged, env.get()), in);
  // Amplify per channel.
  PClip amp = env->Call("Amplify", {{c, ""}, {AVSValue(2.0), ""}, {AVSValue(0.25), ""}}).AsClip();
  const std::vector<double> a = Samples(amp, env.get());
  for (size_t i = 0; i < in.size(); ++i) {
    // Even entries are the first channel, doubled, and odd ones the second, quartered. The clamp
    // is the 16-bit range: 0.7 doubled is 1.4 and has to saturate at 32767/32768 instead of
    // wrapping round.
    const double want = std::clamp(in[i] * (i % 2 ? 0.25 : 2.0), -1.0, 32767 / 32768.0);
    // Half a step is the error of rounding to the nearest sample; cutting off the fraction could
    // miss by almost a whole one.
    EXPECT_NEAR(a[i], want, 0.5 / 32768) << i;
  }
  PClip none = env->Call("KillAudio", {{c, ""}}).AsClip();
  EXPECT_FALSE(none->GetVideoInfo().HasAudio());
  EXPECT_TRUE(none->GetVideoInfo().HasVideo());
}

// Pairs scripts that must fail with their messages. The messages quote the offending value, the
// accepted range or both sound formats, so a change to their wording has to be made here too.
TEST(Sound, RefusalsNameTheValues) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::vector<test::Refusal> cases = {
      {"BlankClip(audio_rate=0).Amplify(2)", "Amplify: the clip has no sound"},
      {"BlankClip(channels=2).GetChannel(3)",
       "GetChannel: channel 3 is not one of the clip's channels 1 to 2"},
      {"MixAudio(BlankClip(audio_rate=44100), BlankClip(audio_rate=48000))",
       "MixAudio: the sounds differ (44100 Hz, 1 channel, 16bit and 48000 Hz, 1 channel, 16bit); "
       "use ResampleAudio, ConvertAudioTo... or ConvertToMono first"},
      {"BlankClip().Normalize(0)", "Normalize: volume must be above 0, got 0"},
  };
  test::ExpectRefusals(*env, cases);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// ResampleAudio through libswresample against `ffmpeg -af aresample` of the same file, for
// each sample format; and a read in the middle after a jump agrees closely with the stream.
TEST(Sound, ResampleAudioMatchesFFmpeg) {
  test::TempDir dir;
  const std::string tone = "aevalsrc=0.6*sin(2*PI*440*t)|0.45*sin(2*PI*660*t+1):s=44100:d=1";
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  // The three names in a row belong together: the encoder for the WAVE file, FFmpeg's headerless
  // output of the same samples, and the type used to decode that output.
  const struct {
    const char* codec;
    const char* raw;
    int sample_type;
  } cases[] = {{"pcm_s16le", "s16le", SAMPLE_INT16},
               {"pcm_f32le", "f32le", SAMPLE_FLOAT},
               {"pcm_s32le", "s32le", SAMPLE_INT32},
               {"pcm_u8", "u8", SAMPLE_INT8}};
  for (const auto& c : cases) {
    const std::string wav = dir.At(std::string(c.codec) + ".wav");
    test::Ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", c.codec, wav});
    PClip clip =
        host::RunScript(*env, "return WavSource(\"" + wav + "\").ResampleAudio(48000)", "r.avs")
            .AsClip();
    EXPECT_EQ(clip->GetVideoInfo().audio_samples_per_second, 48000);
    // Samples reads the whole clip from sample 0 in one call, so the resampler runs straight
    // through as it does in FFmpeg.
    const std::vector<double> ours = Samples(clip, env.get());
    const std::vector<double> theirs = Decode(
        test::Ffmpeg({"-i", wav, "-af", "aresample=48000", "-f", c.raw, "-"}), c.sample_type);
    EXPECT_EQ(ours.size(), theirs.size()) << c.codec;
    // The length check above does not stop the test, so the loop is held to the shorter of the
    // two.
    const size_t n = std::min(ours.size(), theirs.size());
    size_t differ = 0;
    // Each comparison adds 0 or 1, so differ counts unequal samples. Even the last bit must agree,
    // floats included.
    for (size_t i = 0; i < n; ++i) differ += ours[i] != theirs[i];
    EXPECT_EQ(differ, 0u) << c.codec;
    // A read that jumps into the middle starts the resampler again: close, not identical.
    std::vector<uint8_t> raw(size_t(100 * clip->GetVideoInfo().BytesPerAudioSample()));
    // Sample 30000 at 48000 Hz is 0.625 s into the one-second file. The 100 stereo samples read
    // are 200 values, and they line up with entry 60000 of the stream.
    clip->GetAudio(raw.data(), 30000, 100, env.get());
    std::vector<double> part(200);
    host::LoadSamples(c.sample_type, raw.data(), 200, part.data());
    // The second condition keeps the index inside theirs should the clip turn out shorter than
    // expected.
    for (size_t i = 0; i < 200 && 60000 + i < n; ++i) {
      EXPECT_NEAR(part[i], theirs[60000 + i], 0.02) << c.codec << " " << i;
    }
  }
}

// A length that does not convert exactly rounds to the nearest sample, as the frame server's
// ResampleAudio does: 1000 * 48000 / 44100 = 1088.44, 1001 * 48000 / 44100 = 1089.52, 1001 *
// 44100 / 48000 = 919.66, 7 * 8000 / 48000 = 1.17.
TEST(Sound, ResampleAudioLengthsRoundToTheNearestSample) {
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  const struct {
    int from, samples, to;
    int64_t want;
  } cases[] = {{44100, 1000, 48000, 1088},
               {44100, 1001, 48000, 1090},
               {48000, 1001, 44100, 920},
               {48000, 7, 8000, 1}};
  for (const auto& c : cases) {
    // The picture is a single small frame because just the sound's rate and length matter. The
    // length is then set by hand, independent of the frame's duration.
    VideoInfo vi = test::MakeVideoInfo(CS_YV12, 16, 16, 1, c.from, 2, SAMPLE_INT16);
    vi.num_audio_samples = c.samples;
    PClip in = test::NewPatternClip(env.get(), vi, 1);
    PClip out = env->Call("ResampleAudio", {{in, ""}, {c.to, ""}}).AsClip();
    EXPECT_EQ(out->GetVideoInfo().num_audio_samples, c.want)
        << c.samples << " at " << c.from << " to " << c.to;
    // Samples sizes its buffer from the clip's reported length, so this also reads the clip
    // through to its rounded end, two values a sample.
    EXPECT_EQ(Samples(out, env.get()).size(), size_t(2 * c.want));
  }
}

// A file of 45101 samples at 44100 Hz (49089.52 at 48000) holds the samples `ffmpeg -af
// aresample` makes of it, all 49090 of them.
TEST(Sound, ResampleAudioOfALengthThatDoesNotConvertMatchesFFmpeg) {
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  test::TempDir dir;
  const std::string wav = dir.At("odd.wav");
  // The source has no duration of its own, so atrim ends it, after exactly 45101 samples.
  test::Ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.6*sin(2*PI*440*t)|0.45*sin(2*PI*660*t+1):s=44100",
                "-af", "atrim=end_sample=45101", "-c:a", "pcm_s16le", wav});
  PClip clip =
      host::RunScript(*env, "return WavSource(\"" + wav + "\").ResampleAudio(48000)", "r.avs")
          .AsClip();
  EXPECT_EQ(clip->GetVideoInfo().num_audio_samples, 49090);
  const std::vector<double> ours = Samples(clip, env.get());
  const std::vector<double> theirs =
      Decode(test::Ffmpeg({"-i", wav, "-af", "aresample=48000", "-f", "s16le", "-"}), SAMPLE_INT16);
  ASSERT_EQ(ours.size(), theirs.size());
  size_t differ = 0;
  for (size_t i = 0; i < ours.size(); ++i) differ += ours[i] != theirs[i];
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// SSRC is libswresample at its best: the same samples as `ffmpeg -af
// aresample=RATE:resampler=soxr:precision=28` (8 and 16-bit samples worked on in floats, with
// internal_sample_fmt=fltp), up and down, and not those of its default.
TEST(Sound, SsrcMatchesFFmpegsBestResampling) {
  test::TempDir dir;
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  // The text in extra is added to FFmpeg's filter alone; the script's SSRC gets nothing but the
  // rate.
  const struct {
    int from, to;
    const char* codec;
    const char* raw;
    int sample_type;
    const char* extra;
  } cases[] = {{44100, 48000, "pcm_s16le", "s16le", SAMPLE_INT16, ":internal_sample_fmt=fltp"},
               {48000, 44100, "pcm_f32le", "f32le", SAMPLE_FLOAT, ""},
               {48000, 32000, "pcm_s32le", "s32le", SAMPLE_INT32, ""}};
  for (const auto& c : cases) {
    const std::string wav = dir.At(std::to_string(c.from) + c.codec + ".wav");
    // 9000 Hz lies below half of the lowest target rate, 32000 / 2 = 16000, so the tone survives
    // every conversion here and both channels have content to compare.
    test::Ffmpeg({"-f", "lavfi", "-i",
                  "aevalsrc=0.6*sin(2*PI*440*t)|0.45*sin(2*PI*9000*t+1):s=" +
                      std::to_string(c.from) + ":d=1",
                  "-c:a", c.codec, wav});
    const std::string rate = std::to_string(c.to);
    PClip clip =
        host::RunScript(*env, "return WavSource(\"" + wav + "\").SSRC(" + rate + ")", "r.avs")
            .AsClip();
    EXPECT_EQ(clip->GetVideoInfo().audio_samples_per_second, c.to);
    const std::vector<double> ours = Samples(clip, env.get());
    const std::vector<double> best =
        Decode(test::Ffmpeg({"-i", wav, "-af",
                             "aresample=" + rate + ":resampler=soxr:precision=28" + c.extra, "-f",
                             c.raw, "-"}),
               c.sample_type);
    // FFmpeg's default resampler on the same file, the result that SSRC must not give.
    const std::vector<double> plain = Decode(
        test::Ffmpeg({"-i", wav, "-af", "aresample=" + rate, "-f", c.raw, "-"}), c.sample_type);
    ASSERT_EQ(ours.size(), best.size()) << c.codec;
    size_t differ = 0, from_plain = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      differ += ours[i] != best[i];
      // The length of plain is not asserted, so its index is checked before use.
      from_plain += i < plain.size() && ours[i] != plain[i];
    }
    // The largest difference is gathered for the failure message, where it is given in 16-bit
    // steps; the test itself demands that no sample differs.
    double most = 0;
    for (size_t i = 0; i < ours.size(); ++i) most = std::max(most, std::abs(ours[i] - best[i]));
    EXPECT_EQ(differ, 0u) << c.codec << " by up to " << most * 32768;
    // More than one value in a hundred must differ from the default resampler. For one second of
    // stereo at 48000 Hz, 96000 values, that is more than 960.
    EXPECT_GT(from_plain, ours.size() / 100) << c.codec << ": the default resampler's samples";
  }
}

}  // namespace
}  // namespace qv
