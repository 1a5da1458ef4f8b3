// The script functions the plugin registers, in registration order.
#pragma once

#include "avisynth.h"

namespace qv {

AVSValue Create_Album(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_PopUp(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_AlbumPop(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_MAlbum(AVSValue args, void* user_data, IScriptEnvironment* env);

struct Registration {
  const char* name;
  const char* signature;
  IScriptEnvironment::ApplyFunc create;
};

inline constexpr Registration kRegistrations[] = {
    {"Album",
     "cc[preset]b[nphotos]i[position]i[startframe]i[endframe]i[photoframe]i[border]i[inxl]i["
     "inyt]i[inxr]i[inyb]i[outxl]i[outyt]i[outxr]i[outyb]i",
     Create_Album},
    {"PopUp", "cciiii", Create_PopUp},
    {"AlbumPop", "cbic+i+", Create_AlbumPop},
    {"MAlbum",
     "cc[preset]b[nphotos]i[position]i[startframe]i[endframe]i[photoframe]i[border]i[inxl]i["
     "inyt]i[inxr]i[inyb]i[outxl]i[outyt]i[outxr]i[outyb]i[merge]i",
     Create_MAlbum},
};

inline constexpr const char kDescription[] = "Pictoscopia  Plugin";

}  // namespace qv
