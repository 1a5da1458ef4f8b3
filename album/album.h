// Album pastes a picture of a second clip into one tile of a photo-album page, or into a
// given rectangle, of the base clip's frames over a range of frames; MAlbum does the same and
// feathers the picture into the base frame along the rectangle's edges.
#pragma once

#include <mutex>

#include "avisynth.h"
#include "resample/pixel.h"
#include "resample/rect.h"

namespace qv {

// The settings a script gives an album filter, in the order of its arguments, defaults
// resolved. The output rectangle defaults to the input rectangle as given; 32767 for a right
// or bottom edge stands for the frame's last column or row.
struct AlbumSettings {
  bool preset = true;
  int nphotos = 9;
  int position = 1;
  int startframe = 0;
  int endframe = -1;   // -1: the last frame
  int photoframe = 0;  // below 0: the album clip plays, from frame -photoframe
  int border = 4;
  int inxl = 0, inyt = 0, inxr = 32767, inyb = 32767;
  int outxl = 0, outyt = 0, outxr = 32767, outyb = 32767;
};

// Reads the settings from the arguments preset to outyb of an Album or MAlbum call.
AlbumSettings ReadAlbumSettings(const AVSValue& args);

// What tells the two album filters apart in their messages.
struct AlbumTexts {
  const char* name;                // the registered name, put in place of every "%s"
  const char* photoframe_missing;  // the still or first album frame does not exist
  const char* clip_short;          // the playing album clip ends before the range does
  const char* merge_invalid;       // null for a filter without feathering
};

class Album : public GenericVideoFilter {
 public:
  Album(PClip base, PClip album, const AlbumSettings& settings, IScriptEnvironment* env);
  ~Album() override;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

 protected:
  // Stores the settings and runs every check, MAlbum's merge check included when
  // texts.merge_invalid is given.
  Album(const AlbumTexts& texts, PClip base, PClip album, const AlbumSettings& settings, int merge,
        IScriptEnvironment* env);

  // For a frame n that is to be changed: fetches its album frame and gives the source and
  // destination rectangles in storage rows. False when frame n passes through unchanged.
  bool Select(int n, IScriptEnvironment* env, PVideoFrame* photo, Rect* in, Rect* out) const;

  // The picture of a fixed album frame scaled from `in` into a frame of out's size, made the
  // second time the album clip hands out the same frame object and kept while it goes on doing
  // so; null until then, and for an album clip that plays. Scaling reads a third of the photo's
  // rows at the default size and writes the tile; the kept picture is only the tile to read.
  PVideoFrame ScaledStill(const PVideoFrame& photo, const Rect& in, const Rect& out,
                          IScriptEnvironment* env);

  // The album frame's `in` rectangle scaled into a new frame of out's size.
  PVideoFrame ScaledTile(const PVideoFrame& photo, const Rect& in, const Rect& out,
                         IScriptEnvironment* env) const;

  PClip albumclip;
  bool preset;
  int nphotos;
  int position;
  int startframe;
  int endframe;
  int photoframe;
  int border;
  int inxl, inyt, inxr, inyb;
  int outxl, outyt, outxr, outyb;
  int gridsize = 0;
  bool fixedphoto;

  Layout layout_ = Layout::RGB24;

 private:
  std::mutex still_mutex_;
  // The album frame last seen, held so that nobody can write it while it is, and its picture
  // scaled once the same frame came again.
  PVideoFrame still_photo_;
  PVideoFrame still_;
};

class MAlbum : public Album {
 public:
  MAlbum(PClip base, PClip album, const AlbumSettings& settings, int merge,
         IScriptEnvironment* env);
  ~MAlbum() override;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

 protected:
  int merge;  // feather width in percent of the rectangle's shorter side, 0 to 50
};

}  // namespace qv
