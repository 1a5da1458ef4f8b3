// quadrivista: loads the Quadrivista plugin and lists what it registered.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/environment.h"

namespace {

std::string SelfDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> plugins;
  bool functions = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--functions")) {
      functions = true;
    } else if (!std::strcmp(argv[i], "--plugin") && i + 1 < argc) {
      plugins.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "quadrivista: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }
  if (plugins.empty()) plugins.push_back(SelfDirectory() + "/libQuadrivista.so");
  qv::host::Environment env;
  try {
    for (const std::string& p : plugins) env.LoadPlugin(p);
  } catch (const AvisynthError& e) {
    std::fprintf(stderr, "quadrivista: %s\n", e.msg);
    return 3;
  }
  if (functions) {
    for (size_t p = 0; p < env.Plugins().size(); ++p) {
      std::printf("%s\n", env.Plugins()[p].description.c_str());
      for (const qv::host::Function& f : env.Functions()) {
        if (f.plugin == int(p)) std::printf("%s %s\n", f.name.c_str(), f.params.c_str());
      }
    }
  }
  return 0;
}
