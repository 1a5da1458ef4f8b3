// Nearest-neighbour rectangle resampling: one Columns/Rows pair per pixel layout, and the
// paste sequence every filter uses to put a scaled picture into a frame.
#pragma once

#include "avisynth.h"
#include "resample/pixel.h"
#include "resample/rect.h"

namespace qv {

// (source, destination, source rows, source width, destination rows, destination width,
//  source pitch, destination pitch); widths in pixels, pitches in bytes.
typedef void (*ResampleFn)(const BYTE* src, BYTE* dst, int src_rows, int src_width, int dst_rows,
                           int dst_width, int src_pitch, int dst_pitch);

void ResampleColumnsRGB32(const BYTE*, BYTE*, int, int, int, int, int, int);
void ResampleRowsRGB32(const BYTE*, BYTE*, int, int, int, int, int, int);
void ResampleColumnsRGB24(const BYTE*, BYTE*, int, int, int, int, int, int);
void ResampleRowsRGB24(const BYTE*, BYTE*, int, int, int, int, int, int);
void ResampleColumnsYUY2(const BYTE*, BYTE*, int, int, int, int, int, int);
void ResampleRowsYUY2(const BYTE*, BYTE*, int, int, int, int, int, int);
void ResampleColumnsPlane(const BYTE*, BYTE*, int, int, int, int, int, int);
void ResampleRowsPlane(const BYTE*, BYTE*, int, int, int, int, int, int);

struct ResamplePair {
  ResampleFn columns;
  ResampleFn rows;
};

// The routine pair of a layout.
const ResamplePair& ResamplePairFor(Layout layout);

// Scales the source rectangle `in` of `src` into the rectangle `out` of `dst`, through one
// temporary frame from env->NewVideoFrame(vi, 16): a Columns pass into the temporary frame,
// then a Rows pass into `dst`, per plane for planar layouts (chroma with every value halved).
// Both rectangles are in storage rows (already snapped). `dst` must be writable.
void PasteInto(const PVideoFrame& src, const Rect& in, const PVideoFrame& dst, const Rect& out,
               Layout layout, const VideoInfo& vi, IScriptEnvironment* env);

// The paste sequence: makes `base` writable, then PasteInto(src, in, base, out, ...).
void Paste(PVideoFrame& base, const PVideoFrame& src, const Rect& in, const Rect& out,
           Layout layout, const VideoInfo& vi, IScriptEnvironment* env);

}  // namespace qv
