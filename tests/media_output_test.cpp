// What the command writes through FFmpeg's muxers, and the facts of a clip that go with its
// frames: containers by extension with their codecs, the sample aspect ratio and the field
// order in every output, and what --info tells of a file.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

using test::Ffmpeg;

// Made on the first call and never deleted, so the tests of this program share one directory.
// Several of them write the same names again, which is why many of the commands below pass -y.
const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_media_out");
  return *dir;
}

// Declared ahead because the two-argument overload calls this one before its definition.
std::string Probe(const std::string& path, const std::string& entries, const char* stream);

// Opening the stream empties an existing file, so a test may reuse one script name for several
// texts. The temporary stream closes at the end of its statement, so the script is complete when
// the command reads it.
std::string Script(const std::string& name, const std::string& text) {
  const std::string path = Dir() / name;
  std::ofstream(path) << text << "\n";
  return path;
}

// ffprobe's answer for entries of the first video and audio streams, "h264,video;aac,audio;".
std::string Probe(const std::string& path, const std::string& entries) {
  // The video answer always comes first and each part ends in a semicolon, so a missing stream
  // still shows: a file without sound gives "h264,video;;".
  return Probe(path, entries, "v:0") + Probe(path, entries, "a:0");
}

std::string Probe(const std::string& path, const std::string& entries, const char* stream) {
  const test::CommandRun run =
      test::RunProgram("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                   "stream=" + entries, "-of", "csv=p=0", path});
  EXPECT_EQ(run.status, 0) << run.err;
  // The stream's line (an MPEG-TS program lists it again; side data adds empty fields).
  std::string line;
  // Only the first line is kept and its trailing commas are removed, so "progressive," becomes
  // "progressive;". No output at all becomes ";".
  std::istringstream in(run.out);
  std::getline(in, line);
  while (!line.empty() && line.back() == ',') line.pop_back();
  return line + ";";
}

struct Encoded {
  // Includes the dot, since it is appended directly to "out" to form the output name.
  const char* extension;
  // Added after the common arguments; an empty list tests the codecs the command picks by itself.
  std::vector<std::string> extra;  // more options
  // ffprobe prints the fields in its own order, not in the order requested, so the codec name
  // comes before the type.
  const char* streams;             // ffprobe's codec_type,codec_name of each stream
};

class Containers : public ::testing::TestWithParam<Encoded> {};

TEST_P(Containers, HoldTheirCodecsAndEveryFrame) {
  const Encoded& e = GetParam();
  const std::string script =
      Script("clip.avs", "TestClip(length=12, width=64, height=48).ConvertToYV12()");
  // A file of its own per case: two cases write the same container.
  const std::string out =
      Dir() / (std::string(e.extra.empty() ? "out" : "out_chosen") + e.extension);
  std::vector<std::string> args{script, "-o", out, "--preset", "ultrafast"};
  args.insert(args.end(), e.extra.begin(), e.extra.end());
  const test::CommandRun run = test::RunQuadrivista(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Probe(out, "codec_type,codec_name"), e.streams);
  EXPECT_EQ(test::FfmpegFrameMd5(out, "yuv420p").size(), 12u);
}

// The rows without options pin the default codecs of each container, and ".MOV" shows that the
// extension's case does not matter. The rows with options check that a chosen codec replaces the
// default.
INSTANTIATE_TEST_SUITE_P(
    Command, Containers,
    ::testing::Values(
        Encoded{".mp4", {}, "h264,video;aac,audio;"}, Encoded{".m4v", {}, "h264,video;aac,audio;"},
        Encoded{".MOV", {}, "h264,video;aac,audio;"}, Encoded{".mkv", {}, "h264,video;aac,audio;"},
        Encoded{".webm", {}, "vp9,video;opus,audio;"}, Encoded{".avi", {}, "h264,video;mp3,audio;"},
        Encoded{".ts", {}, "h264,video;aac,audio;"},
        Encoded{".mpg", {}, "mpeg2video,video;mp2,audio;"},
        Encoded{
            ".ts", {"--vcodec", "mpeg2video", "--acodec", "mp2"}, "mpeg2video,video;mp2,audio;"},
        Encoded{".mkv", {"--vcodec", "vp9", "--acodec", "flac"}, "vp9,video;flac,audio;"}),
    [](const auto& param_info) {
      // The dot is skipped because test names allow only letters, digits and underscores. "Chosen"
      // keeps apart rows with the same extension: "ts" and "tsChosen".
      std::string name = std::string(param_info.param.extension + 1) +
                         (param_info.param.extra.empty() ? "" : "Chosen");
      return name;
    });

// Frames are converted for the encoder on the threads that render them: a lossless encode
// holds every frame, in order, at any thread count, also with an encoder that works on several
// frames at once (ffvhuff). A YV12 clip is held exactly (its y4m's frames); an RGB one is
// converted on the way, the same at every thread count.
TEST(Command, LosslessVideoHoldsEveryFrameInOrderAtAnyThreadCount) {
  for (const std::string pixels : {"YV12", "RGB32"}) {
    const std::string script =
        Script("lossless.avs",
               "TestClip(length=24, width=192, height=144, seed=7, pixel_type=\"" + pixels + "\")");
    // For YV12 the reference is known before the first encode. For RGB32 it stays empty until the
    // first encode fills it.
    std::vector<std::string> want;
    if (pixels == "YV12") {
      const std::string y4m = Dir() / "lossless.y4m";
      ASSERT_EQ(test::RunQuadrivista({script, "-y", "-o", y4m}).status, 0);
      want = test::FfmpegFrameMd5(y4m, "yuv420p");
    }
    const struct {
      const char *vcodec, *file;
    } kEncoders[] = {{"ffv1", "lossless.mkv"}, {"ffvhuff", "lossless.avi"}};
    for (const auto& [vcodec, file] : kEncoders) {
      // One thread has to come first: for RGB32 the ffv1 run with one thread becomes the reference
      // for the 16-thread run and for both ffvhuff runs.
      for (const char* threads : {"1", "16"}) {
        SCOPED_TRACE(testing::Message() << pixels << ", " << vcodec << ", " << threads);
        const std::string out = Dir() / file;
        const test::CommandRun run = test::RunQuadrivista(
            {script, "-y", "-o", out, "--vcodec", vcodec, "--threads", threads});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> got = test::FfmpegFrameMd5(out, "yuv420p");
        if (want.empty()) want = got;  // RGB: the first encode, one thread
        EXPECT_EQ(got, want);
        // If two frames were alike, swapping them would not change the list. It also gives the
        // first RGB32 encode, which is compared only with itself, a check of its own.
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 24u);  // all differ
      }
    }
  }
}

