// Pictures of a clip: one PNG per frame, or one contact sheet of every Nth frame with each
// small frame labelled with its number. Frames become RGB through libswscale (by the clip's
// matrix and range for YUV clips) and PNG through libavcodec.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/core/limits.h"
#include "host/media/ffmpeg.h"
#include "host/media/jpeg_samples.h"
#include "host/media/media.h"
#include "host/output/output_file.h"

namespace qv::host {
namespace {

using media::FramePtr;

// FFmpeg picks the row alignment, so linesize can exceed width * 3: walk rows by linesize, never
// by width. The pixels start undefined.
FramePtr NewRgbFrame(int width, int height) {
  FramePtr f = media::NewFrame();
  f->format = AV_PIX_FMT_RGB24;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
  return f;
}

// A picture of the format and size kept in frame (a thread's own), made anew when they change.
AVFrame* Scratch(FramePtr& frame, AVPixelFormat format, int width, int height) {
  // The caller's thread_local frame is shared by every clip and sink on that thread, so each use
  // compares format and size again. The returned pointer stays owned by frame and holds until a
  // call that changes either. Old pixels remain in a reused picture, so callers must overwrite all
  // of it.
  if (!frame || frame->format != format || frame->width != width || frame->height != height) {
    frame = media::NewFrame();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
  }
  return frame.get();
}

// Adds the output's path to an encoding failure, which by itself does not say which file it
// concerns.
std::vector<uint8_t> Png(const AVFrame* rgb, const std::string& path) {
  try {
    return media::EncodePng(rgb);
  } catch (const media::PictureError& e) {
    throw IoError("'" + path + "': " + e.what());
  }
}

// Checks that pattern holds exactly one integer conversion and otherwise only %% escapes.
void CheckPattern(const std::string& pattern) {
  // A negative count gets the message about form and width; any other count but 1 gets the one
  // asking for a frame number.
  const int conversions = media::FramePatternConversions(pattern);
  if (conversions < 0) {
    throw UsageError("pattern '" + pattern + "' may hold only one %d-style conversion, at most " +
                     std::to_string(media::kMaxFrameNumberWidth) +
                     " characters wide (for example frames/%05d.png)");
  }
  if (conversions != 1) {
    throw UsageError("pattern '" + pattern +
                     "' needs exactly one %d-style conversion for the frame number (for example "
                     "frames/%05d.png)");
  }
}

// SetProperties must come before Begin, which reads the colour once to build pictures_. After that
// Prepare only reads members, so frames can be prepared on several threads, and WritePrepared
// needs nothing but the bytes of its own frame.
class PngSink final : public PreparingSink {
 public:
  PngSink(std::string pattern, bool replace) : pattern_(std::move(pattern)), replace_(replace) {
    // Tests the member, since the parameter has been moved from. Checking here refuses a bad
    // pattern before any frame is rendered.
    CheckPattern(pattern_);
  }

  void SetProperties(const ClipProperties& p) override { colour_ = p.colour; }
  void Begin(const VideoInfo& vi, int, int) override {
    if (!vi.HasVideo()) throw IoError("the clip has no video for '" + pattern_ + "'");
    pictures_ = std::make_unique<FramePictures>(vi, colour_ ? *colour_ : ConventionalColour(vi));
  }

  // The picture is converted and encoded on the thread that rendered the frame; the writer
  // only writes the file.
  int PreparedBuffers() const override { return 1; }
  void Prepare(int n, const PVideoFrame& frame, std::vector<uint8_t>* buffers) const override {
    try {
      // FramePictures knows no file names, so its error is caught here and given the name of frame
      // n's file.
      buffers[0] = pictures_->Png(frame);
    } catch (const media::PictureError& e) {
      throw IoError("'" + NameOf(n) + "': " + e.what());
    }
  }
  void WritePrepared(int n, const PVideoFrame&, std::vector<uint8_t>* buffers) override {
    WriteWholeFile(NameOf(n), buffers[0], replace_);
  }

  // Nothing is left to do: each WritePrepared call has already written a whole file.
  void Finish() override {}

 private:
  std::string NameOf(int n) const { return media::FrameName(pattern_, n); }

