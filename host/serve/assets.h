// The page's own files, built into the program (made from host/serve/page/ at build time).
#pragma once

#include <cstddef>

namespace qv::host::serve {

struct Asset {
  const char* path;  // "/", "/app.js", ...
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace qv::host::serve
