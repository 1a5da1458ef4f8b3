// Sound-only files through FFmpegSource (a music bed, a voice memo): clips with sound and no
// picture whose samples are those `ffmpeg` decodes, usable under a picture, mixed and spliced,
// and the clear failures of such files that are empty, damaged or asked for without sound.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/media/ffmpeg.h"
#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

using test::Ffmpeg;
using test::FfmpegAudio;

const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_sound_files");
  return *dir;
}

// Two seconds of two tones, one a channel (a louder one on the left), in the file's format.
std::string SoundFile(const std::string& name, const std::vector<std::string>& codec,
                      int rate = 44100, int channels = 2) {
  const std::string path = Dir() / name;
  const std::string tones =
      channels == 2 ? "0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)" : "0.5*sin(2*PI*440*t)";
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "aevalsrc=" + tones + ":s=" + std::to_string(rate) + ":d=2"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(path);
  Ffmpeg(args);
  return path;
}

const std::string& Mp3() {
  static const std::string p = SoundFile("music.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
  return p;
}
const std::string& M4a() {
  static const std::string p = SoundFile("voice.m4a", {"-c:a", "aac", "-b:a", "128k"});
  return p;
}

// The clip's samples as 32-bit floats, the way FFmpeg turns its integer samples into them.
std::vector<float> Samples(const PClip& clip, host::Environment& env) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const size_t n = size_t(vi.num_audio_samples) * size_t(vi.nchannels);
  std::vector<uint8_t> raw(size_t(vi.BytesFromAudioSamples(vi.num_audio_samples)));
  clip->GetAudio(raw.data(), 0, vi.num_audio_samples, &env);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    switch (vi.sample_type) {
      case SAMPLE_INT16: {
        int16_t v;
        std::memcpy(&v, raw.data() + i * 2, 2);
        out[i] = float(v) / 32768.0f;
        break;
      }
      case SAMPLE_INT32: {
        int32_t v;
        std::memcpy(&v, raw.data() + i * 4, 4);
        out[i] = float(v) * (1.0f / 2147483648.0f);
        break;
      }
      default: std::memcpy(&out[i], raw.data() + i * 4, 4); break;
    }
  }
  return out;
}

// The largest difference between two runs of samples of the same length.
float LargestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

PClip Open(host::Environment& env, const std::string& path,
           const std::vector<std::pair<const char*, AVSValue>>& named = {}) {
  return test::OpenSource(env, "FFmpegSource", path, named);
}

