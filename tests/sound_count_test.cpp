// The sound's samples counted from its packets: for the files phones, cameras and ffmpeg make,
// the blocks, the track's length and its samples are the ones decoding every packet gives, and
// the length is the one `ffmpeg -f s16le` writes.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/core/errors.h"
#include "host/media/ffmpeg.h"
#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

using test::Ffmpeg;

// Makes short sound files with ffmpeg and indexes each one twice, once by decoding and once from
// the packets alone. IndexOf turns a file into an index or an error text, and Blocks turns an
// index into text, so that the two ways can be compared whole. DecodeResidentSound then fills in
// the samples the packet count left pending, and these are held to the decoded ones, with the
// total held to ffmpeg's own output. The files share one temporary directory, made at the first
// call of Dir, so their names must differ.
const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_sound_count");
  return *dir;
}

// An empty error means the index was built; otherwise the index is left as default constructed.
struct Indexed {
  host::media::MediaIndex index;
  std::string error;
};

// An IoError becomes text, so that a file that fails to open can be checked to fail alike both
// ways. Other exceptions pass through and fail the test.
Indexed IndexOf(const std::string& path, host::media::SoundCounting counting) {
  Indexed out;
  try {
    host::media::InputPtr input = host::media::OpenInput(path);
    // av_find_best_stream gives a negative error code when there is no such stream; std::max below
    // brings any of these to -1. The sound search gets the video stream as its related one, so
    // that sound of the same program is preferred.
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int sound = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
    out.index = host::media::BuildIndex(path, input.get(), std::max(video, -1), std::max(sound, -1),
                                        0, host::media::IndexReading::kSkipVideoBytes, counting);
  } catch (const host::IoError& e) {
    out.error = e.what();
  }
  return out;
}

// One text for the track's properties and its blocks lets a single EXPECT_EQ show which line
// differs. The samples themselves are not in it.
std::string Blocks(const host::media::MediaIndex& ix) {
  std::string s =
      "rate " + std::to_string(ix.audio_rate) + " channels " + std::to_string(ix.file_channels) +
      " (" + ix.file_layout + ") type " + std::to_string(ix.audio_sample_type) + " by time " +
      std::to_string(ix.audio_by_time) + " stream " + std::to_string(ix.audio_stream) + "\n";
  for (const host::media::AudioBlock& b : ix.blocks) {
    s += std::to_string(b.pts) + " " + std::to_string(b.first) + " " + std::to_string(b.count) +
         "\n";
  }
  return s;
}

// Relies on the blocks being in order: a last block with first 2048 and count 1024 gives 3072. The
// count is per channel, as in FfmpegSamples.
int64_t Total(const host::media::MediaIndex& ix) {
  return ix.blocks.empty() ? 0 : ix.blocks.back().first + ix.blocks.back().count;
}

// The samples `ffmpeg -i FILE -f s16le -` writes of the first sound track.
int64_t FfmpegSamples(const std::string& path, int channels) {
  const std::string bytes = Ffmpeg({"-i", path, "-map", "0:a:0", "-f", "s16le", "-"});
  // s16le has no header and takes two bytes a sample in each channel, so 400 bytes of stereo are
  // 100 samples. The channels must not be 0.
  return int64_t(bytes.size()) / (2 * channels);
}

