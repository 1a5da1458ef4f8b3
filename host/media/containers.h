// The containers the command writes through FFmpeg's muxers, by file extension, each with the
// codecs it gets unless others are asked for. Header only and free of FFmpeg, so that a build
// without FFmpeg still knows these names (to say that they need it).
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace qv::host {

struct Container {
  const char* extension;  // lower case, with the dot
  const char* muxer;      // FFmpeg's name for it
  const char* video;      // the default video encoder
  const char* audio;      // the default audio encoder
};

inline constexpr Container kContainers[] = {
    {".mp4", "mp4", "libx264", "aac"},          {".m4v", "mp4", "libx264", "aac"},
    {".mov", "mov", "libx264", "aac"},          {".mkv", "matroska", "libx264", "aac"},
    {".webm", "webm", "libvpx-vp9", "libopus"}, {".avi", "avi", "libx264", "libmp3lame"},
    {".ts", "mpegts", "libx264", "aac"},        {".mpg", "mpeg", "mpeg2video", "mp2"},
};

// The container a file name's extension (any case) stands for, or null.
inline const Container* ContainerOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  std::string ext = path.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const Container& c : kContainers) {
    if (ext == c.extension) return &c;
  }
  return nullptr;
}

// ".mp4 .m4v .mov ..." for messages.
inline std::string ContainerExtensions() {
  std::string list;
  for (const Container& c : kContainers)
    list += (list.empty() ? "" : " ") + std::string(c.extension);
  return list;
}

}  // namespace qv::host
