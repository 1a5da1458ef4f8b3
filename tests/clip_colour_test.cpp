// Colour from file to picture to player: the matrix and range a clip's frames are in, read from
// a file's tags or by the size convention, carried through filters, used by every conversion
// and picture, written into every container, and warned of when clips of two colours meet.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

using test::Ffmpeg;

const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_clip_colour");
  return *dir;
}

std::string Script(const std::string& name, const std::string& text) {
  const std::string path = Dir() / name;
  std::ofstream(path) << text << "\n";
  return path;
}

struct Rgb {
  int r, g, b;
};

// The first pixel of a picture file or of a video's first frame as ffmpeg reads it to RGB;
// extra are filters before the conversion ("zscale" to honour the file's tags).
Rgb FfmpegPixel(const std::string& path, const std::string& filters = "") {
  std::vector<std::string> args{"-i", path, "-frames:v", "1"};
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  const std::string raw = Ffmpeg(args);
  EXPECT_GE(raw.size(), 3u);
  if (raw.size() < 3) return {-1, -1, -1};
  return {uint8_t(raw[0]), uint8_t(raw[1]), uint8_t(raw[2])};
}

void ExpectNear(const Rgb& got, const Rgb& want, int within, const std::string& what) {
  EXPECT_LE(std::abs(got.r - want.r), within) << what << ": R " << got.r;
  EXPECT_LE(std::abs(got.g - want.g), within) << what << ": G " << got.g;
  EXPECT_LE(std::abs(got.b - want.b), within) << what << ": B " << got.b;
}

// A red clip as a phone or an editor stores it: H.264 4:2:0 converted from RGB by `matrix` in
// `range`, tagged with them or not.
std::string RedClip(const std::string& name, int w, int h, const char* matrix, const char* range,
                    bool tagged) {
  const std::string path = Dir() / name;
  std::vector<std::string> args{
      "-f",
      "lavfi",
      "-i",
      "color=red:s=" + std::to_string(w) + "x" + std::to_string(h) + ":d=0.12,format=rgb24",
      "-vf",
      std::string("scale=out_color_matrix=") + matrix + ":out_range=" + range + ",format=yuv420p",
      "-c:v",
      "libx264",
      "-qp",
      "0",
      "-preset",
      "ultrafast"};
  if (tagged) {
    const std::string m = matrix;
    const std::string primaries = m == "bt709" ? "bt709" : "smpte170m";
    args.insert(args.end(), {"-colorspace", m == "bt601" ? "smpte170m" : m, "-color_primaries",
                             primaries, "-color_trc", primaries, "-color_range", range});
  }
  args.push_back(path);
  Ffmpeg(args);
  return path;
}

struct RedCase {
  const char* name;
  int w, h;
  const char* matrix;  // ffmpeg's name
  const char* range;   // tv or pc
  bool tagged;
  const char* info;  // the --info lines of the source
};

class RedClips : public ::testing::TestWithParam<RedCase> {};

// Every way a person sees the frames shows red: ConvertToRGB24 without a matrix, --png, --sheet
// (and a ConvertToRGB24 after filters that keep colour).
TEST_P(RedClips, AreRedInEveryPicture) {
  const RedCase& c = GetParam();
  const std::string file =
      RedClip(std::string(c.name) + ".mp4", c.w, c.h, c.matrix, c.range, c.tagged);
  const std::string source = "FFmpegSource(\"" + file + "\")";
  const std::string script = Script(std::string(c.name) + ".avs", source);
  const test::CommandRun info = test::RunQuadrivista({"--info", script});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find(c.info), std::string::npos) << info.out;
  // Through filters that keep colour, then converted by the clip's matrix.
  const std::string converted =
      Script(std::string(c.name) + "_rgb.avs",
             source + ".Trim(1, 2).AddBorders(0, 0, 4, 0).ConvertToRGB24()");
  const std::string rgb_png = Dir() / (std::string(c.name) + "_rgb_%02d.png");
  const test::CommandRun rgb =
      test::RunQuadrivista({converted, "--png", rgb_png, "--end", "0", "-y"});
  ASSERT_EQ(rgb.status, 0) << rgb.err;
  ExpectNear(FfmpegPixel(Dir() / (std::string(c.name) + "_rgb_00.png")), {255, 0, 0}, 4,
             std::string(c.name) + " ConvertToRGB24");

  const std::string png = Dir() / (std::string(c.name) + "_%02d.png");
  const std::string sheet = Dir() / (std::string(c.name) + "_sheet.png");
  const test::CommandRun run = test::RunQuadrivista({script, "--png", png, "--end", "0", "-y"});
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectNear(FfmpegPixel(Dir() / (std::string(c.name) + "_00.png")), {255, 0, 0}, 4,
             std::string(c.name) + " --png");
  const test::CommandRun sheet_run = test::RunQuadrivista({script, "--sheet", sheet, "-y"});
  ASSERT_EQ(sheet_run.status, 0) << sheet_run.err;
  // The first thumbnail starts past the sheet's margin.
  const std::string raw = Ffmpeg({"-i", sheet, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  const int sheet_w =
      std::stoi(test::RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=width", "-of",
                                             "default=nw=1:nk=1", sheet})
                    .out);
  const size_t at = (size_t(20) * sheet_w + 20) * 3;
  ASSERT_GT(raw.size(), at + 3);
  ExpectNear({uint8_t(raw[at]), uint8_t(raw[at + 1]), uint8_t(raw[at + 2])}, {255, 0, 0}, 4,
             std::string(c.name) + " --sheet");
}

