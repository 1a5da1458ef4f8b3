#include "host/output/outputs.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/core/formats.h"
#include "host/core/wave.h"
#include "host/core/yuy2.h"

namespace qv::host {

// ---- Frame sinks ----------------------------------------------------------------------------

namespace {

// A sink writing each frame into one file, after a header: what the raw and YUV4MPEG2 sinks
// share.
class FrameFileSink : public PreparingSink {
 public:
  FrameFileSink(std::string path, bool replace) : path_(std::move(path)), replace_(replace) {}
  void Finish() override { file_->Commit(); }
  // Frame n goes after the header and the frames first .. n - 1, all of one size.
  bool WritesAnywhere() const override { return file_ && file_->WritesAnywhere(); }
  void WriteAt(int n, const PVideoFrame& frame, std::vector<uint8_t>* buffers) override {
    thread_local std::vector<iovec> pieces;
    pieces.clear();
    const size_t bytes = Pieces(frame, buffers, &pieces);
    file_->WriteAt(header_bytes_ + int64_t(n - first_) * int64_t(bytes), pieces.data(),
                   pieces.size());
  }

 protected:
  // A frame's bytes as WriteAt writes them, added to pieces (from the frame and buffers, which
  // stay unchanged until they are written); returns how many.
  virtual size_t Pieces(const PVideoFrame& frame, std::vector<uint8_t>* buffers,
                        std::vector<iovec>* pieces) const = 0;
  // The rows of the frame's planes, in the order AddRows writes them.
  size_t RowPieces(const PVideoFrame& f, std::vector<iovec>* pieces) const {
    size_t bytes = 0;
    for (const FramePlane& p : PlanesOf(*format_, *f)) {
      for (int y = 0; y < p.height; ++y) {
        const BYTE* row = format_->bottom_up ? p.Row(p.height - 1 - y) : p.Row(y);
        pieces->push_back({const_cast<BYTE*>(row), size_t(p.row_size)});
        bytes += size_t(p.row_size);
      }
    }
    return bytes;
  }

  // Checks that there is video and opens the file; the frames follow header bytes, the first
  // of them frame `first`.
  void Open(const VideoInfo& vi, int first, int64_t header_bytes = 0) {
    first_ = first;
    header_bytes_ = header_bytes;
    if (!vi.HasVideo()) throw UsageError("the clip has no video to write to " + QuotedPath(path_));
    format_ = PixelFormatOf(vi.pixel_type);
    if (!format_) {
      char type[16];
      std::snprintf(type, sizeof type, "0x%X", unsigned(vi.pixel_type));
      throw UsageError(std::string("the clip's pixel type ") + type + " has no raw form");
    }
    vi_ = vi;
    file_ = std::make_unique<OutputFile>(path_, replace_);
  }
  // The frame's rows, top row first (RGB is stored bottom-up); for planar pixel types the Y
  // plane, then U, then V. They are written from where they are by the next Send.
  void AddRows(const PVideoFrame& f) {
    for (const FramePlane& p : PlanesOf(*format_, *f)) {
      if (p.height <= 0) continue;
      if (format_->bottom_up) {
        file_->WriteRows(p.Row(p.height - 1), -long(p.pitch), size_t(p.row_size), p.height);
      } else {
        file_->WriteRows(p.data, p.pitch, size_t(p.row_size), p.height);
      }
    }
  }

