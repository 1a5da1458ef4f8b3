// Compiled by params_compile_check.cmake once as it is and once with each fault: as it is it
// compiles, and with a fault it must not.
#include "host/core/params.h"

namespace qv::host {

#if defined(QV_FAULT_MISSPELLED_NAME)
constexpr Params kCall{"cii[align]b", "clip left top align"};
int Read(const AVSValue& args) { return Args<kCall>(args).Get<kCall["lfet"]>().AsInt(); }
#elif defined(QV_FAULT_OTHER_BRACKET_NAME)
constexpr Params kCall{"cii[align]b", "clip left top aligned"};
#elif defined(QV_FAULT_NAME_MISSING)
constexpr Params kCall{"cii[align]b", "clip left top"};
#elif defined(QV_FAULT_NAME_TOO_MANY)
constexpr Params kCall{"cii[align]b", "clip left top align right"};
#elif defined(QV_FAULT_INDEX_PAST_THE_END)
constexpr Params kCall{"cii[align]b", "clip left top align"};
int Read(const AVSValue& args) { return Args<kCall>(args).Get<4>().AsInt(); }
#else
constexpr Params kCall{"cii[align]b", "clip left top align"};
int Read(const AVSValue& args) { return Args<kCall>(args).Get<kCall["left"]>().AsInt(); }
#endif

}  // namespace qv::host
