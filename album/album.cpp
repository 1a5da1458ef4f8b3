#include "album/album.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// How a plane of a layout feathers for a feather width K: packed layouts blend every byte of
// a band pixel with weights 0, 1, ..., K - 1 from the edge (a YUY2 pixel's luma byte and the
// chroma byte beside it); planar layouts blend the luma alike, and the chroma only under the
// even band positions and every second pixel along the band, which is chroma band j with
// weight 2 j.
struct PlaneFeather {
  int bpp, bands, step;
};

PlaneFeather FeatherOf(Layout layout, const PlaneFacts& p, int K) {
  if (!FactsOf(layout).planar) return {FactsOf(layout).bytes_per_pixel, K, 1};
  return p.divisor == 1 ? PlaneFeather{1, K, 1} : PlaneFeather{1, (K + 1) / 2, 2};
}

// Rows blended at a time in a buffer of the thread's, small enough to stay in the first-level
// cache at 4K.
constexpr int kBlendRows = 4;

// Puts the picture (every plane at its origin, of out's size) into the rectangle out
// of base, feathered into what base shows there: a few rows at a time, each row copied into a
// buffer, blended with base's row and written back, so that every row of the rectangle is read
// and written once.
void BlendInto(const PVideoFrame& picture, const PVideoFrame& base, const Rect& out, Layout layout,
               int K) {
  thread_local std::vector<BYTE> rows;
  for (const PlaneFacts& p : PlanesOf(layout)) {
    const PlaneFeather f = FeatherOf(layout, p, K);
    const Rect c = Divided(out, p.divisor);
    const size_t row_bytes = size_t(c.width) * f.bpp;
    if (rows.size() < row_bytes * kBlendRows) rows.resize(row_bytes * kBlendRows);
    const int sp = picture->GetPitch(p.id), bp = base->GetPitch(p.id);
    const BYTE* s = picture->GetReadPtr(p.id);
    BYTE* b = base->GetWritePtr(p.id) + ptrdiff_t(c.top) * bp + ptrdiff_t(c.left) * f.bpp;
    for (int y0 = 0; y0 < c.height; y0 += kBlendRows) {
      const int y1 = std::min(c.height, y0 + kBlendRows);
      for (int y = y0; y < y1; ++y)
        std::memcpy(&rows[size_t(y - y0) * row_bytes], s + ptrdiff_t(y) * sp, row_bytes);
      BYTE* const b0 = b + ptrdiff_t(y0) * bp;
      FeatherRowsOf(rows.data(), int(row_bytes), b0, bp, f.bpp, c.width, c.height, y0, y1, f.bands,
                    f.step, K);
      for (int y = y0; y < y1; ++y)
        std::memcpy(b0 + ptrdiff_t(y - y0) * bp, &rows[size_t(y - y0) * row_bytes], row_bytes);
    }
  }
}

// Copies, in every plane, the block of r's size at (src_x, src_y) of src to the rectangle r of dst
// (storage rows; src_x and src_y multiples of 4 like r's corner).
void CopyRect(const PVideoFrame& src, int src_x, int src_y, const PVideoFrame& dst, const Rect& r,
              Layout layout) {
  const int bpp = FactsOf(layout).bytes_per_pixel;
  for (const PlaneFacts& p : PlanesOf(layout)) {
    const Rect c = Divided(r, p.divisor);
    const int sx = src_x / p.divisor, sy = src_y / p.divisor;
    const int sp = src->GetPitch(p.id), dp = dst->GetPitch(p.id);
    const BYTE* s = src->GetReadPtr(p.id) + ptrdiff_t(sy) * sp + ptrdiff_t(sx) * bpp;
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
  still_ = nullptr;
  still_photo_ = nullptr;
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

PVideoFrame Album::ScaledTile(const PVideoFrame& photo, const Rect& in, const Rect& out,
                              IScriptEnvironment* env) const {
  VideoInfo tile = vi;
  tile.width = out.width;
  tile.height = out.height;
  PVideoFrame scaled = env->NewVideoFrame(tile, 16);
  PasteInto(photo, in, scaled, Rect{0, 0, out.width, out.height}, layout_, vi, env);
  return scaled;
}

PVideoFrame Album::ScaledStill(const PVideoFrame& photo, const Rect& in, const Rect& out,
                               IScriptEnvironment* env) {
  // A playing clip's frames are scaled as they come: holding the last one to tell whether the
  // next is the same would keep every frame of a moving clip from going back to its source
  // until the next one comes, which costs a moving album more than a still one gains.
  if (!fixedphoto) return PVideoFrame();
  // Held by this filter, the frame cannot be written while it is the one last seen, so the
  // same frame handed out again still shows the picture that was scaled.
  std::lock_guard<std::mutex> lock(still_mutex_);
  if (photo != still_photo_) {
    still_photo_ = photo;
    still_ = nullptr;
    return PVideoFrame();
  }
  if (!still_) still_ = ScaledTile(photo, in, out, env);
  return still_;
}

PVideoFrame Album::GetFrame(int n, IScriptEnvironment* env) {
  PVideoFrame base = child->GetFrame(n, env);
  PVideoFrame photo;
  Rect in, out;
  if (!Select(n, env, &photo, &in, &out)) return base;
  env->MakeWritable(&base);
  if (const PVideoFrame still = ScaledStill(photo, in, out, env)) {
    CopyRect(still, 0, 0, base, out, layout_);
  } else {
    PasteInto(photo, in, base, out, layout_, vi, env);
  }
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
  PVideoFrame picture = ScaledStill(photo, in, out, env);
  if (!picture) picture = ScaledTile(photo, in, out, env);
  if (K > 0) {
    BlendInto(picture, base, out, layout_, K);
  } else {
    CopyRect(picture, 0, 0, base, out, layout_);
  }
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