// Every kind of sound file people have opens as a clip of sound alone whose samples are
// exactly the ones ffmpeg decodes, in the sample type closest to the file's, and lasts as long
// as the sound that was encoded: an AAC encoder's padding after the track's declared end,
// which ffmpeg still hands out, is dropped as it is from a film's sound.
TEST(SoundFiles, OpenAsSoundAloneWithFFmpegsSamples) {
  const struct {
    const char* name;
    std::vector<std::string> codec;
    int rate, channels, sample_type;
  } kFiles[] = {
      {"music.mp3", {"-c:a", "libmp3lame"}, 44100, 2, SAMPLE_FLOAT},
      {"voice.m4a", {"-c:a", "aac"}, 44100, 2, SAMPLE_FLOAT},
      {"take.flac", {"-c:a", "flac", "-sample_fmt", "s16"}, 48000, 2, SAMPLE_INT16},
      {"memo.opus", {"-c:a", "libopus"}, 48000, 1, SAMPLE_FLOAT},
      {"song.ogg", {"-c:a", "libvorbis"}, 44100, 2, SAMPLE_FLOAT},
      {"u8.wav", {"-c:a", "pcm_u8"}, 8000, 1, SAMPLE_INT16},
      {"s16.wav", {"-c:a", "pcm_s16le"}, 44100, 2, SAMPLE_INT16},
      {"s24.wav", {"-c:a", "pcm_s24le"}, 96000, 2, SAMPLE_INT32},
      {"f32.wav", {"-c:a", "pcm_f32le"}, 48000, 2, SAMPLE_FLOAT},
      {"rf64.wav", {"-c:a", "pcm_s16le", "-rf64", "always"}, 22050, 1, SAMPLE_INT16},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string path = SoundFile(f.name, f.codec, f.rate, f.channels);
    auto env = test::NewMediaEnv();
    PClip clip = Open(*env, path);
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_FALSE(vi.HasVideo());
    EXPECT_EQ(vi.num_frames, 0);
    EXPECT_EQ(vi.audio_samples_per_second, f.rate);
    EXPECT_EQ(vi.nchannels, f.channels);
    EXPECT_EQ(vi.sample_type, f.sample_type);
    EXPECT_EQ(vi.num_audio_samples, 2 * f.rate);
    const std::vector<float> want = FfmpegAudio(path);
    const std::vector<float> got = Samples(clip, *env);
    ASSERT_LE(got.size(), want.size());
    EXPECT_LT(want.size() - got.size(), size_t(1024 * f.channels));
    EXPECT_LE(LargestDifference(got, want), 1e-6f);
    EXPECT_FALSE(clip->GetFrame(0, env.get()));  // no picture, and no crash asking for one
  }

  // A WAVE written as it streamed leaves its sizes at 0 or all ones: its sound runs to the end
  // of the file, all of it.
  const std::string whole = SoundFile("streamed.wav", {"-c:a", "pcm_s16le"});
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t data = std::string(bytes.begin(), bytes.end()).find("data");
  ASSERT_NE(data, std::string::npos);
  for (const uint32_t size : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("sizes " + std::to_string(size));
    std::vector<uint8_t> b = bytes;
    for (int i = 0; i < 4; ++i) b[4 + i] = b[data + 4 + i] = uint8_t(size >> (8 * i));
    const std::string path = Dir() / "streamed-sizes.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    auto env = test::NewMediaEnv();
    PClip clip = Open(*env, path);
    EXPECT_EQ(clip->GetVideoInfo().num_audio_samples, 2 * 44100);
    EXPECT_EQ(Samples(clip, *env), FfmpegAudio(whole));
  }

  // Music with its album's cover picture attached is sound alone too.
  const std::string cover = Dir() / "cover.jpg";
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=200x200", "-frames:v", "1", "-update", "1", cover});
  for (const char* codec : {"libmp3lame", "aac"}) {
    SCOPED_TRACE(codec);
    const std::string path = Dir() / (std::string("art.") + (codec[0] == 'a' ? "m4a" : "mp3"));
    Ffmpeg({"-i", Mp3(), "-i", cover, "-map", "0:a", "-map", "1:v", "-c:a", codec, "-c:v", "mjpeg",
            "-disposition:v", "attached_pic", path});
    auto env = test::NewMediaEnv();
    PClip clip = Open(*env, path);
    EXPECT_FALSE(clip->GetVideoInfo().HasVideo());
    const std::vector<float> want = FfmpegAudio(path);
    const std::vector<float> got = Samples(clip, *env);
    ASSERT_LE(got.size(), want.size());
    EXPECT_EQ(got.size(), size_t(2 * 44100 * 2));
    EXPECT_LE(LargestDifference(got, want), 1e-6f);
  }
}

// The file's first sound track mixed to `channels` as `ffmpeg -ac` mixes it, as 32-bit floats
// (or, with s16, into 16-bit samples, whose mix libswresample scales down so that it cannot
// clip), read back as floats.
std::vector<float> FfmpegMixed(const std::string& path, int channels, bool s16 = false) {
  const std::string bytes = Ffmpeg({"-i", path, "-map", "0:a:0", "-ac", std::to_string(channels),
                                    "-f", s16 ? "s16le" : "f32le", "-"});
  std::vector<float> samples(bytes.size() / (s16 ? 2 : 4));
  for (size_t i = 0; i < samples.size(); ++i) {
    if (s16) {
      int16_t v;
      std::memcpy(&v, bytes.data() + i * 2, 2);
      samples[i] = float(v) / 32768.0f;
    } else {
      std::memcpy(&samples[i], bytes.data() + i * 4, 4);
    }
  }
  return samples;
}

