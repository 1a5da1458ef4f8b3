// Geometry of a photo-album page: the grid, the tile of a position, the checks of the tile
// arguments, and the snapping of a display rectangle to the rectangle that is copied.
#pragma once

#include "avisynth.h"
#include "resample/rect.h"

namespace qv {

// Cells per row and per column of a page laid out for nphotos photos: the square root of
// nphotos, rounded up (1 for 1, 2 for 2..4, 3 for 5..9, 4 for 10..16).
int GridSize(int nphotos);

// The tile of `position` (from 1, left to right, then top to bottom) on a page for nphotos
// photos, with `border` pixels free on every side, in a W x H frame. Display coordinates
// (row 0 at the top). On a 2 x 2 page (1 < nphotos < 5) positions 5..8 are half-size tiles
// centred on the top, bottom, left and right edges.
Rect TileRect(int nphotos, int position, int border, int W, int H);

// The storage rectangle of a display rectangle: the top turned into a storage row for
// layouts that store their rows bottom-up, then every value lowered to a multiple of 4.
Rect SnapRect(const Rect& display, int H, bool bottom_up);

// Checks the tile arguments of a filter named `name` on a W x H frame and raises the first
// failure through env->ThrowError. Returns GridSize(nphotos).
int ValidatePreset(const char* name, int nphotos, int position, int border, int W, int H,
                   IScriptEnvironment* env);

// Refuses the tile arguments that ValidatePreset lets through but that would place the tile
// partly outside the frame: another position than 1 on a one-photo page, a negative border.
void ValidateTileInsideFrame(const char* name, int nphotos, int position, int border,
                             IScriptEnvironment* env);

}  // namespace qv