  std::string pattern_;
  bool replace_;
  std::optional<ClipColour> colour_;
  std::unique_ptr<FramePictures> pictures_;
};

// Digits 0-9, 3 pixels wide and 5 high, one row per 3 bits (high bit leftmost).
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Begin fixes the layout and allocates the whole sheet, Prepare makes thumbnails in parallel,
// WritePrepared copies them into their cells, and Finish encodes the result. Prepare reads the
// layout without a lock, so the layout must not change after Begin.
class SheetSink final : public PreparingSink {
 public:
  SheetSink(std::string path, int every, bool replace)
      : path_(std::move(path)), every_(every), replace_(replace) {
    // every_ is a divisor in Begin, OnTheSheet and WritePrepared, so zero must not get past here.
    if (every_ < 1) {
      throw UsageError("a contact sheet needs at least 1 frame between its pictures, not " +
                       std::to_string(every_));
    }
  }

  void SetProperties(const ClipProperties& p) override { colour_ = p.colour; }
  void Begin(const VideoInfo& vi, int first, int last) override {
    media::Init();
    vi_ = vi;
    first_ = first;
    if (!vi.HasVideo()) throw IoError("the clip has no video for '" + path_ + "'");
    // Both ends of the range count: frames 0 to 99 with a step of 10 give 99 / 10 + 1 = 10
    // pictures.
    const int count = std::max(0, (last - first) / every_ + 1);
    // Small clips are not enlarged. A 1920x1080 clip gets 160x90 thumbnails; a very wide, flat one
    // still gets a height of at least 1.
    thumb_w_ = std::min(vi.width, kThumbWidth);
    thumb_h_ = std::max(1, int(std::lround(double(vi.height) * thumb_w_ / vi.width)));
    // Aims at as many columns as rows: 10 pictures give ceil(3.16) = 4 columns and 3 rows, while
    // 200 would give 15 columns and are held to 10, making 20 rows. The lower bound of 1 keeps
    // columns_ usable as a divisor when count is 0.
    columns_ = std::clamp(int(std::ceil(std::sqrt(double(count)))), 1, kMaxColumns);
    const int rows = std::max(1, (count + columns_ - 1) / columns_);
    const int cell_h = thumb_h_ + kLabelHeight;
    // The width is at most 16 + 10 * 160 + 9 * 8 = 1688, but the height grows with the range, so
    // it is summed in 64 bits and checked before anything is allocated.
    const int64_t sheet_w = kMargin * 2 + columns_ * thumb_w_ + (columns_ - 1) * kGap;
    const int64_t sheet_h = kMargin * 2 + int64_t(rows) * cell_h + int64_t(rows - 1) * kGap;
    const std::string too_large = FrameTooLarge(CS_BGR24, sheet_w, sheet_h);
    if (!too_large.empty()) {
      throw UsageError("a contact sheet of " + std::to_string(count) + " pictures would be " +
                       std::to_string(sheet_w) + "×" + std::to_string(sheet_h) +
                       " pixels, larger than a picture can be (" + too_large +
                       "): take fewer pictures, with a larger step between them or a shorter "
                       "range");
    }
    // The same sums as sheet_w and sheet_h, now known to be within the limit; change both
    // together.
    sheet_ = NewRgbFrame(kMargin * 2 + columns_ * thumb_w_ + (columns_ - 1) * kGap,
                         kMargin * 2 + rows * cell_h + (rows - 1) * kGap);
    // The new frame's memory is not cleared, and margins, gaps, label bands and unused cells are
    // not drawn later, so the background has to be laid first.
    for (int y = 0; y < sheet_->height; ++y) {
      uint8_t* row = sheet_->data[0] + ptrdiff_t(y) * sheet_->linesize[0];
      std::fill(row, row + sheet_->width * 3, kBackground);
    }
    const media::Colour colour = media::SwsColour(colour_ ? *colour_ : ConventionalColour(vi));
    // One pool converts to RGB and shrinks in a single step; area averaging takes in all the
    // source pixels under each thumbnail pixel.
    scaler_ = std::make_unique<media::ScalerPool>(media::AvPixelFormatOf(vi.pixel_type), vi.width,
                                                  vi.height, colour, AV_PIX_FMT_RGB24, thumb_w_,
                                                  thumb_h_, media::Colour{colour.matrix, false},
                                                  SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP);
  }

