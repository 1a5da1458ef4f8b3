// RawSource, Y4MSource and WavSource: sources that read files on demand. Each read is one
// pread at a known offset, so clips are read from several threads without a shared position.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/core/formats.h"
#include "host/core/input_open.h"
#include "host/core/limits.h"
#include "host/core/params.h"
#include "host/core/wave.h"
#include "host/core/yuy2.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

// A file that cannot be opened or read, or whose content is not what its source reads, ends
// the script with IoError (exit status 3), like any other unreadable file.
[[noreturn]] AVS_PRINTF(1, 2) void FileError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw IoError(text);
}

// An open file, read by offset.
class File {
 public:
  // Opens a regular file for reading, or raises "FUNCTION: cannot open "PATH": WHY" (a FIFO,
  // a device or a folder at once, without waiting on it).
  // The file is noted as an input of the script, which no output may replace.
  File(const char* function, const std::string& path, IScriptEnvironment* env) : path_(path) {
    struct stat st = {};
    std::string problem;
    fd_ = OpenRegularFile(path, &st, &problem);
    if (fd_ < 0) {
      FileError("%s: cannot open \"%s\": %s%s", function, path.c_str(), problem.c_str(),
                LookedFor(path).c_str());
    }
    size_ = int64_t(st.st_size);
    NoteInputFile(env, path, fd_);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }

  // Reads up to n bytes at offset; returns how many were read, or -1 with errno set.
  int64_t ReadSome(void* buf, size_t n, int64_t offset) const {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, p + done, n - done, off_t(offset + int64_t(done)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      done += size_t(r);
    }
    return int64_t(done);
  }
  // Reads exactly the bytes of rows, one after another, from offset (straight into where they
  // belong, in as few system calls as the system takes), or raises as Read does.
  void ReadRows(std::vector<iovec>* rows, int64_t offset, const char* function,
                const std::string& what) const {
    size_t at = 0;
    while (at < rows->size()) {
      const int n = int(std::min<size_t>(rows->size() - at, IOV_MAX));
      const ssize_t r = ::preadv(fd_, rows->data() + at, n, off_t(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        FileError("%s: cannot read %s of \"%s\": %s", function, what.c_str(), path_.c_str(),
                  r < 0 ? std::strerror(errno) : "the file is shorter than it was");
      }
      offset += r;
      // Skip what was read, a partial row included.
      size_t left = size_t(r);
      while (at < rows->size() && left >= (*rows)[at].iov_len) left -= (*rows)[at++].iov_len;
      if (left) {
        (*rows)[at].iov_base = static_cast<uint8_t*>((*rows)[at].iov_base) + left;
        (*rows)[at].iov_len -= left;
      }
    }
  }
  // Reads exactly n bytes at offset, or raises "FUNCTION: cannot read WHAT of "PATH": WHY".
  void Read(void* buf, size_t n, int64_t offset, const char* function,
            const std::string& what) const {
    const int64_t r = ReadSome(buf, n, offset);
    if (r == int64_t(n)) return;
    FileError("%s: cannot read %s of \"%s\": %s", function, what.c_str(), path_.c_str(),
              r < 0 ? std::strerror(errno) : "the file is shorter than it was");
  }

 private:
  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The rows of a writable frame in the order of the raw layout: top row first (RGB is stored
// bottom-up), planar formats Y, then U, then V.
void RawRows(const VideoInfo& vi, VideoFrame* frame, std::vector<iovec>* rows) {
  rows->clear();
  const PixelFormat& format = *PixelFormatOf(vi.pixel_type);
  for (const WritableFramePlane& p : WritablePlanesOf(format, *frame)) {
    for (int y = 0; y < p.height; ++y) {
      rows->push_back({p.Row(format.bottom_up ? p.height - 1 - y : y), size_t(p.row_size)});
    }
  }
}

// A per-thread list of rows to read into.
std::vector<iovec>* RowList() {
  thread_local std::vector<iovec> rows;
  return &rows;
}

// A per-thread scratch buffer (for a row's bytes).
uint8_t* Scratch(size_t bytes) {
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}

// ---------------------------------------------------------------------------------------------
// RawSource(path, width, height, pixel_type, fps=25, fps_denominator=1)

class RawClip final : public SourceClip {
 public:
  RawClip(const VideoInfo& vi, std::unique_ptr<File> file, int64_t frame_bytes)
      : SourceClip(vi), file_(std::move(file)), frame_bytes_(frame_bytes) {}

 protected:
  PVideoFrame MakeFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = env->NewVideoFrame(vi_, 16);
    std::vector<iovec>* rows = RowList();
    RawRows(vi_, frame.get(), rows);
    file_->ReadRows(rows, frame_bytes_ * n, "RawSource", "frame " + std::to_string(n));
    return frame;
  }

 private:
  std::unique_ptr<File> file_;
  int64_t frame_bytes_;
};

constexpr Params kRawSource{"s[width]i[height]i[pixel_type]s[fps]f[fps_denominator]i[matrix]s",
                            "path width height pixel_type fps fps_denominator matrix"};

AVSValue CreateRawSource(AVSValue args, void*, IScriptEnvironment* env) {
  const ArgReader a("RawSource", args, env);
  constexpr int width = kRawSource["width"], height = kRawSource["height"];
  constexpr int pixel_type = kRawSource["pixel_type"];
  a.Require(width, "width");
  a.Require(height, "height");
  a.Require(pixel_type, "pixel_type");
  const std::string path = a.String(kRawSource["path"], "");
  const PixelFormat& pixels = a.Pixels(pixel_type, "");
  VideoInfo vi;
  vi.pixel_type = pixels.pixel_type;
  vi.width = a.Int(width, 0);
  vi.height = a.Int(height, 0);
  a.CheckSize(pixels, vi.width, vi.height);
  constexpr int fps = kRawSource["fps"], fps_denominator = kRawSource["fps_denominator"];
  a.Rate(fps, fps_denominator, 25.0, 1, &vi);
  auto file = std::make_unique<File>("RawSource", path, env);
  const int64_t frame_bytes = RawFrameBytes(pixels, vi.width, vi.height);
  const int64_t size = file->Size();
  if (size == 0) FileError("RawSource: \"%s\" is empty", path.c_str());
  if (size % frame_bytes != 0) {
    FileError(
        "RawSource: \"%s\" is %lld bytes, not a whole number of %dx%d %s frames of %lld bytes "
        "(%lld frames and %lld bytes over)",
        path.c_str(), static_cast<long long>(size), vi.width, vi.height, pixels.name,
        static_cast<long long>(frame_bytes), static_cast<long long>(size / frame_bytes),
        static_cast<long long>(size % frame_bytes));
  }
  if (size / frame_bytes > 0x7FFFFFFF) {
    FileError("RawSource: \"%s\" holds too many frames", path.c_str());
  }
  vi.num_frames = int(size / frame_bytes);
  auto* clip = new RawClip(vi, std::move(file), frame_bytes);
  constexpr int matrix = kRawSource["matrix"];
  clip->SetColour(a.Colour(matrix, vi));
  return clip;
}

// ---------------------------------------------------------------------------------------------
// Y4MSource(path): YUV4MPEG2, 4:2:0 as YV12 and 4:2:2 packed into YUY2.

class Y4MClip final : public SourceClip {
 public:
  Y4MClip(const VideoInfo& vi, std::unique_ptr<File> file, std::vector<int64_t> offsets)
      : SourceClip(vi), file_(std::move(file)), offsets_(std::move(offsets)) {}

 protected:
  PVideoFrame MakeFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = env->NewVideoFrame(vi_, 16);
    if (vi_.IsPlanar()) {  // the planes are Y, U, V as in the raw layout
      std::vector<iovec>* rows = RowList();
      RawRows(vi_, frame.get(), rows);
      file_->ReadRows(rows, offsets_[size_t(n)], "Y4MSource", "frame " + std::to_string(n));
      return frame;
    }
    // 4:2:2 planes into Y0 U Y1 V: each row of the frame, 2 x width bytes, first takes that
    // row of the Y plane (width bytes) and of U and V (width / 2 each) straight from the file,
    // and is then interleaved through a copy of itself.
    const int w = vi_.width, h = vi_.height, cw = w / 2;
    BYTE* dst = frame->GetWritePtr();
    const int64_t pitch = frame->GetPitch();
    std::vector<iovec>* rows = RowList();
    rows->clear();
    for (const int64_t at : {int64_t(0), int64_t(w), int64_t(w) + cw}) {
      const size_t bytes = size_t(at == 0 ? w : cw);
      for (int y = 0; y < h; ++y) rows->push_back({dst + pitch * y + at, bytes});
    }
    file_->ReadRows(rows, offsets_[size_t(n)], "Y4MSource", "frame " + std::to_string(n));
    uint8_t* copy = Scratch(size_t(2) * w);
    for (int y = 0; y < h; ++y) {
      BYTE* row = dst + pitch * y;
      std::memcpy(copy, row, size_t(2) * w);
      merge_(copy, copy + w, copy + w + cw, cw, row);
    }
    return frame;
  }

 private:
  std::unique_ptr<File> file_;
  std::vector<int64_t> offsets_;
  const MergeYuy2Row merge_ = Yuy2RoutinesOf().merge;
};

// What ReadLine found.
enum class Line { kRead, kTooLong, kEnd };

// Reads the line that starts at offset (without its '\n'): kTooLong when there is no '\n'
// within limit bytes, kEnd when the file ends first.
Line ReadLine(const File& file, int64_t offset, size_t limit, std::string* line) {
  line->clear();
  char chunk[256];
  while (line->size() < limit) {
    const int64_t r = file.ReadSome(chunk, sizeof chunk, offset + int64_t(line->size()));
    if (r <= 0) return Line::kEnd;
    const void* nl = std::memchr(chunk, '\n', size_t(r));
    if (nl) {
      line->append(chunk, size_t(static_cast<const char*>(nl) - chunk));
      return line->size() <= limit ? Line::kRead : Line::kTooLong;
    }
    line->append(chunk, size_t(r));
  }
  return Line::kTooLong;
}

constexpr size_t kY4mHeaderLimit = 65536, kY4mFrameLineLimit = 4096;

bool ParseInt(const std::string& s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// What the stream header of a YUV4MPEG2 file says.
struct Y4mHeader {
  int width = -1, height = -1, fps_num = 25, fps_den = 1;
  int image_type = 0;
  std::string colorspace = "420jpeg";
  bool full_range = false;  // XCOLORRANGE=FULL
};

// Reads one tag of the stream header (its letter, then its value) into h.
void ReadY4mTag(const std::string& token, const char* p, Y4mHeader* h) {
  const std::string value = token.substr(1);
  switch (token[0]) {
    case 'W':
      if (!ParseInt(value, &h->width) || h->width <= 0) {
        FileError("Y4MSource: \"%s\": bad width \"%s\"", p, token.c_str());
      }
      break;
    case 'H':
      if (!ParseInt(value, &h->height) || h->height <= 0) {
        FileError("Y4MSource: \"%s\": bad height \"%s\"", p, token.c_str());
      }
      break;
    case 'F': {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || !ParseInt(value.substr(0, colon), &h->fps_num) ||
          !ParseInt(value.substr(colon + 1), &h->fps_den) || h->fps_num <= 0 || h->fps_den <= 0) {
        FileError("Y4MSource: \"%s\": bad frame rate \"%s\"", p, token.c_str());
      }
      break;
    }
    case 'I':
      if (value == "t") {
        h->image_type = IT_TFF;
      } else if (value == "b") {
        h->image_type = IT_BFF;
      } else if (value != "p" && value != "m" && value != "?") {
        FileError("Y4MSource: \"%s\": bad interlacing \"%s\"", p, token.c_str());
      }
      break;
    case 'C': h->colorspace = value; break;
    case 'X':
      if (value == "COLORRANGE=FULL") h->full_range = true;
      break;
    default: break;  // aspect ratio (A), other comments (X) and unknown tags do not matter here
  }
}

// Reads the stream header line: "YUV4MPEG2 " and tags separated by blanks.
Y4mHeader ParseY4mHeader(const std::string& header, const char* p) {
  Y4mHeader h;
  size_t pos = 10;
  while (pos < header.size()) {
    size_t end = header.find(' ', pos);
    if (end == std::string::npos) end = header.size();
    const std::string token = header.substr(pos, end - pos);
    pos = end + 1;
    if (!token.empty()) ReadY4mTag(token, p, &h);
  }
  if (h.width <= 0 || h.height <= 0) {
    FileError("Y4MSource: \"%s\": the header gives no %s", p,
              h.width <= 0 ? "width (W)" : "height (H)");
  }
  return h;
}

// The clip of a header: 4:2:0 as YV12, 4:2:2 as YUY2; other colour spaces are refused.
VideoInfo Y4mVideoInfo(const Y4mHeader& h, const char* p) {
  const std::string& c = h.colorspace;
  const bool is420 = c == "420" || c == "420jpeg" || c == "420mpeg2" || c == "420paldv";
  if (!is420 && c != "422") {
    FileError(
        "Y4MSource: \"%s\": colour space C%s is not supported (C420, C420jpeg, C420mpeg2, "
        "C420paldv and C422 are)",
        p, c.c_str());
  }
  if (h.width % 2 || (is420 && h.height % 2)) {
    FileError("Y4MSource: \"%s\": %dx%d is not a size that 4:%s can have here", p, h.width,
              h.height, is420 ? "2:0 (even width and height)" : "2:2 (even width)");
  }
  VideoInfo vi;
  vi.width = h.width;
  vi.height = h.height;
  vi.pixel_type = is420 ? CS_YV12 : CS_YUY2;
  const std::string too_large = FrameTooLarge(vi.pixel_type, h.width, h.height);
  if (!too_large.empty()) FileError("Y4MSource: \"%s\": %s", p, too_large.c_str());
  vi.SetFPS(unsigned(h.fps_num), unsigned(h.fps_den));
  vi.image_type = h.image_type;
  return vi;
}

// Bytes of one frame's planes as the file holds them (Y, U, V).
int64_t Y4mFrameBytes(const VideoInfo& vi) {
  return PictureBytes(vi.pixel_type, vi.width, vi.height);
}

// The index: where each frame's bytes start, for the frames from offset at to the end.
std::vector<int64_t> IndexY4mFrames(const File& file, int64_t at, int64_t frame_bytes,
                                    const char* p) {
  std::vector<int64_t> offsets;
  std::string line;
  while (at < file.Size()) {
    const int n = int(offsets.size());
    const Line got = ReadLine(file, at, kY4mFrameLineLimit, &line);
    const bool is_frame =
        line.compare(0, 5, "FRAME") == 0 && (line.size() == 5 || line[5] == ' ' || line[5] == '\r');
    if (!is_frame) {
      FileError("Y4MSource: \"%s\": frame %d: no FRAME header at byte %lld", p, n,
                static_cast<long long>(at));
    }
    if (got == Line::kTooLong) {
      FileError("Y4MSource: \"%s\": frame %d: the FRAME line is longer than %zu bytes", p, n,
                kY4mFrameLineLimit);
    }
    if (got == Line::kEnd) {
      FileError("Y4MSource: \"%s\": frame %d: the FRAME line has no end (LF)", p, n);
    }
    if (line.back() == '\r') {
      FileError(
          "Y4MSource: \"%s\": frame %d: the FRAME line ends in CR LF; YUV4MPEG2 lines end in LF "
          "alone",
          p, n);
    }
    const int64_t data = at + int64_t(line.size()) + 1;
    if (data + frame_bytes > file.Size()) {
      FileError("Y4MSource: \"%s\": frame %d is cut short (%lld of %lld bytes)", p, n,
                static_cast<long long>(file.Size() - data), static_cast<long long>(frame_bytes));
    }
    if (n == 0x7FFFFFFF) FileError("Y4MSource: \"%s\" holds too many frames", p);
    offsets.push_back(data);
    at = data + frame_bytes;
  }
  if (offsets.empty()) FileError("Y4MSource: \"%s\" holds no frames", p);
  return offsets;
}

// Y4MSource and WavSource: the file's path alone.
constexpr Params kPathAlone{"s", "path"};

AVSValue CreateY4MSource(AVSValue args, void*, IScriptEnvironment* env) {
  const std::string path = Args<kPathAlone>(args).Get<kPathAlone["path"]>().AsString("");
  const char* p = path.c_str();
  auto file = std::make_unique<File>("Y4MSource", path, env);
  std::string header;
  const Line got = ReadLine(*file, 0, kY4mHeaderLimit, &header);
  if (header.compare(0, 10, "YUV4MPEG2 ") != 0) {
    FileError("Y4MSource: \"%s\" is not a YUV4MPEG2 file (no \"YUV4MPEG2 \" header line)", p);
  }
  if (got == Line::kTooLong) {
    FileError("Y4MSource: \"%s\": the header line is longer than %zu bytes", p, kY4mHeaderLimit);
  }
  if (got == Line::kEnd) FileError("Y4MSource: \"%s\": the header line has no end (LF)", p);
  if (header.back() == '\r') {
    FileError("Y4MSource: \"%s\": the header line ends in CR LF; YUV4MPEG2 lines end in LF alone",
              p);
  }
  const Y4mHeader parsed = ParseY4mHeader(header, p);
  VideoInfo vi = Y4mVideoInfo(parsed, p);
  const int64_t frame_bytes = Y4mFrameBytes(vi);
  std::vector<int64_t> offsets = IndexY4mFrames(*file, int64_t(header.size()) + 1, frame_bytes, p);
  vi.num_frames = int(offsets.size());
  auto* clip = new Y4MClip(vi, std::move(file), std::move(offsets));
  ClipColour colour = ConventionalColour(vi);
  colour.full_range = parsed.full_range;
  if (parsed.colorspace == "420jpeg") colour.chroma_location = colour::kChromaCenter;
  if (parsed.colorspace == "420paldv") colour.chroma_location = colour::kChromaTopLeft;
  clip->SetColour(colour);
  return clip;
}

// ---------------------------------------------------------------------------------------------
// WavSource(path): RIFF WAVE, PCM 8/16/24/32, IEEE float 32, and WAVE_FORMAT_EXTENSIBLE.

class WavClip final : public SourceClip {
 public:
  WavClip(const VideoInfo& vi, std::unique_ptr<File> file, int64_t data_offset)
      : SourceClip(vi), file_(std::move(file)), data_offset_(data_offset) {}