// --threads 1 keeps the whole command on one core: a 1080p phone clip decoded and encoded to
// .mkv, and a 12-megapixel photo converted for its frames, take no more processor time than
// wall time (the decoder, the encoder, the sound's encoder, swscale and the photo workers would
// each take threads of their own), and the sound and the photo's frames are the same as at
// every core's count.
TEST(Command, OneThreadKeepsTheWholeCommandOnOneCore) {
  const std::string phone = Dir() / "one_core.mp4", photo = Dir() / "one_core.jpg";
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=1", "-f", "lavfi", "-i",
          "sine=frequency=330:sample_rate=44100:duration=1", "-ac", "2", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", phone});
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1", photo});
  const struct {
    std::string script, output;
  } kCases[] = {
      {Script("one_core_phone.avs", "FFmpegSource(\"" + phone + "\")"), Dir() / "one_core.mkv"},
      {Script("one_core_photo.avs", "ImageSource(\"" + photo +
                                        "\", end=9, fps=30, pixel_type=\"YV12\")"
                                        ".BilinearResize(1920, 1080)"),
       Dir() / "one_core.y4m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    const test::CommandRun one = test::RunQuadrivista(
        {c.script, "-y", "-o", c.output, "--threads", "1", "--preset", "ultrafast"});
    ASSERT_EQ(one.status, 0) << one.err;
    // A shared machine only lowers the ratio; a second busy thread raises it towards 2.
    EXPECT_LE(one.cpu_seconds, 1.2 * one.wall_seconds)
        << one.cpu_seconds << " s of processor time in " << one.wall_seconds << " s";
  }
  const std::string y4m = kCases[1].output, many = Dir() / "one_core_many.y4m";
  ASSERT_EQ(test::RunQuadrivista({kCases[1].script, "-y", "-o", many}).status, 0);
  EXPECT_EQ(test::FfmpegFrameMd5(many, "yuv420p"), test::FfmpegFrameMd5(y4m, "yuv420p"));
  const std::string mkv = kCases[0].output, many_mkv = Dir() / "one_core_many.mkv";
  ASSERT_EQ(test::RunQuadrivista({kCases[0].script, "-y", "-o", many_mkv, "--preset", "ultrafast"})
                .status,
            0);
  const std::vector<float> sound = test::FfmpegAudio(mkv);
  EXPECT_GT(sound.size(), 80000u);  // a second of stereo at 44.1 kHz
  EXPECT_EQ(sound, test::FfmpegAudio(many_mkv));
}