  // The thumbnail of a frame on the sheet is made on the thread that rendered the frame, into
  // buffers[0] (its RGB rows one after another); the writer puts it on the sheet.
  int PreparedBuffers() const override { return 1; }
  void Prepare(int n, const PVideoFrame& frame, std::vector<uint8_t>* buffers) const override {
    // buffers[0] is left as it was for a skipped frame, so WritePrepared must make the same test
    // before reading it.
    if (!OnTheSheet(n)) return;
    thread_local FramePtr thumb;
    AVFrame* picture = Scratch(thumb, AV_PIX_FMT_RGB24, thumb_w_, thumb_h_);
    try {
      media::ConvertHostFrame(*scaler_, vi_, frame, picture);
    } catch (const media::PictureError& e) {
      throw IoError("'" + path_ + "': " + e.what());
    }
    // Rows are packed without the frame's padding: a 160x90 thumbnail takes 480 * 90 = 43200
    // bytes. WritePrepared relies on this same row length.
    const size_t row = size_t(thumb_w_) * 3;
    buffers[0].resize(row * size_t(thumb_h_));
    for (int r = 0; r < thumb_h_; ++r) {
      std::copy_n(picture->data[0] + ptrdiff_t(r) * picture->linesize[0], row,
                  buffers[0].data() + row * size_t(r));
    }
  }
  void WritePrepared(int n, const PVideoFrame&, std::vector<uint8_t>* buffers) override {
    if (!OnTheSheet(n)) return;
    // With first_ 100, a step of 10 and 4 columns, frame 150 has index 5: column 1, row 1. For
    // 160x90 thumbnails that is x = 8 + 168 = 176 and y = 8 + 114 = 122.
    const int index = (n - first_) / every_;
    const int x = kMargin + (index % columns_) * (thumb_w_ + kGap);
    const int y = kMargin + (index / columns_) * (thumb_h_ + kLabelHeight + kGap);
    const size_t row = size_t(thumb_w_) * 3;
    for (int r = 0; r < thumb_h_; ++r) {
      std::copy_n(buffers[0].data() + row * size_t(r), row,
                  sheet_->data[0] + ptrdiff_t(y + r) * sheet_->linesize[0] + x * 3);
    }
    // Centres the digits in the label band: they are 10 high in 16, leaving 3 pixels above and
    // below.
    Label(n, x, y + thumb_h_ + (kLabelHeight - 5 * kScale) / 2);
  }

  void Finish() override {
    // sheet_ is null until Begin has got through its checks. Cells whose frames never came stay
    // background.
    if (!sheet_) throw IoError("'" + path_ + "': nothing was rendered");
    WriteWholeFile(path_, Png(sheet_.get(), path_), replace_);
  }

 private:
  // Layout sizes are in pixels. The two shades are written to all three channels alike, which
  // makes them greys.
  static constexpr int kThumbWidth = 160, kMaxColumns = 10, kMargin = 8, kGap = 8;
  static constexpr int kScale = 2, kLabelHeight = 5 * kScale + 6;
  static constexpr uint8_t kBackground = 40, kInk = 235;

  // Whether frame n has a place on the sheet: every Nth from the first, within the range.
  bool OnTheSheet(int n) const {
    if ((n - first_) % every_ != 0) return false;
    // Repeats the cell position worked out in WritePrepared and must agree with it, or rows could
    // be copied past the sheet's end. Only the bottom edge needs testing, because the column is a
    // remainder and cannot leave the sheet.
    const int index = (n - first_) / every_;
    const int y = kMargin + (index / columns_) * (thumb_h_ + kLabelHeight + kGap);
    return y + thumb_h_ + kLabelHeight <= sheet_->height;
  }

  // Draws the number left-aligned at (x, y), clipped to the cell's width.
  void Label(int n, int x, int y) {
    // n must not be negative: a minus sign has no entry in kDigits.
    const std::string digits = std::to_string(n);
    for (size_t i = 0; i < digits.size(); ++i) {
      const uint8_t* glyph = kDigits[digits[i] - '0'];
      // Each digit advances 4 glyph columns, 3 drawn and 1 blank, so 8 pixels at this scale; a
      // 160-pixel cell has room for 20 digits.
      const int gx = x + int(i) * 4 * kScale;
      for (int gy = 0; gy < 5 * kScale; ++gy) {
        uint8_t* row = sheet_->data[0] + ptrdiff_t(y + gy) * sheet_->linesize[0];
        for (int px = 0; px < 3 * kScale; ++px) {
          // Matters for narrow clips: a 16-pixel thumbnail shows two digits, and a third would
          // start at 16, in the gap or beyond the row.
          if (gx + px >= x + thumb_w_) break;
          // Each glyph pixel becomes a kScale square. Columns px 0-1 test bit 4, 2-3 bit 2 and 4-5
          // bit 1, so the top row of digit 1, value 2, inks only px 2 and 3.
          if (glyph[gy / kScale] & (4 >> (px / kScale))) std::fill_n(row + (gx + px) * 3, 3, kInk);
        }
      }
    }
  }

