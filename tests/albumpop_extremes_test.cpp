// AlbumPop with frame numbers at the top of the int range: the album clip's frame in step
// with a base frame is thumbframe plus the distance from expandframe, which may pass INT_MAX;
// it must never wrap around to a negative or small frame number.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <vector>

#include "testing/support.h"

namespace qv {
namespace {

// A clip of the given length that makes each frame on request and records which were asked.
class RecordingClip final : public IClip {
 public:
  RecordingClip(IScriptEnvironment* env, int frames) : env_(env) {
    vi_ = test::MakeVideoInfo(CS_BGR32, 16, 16, frames);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(n);
    return test::NewFilledFrame(env_, vi_, [n](int, int, int) { return uint8_t(n); });
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  std::vector<int> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  IScriptEnvironment* env_;
  VideoInfo vi_;
  std::mutex mutex_;
  std::vector<int> asked_;
};

TEST(AlbumPopExtremes, AlbumFramesPastTheIntRangeAreNeverWrapped) {
  auto env = test::NewEnv();
  auto* album = new RecordingClip(env.get(), INT_MAX);
  PClip album_clip = album;
  PClip base = new RecordingClip(env.get(), INT_MAX);
  const int thumb = INT_MAX - 1;  // the album clip's last frame
  for (int mode : {0, 2}) {       // with and without the page instances
    std::vector<host::Arg> args = {{base, ""}, {true, ""}, {mode, ""}, {album_clip, ""},
                                   {0, ""},    {20, ""},   {thumb, ""}};
    PClip clip = env->Call("AlbumPop", args).AsClip();
    for (int n = 0; n <= 21; ++n) clip->GetFrame(n, env.get());
  }
  const std::vector<int> asked = album->Asked();
  ASSERT_FALSE(asked.empty());
  for (int m : asked) EXPECT_GE(m, thumb) << "the album clip was asked for frame " << m;
}

}  // namespace
}  // namespace qv
