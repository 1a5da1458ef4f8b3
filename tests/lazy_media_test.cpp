// The command loads its FFmpeg module only when a script needs it: a copy of the command and
// the plugin without the module runs scripts of built-in sources, and names the missing module
// when a script asks for FFmpeg (a source, or a resizer that goes through libswscale); with the
// module beside it, the same scripts run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/command.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(LazyMedia, TheModuleIsLoadedOnlyForWhatNeedsIt) {
  test::TempDir dir;
  for (const char* file : {"quadrivista", "libQuadrivista.so"}) {
    fs::copy_file(std::string(QV_BUILD_DIR) + "/" + file, dir / file);
  }
  const std::string command = dir / "quadrivista";
  std::FILE* f = std::fopen((dir / "blank.avs").c_str(), "w");
  std::fputs("BlankClip(length=3, width=64, height=48, pixel_type=\"YV12\")\n", f);
  std::fclose(f);
  // A clip for FFmpegSource, made by the module-less copy's own y4m output and ffmpeg.
  test::CommandRun r = test::RunProgram(command, {dir / "blank.avs", "-o", dir / "blank.y4m"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = test::RunProgram("ffmpeg",
                       {"-v", "error", "-i", dir / "blank.y4m", "-c:v", "ffv1", dir / "clip.mkv"});
  ASSERT_EQ(r.status, 0) << r.err;
  f = std::fopen((dir / "ffmpeg.avs").c_str(), "w");
  std::fputs("FFmpegSource(\"clip.mkv\")\n", f);
  std::fclose(f);
  // The libswscale resizers need the module too, whatever else the script names.
  f = std::fopen((dir / "resize.avs").c_str(), "w");
  std::fputs(
      "BlankClip(length=3, width=64, height=48, pixel_type=\"YV12\").BilinearResize(32, 24)\n", f);
  std::fclose(f);

  r = test::RunProgram(command, {dir / "blank.avs", "--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frames: 3"), std::string::npos) << r.out;
  r = test::RunProgram(command, {dir / "ffmpeg.avs", "--info"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("the FFmpeg module libquadrivista-media.so is missing"), std::string::npos)
      << r.err;
  r = test::RunProgram(command, {dir / "resize.avs", "--info"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("libquadrivista-media.so is missing"), std::string::npos) << r.err;
  // An encoded output needs the module just the same.
  r = test::RunProgram(command, {dir / "blank.avs", "-o", dir / "out.mp4"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("libquadrivista-media.so is missing"), std::string::npos) << r.err;

  fs::copy_file(std::string(QV_BUILD_DIR) + "/libquadrivista-media.so",
                dir / "libquadrivista-media.so");
  r = test::RunProgram(command, {dir / "ffmpeg.avs", "--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("width: 64"), std::string::npos) << r.out;
  r = test::RunProgram(command, {dir / "resize.avs", "--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("width: 32"), std::string::npos) << r.out;
  r = test::RunProgram(command, {dir / "blank.avs", "-o", dir / "out.mp4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out.mp4"));
}

}  // namespace
}  // namespace qv
