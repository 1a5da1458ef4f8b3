// ImageSource: photos as clips. One picture file is a clip of end - start + 1 frames of it; a
// printf pattern ("photos/%03d.jpg") reads the numbered files start to end, one a frame.
// Pictures are read into memory and decoded by FFmpeg's picture demuxers (JPEG, PNG, BMP,
// TIFF, WebP, ...), never through FFmpeg's protocols; a JPEG's or TIFF's EXIF orientation is
// applied, as photo viewers show the picture.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/core/properties.h"
#include "host/media/ffmpeg.h"
#include "host/media/media.h"
#include "host/media/rotate.h"
#include "host/media/scalers.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

using media::FramePtr;

constexpr int64_t kMaxPictureBytes = int64_t(1) << 30;

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw IoError("ImageSource: '" + path + "' " + why);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) Fail(path, std::string("cannot be opened: ") + strerror(errno));
  if (S_ISDIR(st.st_mode)) Fail(path, "is a directory, not a picture");
  if (st.st_size == 0) Fail(path, "is empty");
  if (st.st_size > kMaxPictureBytes) Fail(path, "is too large for a picture");
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) Fail(path, std::string("cannot be opened: ") + strerror(errno));
  std::vector<uint8_t> bytes(size_t(st.st_size));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) Fail(path, "cannot be read");
  return bytes;
}

// ---- EXIF orientation ----------------------------------------------------------------------

// The Orientation tag (1 to 8) of the TIFF structure at data[0, size), or 0.
int TiffOrientation(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const bool little = data[0] == 'I' && data[1] == 'I';
  if (!little && !(data[0] == 'M' && data[1] == 'M')) return 0;
  auto u16 = [&](size_t at) -> unsigned {
    return little ? unsigned(data[at]) | unsigned(data[at + 1]) << 8
                  : unsigned(data[at]) << 8 | unsigned(data[at + 1]);
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16
                  : uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2));
  };
  if (u16(2) != 42) return 0;
  const uint32_t ifd = u32(4);
  if (ifd > size - 2) return 0;
  const unsigned entries = u16(ifd);
  for (unsigned i = 0; i < entries; ++i) {
    const size_t at = size_t(ifd) + 2 + size_t(i) * 12;
    if (at + 12 > size) return 0;
    if (u16(at) == 0x0112 && u16(at + 2) == 3) {  // Orientation, a SHORT
      const unsigned v = u16(at + 8);
      return v >= 1 && v <= 8 ? int(v) : 0;
    }
  }
  return 0;
}

// The EXIF orientation of a JPEG or TIFF file's bytes, 0 when it has none.
int ExifOrientationOf(const std::vector<uint8_t>& b) {
  if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) {
    return TiffOrientation(b.data(), b.size());
  }
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return 0;
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return 0;
    const uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 0;  // the picture data: no EXIF before it
    const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
    if (length < 2 || at + 2 + length > b.size()) return 0;
    const uint8_t* seg = b.data() + at + 4;
    const size_t seg_size = length - 2;
    if (marker == 0xE1 && seg_size > 6 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
      return TiffOrientation(seg + 6, seg_size - 6);
    }
    at += 2 + length;
  }
  return 0;
}

// ---- Decoding ------------------------------------------------------------------------------

struct Memory {
  const std::vector<uint8_t>* bytes;
  size_t pos = 0;
};

int ReadMemory(void* opaque, uint8_t* buf, int size) {
  Memory* m = static_cast<Memory*>(opaque);
  const size_t left = m->bytes->size() - m->pos;
  if (left == 0) return AVERROR_EOF;
  const size_t n = std::min(left, size_t(size));
  std::memcpy(buf, m->bytes->data() + m->pos, n);
  m->pos += n;
  return int(n);
}

