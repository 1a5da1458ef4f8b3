// The FFmpeg part of the command as a module of its own, loaded on first use: a script that
// names no FFmpeg function and writes no encoded output or picture never loads FFmpeg's
// libraries. The module hands out one table of entry points; the command reaches the media
// code only through it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/core/environment.h"
#include "host/media/media.h"
#include "host/output/sink.h"
#include "host/serve/serve.h"

namespace qv::host {

struct MediaEntryPoints {
  int version;  // kMediaModuleVersion of the module's build
  void (*register_functions)(Environment& env);
  std::unique_ptr<Sink> (*new_encoded_sink)(const std::string& path, const EncodeOptions& options,
                                            bool replace);
  std::unique_ptr<Sink> (*new_png_sink)(const std::string& pattern, bool replace);
  std::unique_ptr<Sink> (*new_sheet_sink)(const std::string& path, int every, bool replace);
  std::string (*png_name)(const std::string& pattern, int n);
  // The preview server until it is interrupted; ready(url) once it listens. Null when the
  // module was built without it.
  void (*serve)(serve::ClipMaker make, const serve::ServeOptions& options,
                const std::function<void(const std::string& url)>& ready);
  bool (*is_single_address)(const std::string& address);  // null with serve
};

constexpr int kMediaModuleVersion = 1;
constexpr char kMediaModuleEntry[] = "QuadrivistaMediaEntryPoints";

// The module's entry points, the module loaded on the first call (from beside the command, or
// from where the installed command finds its plugin). Throws IoError when it cannot be
// loaded.
const MediaEntryPoints& Media();

// Makes env register the media functions when a script first names a function env does not
// know.
void RegisterMediaOnDemand(Environment& env);

}  // namespace qv::host
