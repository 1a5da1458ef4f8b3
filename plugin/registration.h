// The script functions the plugin registers, in registration order.
#pragma once

#include "avisynth.h"

namespace qv {

// All four have the shape of IScriptEnvironment::ApplyFunc. AvisynthPluginInit2 registers them
// with a null user_data, so they must not dereference it.
AVSValue Create_Album(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_PopUp(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_AlbumPop(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_MAlbum(AVSValue args, void* user_data, IScriptEnvironment* env);

struct Registration {
  const char* name;
  const char* signature;
  IScriptEnvironment::ApplyFunc create;
};

// Each filter's arguments by their position in its signature, so that create functions
// read them by name.
struct AlbumArg {
  enum : int {
    base,
    albumclip,
    preset,
    nphotos,
    position,
    startframe,
    endframe,
    photoframe,
    border,
    inxl,
    inyt,
    inxr,
    inyb,
    outxl,
    outyt,
    outxr,
    outyb,
    // Stays last, so that its value is the number of arguments before it, here 17.
    count
  };
};
struct MAlbumArg : AlbumArg {  // Album's arguments, then merge
  // merge takes index 17, right after Album's last argument, and this count of 18 hides the
  // inherited one.
  enum : int { merge = AlbumArg::count, count };
};
struct PopUpArg {
  enum : int { base, popclip, PopAtFrame, endframe, PopInFrame, zframes, count };
};
struct AlbumPopArg {
  enum : int { base, thumbnails, mode, clips, frames, count };
};

// A macro because adjacent string literals can be joined at compile time, which the constexpr
// arrays below cannot.
#define QV_ALBUM_SIGNATURE                                                                 \
  "cc[preset]b[nphotos]i[position]i[startframe]i[endframe]i[photoframe]i[border]i[inxl]i[" \
  "inyt]i[inxr]i[inyb]i[outxl]i[outyt]i[outxr]i[outyb]i"
inline constexpr char kAlbumSignature[] = QV_ALBUM_SIGNATURE;
inline constexpr char kMAlbumSignature[] = QV_ALBUM_SIGNATURE "[merge]i";
#undef QV_ALBUM_SIGNATURE
inline constexpr char kPopUpSignature[] = "cciiii";
// A '+' makes the item before it an array that arrives as a single argument, so clips and frames
// take one index each.
inline constexpr char kAlbumPopSignature[] = "cbic+i+";

// The number of items of a signature: its type letters outside the [names].
constexpr int ParamCount(const char* signature) {
  int n = 0;
  bool in_name = false;
  for (const char* c = signature; *c; ++c) {
    if (*c == '[' || *c == ']') {
      in_name = *c == '[';
    } else if (!in_name && *c != '+' && *c != '*') {
      ++n;
    }
  }
  return n;
}
// These asserts catch an argument added on one side only. They compare counts, not order, so
// swapping two items in a signature still compiles and must be matched by hand in its enum.
static_assert(ParamCount(kAlbumSignature) == AlbumArg::count, "one AlbumArg per item");
static_assert(ParamCount(kMAlbumSignature) == MAlbumArg::count, "one MAlbumArg per item");
static_assert(ParamCount(kPopUpSignature) == PopUpArg::count, "one PopUpArg per item");
static_assert(ParamCount(kAlbumPopSignature) == AlbumPopArg::count, "one AlbumPopArg per item");

inline constexpr Registration kRegistrations[] = {
    {"Album", kAlbumSignature, Create_Album},
    {"PopUp", kPopUpSignature, Create_PopUp},
    {"AlbumPop", kAlbumPopSignature, Create_AlbumPop},
    {"MAlbum", kMAlbumSignature, Create_MAlbum},
};

inline constexpr const char kDescription[] = "Pictoscopia  Plugin";

}  // namespace qv
