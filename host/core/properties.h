// What the host knows of a clip beyond its VideoInfo: facts a frame server's clip does not
// carry (the sample aspect ratio, what a file source read and did). The host's own clips that
// know them implement PropertiesClip; host filters that keep the picture pass their child's
// on. A clip that has none (a plugin's filter) has square samples and nothing to tell.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "avisynth.h"

namespace qv::host {

struct ClipProperties {
  int sar_num = 1, sar_den = 1;  // the sample (pixel) aspect ratio, reduced
  bool sar_known = false;        // false: nothing says, taken as 1:1
  // Lines --info prints after the clip's properties, as "name: value".
  std::vector<std::pair<std::string, std::string>> info;
};

class PropertiesClip {
 public:
  virtual ClipProperties Properties() = 0;

 protected:
  ~PropertiesClip() = default;
};

inline ClipProperties PropertiesOf(const PClip& clip) {
  if (auto* p = dynamic_cast<PropertiesClip*>(clip.get())) return p->Properties();
  return {};
}

}  // namespace qv::host