int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
  Memory* m = static_cast<Memory*>(opaque);
  const int64_t size = int64_t(m->bytes->size());
  if (whence & AVSEEK_SIZE) return size;
  int64_t to = offset;
  if ((whence & 3) == SEEK_CUR) to += int64_t(m->pos);
  if ((whence & 3) == SEEK_END) to += size;
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m->pos = size_t(to);
  return to;
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// The picture in a file's bytes, decoded. Throws IoError naming the file.
FramePtr DecodePicture(const std::string& path, const std::vector<uint8_t>& bytes) {
  media::Init();
  Memory memory{&bytes};
  constexpr int kBuffer = 1 << 16;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  if (!buffer) throw std::bad_alloc();
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(buffer, kBuffer, 0, &memory, ReadMemory, nullptr, SeekMemory));
  if (!io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  int err = avformat_open_input(&raw, nullptr, nullptr, nullptr);
  if (err < 0) Fail(path, "is not a picture FFmpeg can read (" + media::ErrorText(err) + ")");
  media::InputPtr input(raw);
  err = avformat_find_stream_info(raw, nullptr);
  if (err < 0) Fail(path, "cannot be read (" + media::ErrorText(err) + ")");
  const int stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) Fail(path, "holds no picture");
  const AVCodecParameters* par = raw->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    Fail(path, std::string("is in a format this FFmpeg cannot decode (") +
                   avcodec_get_name(par->codec_id) + ")");
  }
  media::CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  err = avcodec_parameters_to_context(ctx.get(), par);
  if (err >= 0) err = avcodec_open2(ctx.get(), codec, nullptr);
  if (err < 0) Fail(path, "cannot be decoded (" + media::ErrorText(err) + ")");
  media::PacketPtr pkt = media::NewPacket();
  FramePtr frame = media::NewFrame();
  bool sent_end = false;
  for (;;) {
    err = avcodec_receive_frame(ctx.get(), frame.get());
    if (err >= 0) break;
    if (err == AVERROR_EOF || (err != AVERROR(EAGAIN) && sent_end)) {
      Fail(path, "is damaged: its picture cannot be decoded");
    }
    if (sent_end) Fail(path, "is damaged: its picture cannot be decoded");
    const int read = av_read_frame(raw, pkt.get());
    if (read < 0) {
      avcodec_send_packet(ctx.get(), nullptr);
      sent_end = true;
      continue;
    }
    if (pkt->stream_index == stream) avcodec_send_packet(ctx.get(), pkt.get());
    av_packet_unref(pkt.get());
  }
  if (frame->width <= 0 || frame->height <= 0) Fail(path, "has a picture without a size");
  return frame;
}

// ---- The clip ------------------------------------------------------------------------------

// Whether the name holds a printf-style frame number.
bool IsPattern(const std::string& path) {
  return media::FramePatternConversions(path) == 1;
}

class ImageSource final : public SourceClip, public PropertiesClip {
 public:
  ImageSource(const VideoInfo& vi, std::string pattern, bool sequence, int start, bool rotate)
      : SourceClip(vi),
        pattern_(std::move(pattern)),
        sequence_(sequence),
        start_(start),
        rotate_(rotate) {}