  std::string path_;
  bool replace_;
  VideoInfo vi_;
  const PixelFormat* format_ = nullptr;
  std::unique_ptr<OutputFile> file_;
  int first_ = 0;
  int64_t header_bytes_ = 0;
};

class RawSink final : public FrameFileSink {
 public:
  using FrameFileSink::FrameFileSink;
  void Begin(const VideoInfo& vi, int first, int) override { Open(vi, first); }
  size_t Pieces(const PVideoFrame& frame, std::vector<uint8_t>*,
                std::vector<iovec>* pieces) const override {
    return RowPieces(frame, pieces);
  }
  // Rows are written from the frame, as they are: nothing to prepare.
  void WritePrepared(int, const PVideoFrame& frame, std::vector<uint8_t>*) override {
    AddRows(frame);
    file_->Send();
  }
};

constexpr char kFrameLine[] = "FRAME\n";
constexpr size_t kFrameLineSize = sizeof kFrameLine - 1;

class Y4mSink final : public FrameFileSink {
 public:
  using FrameFileSink::FrameFileSink;
  void SetProperties(const ClipProperties& p) override {
    if (p.sar_known) sar_num_ = p.sar_num, sar_den_ = p.sar_den;  // A0:0 says "unknown"
    full_range_ = p.colour.full_range;
  }
  void Begin(const VideoInfo& vi, int first, int) override {
    if (vi.HasVideo() && vi.IsRGB()) {
      throw UsageError(
          "YUV4MPEG2 holds YUV pictures, and the clip is RGB: write it as raw frames (or "
          "convert it to YV12 or YUY2 in the script)");
    }
    if (vi.HasVideo() && !vi.IsYUY2() && !vi.IsYV12())
      throw UsageError("the clip's pixel type has no YUV4MPEG2 form");
    char interlace = 'p';
    if (vi.IsTFF()) interlace = 't';
    if (vi.IsBFF()) interlace = 'b';
    char header[200];
    const int n = std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%u:%u I%c A%d:%d %s%s\n",
                                vi.width, vi.height, vi.fps_numerator, vi.fps_denominator,
                                interlace, sar_num_, sar_den_, vi.IsYUY2() ? "C422" : "C420mpeg2",
                                full_range_ ? " XCOLORRANGE=FULL" : "");
    Open(vi, first, n);
    file_->Write(header, size_t(n));
    file_->Send();  // before any frame written where it belongs
  }
  size_t Pieces(const PVideoFrame& frame, std::vector<uint8_t>* buffers,
                std::vector<iovec>* pieces) const override {
    if (buffers) {
      std::vector<uint8_t>& out = buffers[0];
      pieces->push_back({out.data() + LineOffset(out.data()), out.size() - kPlaneAlign});
      return out.size() - kPlaneAlign;
    }
    pieces->push_back({const_cast<char*>(kFrameLine), kFrameLineSize});
    return kFrameLineSize + RowPieces(frame, pieces);
  }
  // YUY2 (Y0 U Y1 V per pixel pair) is split into a full Y plane and half-width U and V planes
  // after the FRAME line, in buffers[0]; planar frames need nothing. The planes start on a
  // vector boundary, so that a frame too large to wait in a core's cache until the writer
  // takes it is split with stores that go past the cache.
  int PreparedBuffers() const override { return vi_.IsYUY2() ? 1 : 0; }
  void Prepare(int, const PVideoFrame& frame, std::vector<uint8_t>* buffers) const override {
    const int w = vi_.width, h = vi_.height, half = w / 2;
    std::vector<uint8_t>& out = buffers[0];
    const size_t planes = size_t(w) * 2 * size_t(h);
    out.resize(kPlaneAlign + kFrameLineSize + planes);
    uint8_t* line = out.data() + LineOffset(out.data());
    std::memcpy(line, kFrameLine, kFrameLineSize);
    uint8_t* y_plane = line + kFrameLineSize;
    uint8_t* u_plane = y_plane + size_t(w) * h;
    uint8_t* v_plane = u_plane + size_t(half) * h;
    const SplitYuy2Row split = planes >= kStreamBytes ? split_stream_ : split_;
    const BYTE* src = frame->GetReadPtr();
    const int pitch = frame->GetPitch();
    for (int row = 0; row < h; ++row) {
      split(src + long(pitch) * row, half, y_plane + size_t(w) * row, u_plane + size_t(half) * row,
            v_plane + size_t(half) * row);
    }
  }
  void WritePrepared(int, const PVideoFrame& frame, std::vector<uint8_t>* buffers) override {
    if (buffers) {
      const std::vector<uint8_t>& out = buffers[0];
      file_->WriteRows(out.data() + LineOffset(out.data()), 0, out.size() - kPlaneAlign, 1);
    } else {
      file_->Write(kFrameLine, kFrameLineSize);
      AddRows(frame);
    }
    file_->Send();
  }

