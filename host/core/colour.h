// The colour of a clip's frames: the YUV matrix and range its samples are in, the primaries and
// transfer of the picture they stand for, and where the chroma samples sit. The numbers are the
// code points of ITU-T H.273, which FFmpeg's AVCOL_* values share, so that they go to and from
// files unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "avisynth.h"
#include "host/core/formats.h"

namespace qv::host {

namespace colour {
// Matrices.
constexpr int kRgb = 0, kBt709 = 1, kUnspecified = 2, kFcc = 4, kBt470bg = 5, kSmpte170m = 6,
              kSmpte240m = 7, kBt2020 = 9, kBt2020c = 10;
// Primaries: 1 BT.709, 5 BT.470BG, 6 SMPTE 170M, 9 BT.2020. Transfers: 1 BT.709, 6 SMPTE
// 170M, 8 linear, 13 sRGB, 14 BT.2020 10-bit, 16 PQ (SMPTE 2084), 18 HLG (ARIB STD-B67).
constexpr int kTransferLinear = 8, kTransferSrgb = 13, kTransferBt2020 = 14, kTransferPq = 16,
              kTransferHlg = 18;
// Chroma locations: 0 unspecified, 1 left (MPEG-2, H.264), 2 centre (MPEG-1, JPEG), 3 top left.
constexpr int kChromaLeft = 1, kChromaCenter = 2, kChromaTopLeft = 3;
}  // namespace colour

struct ClipColour {
  int matrix = colour::kSmpte170m;
  bool full_range = false;
  int primaries = colour::kSmpte170m;
  int transfer = colour::kSmpte170m;
  int chroma_location = colour::kChromaLeft;
  // Whether a source read the values from its file's tags (false: by the size convention).
  bool tagged = false;
  // What --info says besides ("tone-mapped from PQ, BT.2020", "tags unknown: ..."), or empty.
  std::string note;

  // The same YUV samples for the same picture: matrix and range agree (RGB clips always do).
  bool SameSamples(const ClipColour& o) const {
    return matrix == o.matrix && full_range == o.full_range;
  }
};

// Whether a picture of this size is HD, whose video is BT.709 unless it says otherwise.
inline bool IsHdSize(int width, int height) {
  return width >= 1280 || height >= 720;
}

// The colour of frames of vi that nothing else tells of: RGB as sRGB (full range, BT.709
// primaries); YUV of HD size BT.709, of smaller sizes BT.601, limited range.
ClipColour ConventionalColour(const VideoInfo& vi);
// A YUV colour of one of the named families: 601 (SMPTE 170M), 709 or 2020 (matrix 1, 6 or 9).
ClipColour YuvColour(int matrix, bool full_range);
// The colour of RGB frames made from a picture of `from` (its primaries and transfer kept).
ClipColour RgbColour(const ClipColour& from);

// Parses a matrix argument: "Rec601", "Rec709", "Rec2020", "PC.601", "PC.709", "PC.2020" (also
// without the dot, any case). False when unknown.
bool ParseMatrix(const std::string& name, ClipColour* colour);
// The argument that names a clip's matrix and range ("Rec709", "PC.601"), or its matrix's name
// ("RGB", "FCC") where there is no such argument.
std::string MatrixArgument(const ClipColour& c);
// Names as --info prints them: "Rec709", "limited", "bt709", "smpte2084", "left".
std::string MatrixName(int matrix);
std::string PrimariesName(int primaries);
std::string TransferName(int transfer);
std::string ChromaLocationName(int location);

// From $AARRGGBB; Y, U and V by the colour's matrix and range (BT.601 limited for RGB colours).
Color ColorFromRgb(uint32_t argb, const ClipColour& c);

// Clips that make their own colour, or pass on one other than their first child's: their
// OwnColour() is what ColourOf gives. Host filters derived from GenericVideoFilter that do neither
// need nothing: their child's colour is theirs.
class ColourClip {
 public:
  virtual ClipColour OwnColour() = 0;

 protected:
  ~ColourClip() = default;
};

// The colour of a clip's frames: its own (a source, a conversion), its child's (a filter that
// keeps colour), or by the convention for its size.
ClipColour ColourOf(const PClip& clip);

// Warns (see Warn: once a run, at the line of the call) when two YUV clips' samples are of
// different matrices or ranges, naming both ("the base clip", "clip 2") and the conversion of
// the second that fixes it.
void WarnMixedColour(const char* function, const PClip& a, const char* a_name, const PClip& b,
                     const char* b_name);

}  // namespace qv::host
