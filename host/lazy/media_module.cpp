// The module's side: its one exported function.
#include "host/lazy/media_module.h"

namespace qv::host {
namespace {

#ifdef QV_HAVE_SERVE
void Serve(serve::ClipMaker make, const serve::ServeOptions& options,
           const std::function<void(const std::string& url)>& ready) {
  // The server must exist before ready can pass on its url, and ready must come before Run, which
  // holds the thread while serving.
  serve::Server server(std::move(make), options);
  ready(server.url());
  server.Run();
}
#endif

// Filled by position, so the order must match the fields of MediaEntryPoints.
const MediaEntryPoints kEntryPoints = {
    kMediaModuleVersion,
    RegisterMediaFunctions,
    NewEncodedSink,
    NewPngSink,
    NewSheetSink,
    PngName,
#ifdef QV_HAVE_SERVE
    Serve,
    serve::IsSingleAddress,
#else
    nullptr,
    nullptr,
#endif
};

}  // namespace
}  // namespace qv::host

// C linkage keeps the name unmangled, as the loader's dlsym lookup requires.
extern "C" __attribute__((visibility("default"))) const qv::host::MediaEntryPoints*
QuadrivistaMediaEntryPoints() {
  return &qv::host::kEntryPoints;
}