// --threads 2 keeps the whole command within two cores: an album page of four phone clips
// playing at once (each decoder would take threads of its own beside the frame workers) takes at
// most about twice its wall time in processor time, and its frames are the same as at every
// core's count.
TEST(Command, TwoThreadsKeepAnAlbumOfPlayingClipsOnTwoCores) {
  std::string album = "BlankClip(length=55, width=1280, height=720, pixel_type=\"YV12\", fps=30)";
  for (int i = 1; i <= 4; ++i) {
    const std::string clip = Dir() / ("two_cores" + std::to_string(i) + ".mp4");
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=2", "-vf",
            "hue=h=" + std::to_string(60 * i), "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", clip});
    album += ".Album(FFmpegSource(\"" + clip + "\"), nphotos=4, position=" + std::to_string(i) +
             ", photoframe=-1)";
  }
  const std::string script = Script("two_cores_album.avs", album);
  const std::string two = Dir() / "two_cores.y4m", many = Dir() / "two_cores_many.y4m";
  const test::CommandRun run = test::RunQuadrivista({script, "-y", "-o", two, "--threads", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A shared machine only lowers the ratio; decoders of two threads each beside the two frame
  // workers would raise it towards 2 more for each.
  EXPECT_LE(run.cpu_seconds, 2 * 1.2 * run.wall_seconds)
      << run.cpu_seconds << " s of processor time in " << run.wall_seconds << " s";
  ASSERT_EQ(test::RunQuadrivista({script, "-y", "-o", many}).status, 0);
  EXPECT_EQ(test::FfmpegFrameMd5(two, "yuv420p"), test::FfmpegFrameMd5(many, "yuv420p"));
}

TEST(Command, RefusesOutputItCannotWrite) {
  const std::string script =
      Script("refuse.avs", "TestClip(length=3, width=64, height=48).ConvertToYV12()");
  const struct {
    // The output path must stay the second argument, because the loop below reads args[1] to look
    // for files left behind.
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"-o", Dir() / "out.xyz"}, "the command writes .y4m, .yuv and .raw, and encodes .mp4"},
      {{"-o", Dir() / "out.webm", "--vcodec", "libx264"},
       "WebM cannot hold h264 video (choose another with --vcodec)"},
      {{"-o", Dir() / "out.mp4", "--vcodec", "no-such-encoder"},
       "no video encoder 'no-such-encoder' (choose another with --vcodec)"},
      {{"-o", Dir() / "out.mp4", "--acodec", "libx264"},
       "no audio encoder 'libx264' (choose another with --acodec)"},
      {{"-o", Dir() / "out.webm", "--acodec", "aac"},
       "WebM cannot hold aac audio (choose another with --acodec)"},
      {{"-o", Dir() / "out.y4m", "--vcodec", "libx264"}, "--vcodec and --acodec apply to"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args{script};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::CommandRun run = test::RunQuadrivista(args);
    EXPECT_EQ(run.status, 2) << c.args[1] << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A refusal must leave nothing on disk, neither the output nor a ".part" file beside it.
    EXPECT_FALSE(std::filesystem::exists(c.args[1])) << c.args[1];
    EXPECT_FALSE(std::filesystem::exists(c.args[1] + ".part")) << c.args[1];
  }
  // Raw frames go by .yuv, .raw or --format raw only.
  for (const char* name : {"frames.yuv", "frames.raw"}) {
    const test::CommandRun run = test::RunQuadrivista({script, "-y", "-o", Dir() / name});
    EXPECT_EQ(run.status, 0) << run.err;
    // A YV12 frame of 64x48 has 3072 bytes of luma and 1536 of chroma, 4608 in all. Three frames
    // make 13824 bytes, so a header or padding of even one byte would fail.
    EXPECT_EQ(std::filesystem::file_size(Dir() / name), 3u * 64 * 48 * 3 / 2);
  }
}