  std::string path_;
  int every_;
  bool replace_;
  std::optional<ClipColour> colour_;
  VideoInfo vi_;
  int first_ = 0, thumb_w_ = 0, thumb_h_ = 0, columns_ = 1;
  std::unique_ptr<media::ScalerPool> scaler_;
  FramePtr sheet_;
};

}  // namespace

// One conversion to RGB for PNG (as every picture of a frame is made) and one to full-range
// 4:2:0 for JPEG, each with a scratch picture per thread.
// JPEG pictures are BT.601 full range, as their readers take them: 4:2:0 frames go there by
// tables, and other YUV frames of another matrix through RGB (libswscale keeps the matrix
// between two YUV formats).
struct FramePictures::Scalers {
  Scalers(const VideoInfo& vi, media::Colour in)
      : samples(media::AvPixelFormatOf(vi.pixel_type) == AV_PIX_FMT_YUV420P
                    ? std::make_optional<media::JpegSamples>(in.matrix, in.full_range)
                    : std::nullopt),
        rgb(media::AvPixelFormatOf(vi.pixel_type), vi.width, vi.height, in, AV_PIX_FMT_RGB24,
            vi.width, vi.height, media::Colour{in.matrix, false}, media::kConvertFlags),
        through_rgb(!vi.IsRGB() && in.matrix != SWS_CS_ITU601 && in.matrix != colour::kSmpte170m),
        jpeg(through_rgb ? AV_PIX_FMT_RGB24 : media::AvPixelFormatOf(vi.pixel_type), vi.width,
             vi.height, through_rgb ? media::Colour{} : in, AV_PIX_FMT_YUVJ420P, vi.width,
             vi.height, media::Colour{SWS_CS_ITU601, true}, SWS_BICUBIC | SWS_ACCURATE_RND) {}
  // Set only for planar 4:2:0 clips; its presence is what sends Jpeg to the tables, and the jpeg
  // pool then goes unused.
  std::optional<media::JpegSamples> samples;
  media::ScalerPool rgb;
  // Must stay declared before jpeg: members are initialised in this order, and jpeg's source
  // format and colour depend on it. BT.601 has two code points, and both count as needing no
  // detour.
  bool through_rgb;
  media::ScalerPool jpeg;

  // The pool that makes 4:2:0 frames width x height, of the same colour: the few sizes asked
  // for last are kept.
  std::shared_ptr<media::ScalerPool> Smaller(const VideoInfo& vi, media::Colour in, int width,
                                             int height) {
    // Guards only the list. Scaling happens after the lock is released, and the shared pointer
    // keeps a pool alive if another thread drops it from the list meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < smaller.size(); ++i) {
      // Size alone is the key, because clip and colour are the same in every call on one
      // FramePictures.
      if (smaller[i].width == width && smaller[i].height == height) {
        // Moves the found entry to the back, so the front is the one unused longest: asking for B
        // in A B C D leaves A C D B.
        std::rotate(smaller.begin() + ptrdiff_t(i), smaller.begin() + ptrdiff_t(i) + 1,
                    smaller.end());
        return smaller.back().pool;
      }
    }
    if (smaller.size() >= 4) smaller.erase(smaller.begin());
    smaller.push_back(
        {width, height,
         std::make_shared<media::ScalerPool>(AV_PIX_FMT_YUV420P, vi.width, vi.height, in,
                                             AV_PIX_FMT_YUV420P, width, height, in, SWS_BILINEAR)});
    return smaller.back().pool;
  }
  struct Size {
    int width, height;
    std::shared_ptr<media::ScalerPool> pool;
  };
  std::mutex mutex;
  std::vector<Size> smaller;
};

