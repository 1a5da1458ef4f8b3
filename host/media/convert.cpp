// ConvertToRGB24, ConvertToRGB32, ConvertToYUY2, ConvertToYV12, ConvertToI420: every pair of
// the five pixel types through libswscale. A YUV clip is read by its own matrix and range, and
// RGB becomes BT.601 limited range, unless the matrix argument says otherwise; between two YUV
// types the samples keep their matrix and range.
#include <memory>
#include <stdexcept>
#include <string>

#include "host/core/formats.h"
#include "host/core/frames.h"
#include "host/core/params.h"
#include "host/media/ffmpeg.h"
#include "host/media/media.h"

namespace qv::host {

// Defined in source.cpp.
void RegisterFFmpegSource(Environment& env);
// Defined in image.cpp.
void RegisterImageSource(Environment& env);

namespace {

using media::Colour;

class Convert final : public GenericVideoFilter, public ColourClip {
 public:
  // yuv: the YUV side's colour (the input's for a YUV input).
  Convert(PClip clip, const PixelFormat& format, const ClipColour& yuv)
      : GenericVideoFilter(clip), name_(format.name) {
    const VideoInfo& in = child->GetVideoInfo();
    in_ = in;
    vi.pixel_type = format.pixel_type;
    Colour src = media::SwsColour(yuv), dst = src;
    if (in.IsRGB()) src.full_range = false;
    if (vi.IsRGB()) dst.full_range = false;
    const ClipColour in_colour = ColourOf(child);
    colour_ = vi.IsRGB() == in.IsRGB() ? in_colour : vi.IsRGB() ? RgbColour(yuv) : yuv;
    if (vi.IsRGB() && !in.IsRGB()) colour_.note.clear();
    pool_ = std::make_unique<media::ScalerPool>(
        media::AvPixelFormatOf(in.pixel_type), in.width, in.height, src,
        media::AvPixelFormatOf(vi.pixel_type), vi.width, vi.height, dst, media::kConvertFlags);
  }

  ClipColour OwnColour() override { return colour_; }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    // The source frame is fetched first and handed to the memo together with the conversion to run
    // on it.
    return memo_.Get(child->GetFrame(n, env),
                     [&](const PVideoFrame& src) { return Converted(src, env); });
  }

 private:
  PVideoFrame Converted(const PVideoFrame& src, IScriptEnvironment* env) {
    PVideoFrame out;
    const media::Planes s = media::PlanesOf(in_, src, false);
    try {
      out = media::ScaleToNewFrame(*pool_, s.data, s.linesize, vi, env);
    } catch (const media::PictureError& e) {
      env->ThrowError("ConvertTo%s: %s", name_, e.what());
    }
    return out;
  }

  StillMemo memo_;
  const char* name_;
  VideoInfo in_;
  ClipColour colour_;
  std::unique_ptr<media::ScalerPool> pool_;
};

constexpr Params kConvert{"c[matrix]s", "clip matrix"};

AVSValue CreateConvert(AVSValue args, void* user_data, IScriptEnvironment* env) {
  const PixelFormat& to = *static_cast<const PixelFormat*>(user_data);
  const char* name = to.name;
  const Args<kConvert> a(args);
  PClip clip = a.Get<kConvert["clip"]>().AsClip();
  const AVSValue& matrix_given = a.Get<kConvert["matrix"]>();
  if (!clip) env->ThrowError("ConvertTo%s: needs a clip", name);
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.HasVideo()) env->ThrowError("ConvertTo%s: the clip has no video", name);
  ClipColour colour;  // an RGB clip becomes BT.601 limited range unless told
  if (matrix_given.Defined()) {
    const std::string matrix = matrix_given.AsString("");
    if (!ParseMatrix(matrix, &colour)) {
      env->ThrowError(
          "ConvertTo%s: unknown matrix \"%s\" (use Rec601, Rec709, Rec2020, PC.601, PC.709 or "
          "PC.2020)",
          name, matrix.c_str());
    }
  }
  if (!PixelFormatOf(vi.pixel_type)) {
    env->ThrowError("ConvertTo%s: the clip's pixel type is not one of %s", name,
                    PixelFormatNames());
  }
  if (vi.pixel_type == to.pixel_type) return clip;
  if (!FitsSize(to, vi.width, vi.height)) {
    env->ThrowError("ConvertTo%s: a %dx%d picture does not fit %s (it needs an even %s): %s", name,
                    vi.width, vi.height, name, EvenSides(to),
                    EvenSizeFix(to, vi.width, vi.height).c_str());
  }
  if (!vi.IsRGB()) {
    const ClipColour own = ColourOf(clip);
    if (!matrix_given.Defined() || !to.rgb) {
      colour = own;
    } else {  // the matrix given, the clip's primaries and transfer
      const ClipColour given = colour;
      colour = own;
      colour.matrix = given.matrix;
      colour.full_range = given.full_range;
    }
  }
  return new Convert(clip, to, colour);
}

}  // namespace

void RegisterMediaFunctions(Environment& env) {
  RegisterFFmpegSource(env);
  RegisterImageSource(env);
  // ConvertToRGB24, ..., one for each pixel format.
  for (int i = 0; i < kPixelFormatCount; ++i) {
    const PixelFormat& f = FormatOf(PixelId(i));
    const std::string name = std::string("ConvertTo") + f.name;
    env.AddFunction(name.c_str(), kConvert.signature(), CreateConvert,
                    const_cast<PixelFormat*>(&f));
  }
  RegisterSwsResizers(env);
  RegisterAudioResampler(env);
}

}  // namespace qv::host