// channels=N mixes any layout to N channels with the same matrix as `ffmpeg -ac N`: a film's
// 5.1 sound keeps its centre (the voices) and surrounds in stereo, music goes to mono, a mono
// memo to both sides.
TEST(SoundFiles, ChannelsMixesAsFFmpegDoes) {
  // Each of six channels a tone of its own, so that a channel dropped or misplaced shows.
  const std::string six =
      "aevalsrc=0.5*sin(2*PI*300*t)|0.4*sin(2*PI*500*t)|0.6*sin(2*PI*700*t)|"
      "0.3*sin(2*PI*90*t)|0.2*sin(2*PI*1100*t)|0.25*sin(2*PI*1300*t):c=5.1:s=48000:d=2";
  auto make = [](const std::string& name, const std::vector<std::string>& args) {
    const std::string path = Dir() / name;
    std::vector<std::string> all = args;
    all.push_back(path);
    Ffmpeg(all);
    return path;
  };
  const std::string film =
      make("film51.mp4",
           {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
            six, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  const std::string flac =
      make("six.flac", {"-f", "lavfi", "-i", six, "-c:a", "flac", "-sample_fmt", "s16"});
  const struct {
    const char* name;
    std::string path;
    int channels;
    float slack;  // the largest difference allowed
  } kCases[] = {
      {"5.1 film to stereo", film, 2, 1e-6f},
      {"5.1 m4a to stereo", make("six.m4a", {"-f", "lavfi", "-i", six, "-c:a", "aac"}), 2, 1e-6f},
      {"5.1 film to mono", film, 1, 1e-6f},
      {"5.1 flac of 16 bits to stereo", flac, 2, 0},
      {"stereo mp3 to mono", Mp3(), 1, 1e-6f},
      {"mono memo to stereo", SoundFile("memo.m4a", {"-c:a", "aac"}, 44100, 1), 2, 1e-6f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = test::NewMediaEnv();
    PClip clip = Open(*env, c.path, {{"channels", c.channels}});
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.nchannels, c.channels);
    const std::vector<float> want = FfmpegMixed(c.path, c.channels, vi.sample_type == SAMPLE_INT16);
    const std::vector<float> got = Samples(clip, *env);
    ASSERT_GE(got.size(), size_t(vi.audio_samples_per_second) * c.channels);
    ASSERT_LE(got.size(), want.size());
    EXPECT_LE(LargestDifference(got, want), c.slack);
    // A track too long to keep is mixed as it is decoded again, the same way.
    host::media::SetResidentAudioLimit(0);
    PClip streamed = Open(*env, c.path, {{"channels", c.channels}});
    host::media::SetResidentAudioLimit(size_t(512) << 20);
    EXPECT_EQ(Samples(streamed, *env), got);
  }

  auto env = test::NewMediaEnv();
  for (const int wrong : {0, -2, 65}) {
    try {
      Open(*env, Mp3(), {{"channels", wrong}});
      ADD_FAILURE() << "channels=" << wrong << " was taken";
    } catch (const AvisynthError& e) {
      EXPECT_NE(std::string(e.msg).find("FFmpegSource: channels must be from 1 to 64, not " +
                                        std::to_string(wrong)),
                std::string::npos)
          << e.msg;
    }
  }
}

// A music bed dubbed under a picture, a voice memo spliced after it, and the two mixed: the
// sound the command writes is ffmpeg's decoded samples put together the obvious way.
TEST(SoundFiles, DubbedSplicedAndMixedUnderAPicture) {
  const std::vector<float> mp3 = FfmpegAudio(Mp3()), m4a = FfmpegAudio(M4a());
  ASSERT_FALSE(mp3.empty());
  ASSERT_FALSE(m4a.empty());
  std::vector<float> joined = mp3;
  joined.insert(joined.end(), m4a.begin(), m4a.begin() + 2 * 44100 * 2);
  const struct {
    const char* name;
    std::string sound;  // the script's sound, under 50 frames of a picture
    std::vector<float> want;
  } kCases[] = {
      {"mp3", "m", mp3},
      {"m4a", "v", m4a},
      {"splice", "m ++ v", joined},
      {"unaligned splice", "m + v", joined},
      {"mix", "MixAudio(m, v, 0.25, 0.5)",
       [&] {
         std::vector<float> w(mp3.size());
         for (size_t i = 0; i < w.size(); ++i)
           w[i] = 0.25f * mp3[i] + 0.5f * (i < m4a.size() ? m4a[i] : 0);
         return w;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string script = Dir() / "dub.avs";
    const std::string wav = Dir() / "dub.wav";
    std::ofstream(script) << "m = FFmpegSource(\"" << Mp3() << "\")\n"
                          << "v = FFmpegSource(\"" << M4a() << "\")\n"
                          << "page = BlankClip(length=50, width=64, height=48, fps=25)\n"
                          << "AudioDub(page, " << c.sound << ")\n";
    const test::CommandRun run = test::RunQuadrivista({script, "--audio", wav, "-y"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<float> got = FfmpegAudio(wav);
    // The dubbed clip's sound is its sound track's whole length (without the AAC padding).
    ASSERT_EQ(got.size(), (c.sound.find('+') != std::string::npos ? 4 : 2) * 44100 * 2);
    EXPECT_LE(LargestDifference(got, c.want), 1e-6f);
  }
}

// What cannot be a clip fails as other files do: a file error with the file's name (exit 3);
// asking for a sound file without its sound is a script error; writing video of sound alone
// is a command-line error that says how to write the sound.
TEST(SoundFiles, FailuresNameTheFileAndWhatToDo) {
  std::vector<uint8_t> mp3_bytes;
  {
    std::ifstream in(Mp3(), std::ios::binary);
    mp3_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write = [](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = Dir() / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  };
  auto cut = [&](const std::string& from, const std::string& name, double share) {
    std::ifstream in(from, std::ios::binary);
    std::vector<uint8_t> b(std::istreambuf_iterator<char>(in), {});
    b.resize(size_t(double(b.size()) * share));
    return write(name, b);
  };
  const std::string flac = SoundFile("whole.flac", {"-c:a", "flac"});
  const std::string wav = SoundFile("whole.wav", {"-c:a", "pcm_s16le"});
  const std::string noise = [&] {
    std::vector<uint8_t> b(5000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7919 % 251);
    return write("noise.m4a", b);
  }();
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> extra;  // more of the script's call
    int status;
    const char* says;
  } kCases[] = {
      {"empty mp3", write("empty.mp3", {}), {}, 3, "is empty"},
      {"mp3 cut in half", cut(Mp3(), "half.mp3", 0.5), {}, 3, "cut short"},
      {"flac cut short", cut(flac, "cut.flac", 0.6), {}, 3, "cut short"},
      {"wav cut short", cut(wav, "cut.wav", 0.5), {}, 3, "cut short"},
      {"m4a cut short", cut(M4a(), "cut.m4a", 0.5), {}, 3, "cut short or damaged"},
      {"noise named m4a", noise, {}, 3, "is not a media file"},
      {"audio=false", Mp3(), {", audio=false"}, 1, "has sound and no video, so audio=false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string script = Dir() / "fail.avs";
    std::ofstream(script) << "AudioDub(BlankClip(length=10), FFmpegSource(\"" << c.path << "\""
                          << (c.extra.empty() ? "" : c.extra[0]) << "))\n";
    const test::CommandRun run =
        test::RunQuadrivista({script, "--audio", Dir() / "fail.wav", "-y"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }

  const std::string script = Dir() / "alone.avs";
  std::ofstream(script) << "FFmpegSource(\"" << Mp3() << "\")\n";
  const test::CommandRun video = test::RunQuadrivista({script, "-o", Dir() / "alone.mp4", "-y"});
  EXPECT_EQ(video.status, 2);
  EXPECT_NE(video.err.find("--audio"), std::string::npos) << video.err;
  const test::CommandRun info = test::RunQuadrivista({"--info", script});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("pixel_type: none\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("audio_codec: mp3\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("duration: 00:00:02."), std::string::npos) << info.out;
}

}  // namespace
}  // namespace qv

#endif