  // Decodes the first picture and sets the clip's size from it. Throws for a picture the
  // clip cannot hold.
  void Open(IScriptEnvironment* env) {
    const std::string path = PathOf(0);
    FramePtr picture = Upright(path);
    vi_.width = picture->width;
    vi_.height = picture->height;
    if (vi_.width % 4 || vi_.height % 4) {
      const int w = vi_.width / 4 * 4, h = vi_.height / 4 * 4;
      env->ThrowError(
          "ImageSource: '%s' is %dx%d%s, and frames must be a multiple of 4 wide and high: "
          "crop it to %dx%d or pad it to %dx%d first (for example ffmpeg -i IN -vf crop=%d:%d "
          "OUT)",
          path.c_str(), vi_.width, vi_.height, orientation_.Upright() ? "" : " upright", w, h,
          (vi_.width + 3) / 4 * 4, (vi_.height + 3) / 4 * 4, w, h);
    }
    const AVRational sar = picture->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
      properties_.sar_num = sar.num;
      properties_.sar_den = sar.den;
      av_reduce(&properties_.sar_num, &properties_.sar_den, sar.num, sar.den, 1 << 30);
      properties_.sar_known = true;
    }
    if (!orientation_.Upright()) {
      properties_.info.emplace_back(
          "orientation", std::string(media::Describe(orientation_)) +
                             (rotate_ ? ", applied (EXIF)" : ", kept as stored (rotate=false)"));
    }
    first_path_ = path;
    if (!sequence_) still_ = Convert(picture.get(), path, env);
  }

  ClipProperties Properties() override { return properties_; }

 protected:
  PVideoFrame MakeFrame(int n, IScriptEnvironment* env) override {
    if (!sequence_) return still_;
    const std::string path = PathOf(n);
    FramePtr picture = Upright(path);
    if (picture->width != vi_.width || picture->height != vi_.height) {
      Fail(path, "is " + std::to_string(picture->width) + "x" + std::to_string(picture->height) +
                     ", and the sequence's first picture '" + first_path_ + "' is " +
                     std::to_string(vi_.width) + "x" + std::to_string(vi_.height) +
                     ": the pictures of a sequence must have one size");
    }
    return Convert(picture.get(), path, env);
  }

 private:
  std::string PathOf(int n) const {
    return sequence_ ? media::FrameName(pattern_, start_ + n) : pattern_;
  }

  FramePtr Upright(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    FramePtr picture = DecodePicture(path, bytes);
    const media::Orientation o = media::ExifOrientation(ExifOrientationOf(bytes));
    if (n_opened_.fetch_add(1) == 0) orientation_ = o;  // in Open, before any frame
    if (!rotate_ || o.Upright()) return picture;
    try {
      return media::Oriented(picture.get(), o);
    } catch (const std::runtime_error& e) {
      Fail(path, e.what());
    }
  }

  PVideoFrame Convert(const AVFrame* picture, const std::string& path, IScriptEnvironment* env) {
    try {
      return media::ScaleToNewFrame(scalers_.For(picture, vi_), picture->data, picture->linesize,
                                    vi_, env);
    } catch (const std::runtime_error& e) {
      Fail(path, e.what());
    }
  }

  std::string pattern_;
  bool sequence_;
  int start_;
  bool rotate_;
  std::string first_path_;
  std::atomic<int> n_opened_{0};    // a sequence's pictures are read on many threads
  media::Orientation orientation_;  // of the first picture
  ClipProperties properties_;
  PVideoFrame still_;
  media::PictureScalers scalers_;
};

enum ImageArg { kPath, kStart, kEnd, kFps, kPixelType, kRotate, kFpsDenominator };

}  // namespace

AVSValue CreateImageSource(AVSValue args, void*, IScriptEnvironment* env) {
  ArgReader a("ImageSource", args, env);
  const std::string path = a.String(kPath, "");
  if (path.empty()) a.Fail("needs a file name");
  const int start = a.Int(kStart, 0), end = a.Int(kEnd, 0);
  if (start < 0) a.Fail("start must not be negative, not " + std::to_string(start));
  if (end < start) {
    a.Fail("end (" + std::to_string(end) + ") is before start (" + std::to_string(start) + ")");
  }
  struct stat st {};
  const bool sequence = IsPattern(path) && stat(path.c_str(), &st) != 0;
  if (!sequence && media::FramePatternConversions(path) > 1 && stat(path.c_str(), &st) != 0) {
    a.Fail("'" + path + "' holds more than one %d; a sequence's name holds one (photos/%03d.jpg)");
  }
  if (sequence) {  // every file of the sequence is there before anything is read
    for (int n = start; n <= end; ++n) {
      const std::string name = media::FrameName(path, n);
      if (stat(name.c_str(), &st) != 0) {
        Fail(name, "(number " + std::to_string(n) +
                       " of the sequence) cannot be opened: " + strerror(errno));
      }
      NoteInputFile(env, name);
    }
  } else {
    NoteInputFile(env, path);
  }
  const PixelFormat& pixels = a.Pixels(kPixelType, "RGB32");
  VideoInfo vi{};
  vi.pixel_type = pixels.pixel_type;
  vi.num_frames = end - start + 1;
  a.Rate(kFps, kFpsDenominator, 25.0, 1, &vi);
  auto* clip = new ImageSource(vi, path, sequence, start, a[kRotate].AsBool(true));
  PClip keep(clip);
  clip->Open(env);
  return keep;
}

}  // namespace qv::host