 private:
  static constexpr size_t kPlaneAlign = 32;
  // Split planes of this size or more are streamed: measured at 1080p (4 MiB planes, 15
  // threads), YUY2 to y4m takes 0.19 s for 1000 frames streamed against 0.22 s through the
  // cache.
  static constexpr size_t kStreamBytes = size_t(1) << 20;
  // Where the FRAME line goes in a buffer at data, for the planes after it to be aligned.
  static size_t LineOffset(const uint8_t* data) {
    return (kPlaneAlign - (reinterpret_cast<uintptr_t>(data) + kFrameLineSize) % kPlaneAlign) %
           kPlaneAlign;
  }
  int sar_num_ = 0, sar_den_ = 0;
  bool full_range_ = false;
  const SplitYuy2Row split_ = Yuy2RoutinesOf().split;
  const SplitYuy2Row split_stream_ = Yuy2RoutinesOf().split_stream;
};

class TeeSink final : public Sink {
 public:
  explicit TeeSink(std::vector<std::unique_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  void SetProperties(const ClipProperties& p) override {
    for (auto& s : sinks_) s->SetProperties(p);
  }
  void Begin(const VideoInfo& vi, int first, int last) override {
    for (auto& s : sinks_) s->Begin(vi, first, last);
  }
  void WriteFrame(int n, const PVideoFrame& frame) override {
    for (auto& s : sinks_) s->WriteFrame(n, frame);
  }
  // Each sink's buffers follow those of the sinks before it.
  int PreparedBuffers() const override {
    int count = 0;
    for (auto& s : sinks_) count += s->PreparedBuffers();
    return count;
  }
  void Prepare(int n, const PVideoFrame& frame, std::vector<uint8_t>* buffers) const override {
    for (auto& s : sinks_) {
      s->Prepare(n, frame, buffers);
      buffers += s->PreparedBuffers();
    }
  }
  void WritePrepared(int n, const PVideoFrame& frame, std::vector<uint8_t>* buffers) override {
    for (auto& s : sinks_) {
      const int count = s->PreparedBuffers();
      s->WritePrepared(n, frame, count > 0 ? buffers : nullptr);
      if (buffers) buffers += count;
    }
  }
  bool WritesAnywhere() const override {
    for (auto& s : sinks_) {
      if (!s->WritesAnywhere()) return false;
    }
    return true;
  }
  void WriteAt(int n, const PVideoFrame& frame, std::vector<uint8_t>* buffers) override {
    for (auto& s : sinks_) {
      const int count = s->PreparedBuffers();
      s->WriteAt(n, frame, count > 0 ? buffers : nullptr);
      if (buffers) buffers += count;
    }
  }
  bool WantsAudio() const override {
    for (auto& s : sinks_) {
      if (s->WantsAudio()) return true;
    }
    return false;
  }
  void WriteAudio(const void* data, int64_t start, int64_t count) override {
    for (auto& s : sinks_) {
      if (s->WantsAudio()) s->WriteAudio(data, start, count);
    }
  }
  void Finish() override {
    for (auto& s : sinks_) s->Finish();
  }

 private:
  std::vector<std::unique_ptr<Sink>> sinks_;
};

const FrameFormat kFrameFormats[] = {
    {"y4m",
     {".y4m", nullptr},
     ".y4m is YUV4MPEG2",
     true,
     false,
     [](const VideoInfo& vi) -> const char* {
       return vi.IsRGB() ? "YUV4MPEG2 holds YUV pictures, and the clip is RGB: write it with "
                           "--format raw (or convert it to YV12 or YUY2 in the script)"
                         : nullptr;
     },
     [](const std::string& path, bool replace) { return NewY4mSink(path, replace); }},
    {"raw",
     {".yuv", ".raw"},
     ".yuv and .raw raw frames",
     false,
     true,
     [](const VideoInfo&) -> const char* { return nullptr; },
     [](const std::string& path, bool replace) { return NewRawSink(path, replace); }},
};

// Whether s ends with suffix (lower case), in any case.
bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

// "a", "a or b", "a, b or c".
std::string Listed(const std::vector<std::string>& items, const char* last_joint) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? last_joint : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

const FrameFormat* FrameFormatNamed(const std::string& name) {
  for (const FrameFormat& f : kFrameFormats) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const FrameFormat* FrameFormatOfPath(const std::string& path) {
  for (const FrameFormat& f : kFrameFormats) {
    for (const char* extension : f.extensions) {
      if (extension && EndsWith(path, extension)) return &f;
    }
  }
  return nullptr;
}

const FrameFormat& StandardOutputFormat() {
  for (const FrameFormat& f : kFrameFormats) {
    if (f.standard_output) return f;
  }
  return kFrameFormats[0];
}

const FrameFormat& DeviceFormat() {
  for (const FrameFormat& f : kFrameFormats) {
    if (f.devices) return f;
  }
  return kFrameFormats[0];
}

std::string FrameFormatNames() {
  std::vector<std::string> names;
  for (const FrameFormat& f : kFrameFormats) names.emplace_back(f.name);
  return Listed(names, " or ");
}

std::string FrameFormatExtensions() {
  std::vector<std::string> extensions;
  for (const FrameFormat& f : kFrameFormats) {
    for (const char* extension : f.extensions) {
      if (extension) extensions.emplace_back(extension);
    }
  }
  return Listed(extensions, " and ");
}

std::string FrameFormatHelp() {
  std::string help = FrameFormatNames() + " (default: from the extension: ";
  for (const FrameFormat& f : kFrameFormats) {
    if (&f != kFrameFormats) help += ",\n";
    help += f.help;
  }
  return help + "; standard output is " + StandardOutputFormat().name + ")";
}

std::unique_ptr<Sink> NewY4mSink(const std::string& path, bool replace) {
  return std::make_unique<Y4mSink>(path, replace);
}
std::unique_ptr<Sink> NewRawSink(const std::string& path, bool replace) {
  return std::make_unique<RawSink>(path, replace);
}
std::unique_ptr<Sink> NewTeeSink(std::vector<std::unique_ptr<Sink>> sinks) {
  if (sinks.size() == 1) return std::move(sinks[0]);
  return std::make_unique<TeeSink>(std::move(sinks));
}

// ---- WAVE -----------------------------------------------------------------------------------

namespace {

void Put16(std::vector<uint8_t>* out, unsigned v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void PutTag(std::vector<uint8_t>* out, const char* tag) {
  out->insert(out->end(), tag, tag + 4);
}

// The usual speaker layout of n channels.
uint32_t ChannelMask(int n) {
  switch (n) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 3: return 0x7;
    case 4: return 0x33;
    case 5: return 0x37;
    case 6: return 0x3F;
    case 7: return 0x13F;
    case 8: return 0x63F;
    default: return 0;
  }
}

}  // namespace

namespace {

void Put64(std::vector<uint8_t>* out, uint64_t v) {
  Put32(out, uint32_t(v));
  Put32(out, uint32_t(v >> 32));
}

}  // namespace

bool WaveNeedsRf64(const VideoInfo& vi, int64_t count) {
  // The RIFF size counts everything after its own field: past 32 bits the file is RF64.
  const int64_t data = vi.BytesFromAudioSamples(count);
  return 4 + 8 + 40 + 8 + data + (data & 1) > int64_t(0xFFFFFFFF);
}

std::vector<uint8_t> WaveHeader(const VideoInfo& vi, int64_t count, bool rf64) {
  const int bytes = vi.BytesPerChannelSample();
  const int bits = bytes * 8;
  const bool is_float = vi.sample_type == SAMPLE_FLOAT;
  const bool extensible = vi.nchannels > 2 || bits > 16;
  const unsigned tag = is_float ? wave::kFloat : wave::kPcm;
  const int64_t data = vi.BytesFromAudioSamples(count);
  const int64_t pad = data & 1;
  const uint32_t fmt_size = extensible ? 40 : (is_float ? 18 : 16);
  constexpr int64_t kDs64Chunk = 8 + 28;
  const int64_t riff = 4 + (rf64 ? kDs64Chunk : 0) + (8 + int64_t(fmt_size)) + (8 + data + pad);

  std::vector<uint8_t> h;
  h.reserve(120);
  if (rf64) {  // the sizes are in the ds64 chunk; the 32-bit fields say so with all ones
    PutTag(&h, "RF64");
    Put32(&h, 0xFFFFFFFF);
    PutTag(&h, "WAVE");
    PutTag(&h, "ds64");
    Put32(&h, 28);
    Put64(&h, uint64_t(riff));
    Put64(&h, uint64_t(data));
    Put64(&h, uint64_t(count));
    Put32(&h, 0);  // no table of other chunk sizes
  } else {
    PutTag(&h, "RIFF");
    Put32(&h, uint32_t(riff));
    PutTag(&h, "WAVE");
  }
  PutTag(&h, "fmt ");
  Put32(&h, fmt_size);
  Put16(&h, extensible ? wave::kExtensible : tag);
  Put16(&h, unsigned(vi.nchannels));
  Put32(&h, uint32_t(vi.audio_samples_per_second));
  Put32(&h, uint32_t(vi.audio_samples_per_second) * uint32_t(vi.BytesPerAudioSample()));
  Put16(&h, unsigned(vi.BytesPerAudioSample()));
  Put16(&h, unsigned(bits));
  if (extensible) {
    Put16(&h, 22);
    Put16(&h, unsigned(bits));  // valid bits
    Put32(&h, ChannelMask(vi.nchannels));
    Put16(&h, tag);  // the sub-format GUID
    h.insert(h.end(), std::begin(wave::kGuidTail), std::end(wave::kGuidTail));
  } else if (is_float) {
    Put16(&h, 0);
  }
  PutTag(&h, "data");
  Put32(&h, rf64 ? 0xFFFFFFFF : uint32_t(data));
  return h;
}

std::vector<uint8_t> WaveHeader(const VideoInfo& vi, int64_t count) {
  return WaveHeader(vi, count, WaveNeedsRf64(vi, count));
}

WaveWriter::WaveWriter(const std::string& path, const VideoInfo& vi, int64_t count, bool replace)
    : file_(path, replace), vi_(vi), count_(count) {
  if (uint64_t(vi.audio_samples_per_second) * uint64_t(vi.BytesPerAudioSample()) > 0xFFFFFFFF) {
    throw IoError(QuotedPath(path) + ": a WAVE file cannot hold " +
                  std::to_string(vi.audio_samples_per_second) + " Hz of " +
                  std::to_string(vi.BytesPerAudioSample()) + "-byte samples");
  }
  const std::vector<uint8_t> header = WaveHeader(vi, count);
  file_.Write(header.data(), header.size());
}

void WaveWriter::Write(const void* data, int64_t samples) {
  file_.Write(data, size_t(vi_.BytesFromAudioSamples(samples)));
  written_ += samples;
}

void WaveWriter::Finish() {
  if (vi_.BytesFromAudioSamples(count_) & 1) file_.Write("", 1);  // chunks have even sizes
  file_.Commit();
}

}  // namespace qv::host