INSTANTIATE_TEST_SUITE_P(
    FFmpegSource, RedClips,
    ::testing::Values(
        RedCase{"hd_tagged", 1920, 1080, "bt709", "tv", true,
                "matrix: Rec709\nrange: limited\nprimaries: bt709\ntransfer: bt709\n"},
        RedCase{"hd_untagged", 1280, 720, "bt709", "tv", false,
                "matrix: Rec709\nrange: limited\nprimaries: bt709\n"},
        RedCase{"sd_untagged", 640, 480, "bt601", "tv", false,
                "matrix: Rec601\nrange: limited\nprimaries: smpte170m\n"},
        RedCase{"sd_tagged_709", 640, 480, "bt709", "tv", true, "matrix: Rec709\n"},
        RedCase{"hd_tagged_601", 1280, 720, "bt601", "tv", true, "matrix: Rec601\n"},
        RedCase{"hd_full_range", 1280, 720, "bt709", "pc", true,
                "matrix: Rec709\nrange: limited\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Full-range 4:2:0 pictures as phones and cameras store them (a JPEG photo, an H.264 clip
// flagged full range) are served in limited range, also when the clip is their own format and
// size: white 255 becomes 235, black 0 becomes 16 and grey 128 becomes 16 + 128 * 219 / 255 =
// 125.9, chroma staying at 128.
TEST(Colour, FullRangePicturesOfTheClipsOwnFormatAreServedInLimitedRange) {
  const struct {
    const char* colour;
    int y;
  } shades[] = {{"white", 235}, {"black", 16}, {"0x808080", 126}};
  for (const auto& shade : shades) {
    const std::string input = std::string("color=") + shade.colour + ":s=64x48";
    const std::string jpeg = Dir() / "full420.jpg", phone = Dir() / "full420.mp4";
    Ffmpeg({"-f", "lavfi", "-i", input, "-frames:v", "1", "-update", "1", "-pix_fmt", "yuvj420p",
            "-q:v", "1", jpeg});
    Ffmpeg({"-f", "lavfi", "-i", input + ":d=0.12", "-pix_fmt", "yuvj420p", "-c:v", "libx264",
            "-qp", "0", "-preset", "ultrafast", phone});
    for (const std::string& clip :
         {"ImageSource(\"" + jpeg + "\", pixel_type=\"YV12\")", "FFmpegSource(\"" + phone + "\")"}) {
      const std::string what = clip + " of " + shade.colour;
      const std::string raw = Dir() / "full420.yuv";
      const test::CommandRun run = test::RunQuadrivista(
          {Script("full420.avs", clip), "-o", raw, "--format", "raw", "--end", "0", "-y"});
      ASSERT_EQ(run.status, 0) << run.err;
      const std::string planes = test::ReadWholeFile(raw);
      ASSERT_EQ(planes.size(), size_t(64 * 48 * 3 / 2)) << what;
      for (const size_t at : {size_t(0), size_t(64 * 48 - 1)})
        EXPECT_NEAR(uint8_t(planes[at]), shade.y, 1) << what << ": Y at " << at;
      EXPECT_NEAR(uint8_t(planes[64 * 48]), 128, 1) << what << ": U";
      EXPECT_NEAR(uint8_t(planes[64 * 48 * 5 / 4]), 128, 1) << what << ": V";
    }
  }
}

// The YUV values a source draws, by the worked figures of each matrix for pure red:
// Y = 16 + 219 Kr, V = 128 + 112 (limited) or Y = 255 Kr, V = 128 + 127.5 (full).
TEST(Colour, SourcesDrawTheirColoursInTheirMatrix) {
  struct Case {
    const char* args;
    int y, u, v;
  } cases[] = {
      {"width=640, height=480", 81, 90, 240},    // BT.601
      {"width=1280, height=720", 63, 102, 240},  // BT.709 by size
      {"width=640, height=480, matrix=\"Rec709\"", 63, 102, 240},
      {"width=1280, height=720, matrix=\"Rec601\"", 81, 90, 240},
      {"width=640, height=480, matrix=\"PC.709\"", 54, 99, 255},
      {"width=640, height=480, matrix=\"Rec2020\"", 74, 97, 240},
  };
  auto env = test::NewMediaEnv();
  for (const Case& c : cases) {
    const std::string script = Script("blank.avs", std::string("BlankClip(length=1, ") + c.args +
                                                       ", pixel_type=\"YV12\", color=$FF0000)");
    const std::string y4m = Dir() / "blank.y4m";
    const test::CommandRun run = test::RunQuadrivista({script, "-o", y4m, "-y"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(y4m, std::ios::binary);
    std::string header, frame;
    std::getline(in, header);
    std::getline(in, frame);  // FRAME
    const int w = std::stoi(header.substr(header.find(" W") + 2));
    const int h = std::stoi(header.substr(header.find(" H") + 2));
    std::string planes(size_t(w) * h * 3 / 2, '\0');
    in.read(planes.data(), std::streamsize(planes.size()));
    EXPECT_EQ(uint8_t(planes[0]), c.y) << c.args;
    EXPECT_EQ(uint8_t(planes[size_t(w) * h]), c.u) << c.args;
    EXPECT_EQ(uint8_t(planes[size_t(w) * h * 5 / 4]), c.v) << c.args;
    // A full-range clip says so in its header.
    EXPECT_EQ(header.find("XCOLORRANGE=FULL") != std::string::npos,
              std::string(c.args).find("PC.") != std::string::npos)
        << header;
  }
}

// RGB becomes YUV by the matrix asked for (BT.601 limited by default) and back by the clip's
// own, so that a round trip keeps the colour in every matrix.
TEST(Colour, ConversionsGoBackByTheClipsOwnMatrix) {
  const char* matrices[] = {"", "Rec601", "Rec709", "Rec2020", "PC.601", "PC.709", "PC.2020"};
  for (const char* m : matrices) {
    const std::string arg = *m ? std::string("matrix=\"") + m + "\"" : "";
    const std::string script = Script("round.avs",
                                      "BlankClip(length=1, width=64, height=48, color=$E0201F)"
                                      ".ConvertToYV12(" +
                                          arg + ").Trim(0, 0).ConvertToRGB24()");
    const std::string png = Dir() / "round_%d.png";
    const test::CommandRun run = test::RunQuadrivista({script, "--png", png, "-y"});
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectNear(FfmpegPixel(Dir() / "round_0.png"), {224, 32, 31}, 2, std::string("matrix ") + m);
  }
}

struct Tagged {
  const char* extension;
  const char* clip;    // the script
  const char* probed;  // color_range,color_space,color_transfer,color_primaries
};

class TaggedOutputs : public ::testing::TestWithParam<Tagged> {};

// Each container carries the frames' colour, and ffmpeg's zscale, which goes by the tags, reads
// red back.
TEST_P(TaggedOutputs, CarryTheColourSoPlayersReadItBack) {
  const Tagged& t = GetParam();
  const std::string script = Script("tagged.avs", t.clip);
  const std::string out = Dir() / (std::string("tagged") + t.extension);
  const test::CommandRun run =
      test::RunQuadrivista({script, "-o", out, "-y", "--preset", "ultrafast", "--crf", "10"});
  ASSERT_EQ(run.status, 0) << run.err;
  const test::CommandRun probe =
      test::RunProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=color_range,color_space,color_transfer,color_primaries",
                                   "-of", "csv=p=0", out});
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::string line = probe.out.substr(0, probe.out.find('\n'));
  while (!line.empty() && line.back() == ',') line.pop_back();  // side data adds empty fields
  EXPECT_EQ(line, t.probed) << t.extension;
  ExpectNear(FfmpegPixel(out, "zscale=w=0:h=0,format=gbrp"), {224, 32, 31}, 5, t.extension);
}

constexpr char kRec709Red[] =
    "BlankClip(length=3, width=320, height=240, color=$E0201F).ConvertToYV12(matrix=\"Rec709\")";
constexpr char kPhoto[] = "BlankClip(length=3, width=1280, height=720, color=$E0201F)";

INSTANTIATE_TEST_SUITE_P(
    Command, TaggedOutputs,
    ::testing::Values(Tagged{".mp4", kRec709Red, "tv,bt709,bt709,bt709"},
                      Tagged{".mov", kRec709Red, "tv,bt709,bt709,bt709"},
                      Tagged{".mkv", kRec709Red, "tv,bt709,bt709,bt709"},
                      Tagged{".webm", kRec709Red, "tv,bt709,bt709,bt709"},
                      Tagged{".ts", kRec709Red, "tv,bt709,bt709,bt709"},
                      Tagged{".mpg", kRec709Red, "tv,bt709,bt709,bt709"},
                      // An RGB HD picture: converted with BT.601 and said so.
                      Tagged{".mp4", kPhoto, "tv,smpte170m,smpte170m,smpte170m"},
                      // Full range is carried too.
                      Tagged{".mkv",
                             "BlankClip(length=3, width=320, height=240, color=$E0201F)"
                             ".ConvertToYV12(matrix=\"PC.709\")",
                             "pc,bt709,bt709,bt709"}),
    [](const auto& p) {
      return std::string(p.param.extension + 1) + "_" + std::to_string(p.index);
    });

// What users put into an HD .mp4: a photo (PNG, sRGB), the photo converted with Rec709, and a
// tagged BT.709 phone clip. Each comes out tagged, and read back by its tags it is red.
TEST(Colour, PhotosAndPhoneClipsToMp4AreReadBackRed) {
  const std::string photo = Dir() / "red.png";
  Ffmpeg({"-f", "lavfi", "-i", "color=0xE0201F:s=1280x720,format=rgb24", "-frames:v", "1", photo});
  const std::string phone = RedClip("phone709.mp4", 1280, 720, "bt709", "tv", true);
  const std::string cases[] = {
      "ImageSource(\"" + photo + "\", end=2)",
      "ImageSource(\"" + photo + "\", end=2).ConvertToYV12(matrix=\"Rec709\")",
      "FFmpegSource(\"" + phone + "\")",
      // A Ken Burns move over the photo opened as YV12 (BT.601): the moving resize keeps the
      // photo's colour, whatever HD size it makes.
      "Animate(ImageSource(\"" + photo + "\", end=2, pixel_type=\"YV12\"), 0, 2, "
      "\"Spline36Resize\", 1280, 720, 0.0, 0.0, 1280.0, 720.0, 1280, 720, 100.0, 50.0, 640.0, "
      "360.0)",
  };
  for (const std::string& clip : cases) {
    const std::string script = Script("to_mp4.avs", clip);
    const std::string out = Dir() / "to.mp4";
    const test::CommandRun run =
        test::RunQuadrivista({script, "-o", out, "-y", "--preset", "ultrafast", "--crf", "10"});
    ASSERT_EQ(run.status, 0) << run.err;
    const test::CommandRun probe =
        test::RunProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=color_space", "-of", "csv=p=0", out});
    EXPECT_NE(probe.out.find(clip.find("Rec709") != std::string::npos || clip.find("FFmpeg") == 0
                                 ? "bt709"
                                 : "smpte170m"),
              std::string::npos)
        << clip << ": " << probe.out;
    const Rgb want = clip.find("FFmpeg") == 0 ? Rgb{255, 0, 0} : Rgb{224, 32, 31};
    ExpectNear(FfmpegPixel(out, "zscale=w=0:h=0,format=gbrp"), want, 5, clip);
  }
}

// A file whose matrix tag is one the host does not know is taken by the convention, and --info
// says so.
TEST(Colour, UnknownTagsFallBackToTheConventionAndSaySo) {
  const std::string file = Dir() / "odd.mp4";
  Ffmpeg({"-f", "lavfi", "-i", "color=red:s=1280x720:d=0.12", "-pix_fmt", "yuv420p", "-c:v",
          "libx264", "-qp", "0", "-preset", "ultrafast", "-bsf:v",
          "h264_metadata=matrix_coefficients=3", file});
  const std::string script = Script("odd.avs", "FFmpegSource(\"" + file + "\")");
  const test::CommandRun run = test::RunQuadrivista({"--info", script});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("matrix: Rec709\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("colour: the file's colour tags (matrix "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("taken as Rec709 by its HD size"), std::string::npos) << run.out;
}

// Clips of two matrices joined, overlaid or pasted into an album: one line on stderr at the
// script's line that names both and the conversion that fixes it; clips that agree: none.
TEST(Colour, MixedColoursAreWarnedOnce) {
  const std::string clips =
      "hd = BlankClip(length=12, width=320, height=240, pixel_type=\"YV12\", matrix=\"Rec709\")\n"
      "sd = BlankClip(length=12, width=320, height=240, pixel_type=\"YV12\")\n";
  struct Case {
    const char* last;
    const char* warning;  // empty: none
  } cases[] = {
      {"hd + sd + sd", "UnalignedSplice: clip 1 is Rec709 and clip 2 Rec601"},
      {"Dissolve(sd, hd, 2)", "Dissolve: clip 1 is Rec601 and clip 2 Rec709"},
      {"Overlay(hd, sd)", "Overlay: the base clip is Rec709 and the overlay clip Rec601"},
      {"Album(hd, sd, position=1)", "Album: clip 1 is Rec709 and clip 2 Rec601"},
      {"sd + sd.Trim(0, 1)", ""},
      {"hd + sd.ConvertToRGB32().ConvertToYV12(matrix=\"Rec709\")", ""},
  };
  for (const Case& c : cases) {
    const std::string script = Script("mixed.avs", clips + c.last);
    const test::CommandRun run =
        test::RunQuadrivista({script, "-o", "/dev/null", "--format", "raw"});
    ASSERT_EQ(run.status, 0) << c.last << ": " << run.err;
    if (!*c.warning) {
      EXPECT_EQ(run.err.find("warning"), std::string::npos) << c.last << ": " << run.err;
      continue;
    }
    const size_t at = run.err.find(c.warning);
    ASSERT_NE(at, std::string::npos) << c.last << ": " << run.err;
    EXPECT_EQ(run.err.rfind("mixed.avs:3: warning: ", at), at - 22) << run.err;
    EXPECT_EQ(run.err.find(c.warning, at + 1), std::string::npos) << "said twice: " << run.err;
    EXPECT_NE(run.err.find(".ConvertToRGB32().ConvertToYV12(matrix=\""), std::string::npos)
        << run.err;
  }
}

// ffmpeg's psnr filter's average over Y, U and V of two videos of one size.
double Psnr(const std::string& a, const std::string& b) {
  const test::CommandRun run = test::RunProgram(
      "ffmpeg", {"-nostdin", "-v", "info", "-i", a, "-i", b, "-lavfi", "psnr", "-f", "null", "-"});
  EXPECT_EQ(run.status, 0) << run.err;
  const size_t at = run.err.find("average:");
  if (at == std::string::npos) return 0;
  return std::stod(run.err.substr(at + 8));
}

// A phone's HDR clip: an SDR test pattern taken to PQ or HLG with BT.2020 by zscale, in 10-bit
// HEVC tagged so; or a 10-bit SDR clip.
std::string PhoneClip(const std::string& name, const char* transfer) {
  const std::string path = Dir() / name;
  const std::string t = transfer;
  const bool hdr = t != "bt709";
  const std::string vf = hdr ? "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=" + t +
                                   ":r=tv:p=bt2020:m=bt2020nc:npl=100,format=yuv420p10le"
                             : "scale=out_color_matrix=bt709,format=yuv420p10le";
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:d=0.2:r=25", "-vf", vf, "-c:v", "libx265",
          "-preset", "ultrafast", "-x265-params", "log-level=error:crf=10", "-color_trc", t,
          "-color_primaries", hdr ? "bt2020" : "bt709", "-colorspace", hdr ? "bt2020nc" : "bt709",
          path});
  return path;
}

constexpr char kChain[] =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=%s:desat=0,zscale=t=bt709:"
    "m=bt709:r=tv,format=yuv420p";

struct Hdr {
  const char* name;
  const char* transfer;   // of the clip
  const char* tonemap;    // the argument; null: left out
  const char* reference;  // ffmpeg's filters for the frames to match (%s: the operator)
  double psnr;            // at least
  const char* info;       // in --info
};

class HdrClips : public ::testing::TestWithParam<Hdr> {};

TEST_P(HdrClips, MatchFfmpegsChain) {
  const Hdr& h = GetParam();
  const std::string file = PhoneClip(std::string(h.name) + ".mp4", h.transfer);
  const std::string args = h.tonemap ? std::string(", tonemap=\"") + h.tonemap + "\"" : "";
  const std::string script =
      Script(std::string(h.name) + ".avs", "FFmpegSource(\"" + file + "\"" + args + ")");
  const std::string ours = Dir() / (std::string(h.name) + ".y4m");
  const test::CommandRun run = test::RunQuadrivista({script, "-o", ours, "-y"});
  ASSERT_EQ(run.status, 0) << run.err;
  char filters[512];
  std::snprintf(filters, sizeof filters, h.reference, h.tonemap ? h.tonemap : "hable");
  const std::string theirs = Dir() / (std::string(h.name) + "_ffmpeg.y4m");
  Ffmpeg({"-i", file, "-vf", filters, theirs});
  EXPECT_GE(Psnr(ours, theirs), h.psnr);
  const test::CommandRun info = test::RunQuadrivista({"--info", script});
  EXPECT_NE(info.out.find(h.info), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(
    FFmpegSource, HdrClips,
    ::testing::Values(
        Hdr{"pq", "smpte2084", nullptr, kChain, 35,
            "colour: HDR PQ (Rec2020, bt2020 primaries) tone-mapped to SDR BT.709 by hable"},
        Hdr{"hlg", "arib-std-b67", nullptr, kChain, 35, "HDR HLG (Rec2020"},
        Hdr{"pq_mobius", "smpte2084", "mobius", kChain, 35, "by mobius"},
        Hdr{"pq_none", "smpte2084", "none", "format=yuv420p", 40, "transfer: smpte2084 (PQ)\n"},
        Hdr{"sdr10", "bt709", nullptr, "format=yuv420p", 40, "matrix: Rec709\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// libavfilter (and the thirty libraries it brings) is loaded when a source first tone-maps,
// not with the command's FFmpeg module (the dynamic loader lists what it loads).
TEST(Colour, TheFilterLibraryIsLoadedOnlyToToneMap) {
  auto libraries = [](const char* name, const char* transfer) {
    const std::string file = PhoneClip(std::string(name) + ".mp4", transfer);
    const std::string script = Script(std::string(name) + ".avs", "FFmpegSource(\"" + file + "\")");
    const test::CommandRun run = test::RunProgram(
        "env", {"LD_DEBUG=files", std::string(QV_BUILD_DIR) + "/quadrivista", "--info", script});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.err;
  };
  const std::string sdr = libraries("lib_sdr", "bt709");
  EXPECT_NE(sdr.find("libavcodec"), std::string::npos);
  EXPECT_EQ(sdr.find("libavfilter"), std::string::npos);
  EXPECT_NE(libraries("lib_pq", "smpte2084").find("libavfilter"), std::string::npos);
}

// 10-bit video becomes 8 bits dithered: on average the samples keep the 10-bit values, where
// cutting off the two low bits would lose 3/8 of a step.
TEST(Colour, TenBitVideoIsDitheredNotCut) {
  const std::string file = PhoneClip("sdr10_dither.mp4", "bt709");
  const std::string script = Script("dither.avs", "FFmpegSource(\"" + file + "\")");
  const std::string ours = Dir() / "dither.yuv";
  const test::CommandRun run = test::RunQuadrivista({script, "-o", ours, "--end", "0", "-y"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(ours, std::ios::binary);
  std::string eight((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string ten =
      Ffmpeg({"-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-"});
  const size_t luma = size_t(1280) * 720;
  ASSERT_GE(eight.size(), luma);
  ASSERT_GE(ten.size(), luma * 2);
  double sum = 0;
  for (size_t i = 0; i < luma; ++i) {
    const int v10 = uint8_t(ten[2 * i]) | uint8_t(ten[2 * i + 1]) << 8;
    sum += uint8_t(eight[i]) - v10 / 4.0;
  }
  EXPECT_LT(std::abs(sum / double(luma)), 0.15) << "mean error " << sum / double(luma);
}

}  // namespace
}  // namespace qv

#endif