 protected:
  PVideoFrame MakeFrame(int, IScriptEnvironment*) override { return PVideoFrame(); }
  void ReadAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    file_->Read(buf, size_t(vi_.BytesFromAudioSamples(count)),
                data_offset_ + vi_.BytesFromAudioSamples(start), "WavSource",
                "samples " + std::to_string(start) + " to " + std::to_string(start + count - 1));
  }

 private:
  std::unique_ptr<File> file_;
  int64_t data_offset_;
};

uint32_t Le32(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint16_t Le16(const uint8_t* b) {
  return uint16_t(b[0] | b[1] << 8);
}

AVSValue CreateWavSource(AVSValue args, void*, IScriptEnvironment* env) {
  const std::string path = Args<kPathAlone>(args).Get<kPathAlone["path"]>().AsString("");
  const char* p = path.c_str();
  auto file = std::make_unique<File>("WavSource", path, env);
  uint8_t riff[12];
  const bool read = file->ReadSome(riff, 12, 0) == 12;
  const bool rf64 =
      read && (std::memcmp(riff, "RF64", 4) == 0 || std::memcmp(riff, "BW64", 4) == 0);
  if (!read || (!rf64 && std::memcmp(riff, "RIFF", 4) != 0) ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    FileError("WavSource: \"%s\" is not a RIFF WAVE file", p);
  }
  // RF64 (a WAVE file past 4 GiB) gives its sizes in 64 bits in a ds64 chunk that comes first;
  // the data chunk's own size is then all ones.
  int64_t ds64_data = -1;
  if (rf64) {
    uint8_t ds64[36];
    if (file->ReadSome(ds64, 36, 12) != 36 || std::memcmp(ds64, "ds64", 4) != 0 ||
        Le32(ds64 + 4) < 28) {
      FileError("WavSource: \"%s\": an RF64 file needs its \"ds64\" chunk first", p);
    }
    const uint64_t claimed = uint64_t(Le32(ds64 + 16)) | uint64_t(Le32(ds64 + 20)) << 32;
    if (claimed > uint64_t(INT64_MAX)) {
      FileError("WavSource: \"%s\": the ds64 chunk gives a data size of %llu bytes", p,
                static_cast<unsigned long long>(claimed));
    }
    ds64_data = int64_t(claimed);
  }
  uint8_t fmt[40] = {};
  int64_t fmt_size = -1, data_offset = -1, data_size = 0;
  for (int64_t at = 12; at + 8 <= file->Size();) {
    uint8_t chunk[8];
    if (file->ReadSome(chunk, 8, at) != 8) break;
    int64_t size = Le32(chunk + 4);
    const bool is_data = std::memcmp(chunk, "data", 4) == 0;
    if (is_data && rf64 && size == 0xFFFFFFFF) size = ds64_data;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      fmt_size = size;
      const size_t n = size_t(size < 40 ? size : 40);
      if (file->ReadSome(fmt, n, at + 8) != int64_t(n)) break;
    } else if (is_data) {
      data_offset = at + 8;
      // Writers that stream leave the size at 0 or too large; the data then runs to the end.
      const int64_t rest = file->Size() - data_offset;
      data_size = (size == 0 || size > rest) ? rest : size;
      if (fmt_size >= 0) break;
    }
    if (size > file->Size() - at) break;  // a chunk past the end: nothing follows it
    at += 8 + size + (size & 1);
  }
  if (fmt_size < 0) FileError("WavSource: \"%s\" has no \"fmt \" chunk", p);
  if (fmt_size < 16) FileError("WavSource: \"%s\": the \"fmt \" chunk is too short", p);
  if (data_offset < 0) FileError("WavSource: \"%s\" has no \"data\" chunk", p);

  uint16_t tag = Le16(fmt);
  const int channels = Le16(fmt + 2);
  const uint32_t rate = Le32(fmt + 4);
  const int block_align = Le16(fmt + 12);
  const int bits = Le16(fmt + 14);
  if (tag == wave::kExtensible) {
    if (fmt_size < 40 || std::memcmp(fmt + 26, wave::kGuidTail, sizeof wave::kGuidTail) != 0) {
      FileError("WavSource: \"%s\": WAVE_FORMAT_EXTENSIBLE with an unknown sub-format", p);
    }
    tag = Le16(fmt + 24);
  }
  if (tag != wave::kPcm && tag != wave::kFloat) {
    FileError("WavSource: \"%s\": format 0x%04X is not supported (PCM and IEEE float are)", p, tag);
  }
  const SampleFormat* samples = SampleFormatOfBits(bits, tag == wave::kFloat);
  if (!samples) {
    FileError("WavSource: \"%s\": %d-bit %s samples are not supported (%s)", p, bits,
              tag == wave::kPcm ? "PCM" : "float",
              tag == wave::kPcm ? "PCM has 8, 16, 24 or 32 bits" : "float has 32 bits");
  }
  if (!ChannelsProblem(channels).empty()) {
    FileError("WavSource: \"%s\": %s", p, ChannelsProblem(channels).c_str());
  }
  if (rate < 1 || rate > 0x7FFFFFFF || block_align != channels * bits / 8) {
    FileError("WavSource: \"%s\": inconsistent format (%d channels, %u Hz, %d-byte blocks)", p,
              channels, rate, block_align);
  }
  VideoInfo vi;
  vi.audio_samples_per_second = int(rate);
  vi.nchannels = channels;
  vi.sample_type = samples->sample_type;
  vi.num_audio_samples = data_size / block_align;
  return new WavClip(vi, std::move(file), data_offset);
}

}  // namespace

void RegisterFileSources(Environment& env) {
  env.AddFunction("RawSource", kRawSource.signature(), CreateRawSource, nullptr);
  env.AddFunction("Y4MSource", kPathAlone.signature(), CreateY4MSource, nullptr);
  env.AddFunction("WavSource", kPathAlone.signature(), CreateWavSource, nullptr);
}

}  // namespace qv::host
