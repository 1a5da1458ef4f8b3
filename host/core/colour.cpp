/*
 * Works out which colour a clip's samples are in, and converts that description to and from names.
 * ColourOf follows a chain of filters down to the first clip that states a colour, and falls back
 * on the convention for the picture's size. WarnMixedColour compares two such results and words
 * the advice with MatrixArgument. YuvColour and RgbColour build the descriptions that the parser
 * and the convention give out. The only state is constant tables.
 */
#include "host/core/colour.h"

#include <strings.h>

#include <cmath>

#include "host/core/properties.h"
#include "host/core/warning.h"

namespace qv::host {
namespace {

// A GenericVideoFilter's child, reached through a pointer to the member it declares.
struct ChildOf : GenericVideoFilter {
  // The member is protected in GenericVideoFilter, but naming it through a derived struct is
  // allowed and yields a pointer to a member of the base, so it works on filters that are not a
  // ChildOf.
  static const PClip& Get(GenericVideoFilter* f) { return f->*(&ChildOf::child); }
};

struct Name {
  int code;
  const char* name;
};

template <size_t N>
std::string Lookup(const Name (&names)[N], int code) {
  for (const Name& n : names) {
    if (n.code == code) return n.name;
  }
  // A code outside the table keeps its number in the text: matrix 3 reads "unknown (3)".
  return "unknown (" + std::to_string(code) + ")";
}

uint8_t Clamp8(double v) {
  // Clamped before the conversion, as a value such as 256 would otherwise wrap to 0.
  return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

}  // namespace

ClipColour YuvColour(int matrix, bool full_range) {
  ClipColour c;
  c.matrix = matrix;
  c.full_range = full_range;
  switch (matrix) {
    case colour::kBt709: c.primaries = c.transfer = 1; break;
    case colour::kBt2020:
    case colour::kBt2020c:
      c.primaries = 9;
      c.transfer = colour::kTransferBt2020;
      break;
    case colour::kBt470bg: c.primaries = 5, c.transfer = 6; break;
    // The matrix itself is kept as given; only primaries and transfer fall back, so kFcc comes out
    // with those of SMPTE 170M.
    default: c.primaries = c.transfer = colour::kSmpte170m; break;
  }
  return c;
}

ClipColour RgbColour(const ClipColour& from) {
  // Starts from a whole copy, so tagged and note carry over along with primaries and transfer.
  ClipColour c = from;
  c.matrix = colour::kRgb;
  c.full_range = true;
  c.chroma_location = 0;
  return c;
}

ClipColour ConventionalColour(const VideoInfo& vi) {
  if (vi.IsRGB()) {
    ClipColour c = RgbColour(YuvColour(colour::kBt709, false));
    // Set after RgbColour, which would otherwise leave the BT.709 transfer it was handed.
    c.transfer = colour::kTransferSrgb;
    return c;
  }
  // Either dimension is enough: 1280x528 counts as HD, 720x576 does not.
  return YuvColour(IsHdSize(vi.width, vi.height) ? colour::kBt709 : colour::kSmpte170m, false);
}

bool ParseMatrix(const std::string& name, ClipColour* colour) {
  struct Named {
    const char* name;
    int matrix;
    bool full;
  };
  static const Named kNames[] = {
      {"Rec601", colour::kSmpte170m, false}, {"Rec709", colour::kBt709, false},
      {"Rec2020", colour::kBt2020, false},   {"PC.601", colour::kSmpte170m, true},
      {"PC.709", colour::kBt709, true},      {"PC.2020", colour::kBt2020, true},
      {"PC601", colour::kSmpte170m, true},   {"PC709", colour::kBt709, true},
      {"PC2020", colour::kBt2020, true},
  };
  for (const Named& n : kNames) {
    // On a match the whole of *colour is replaced, tagged and note included; without one it is
    // left untouched.
    if (strcasecmp(n.name, name.c_str()) == 0) {
      *colour = YuvColour(n.matrix, n.full);
      return true;
    }
  }
  return false;
}

std::string MatrixArgument(const ClipColour& c) {
  const char* number = nullptr;
  switch (c.matrix) {
    case colour::kBt709: number = "709"; break;
    case colour::kBt470bg:
    case colour::kSmpte170m: number = "601"; break;
    case colour::kBt2020:
    case colour::kBt2020c: number = "2020"; break;
    default: return MatrixName(c.matrix);
  }
  // Gives the dotted spelling, such as "PC.601", which ParseMatrix reads back. Both 601 matrices
  // share one name, so kBt470bg comes back as kSmpte170m.
  return std::string(c.full_range ? "PC." : "Rec") + number;
}

std::string MatrixName(int matrix) {
  static const Name kNames[] = {
      {colour::kRgb, "RGB"},
      {colour::kBt709, "Rec709"},
      {colour::kUnspecified, "unspecified"},
      {colour::kFcc, "FCC"},
      {colour::kBt470bg, "Rec601 (BT.470BG)"},
      {colour::kSmpte170m, "Rec601"},
      {colour::kSmpte240m, "SMPTE240M"},
      {colour::kBt2020, "Rec2020"},
      {colour::kBt2020c, "Rec2020 (constant luminance)"},
  };
  return Lookup(kNames, matrix);
}

std::string PrimariesName(int primaries) {
  static const Name kNames[] = {{1, "bt709"},     {2, "unspecified"}, {4, "bt470m"},
                                {5, "bt470bg"},   {6, "smpte170m"},   {7, "smpte240m"},
                                {8, "film"},      {9, "bt2020"},      {10, "smpte428"},
                                {11, "smpte431"}, {12, "smpte432"},   {22, "ebu3213"}};
  return Lookup(kNames, primaries);
}

std::string TransferName(int transfer) {
  static const Name kNames[] = {{1, "bt709"},
                                {2, "unspecified"},
                                {4, "gamma22"},
                                {5, "gamma28"},
                                {6, "smpte170m"},
                                {7, "smpte240m"},
                                {8, "linear"},
                                {11, "iec61966-2-4"},
                                {13, "iec61966-2-1 (sRGB)"},
                                {14, "bt2020-10"},
                                {15, "bt2020-12"},
                                {16, "smpte2084 (PQ)"},
                                {18, "arib-std-b67 (HLG)"}};
  return Lookup(kNames, transfer);
}

std::string ChromaLocationName(int location) {
  static const Name kNames[] = {{0, "unspecified"}, {1, "left"}, {2, "center"},
                                {3, "topleft"},     {4, "top"},  {5, "bottomleft"},
                                {6, "bottom"}};
  return Lookup(kNames, location);
}

Color ColorFromRgb(uint32_t argb, const ClipColour& c) {
  // BT.601 in limited range, and RGB clips, by the one formula the host has always used.
  const bool bt601 = c.matrix == colour::kSmpte170m || c.matrix == colour::kBt470bg;
  if (c.matrix == colour::kRgb || (bt601 && !c.full_range)) return ColorFromRgb(argb);
  // These BT.601 weights stay in force for each matrix that the next two lines do not name.
  double kr = 0.299, kb = 0.114;
  if (c.matrix == colour::kBt709) kr = 0.2126, kb = 0.0722;
  if (c.matrix == colour::kBt2020 || c.matrix == colour::kBt2020c) kr = 0.2627, kb = 0.0593;
  // Starts from the plain conversion for its r, g and b; only y, u and v are replaced.
  Color out = ColorFromRgb(argb);
  const double r = out.r / 255.0, g = out.g / 255.0, b = out.b / 255.0;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  // The divisors scale u and v to -0.5..0.5. Pure red in limited BT.709 has y = 0.2126 and v =
  // 0.5, which become Y 63 and V 240. In full range the same v gives 255.5, which the clamp holds
  // at 255.
  const double u = (b - y) / (2 * (1 - kb)), v = (r - y) / (2 * (1 - kr));
  const double ys = c.full_range ? 255 : 219, cs = c.full_range ? 255 : 224;
  const double y0 = c.full_range ? 0 : 16;
  out.y = Clamp8(y0 + ys * y);
  out.u = Clamp8(128 + cs * u);
  out.v = Clamp8(128 + cs * v);
  return out;
}

ClipColour ColourOf(const PClip& clip) {
  IClip* c = clip.get();
  while (c) {
    // Properties are asked first, so they win over OwnColour where a clip has both.
    if (auto* p = dynamic_cast<PropertiesClip*>(c)) return p->Properties().colour;
    if (auto* p = dynamic_cast<ColourClip*>(c)) return p->OwnColour();
    auto* f = dynamic_cast<GenericVideoFilter*>(c);
    // A clip that states no colour and is no GenericVideoFilter has no child to reach, so the walk
    // ends here.
    if (!f) break;
    c = ChildOf::Get(f).get();
  }
  // The convention goes by the outermost clip, not the one where the walk stopped: a 640x360
  // result counts as BT.601 whatever size lies beneath it.
  return clip ? ConventionalColour(clip->GetVideoInfo()) : ClipColour{};
}

void WarnMixedColour(const char* function, const PClip& a, const char* a_name, const PClip& b,
                     const char* b_name) {
  if (!a || !b) return;
  const VideoInfo& va = a->GetVideoInfo();
  const VideoInfo& vb = b->GetVideoInfo();
  if (!va.HasVideo() || !vb.HasVideo() || va.IsRGB() || vb.IsRGB()) return;
  const ClipColour ca = ColourOf(a), cb = ColourOf(b);
  // Primaries and transfer may differ without a warning.
  if (ca.SameSamples(cb)) return;
  const PixelFormat* pf = PixelFormatOf(vb.pixel_type);
  // The advice takes the second clip through RGB and back to its own pixel format, this time with
  // the first clip's matrix and range.
  const std::string text = std::string(function) + ": " + a_name + " is " + MatrixArgument(ca) +
                           " and " + b_name + " " + MatrixArgument(cb) +
                           ", so their colours do not match; convert " + b_name +
                           " with .ConvertToRGB32().ConvertTo" + (pf ? pf->name : "YV12") +
                           "(matrix=\"" + MatrixArgument(ca) + "\") first";
  Warn(text);
}

}  // namespace qv::host
