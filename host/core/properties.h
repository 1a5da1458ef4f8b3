// What the host knows of a clip beyond its VideoInfo: facts a frame server's clip does not
// carry (the sample aspect ratio, the colour, what a file source read and did). The host's own
// sources that know them implement PropertiesClip; a clip that has none (a filter) has square
// samples and nothing to tell but its colour, which filters pass on (colour.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "avisynth.h"
#include "host/core/colour.h"

namespace qv::host {

struct ClipProperties {
  int sar_num = 1, sar_den = 1;  // the sample (pixel) aspect ratio, reduced
  bool sar_known = false;        // false: nothing says, taken as 1:1
  ClipColour colour;             // of the frames (PropertiesOf: as ColourOf finds it)
  // Lines --info prints after the clip's properties, as "name: value".
  std::vector<std::pair<std::string, std::string>> info;
};

class PropertiesClip {
 public:
  virtual ClipProperties Properties() = 0;

 protected:
  ~PropertiesClip() = default;
};

// A clip's own properties (none but its colour for a clip that has none).
inline ClipProperties PropertiesOf(const PClip& clip) {
  if (auto* p = dynamic_cast<PropertiesClip*>(clip.get())) return p->Properties();
  ClipProperties props;
  props.colour = ColourOf(clip);
  return props;
}

}  // namespace qv::host