// ---- Sample aspect ratio and field order ------------------------------------------------------

// 1 s of 160x120 shown 16:9 wide (samples 4:3), as a camera's anamorphic clip.
std::string Anamorphic(const char* rotate = nullptr) {
  const std::string plain = Dir() / "plain.mp4";
  if (!std::filesystem::exists(plain)) {
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", plain});
  }
  // The tag is part of the name, so the plain and the rotated clip are separate files: wide.mp4
  // and wide90.mp4.
  const std::string path = Dir() / (std::string("wide") + (rotate ? rotate : "") + ".mp4");
  // The picture is 160:120, which is 4:3. Showing it at 16:9 makes each sample 16/9 divided by
  // 4/3, again 4:3. The pictures are copied, so only the stated shape changes.
  std::vector<std::string> args{"-i", plain, "-c", "copy", "-aspect", "16:9"};
  if (rotate) args.insert(args.end(), {"-metadata:s:v", std::string("rotate=") + rotate});
  args.push_back(path);
  Ffmpeg(args);
  return path;
}

// A y4m file opens with one line of text that holds its parameters, each after a space. A file
// that cannot be read gives an empty string, in which the searches below find nothing.
std::string Y4mHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(SampleAspect, IsReadFromTheFileAndWrittenToEveryOutput) {
  // A quarter turn swaps a sample's width and height along with the picture's, so 4:3 has to
  // become 3:4.
  const struct {
    const char* rotate;
    const char* sar;
  } kCases[] = {{nullptr, "4:3"}, {"90", "3:4"}};
  for (const auto& c : kCases) {
    const std::string script = Script("wide.avs", "FFmpegSource(\"" + Anamorphic(c.rotate) + "\")");
    const test::CommandRun info = test::RunQuadrivista({"--info", script});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("sar: ") + c.sar + "\n"), std::string::npos) << info.out;
    const std::string y4m = Dir() / "wide.y4m", mp4 = Dir() / "wide_out.mp4",
                      mkv = Dir() / "wide_out.mkv";
    ASSERT_EQ(test::RunQuadrivista({script, "-y", "-o", y4m}).status, 0);
    // The spaces on both sides make the whole parameter match, so 4:3 is not found inside a longer
    // value such as 4:30.
    EXPECT_NE(Y4mHeader(y4m).find(std::string(" A") + c.sar + " "), std::string::npos)
        << Y4mHeader(y4m);
    ASSERT_EQ(test::RunQuadrivista({script, "-y", "-o", mp4, "--preset", "ultrafast"}).status, 0);
    EXPECT_EQ(Probe(mp4, "sample_aspect_ratio", "v:0"), std::string(c.sar) + ";");
  }
  // A clip nothing says anything of: square, and y4m's "unknown".
  const std::string script = Script("square.avs", "TestClip(length=2, width=64, height=48)");
  const test::CommandRun info = test::RunQuadrivista({"--info", script});
  EXPECT_NE(info.out.find("sar: 1:1 (not given: square)\n"), std::string::npos) << info.out;
  ASSERT_EQ(test::RunQuadrivista({script, "-y", "-o", Dir() / "square.y4m"}).status, 0);
  EXPECT_NE(Y4mHeader(Dir() / "square.y4m").find(" A0:0 "), std::string::npos);
}

