/*
 * Turns a format's layout into channel descriptions, then joins one of them with a frame to give a
 * pointer, pitch and step, so that callers run one loop over packed and planar pixels alike.
 */
#include "host/functions/channels.h"

#include "host/core/frames.h"

namespace qv::host {

int ChannelsOf(const PixelFormat& format, Channel out[4]) {
  switch (format.layout) {
    case Layout::kBgr: {
      // The bytes of a pixel are both the channel count and the step: 3 leaves out kA, 4 includes
      // it.
      const int n = format.bytes_per_pixel;
      const ChannelKind kinds[] = {ChannelKind::kB, ChannelKind::kG, ChannelKind::kR,
                                   ChannelKind::kA};
      for (int i = 0; i < n; ++i) out[i] = {kinds[i], PLANAR_Y, i, n, 1, 1};
      return n;
    }
    case Layout::kYuy2:
      out[0] = {ChannelKind::kY, PLANAR_Y, 0, 2, 1, 1};
      // In Y0 U Y1 V the luma comes every 2 bytes from byte 0, U every 4 from byte 1 and V every 4
      // from byte 3.
      out[1] = {ChannelKind::kU, PLANAR_Y, 1, 4, format.width_multiple(), 1};
      out[2] = {ChannelKind::kV, PLANAR_Y, 3, 4, format.width_multiple(), 1};
      return 3;
    case Layout::kPlanar:
      out[0] = {ChannelKind::kY, PLANAR_Y, 0, 1, 1, 1};
      out[1] = {ChannelKind::kU, PLANAR_U, 0, 1, format.width_multiple(), format.height_multiple()};
      out[2] = {ChannelKind::kV, PLANAR_V, 0, 1, format.width_multiple(), format.height_multiple()};
      return 3;
  }
  return 0;
}

namespace {
template <class View, class Byte>
View MakeView(Byte* top_row, const VideoFrame& frame, const PixelFormat& format,
              const VideoInfo& vi, const Channel& c) {
  View v;
  v.top = top_row + c.offset;
  // top_row is display row 0, which a bottom-up frame stores last, so stepping down the picture
  // means stepping back in memory.
  v.pitch = ptrdiff_t(frame.GetPitch(c.plane)) * (format.bottom_up ? -1 : 1);
  v.step = c.step;
  v.width = vi.width / c.xsub;
  v.height = vi.height / c.ysub;
  return v;
}
}  // namespace

ChannelView ViewOf(const VideoFrame& frame, const PixelFormat& format, const VideoInfo& vi,
                   const Channel& c) {
  return MakeView<ChannelView>(RowOf(frame, format, c.plane, 0), frame, format, vi, c);
}

WritableChannelView WritableViewOf(VideoFrame& frame, const PixelFormat& format,
                                   const VideoInfo& vi, const Channel& c) {
  return MakeView<WritableChannelView>(WritableRowOf(frame, format, c.plane, 0), frame, format, vi,
                                       c);
}

}  // namespace qv::host
