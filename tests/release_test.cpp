// When a script's result is dropped, every clip it made and every frame buffer is given back:
// a graph of all four filters from the loaded plugin and the host's sources, served frames,
// audio and parity, then dropped; and scripts that fail part-way after making clips.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/script/script.h"
#include "testing/support.h"

namespace qv {
namespace {

// A pattern clip that counts how many of its kind are alive.
class CountedClip final : public IClip {
 public:
  // Just one instance is made per pass, so this is 0 or 1. A filter left alive that still holds
  // the preset clip, directly or through other clips, keeps it at 1.
  static std::atomic<int> live;
  CountedClip(IScriptEnvironment* env, const VideoInfo& vi)
      : inner_(test::NewPatternClip(env, vi, 5)) {
    // Counted in the body, after inner_ is built: if building it throws, neither this line nor the
    // destructor runs, and the count stays balanced.
    ++live;
  }
  ~CountedClip() override { --live; }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return inner_->GetFrame(n, env); }
  bool GetParity(int n) override { return inner_->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    inner_->GetAudio(buf, start, count, env);
  }
  // Hints stop here and are not passed on to inner_.
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return inner_->GetVideoInfo(); }

 private:
  PClip inner_;
};
std::atomic<int> CountedClip::live{0};

std::unique_ptr<host::Environment> CommandEnv() {
  auto env = std::make_unique<host::Environment>();
  host::RegisterBuiltins(*env);
  env->LoadPlugin(std::string(QV_BUILD_DIR) + "/libQuadrivista.so");
  return env;
}

// Each result feeds a later call and base enters at several points, so one reference kept anywhere
// along the chain keeps base alive. The last expression is the script's result.
const char kGraph[] = R"(pic = BlankClip(base, color=$FF8000)
a = Album(base, pic, nphotos=4, position=2, startframe=0, endframe=50, border=1)
m = MAlbum(a, base, false, inxl=0, inyt=0, inxr=31, inyb=23, merge=20)
p = PopUp(m, pic, 10, 60, 0, 8)
AlbumPop(p, true, 0, base, pic, 5, 30, 0, 40, 80, 3)
)";

TEST(Release, DroppingAScriptsResultGivesBackEveryClipAndFrame) {
  // A baseline rather than zero, so buffers already alive elsewhere in the process do not count
  // against this test.
  const long frames_before = host::Environment::LiveFrameBuffers();
  for (int pixel_type : {CS_YV12, CS_BGR24, CS_YUY2}) {
    // Declared outside the inner block so that it outlives the clips and is still there at the
    // checks below: what is given back cannot be owed to its destruction.
    auto env = CommandEnv();
    {
      std::map<std::string, AVSValue> presets;
      presets["base"] =
          PClip(new CountedClip(env.get(), test::MakeVideoInfo(pixel_type, 64, 48, 100, 8000, 2)));
      PClip clip = host::ParseScript(kGraph, "graph.avs").Run(*env, presets).AsClip();
      // Drops the map's own reference; the count of 1 that follows shows that base now lives on
      // without it.
      presets.clear();
      ASSERT_EQ(CountedClip::live, 1);
      const VideoInfo& vi = clip->GetVideoInfo();
      std::vector<PVideoFrame> held;
      // Every third frame, from the last backwards, stays referenced during the forward pass
      // below, whose frames are dropped at once.
      for (int n = vi.num_frames - 1; n >= 0; n -= 3) held.push_back(clip->GetFrame(n, env.get()));
      for (int n = 0; n < vi.num_frames; ++n) clip->GetFrame(n, env.get());
      std::vector<uint8_t> audio(size_t(vi.BytesFromAudioSamples(vi.num_audio_samples)));
      clip->GetAudio(audio.data(), 0, vi.num_audio_samples, env.get());
      for (int n = 0; n < vi.num_frames; ++n) clip->GetParity(n);
      // Shows that the counter does move; without this the final comparison could pass with
      // nothing counted.
      EXPECT_GT(host::Environment::LiveFrameBuffers(), frames_before);
      held.clear();
      // vi refers to the clip's own data, so it must not be used past this point.
      clip = nullptr;
    }
    EXPECT_EQ(CountedClip::live, 0) << "pixel type " << pixel_type;
    EXPECT_EQ(host::Environment::LiveFrameBuffers(), frames_before) << "pixel type " << pixel_type;
  }
}

TEST(Release, AScriptThatFailsPartWayGivesBackWhatItMade) {
  const long frames_before = host::Environment::LiveFrameBuffers();
  // Each script stores at least one filter over base in a variable before its last line fails. The
  // parentheses mark two joined literals as one entry.
  const char* const failing[] = {
      "pic = BlankClip(base)\na = Album(base, pic)\nAlbum(a, pic, nphotos=99)\n",
      ("pic = BlankClip(base)\np = PopUp(base, pic, 10, 60, 0, 8)\n"
       "AlbumPop(p, true, 0, pic, 5, 2)\n"),
      "p = PopUp(base, base, 10, 60, 0, 8)\nx = p.Trim(0, 10)\nMAlbum(p, x, merge=51)\n",
      "a = Album(base, base)\nframe = a.NoSuchFunction()\n",
  };
  for (const char* script : failing) {
    auto env = CommandEnv();
    {
      std::map<std::string, AVSValue> presets;
      presets["base"] =
          PClip(new CountedClip(env.get(), test::MakeVideoInfo(CS_YV12, 64, 48, 100)));
      // The presets still hold base here, so the counts are checked only after the block closes.
      EXPECT_THROW(host::ParseScript(script, "fail.avs").Run(*env, presets), host::ScriptError)
          << script;
    }
    EXPECT_EQ(CountedClip::live, 0) << script;
    EXPECT_EQ(host::Environment::LiveFrameBuffers(), frames_before) << script;
  }
}

}  // namespace
}  // namespace qv
