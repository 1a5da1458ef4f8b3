// A plugin whose one filter hands back frames that do not match its clip, for the host's
// checks: Misbehave(clip, how) returns, for every frame,
//   0: the clip's own frame (a well-behaved filter),
//   1: a frame 4 pixels wider,
//   2: a frame 2 rows taller,
//   3: a frame of another pixel type with the same row size and height (RGB32 for YUY2),
//   4: no frame at all.
// It is built against the interface header alone, as any plugin is.
#include "avisynth.h"

namespace {

class Misbehave : public GenericVideoFilter {
 public:
  Misbehave(PClip clip, int how) : GenericVideoFilter(clip), how_(how) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    VideoInfo other = vi;
    switch (how_) {
      case 1: other.width += 4; break;
      case 2: other.height += 2; break;
      case 3:
        other.pixel_type = CS_BGR32;
        other.width = vi.width / 2;
        break;
      case 4: return PVideoFrame();
      default: return child->GetFrame(n, env);
    }
    return env->NewVideoFrame(other);
  }

 private:
  int how_;
};

AVSValue CreateMisbehave(AVSValue args, void*, IScriptEnvironment*) {
  return new Misbehave(args[0].AsClip(), args[1].AsInt());
}

}  // namespace

AVS_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("Misbehave", "ci", CreateMisbehave, nullptr);
  return "Misbehaving test plugin";
}