// Keeps the leading share of the bytes, rounded down: 0.6 of 1001 bytes is 600.
void CutShort(const std::string& from, const std::string& to, double share) {
  std::ifstream in(from, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(to, std::ios::binary) << bytes.substr(0, size_t(double(bytes.size()) * share));
}

TEST(SoundCount, PacketsGiveTheBlocksAndSamplesDecodingGives) {
  host::media::Init();
  const std::string video = "testsrc2=size=160x120:rate=30:duration=2.6";
  // 2.6 seconds at 48000 Hz are 124800 samples, 121.875 AAC frames of 1024, so the sound ends
  // inside a frame.
  const std::string tone = "sine=frequency=440:beep_factor=3:sample_rate=48000:duration=2.6";
  const std::string stereo = "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=2.7";
  // The audio arguments follow both inputs, so ffmpeg takes them as output options; the output
  // path is appended later and must come last.
  auto with_video = [&](std::vector<std::string> audio) {
    std::vector<std::string> args{"-f", "lavfi", "-i",   video,     "-f",      "lavfi",
                                  "-i", tone,    "-c:v", "libx264", "-preset", "ultrafast"};
    args.insert(args.end(), audio.begin(), audio.end());
    return args;
  };
  auto sound_only = [&](std::vector<std::string> audio) {
    std::vector<std::string> args{"-f", "lavfi", "-i", stereo};
    args.insert(args.end(), audio.begin(), audio.end());
    return args;
  };
  const struct File {
    const char* name;
    std::vector<std::string> args;  // to make it; empty: made from the one before
    // False only leaves resident_pending unchecked; the blocks, samples and length must still
    // agree.
    bool counted;                   // the packets say the samples
  } kFiles[] = {
      {"aac.mp4", with_video({"-c:a", "aac"}), true},
      {"aac.mov", with_video({"-c:a", "aac"}), true},
      {"aac.mkv", with_video({"-c:a", "aac"}), true},
      {"voice.m4a", sound_only({"-c:a", "aac"}), true},
      {"mono.m4a", sound_only({"-c:a", "aac", "-ac", "1", "-ar", "22050"}), true},
      // A phone's: the sound starts after the pictures, at 44.1 kHz.
      {"phone.mp4",
       {"-f",    "lavfi",   "-i",      video,       "-itsoffset", "0.05", "-f",
        "lavfi", "-i",      stereo,    "-map",      "0:v",        "-map", "1:a",
        "-c:v",  "libx264", "-preset", "ultrafast", "-c:a",       "aac"},
       true},
      {"music.mp3", sound_only({"-c:a", "libmp3lame"}), true},
      {"mp3.mkv", with_video({"-c:a", "libmp3lame"}), true},
      {"mp2.mkv", with_video({"-c:a", "mp2"}), true},
      {"opus.mkv", with_video({"-c:a", "libopus"}), true},
      {"opus.webm",
       {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-c:v", "libvpx", "-deadline",
        "realtime", "-c:a", "libopus"},
       true},
      {"memo.opus", sound_only({"-c:a", "libopus", "-b:a", "24k"}), true},
      {"s16.wav", sound_only({"-c:a", "pcm_s16le"}), true},
      {"s24.wav", sound_only({"-c:a", "pcm_s24le", "-ar", "96000"}), true},
      {"pcm.mov", with_video({"-c:a", "pcm_s16le"}), true},
      {"ac3.mp4", with_video({"-c:a", "ac3"}), true},
      {"ac3.mkv", with_video({"-c:a", "ac3"}), true},
      {"music.ac3", sound_only({"-c:a", "ac3"}), true},
      {"song.ogg", sound_only({"-c:a", "libvorbis"}), false},
      {"take.flac", sound_only({"-c:a", "flac"}), false},
  };
  struct Case {
    std::string path;
    bool counted;
  };
  std::vector<Case> cases;
  std::vector<std::thread> making;  // the files are made at once
  for (const File& f : kFiles) {
    std::vector<std::string> args = f.args;
    args.push_back(Dir() / f.name);
    // The arguments are captured by copy because they go out of scope before the thread is done.
    making.emplace_back([args] { Ffmpeg(args); });
    cases.push_back({Dir() / f.name, f.counted});
  }
  // The cuts below read these files, so all must be finished first.
  for (std::thread& t : making) t.join();
  // Without this the second round of joins would meet threads already joined, and join would
  // throw.
  making.clear();
  // -c copy cuts: the sound starts inside a block, after packets that are only decoded.
  for (const auto& [from, to, at] :
       {std::tuple{"aac.mp4", "cut.mp4", "1.3"}, std::tuple{"aac.mov", "cut.mov", "0.77"},
        std::tuple{"opus.mkv", "cut.mkv", "1.1"}, std::tuple{"ac3.mp4", "cut_ac3.mp4", "0.5"}}) {
    // With -t after the input, each cut lasts about 1.1 seconds; the latest starts at 1.3 and so
    // ends near 2.4, before the source's 2.6.
    const std::vector<std::string> args{"-ss", at,   "-i",   Dir() / from, "-t",
                                        "1.1", "-c", "copy", Dir() / to};
    making.emplace_back([args] { Ffmpeg(args); });
    cases.push_back({Dir() / to, true});
  }
  // Files cut short: where the last packet is whole the count is still exact; a damaged one is
  // decoded.
  Ffmpeg({"-i", Dir() / "voice.m4a", "-c", "copy", "-movflags", "+faststart",
          Dir() / "faststart.m4a"});
  for (std::thread& t : making) t.join();
  // faststart puts the MP4 index ahead of the sound data, so it survives losing the file's tail.
  CutShort(Dir() / "faststart.m4a", Dir() / "short.m4a", 0.6);
  CutShort(Dir() / "music.mp3", Dir() / "short.mp3", 0.5);
  CutShort(Dir() / "s16.wav", Dir() / "short.wav", 0.7);
  CutShort(Dir() / "opus.mkv", Dir() / "short.mkv", 0.8);
  for (const char* name : {"short.m4a", "short.mp3", "short.wav", "short.mkv"}) {
    cases.push_back({Dir() / name, false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Indexed decoded = IndexOf(c.path, host::media::SoundCounting::kDecoding);
    Indexed counted = IndexOf(c.path, host::media::SoundCounting::kFromPackets);
    ASSERT_EQ(counted.error, decoded.error);
    // Both ways failed with the same message, so there is nothing more to compare.
    if (!decoded.error.empty()) continue;
    ASSERT_GE(decoded.index.audio_stream, 0);
    EXPECT_FALSE(decoded.index.resident_pending);
    if (c.counted) {
      // Pending samples show that the count came from the packets and did not fall back on
      // decoding.
      EXPECT_TRUE(counted.index.resident_pending) << "decoded at open";
    }
    // Compared before DecodeResidentSound is handed the index, so these are the blocks as first
    // counted.
    EXPECT_EQ(Blocks(counted.index), Blocks(decoded.index));
    host::media::DecodeResidentSound(c.path, &counted.index);
    EXPECT_FALSE(counted.index.resident_pending);
    // A plain comparison keeps a failure from printing the sample buffers.
    EXPECT_TRUE(counted.index.resident == decoded.index.resident) << "the samples differ";
    const int64_t ffmpeg = FfmpegSamples(c.path, decoded.index.file_channels);
    EXPECT_EQ(Total(counted.index), ffmpeg);
  }
}

}  // namespace
}  // namespace qv

#endif  // QV_HAVE_FFMPEG
