#include "album/album.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "album/feather.h"
#include "album/layout.h"
#include "plugin/clip_checks.h"
#include "plugin/registration.h"
#include "resample/resample.h"

namespace qv {
namespace {

constexpr AlbumTexts kAlbumTexts = {
    "Album",
    "%s:photoframe number on Album clip does not exist.",
    "%s: Album clip is short and does not have that many frames for resizing .",
    nullptr,
};

constexpr AlbumTexts kMAlbumTexts = {
    "MAlbum",
    "%s:photoframe number on MAlbum clip does not exist.",
    "%s: MAlbum clip is short and does not have that many frames for resizing .",
    "%s:merge must not be negative and not more than 50.",
};

// Stands for the last column or row of the frame in a right or bottom edge.
constexpr int kLastPixel = 32767;

inline Rect Divided(const Rect& r, int d) {
  return Rect{r.left / d, r.top / d, r.width / d, r.height / d};
}

// Packed layouts: every byte of a band pixel, weights 0, 1, ..., K - 1 from the edge.
template <int kBytesPerPixel>
void FeatherPacked(const PVideoFrame& pic, const PVideoFrame& base, const Rect& out, int K) {
  FeatherPlane(pic->GetWritePtr(), pic->GetPitch(), base->GetReadPtr(), base->GetPitch(),
               kBytesPerPixel, out, K, 1, K);
}

// Planar layouts: the luma like a packed plane; chroma only under the even band positions
// and every second pixel along the band, which is chroma band j with weight 2 j.
void FeatherPlanar(const PVideoFrame& pic, const PVideoFrame& base, const Rect& out, int K) {
  for (const PlaneFacts& p : PlanesOf(Layout::Planar)) {
    const bool luma = p.divisor == 1;
    FeatherPlane(pic->GetWritePtr(p.id), pic->GetPitch(p.id), base->GetReadPtr(p.id),
                 base->GetPitch(p.id), 1, Divided(out, p.divisor), luma ? K : (K + 1) / 2,
                 luma ? 1 : 2, K);
  }
}

typedef void (*FeatherFn)(const PVideoFrame& pic, const PVideoFrame& base, const Rect& out, int K);
constexpr FeatherFn kFeathers[] = {
    FeatherPacked<3>,  // Layout::RGB24
    FeatherPacked<4>,  // Layout::RGB32
    FeatherPacked<2>,  // Layout::YUY2: a pixel's luma byte and the chroma byte beside it
    FeatherPlanar,     // Layout::Planar
};
static_assert(sizeof(kFeathers) / sizeof(kFeathers[0]) == kLayoutCount, "one per layout");

// Copies the rectangle r (storage rows) of every plane from src to dst.
void CopyRect(const PVideoFrame& src, const PVideoFrame& dst, const Rect& r, Layout layout) {
  const int bpp = FactsOf(layout).bytes_per_pixel;
  for (const PlaneFacts& p : PlanesOf(layout)) {
    const Rect c = Divided(r, p.divisor);
    const int sp = src->GetPitch(p.id), dp = dst->GetPitch(p.id);
    const BYTE* s = src->GetReadPtr(p.id) + ptrdiff_t(c.top) * sp + ptrdiff_t(c.left) * bpp;
    BYTE* d = dst->GetWritePtr(p.id) + ptrdiff_t(c.top) * dp + ptrdiff_t(c.left) * bpp;
    for (int y = 0; y < c.height; ++y)
      std::memcpy(d + ptrdiff_t(y) * dp, s + ptrdiff_t(y) * sp, size_t(c.width) * bpp);
  }
}

}  // namespace

AlbumSettings ReadAlbumSettings(const AVSValue& args) {
  AlbumSettings s;
  s.preset = args[AlbumArg::preset].AsBool(s.preset);
  s.nphotos = args[AlbumArg::nphotos].AsInt(s.nphotos);
  s.position = args[AlbumArg::position].AsInt(s.position);
  s.startframe = args[AlbumArg::startframe].AsInt(s.startframe);
  s.endframe = args[AlbumArg::endframe].AsInt(s.endframe);
  s.photoframe = args[AlbumArg::photoframe].AsInt(s.photoframe);
  s.border = args[AlbumArg::border].AsInt(s.border);
  s.inxl = args[AlbumArg::inxl].AsInt(s.inxl);
  s.inyt = args[AlbumArg::inyt].AsInt(s.inyt);
  s.inxr = args[AlbumArg::inxr].AsInt(s.inxr);
  s.inyb = args[AlbumArg::inyb].AsInt(s.inyb);
  s.outxl = args[AlbumArg::outxl].AsInt(s.inxl);
  s.outyt = args[AlbumArg::outyt].AsInt(s.inyt);
  s.outxr = args[AlbumArg::outxr].AsInt(s.inxr);
  s.outyb = args[AlbumArg::outyb].AsInt(s.inyb);
  return s;
}

Album::Album(PClip base, PClip album, const AlbumSettings& settings, IScriptEnvironment* env)
    : Album(kAlbumTexts, base, album, settings, 0, env) {}

Album::Album(const AlbumTexts& texts, PClip base, PClip album, const AlbumSettings& s, int merge,
             IScriptEnvironment* env)
    : GenericVideoFilter(base),
      albumclip(album),
      preset(s.preset),
      nphotos(s.nphotos),
      position(s.position),
      startframe(s.startframe),
      endframe(s.endframe),
      photoframe(s.photoframe),
      border(s.border),
      inxl(s.inxl),
      inyt(s.inyt),
      inxr(s.inxr),
      inyb(s.inyb),
      outxl(s.outxl),
      outyt(s.outyt),
      outxr(s.outxr),
      outyb(s.outyb),
      fixedphoto(s.photoframe >= 0) {
  const char* const name = texts.name;
  const VideoInfo& avi = albumclip->GetVideoInfo();
  layout_ = CheckClipPair(name, vi, avi, false, env);

  if (startframe < 0 || startframe >= vi.num_frames)
    env->ThrowError("%s:startframe number on base clip is outside its range.", name);
  if (endframe == -1) endframe = vi.num_frames - 1;
  if (endframe < 0 || endframe > vi.num_frames || int64_t(endframe) < int64_t(startframe) + 8)
    env->ThrowError("%s:endframe number on base clip is incorrect.", name);

  // The magnitude in 64 bits: the most negative int has none in 32.
  const int64_t first_photo = fixedphoto ? int64_t(s.photoframe) : -int64_t(s.photoframe);
  if (first_photo >= avi.num_frames) env->ThrowError(texts.photoframe_missing, name);
  photoframe = int(first_photo);
  if (!fixedphoto && int64_t(endframe) - startframe + photoframe + 1 > avi.num_frames)
    env->ThrowError(texts.clip_short, name);

  if (preset) {
    gridsize = ValidatePreset(name, nphotos, position, border, vi.width, vi.height, env);
  } else {
    if (inxr == kLastPixel) inxr = vi.width - 1;
    if (outxr == kLastPixel) outxr = vi.width - 1;
    if (inyb == kLastPixel) inyb = vi.height - 1;
    if (outyb == kLastPixel) outyb = vi.height - 1;
    auto outside = [](int v, int size) { return v < 0 || v > size - 1; };
    if (outside(inxl, vi.width) || outside(inxr, vi.width) || outside(outxl, vi.width) ||
        outside(outxr, vi.width) || outside(inyt, vi.height) || outside(inyb, vi.height) ||
        outside(outyt, vi.height) || outside(outyb, vi.height))
      env->ThrowError("%s:x values should be between 0 and %d, Y values should be between 0 and %d",
                      name, vi.width, vi.height);
    if (inxl >= inxr || inyt >= inyb || outxl >= outxr || outyt >= outyb)
      env->ThrowError(
          "%s:top left input or output coordinates must be less than bottom right coordinates.",
          name);
  }
  if (texts.merge_invalid && (merge < 0 || merge > 50)) env->ThrowError(texts.merge_invalid, name);
  if (preset) ValidateTileInsideFrame(name, nphotos, position, border, env);
}

Album::~Album() {
  albumclip = nullptr;
}

bool Album::Select(int n, IScriptEnvironment* env, PVideoFrame* photo, Rect* in, Rect* out) const {
  if (n < startframe || n > endframe) return false;
  const int W = vi.width, H = vi.height;
  const bool bottom_up = FactsOf(layout_).bottom_up;
  if (preset) {
    *in = SnapRect(Rect{0, 0, W, H}, H, bottom_up);
    *out = SnapRect(TileRect(nphotos, position, border, W, H), H, bottom_up);
  } else {
    *in = SnapRect(Rect{inxl, inyt, inxr - inxl + 1, inyb - inyt + 1}, H, bottom_up);
    *out = SnapRect(Rect{outxl, outyt, outxr - outxl + 1, outyb - outyt + 1}, H, bottom_up);
  }
  // An input rectangle of 2 or 3 pixels snaps to nothing: there is no picture to show.
  if (in->width < 2 || in->height < 2 || out->width < 2 || out->height < 2) return false;
  *photo = albumclip->GetFrame(fixedphoto ? photoframe : photoframe + (n - startframe), env);
  return true;
}

PVideoFrame Album::GetFrame(int n, IScriptEnvironment* env) {
  PVideoFrame base = child->GetFrame(n, env);
  PVideoFrame photo;
  Rect in, out;
  if (!Select(n, env, &photo, &in, &out)) return base;
  Paste(base, photo, in, out, layout_, vi, env);
  return base;
}

MAlbum::MAlbum(PClip base, PClip album, const AlbumSettings& settings, int merge_percent,
               IScriptEnvironment* env)
    : Album(kMAlbumTexts, base, album, settings, merge_percent, env), merge(merge_percent) {}

MAlbum::~MAlbum() = default;

PVideoFrame MAlbum::GetFrame(int n, IScriptEnvironment* env) {
  PVideoFrame base = child->GetFrame(n, env);
  PVideoFrame photo;
  Rect in, out;
  if (!Select(n, env, &photo, &in, &out)) return base;
  const int K = int(int64_t(merge) * std::min(out.width, out.height) / 100);
  env->MakeWritable(&base);
  PVideoFrame picture = env->NewVideoFrame(vi, 16);
  PasteInto(photo, in, picture, out, layout_, vi, env);
  if (K > 0) kFeathers[static_cast<int>(layout_)](picture, base, out, K);
  CopyRect(picture, base, out, layout_);
  return base;
}

AVSValue Create_Album(AVSValue args, void*, IScriptEnvironment* env) {
  return new Album(args[AlbumArg::base].AsClip(), args[AlbumArg::albumclip].AsClip(),
                   ReadAlbumSettings(args), env);
}

AVSValue Create_MAlbum(AVSValue args, void*, IScriptEnvironment* env) {
  return new MAlbum(args[MAlbumArg::base].AsClip(), args[MAlbumArg::albumclip].AsClip(),
                    ReadAlbumSettings(args), args[MAlbumArg::merge].AsInt(20), env);
}

}  // namespace qv