FramePictures::FramePictures(const VideoInfo& vi, const ClipColour& colour)
    : vi_(vi), colour_(colour) {
  // The pixel type is checked before the scalers are built, since their pools are made from the
  // FFmpeg format it maps to.
  media::Init();
  if (!vi.HasVideo()) throw IoError("the clip has no video");
  if (media::AvPixelFormatOf(vi.pixel_type) == AV_PIX_FMT_NONE) {
    throw IoError("cannot make pictures of frames of pixel type " + std::to_string(vi.pixel_type));
  }
  scalers_ = std::make_unique<Scalers>(vi, media::SwsColour(colour));
}

// Defined here, where Scalers is complete, as the unique_ptr needs the full type to delete it.
FramePictures::~FramePictures() = default;

// The frame must have the size and pixel type of vi_, which the pool was built for. A PictureError
// goes through to the caller, and PngSink adds the file name.
std::vector<uint8_t> FramePictures::Png(const PVideoFrame& frame) const {
  thread_local FramePtr rgb;
  AVFrame* picture = Scratch(rgb, AV_PIX_FMT_RGB24, vi_.width, vi_.height);
  media::ConvertHostFrame(scalers_->rgb, vi_, frame, picture);
  return media::EncodePng(picture);
}

std::vector<uint8_t> FramePictures::Jpeg(const PVideoFrame& frame, int quality, int width) const {
  thread_local FramePtr yuv, rgb, small;
  // A width of 0, one not below the clip's, or a clip that is not 4:2:0 falls through to a
  // full-size picture.
  if (scalers_->samples && width > 0 && width < vi_.width) {
    // The 4:2:0 frame made smaller first, then its samples turned.
    const int w = std::min(vi_.width, std::max(16, (width + 1) / 2 * 2));
    // Width and height are rounded to even numbers to suit the half-size chroma. For 1920x1080 and
    // a width of 321, w is 322, the exact height is 181.1, and h becomes 91 * 2 = 182.
    const int h = std::max(2, int(std::lround(double(vi_.height) * w / vi_.width / 2)) * 2);
    const media::Colour in = media::SwsColour(colour_);
    AVFrame* smaller = Scratch(small, AV_PIX_FMT_YUV420P, w, h);
    const media::Planes src = media::PlanesOf(vi_, frame, false);
    // The temporary shared pointer lasts to the end of this statement, which holds the pool
    // through the whole Scale call. Shrinking first leaves the tables fewer samples to turn.
    scalers_->Smaller(vi_, in, w, h)
        ->Scale(src.data, src.linesize, smaller->data, smaller->linesize);
    AVFrame* picture = Scratch(yuv, AV_PIX_FMT_YUVJ420P, w, h);
    scalers_->samples->Convert(smaller->data, smaller->linesize, w, h, picture->data,
                               picture->linesize);
    return media::EncodeJpeg(picture, quality);
  }
  AVFrame* picture = Scratch(yuv, AV_PIX_FMT_YUVJ420P, vi_.width, vi_.height);
  if (scalers_->samples) {
    const media::Planes src = media::PlanesOf(vi_, frame, false);
    scalers_->samples->Convert(src.data, src.linesize, vi_.width, vi_.height, picture->data,
                               picture->linesize);
  } else if (scalers_->through_rgb) {
    // Uses the same pool as Png, so the clip's own matrix is undone here and BT.601 is applied in
    // the second step.
    AVFrame* between = Scratch(rgb, AV_PIX_FMT_RGB24, vi_.width, vi_.height);
    media::ConvertHostFrame(scalers_->rgb, vi_, frame, between);
    scalers_->jpeg.Scale(between->data, between->linesize, picture->data, picture->linesize);
  } else {
    // Left for this branch are RGB clips and YUV clips that are BT.601 but not 4:2:0, which one
    // conversion can handle.
    media::ConvertHostFrame(scalers_->jpeg, vi_, frame, picture);
  }
  return media::EncodeJpeg(picture, quality);
}

std::string PngName(const std::string& pattern, int n) {
  // The same test as in PngSink's constructor, so a pattern is accepted or refused alike in both
  // places.
  CheckPattern(pattern);
  return media::FrameName(pattern, n);
}

std::unique_ptr<Sink> NewPngSink(const std::string& pattern, bool replace) {
  return std::make_unique<PngSink>(pattern, replace);
}

std::unique_ptr<Sink> NewSheetSink(const std::string& path, int every, bool replace) {
  // A step below 1 throws UsageError from here, before a sink exists.
  return std::make_unique<SheetSink>(path, every, replace);
}

}  // namespace qv::host