TEST(FieldOrder, GoesFromTheClipsParityIntoMp4AndMatroska) {
  // A null assume adds no call to the script, which tests that a clip left alone is written as
  // progressive.
  const struct {
    const char* assume;
    const char* order;
  } kCases[] = {{"AssumeTFF", "tt;"}, {"AssumeBFF", "bb;"}, {nullptr, "progressive;"}};
  for (const auto& c : kCases) {
    std::string text = "TestClip(length=6, width=64, height=48).ConvertToYV12()";
    if (c.assume) text += std::string(".") + c.assume + "()";
    const std::string script = Script("fields.avs", text);
    for (const char* ext : {".mp4", ".mkv"}) {
      const std::string out = Dir() / (std::string("fields") + ext);
      const test::CommandRun run =
          test::RunQuadrivista({script, "-y", "-o", out, "--preset", "ultrafast"});
      ASSERT_EQ(run.status, 0) << run.err;
      // The semicolon in the expected text ends the match at the end of the field, so a longer
      // value with the same beginning is not accepted.
      EXPECT_EQ(Probe(out, "field_order", "v:0").substr(0, std::strlen(c.order)), c.order)
          << (c.assume ? c.assume : "progressive") << ext;
    }
  }
}

TEST(FieldOrder, InterlacedCameraFootageKeepsItsFieldsAndFrames) {
  const std::string path = Dir() / "camera.mkv";
  // setfield only marks the frames as bottom field first, without changing the pictures; the ildct
  // and ilme flags make the encoder code them as interlaced.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-vf", "setfield=bff",
          "-c:v", "libx264", "-preset", "ultrafast", "-flags", "+ildct+ilme", "-pix_fmt", "yuv420p",
          path});
  const std::string script =
      Script("camera.avs", "FFmpegSource(\"" + path + "\", pixel_type=\"YV12\")");
  const test::CommandRun info = test::RunQuadrivista({"--info", script});
  EXPECT_NE(info.out.find("field_order: bottom field first\n"), std::string::npos) << info.out;
  const std::string y4m = Dir() / "camera.y4m";
  ASSERT_EQ(test::RunQuadrivista({script, "-y", "-o", y4m}).status, 0);
  EXPECT_NE(Y4mHeader(y4m).find(" Ib "), std::string::npos);
  // Both sides are decoded by ffmpeg from pictures that are already compressed, so the loss in the
  // H.264 encode does not matter and the hashes must match exactly.
  EXPECT_EQ(test::FfmpegFrameMd5(y4m, "yuv420p"), test::FfmpegFrameMd5(path, "yuv420p"));
}

TEST(Info, TellsWhatTheFileIsAndWhatWasDone) {
  const std::string shot = Dir() / "shot.mov", phone = Dir() / "phone.mov";
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=2", "-f", "lavfi", "-i",
          "sine=sample_rate=44100:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-c:a", "aac", shot});
  // The tag is added by a copy, so codec, timing and sound stay those of the first file. Only the
  // displayed size changes, from 160x120 to 120x160.
  Ffmpeg({"-i", shot, "-c", "copy", "-metadata:s:v", "rotate=270", phone});
  const std::string script = Script("phone.avs", "FFmpegSource(\"" + phone + "\")");
  const test::CommandRun run = test::RunQuadrivista({"--info", script});
  ASSERT_EQ(run.status, 0) << run.err;
  // The trailing newlines pin whole values, so "width: 120" is not found in a line that says 1200.
  // Two seconds at 30 fps give the 60 frames and the duration of 2.000 s.
  for (const char* line :
       {"width: 120\n", "height: 160\n", "frames: 60\n", "duration: 00:00:02.000 (2.000 s)\n",
        "container: mov,mp4,m4a,3gp,3g2,mj2 (QuickTime / MOV)\n", "video_codec: h264\n",
        "audio_codec: aac\n", "timestamps: constant\n", "rotation: 90° clockwise, applied\n",
        "audio_rate: 44100\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "in\n" << run.out;
  }
  // With rotation turned off the width is the stored 160 again, but the file's rotation must still
  // be reported, with the reason it was not applied.
  const std::string kept = Script("kept.avs", "FFmpegSource(\"" + phone + "\", rotate=false)");
  const test::CommandRun stored = test::RunQuadrivista({"--info", kept});
  EXPECT_NE(stored.out.find("width: 160\n"), std::string::npos);
  EXPECT_NE(stored.out.find("rotation: 90° clockwise, kept as stored (rotate=false)\n"),
            std::string::npos)
      << stored.out;
}

}  // namespace
}  // namespace qv

#endif
