// ConvertToRGB24, ConvertToRGB32, ConvertToYUY2, ConvertToYV12, ConvertToI420: every pair of
// the five pixel types through libswscale. YUV is BT.601 limited range unless the matrix
// argument says otherwise.
#include <memory>
#include <stdexcept>
#include <string>

#include "host/media/ffmpeg.h"
#include "host/media/media.h"

namespace qv::host {

// Defined in media_source.cpp.
AVSValue CreateFFmpegSource(AVSValue args, void* user_data, IScriptEnvironment* env);

namespace {

using media::Colour;

class Convert final : public GenericVideoFilter {
 public:
  Convert(PClip clip, int pixel_type, Colour colour) : GenericVideoFilter(clip) {
    const VideoInfo& in = child->GetVideoInfo();
    in_ = in;
    vi.pixel_type = pixel_type;
    Colour src = colour, dst = colour;
    if (in.IsRGB()) src.full_range = false;
    if (vi.IsRGB()) dst.full_range = false;
    pool_ = std::make_unique<media::ScalerPool>(media::PixelFormatOf(in.pixel_type), in.width,
                                                in.height, src, media::PixelFormatOf(pixel_type),
                                                vi.width, vi.height, dst, media::kConvertFlags);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame src = child->GetFrame(n, env);
    PVideoFrame dst = env->NewVideoFrame(vi);
    const media::Planes s = media::PlanesOf(in_, src, false);
    try {
      media::ScaleToHost(*pool_, s.data, s.linesize, vi, dst);
    } catch (const std::runtime_error& e) {
      env->ThrowError("ConvertTo%s: %s", media::PixelTypeName(vi.pixel_type), e.what());
    }
    return dst;
  }

 private:
  VideoInfo in_;
  std::unique_ptr<media::ScalerPool> pool_;
};

AVSValue CreateConvert(AVSValue args, void* user_data, IScriptEnvironment* env) {
  const int pixel_type = int(reinterpret_cast<intptr_t>(user_data));
  const char* name = media::PixelTypeName(pixel_type);
  PClip clip = args[0].AsClip();
  if (!clip) env->ThrowError("ConvertTo%s: needs a clip", name);
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.HasVideo()) env->ThrowError("ConvertTo%s: the clip has no video", name);
  Colour colour;
  const std::string matrix = args[1].AsString("Rec601");
  if (!media::ParseColour(matrix, &colour)) {
    env->ThrowError("ConvertTo%s: unknown matrix \"%s\" (use Rec601, Rec709, PC.601 or PC.709)",
                    name, matrix.c_str());
  }
  if (media::PixelFormatOf(vi.pixel_type) == AV_PIX_FMT_NONE) {
    env->ThrowError(
        "ConvertTo%s: the clip's pixel type is not one of RGB24, RGB32, YUY2, YV12, "
        "I420",
        name);
  }
  if (vi.pixel_type == pixel_type) return clip;
  if (!media::SizeFits(pixel_type, vi.width, vi.height)) {
    env->ThrowError("ConvertTo%s: a %dx%d picture does not fit %s (it needs an even %s)", name,
                    vi.width, vi.height, name,
                    pixel_type == CS_YUY2 ? "width" : "width and height");
  }
  return new Convert(clip, pixel_type, colour);
}

}  // namespace

void RegisterMediaFunctions(Environment& env) {
  env.AddFunction("FFmpegSource", "s[pixel_type]s[audio]b[rotate]b[fpsnum]i[fpsden]i",
                  CreateFFmpegSource, nullptr);
  const struct {
    const char* name;
    int type;
  } kConversions[] = {
      {"ConvertToRGB24", CS_BGR24}, {"ConvertToRGB32", CS_BGR32}, {"ConvertToYUY2", CS_YUY2},
      {"ConvertToYV12", CS_YV12},   {"ConvertToI420", CS_I420},
  };
  for (const auto& c : kConversions) {
    env.AddFunction(c.name, "c[matrix]s", CreateConvert, reinterpret_cast<void*>(intptr_t(c.type)));
  }
}

}  // namespace qv::host
