// ImageSource: photos as clips. One picture file is a clip of end - start + 1 frames of it; a
// printf pattern ("photos/%03d.jpg") reads the numbered files start to end, one a frame.
// Pictures are read into memory and decoded by FFmpeg's picture demuxers (JPEG, PNG, BMP,
// TIFF, WebP, ...), never through FFmpeg's protocols; a JPEG's or TIFF's EXIF orientation is
// applied, as photo viewers show the picture.
#include "host/media/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/core/errors.h"
#include "host/core/frame.h"
#include "host/core/input_open.h"
#include "host/core/limits.h"
#include "host/core/params.h"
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
  std::string problem;
  const int fd = OpenRegularFile(path, &st, &problem);
  if (fd < 0) {
    if (S_ISDIR(st.st_mode)) Fail(path, "is a directory, not a picture");
    if (!S_ISREG(st.st_mode) && st.st_mode != 0) Fail(path, "is " + NotRegularFileProblem(st));
    Fail(path, "cannot be opened: " + problem + LookedFor(path));
  }
  std::vector<uint8_t> bytes;
  const char* why = nullptr;
  if (st.st_size == 0) {
    why = "is empty";
  } else if (st.st_size > kMaxPictureBytes) {
    why = "is too large for a picture";
  } else {
    bytes.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t r = pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got != bytes.size()) why = "cannot be read";
  }
  close(fd);
  if (why) Fail(path, why);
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

// FFmpeg's demuxer over a file's bytes in memory (which must outlive it). Throws IoError when
// FFmpeg does not take the bytes for a picture.
class PictureInput {
 public:
  PictureInput(const std::string& path, const std::vector<uint8_t>& bytes) : memory_{&bytes} {
    media::Init();
    constexpr int kBuffer = 1 << 16;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
    if (!buffer) throw std::bad_alloc();
    io_.reset(avio_alloc_context(buffer, kBuffer, 0, &memory_, ReadMemory, nullptr, SeekMemory));
    if (!io_) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw std::bad_alloc();
    raw->pb = io_.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    const int err = avformat_open_input(&raw, nullptr, nullptr, nullptr);
    if (err < 0) Fail(path, "is not a picture FFmpeg can read (" + media::ErrorText(err) + ")");
    input_.reset(raw);
  }
  PictureInput(const PictureInput&) = delete;
  PictureInput& operator=(const PictureInput&) = delete;

  AVFormatContext* get() const { return input_.get(); }

  // The picture's stream, once FFmpeg has looked into the file; for most formats that decodes
  // the picture. Throws IoError.
  int FindStream(const std::string& path) {
    const int err = avformat_find_stream_info(input_.get(), nullptr);
    if (err < 0) Fail(path, "cannot be read (" + media::ErrorText(err) + ")");
    const int stream = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) Fail(path, "holds no picture");
    return stream;
  }

 private:
  Memory memory_;
  std::unique_ptr<AVIOContext, IoDeleter> io_;
  media::InputPtr input_;  // closed before io_ goes
};

// The picture in a file's bytes, decoded. Throws IoError naming the file.
FramePtr DecodePicture(const std::string& path, const std::vector<uint8_t>& bytes) {
  PictureInput in(path, bytes);
  AVFormatContext* raw = in.get();
  const int stream = in.FindStream(path);
  const AVCodecParameters* par = raw->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    Fail(path, std::string("is in a format this FFmpeg cannot decode (") +
                   avcodec_get_name(par->codec_id) + ")");
  }
  media::CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  int err = avcodec_parameters_to_context(ctx.get(), par);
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

// ---- Headers -------------------------------------------------------------------------------

// What a picture's headers say of it: its stored size and sample aspect ratio.
struct PictureHeader {
  int width = 0, height = 0;
  AVRational sar{0, 1};
};

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A PNG's IHDR size and the sample aspect ratio of a pHYs chunk before its first IDAT, as
// FFmpeg's decoder takes them (the unit aside); false when the chunks are not plainly there.
bool PngHeader(const std::vector<uint8_t>& b, PictureHeader* header) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 33 || std::memcmp(b.data(), kSignature, 8) != 0) return false;
  if (Be32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0) return false;
  const uint32_t w = Be32(&b[16]), h = Be32(&b[20]);
  if (w == 0 || h == 0 || w > uint32_t(kMaxFrameSide) || h > uint32_t(kMaxFrameSide)) return false;
  header->width = int(w);
  header->height = int(h);
  header->sar = AVRational{0, 1};
  for (size_t at = 33; at + 8 <= b.size();) {
    const size_t length = Be32(&b[at]);
    const uint8_t* type = &b[at + 4];
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
    if (length > b.size() - at - 8) break;
    if (std::memcmp(type, "pHYs", 4) == 0) {
      if (length != 9) return false;
      const int num = int(int32_t(Be32(&b[at + 8]))), den = int(int32_t(Be32(&b[at + 12])));
      header->sar = num < 0 || den < 0 ? AVRational{0, 1} : AVRational{num, den};
    }
    at += 12 + length;
  }
  return true;
}

// The size and aspect ratio of the picture in a file's bytes when FFmpeg gives them without
// decoding it (a JPEG's frame header, a PNG's IHDR); false for a picture that must be decoded
// for them. Throws IoError for bytes FFmpeg does not read as a picture.
bool ReadHeader(const std::string& path, const std::vector<uint8_t>& bytes, PictureHeader* header) {
  PictureInput in(path, bytes);
  if (in.get()->nb_streams < 1) return false;
  const AVCodecID codec = in.get()->streams[0]->codecpar->codec_id;
  if (codec == AV_CODEC_ID_PNG) return PngHeader(bytes, header);
  if (codec != AV_CODEC_ID_MJPEG) return false;
  // FFmpeg reads a JPEG's headers without decoding its scans.
  const AVCodecParameters* par = in.get()->streams[in.FindStream(path)]->codecpar;
  if (par->width <= 0 || par->height <= 0) return false;
  header->width = par->width;
  header->height = par->height;
  header->sar = par->sample_aspect_ratio;
  return true;
}

// ---- Working on photos ---------------------------------------------------------------------

std::atomic<media::PhotoWorkHook> g_hook{nullptr};

void ReachStage(const char* stage, const std::string& path) {
  if (media::PhotoWorkHook hook = g_hook.load()) hook(stage, path);
}

class PhotoWork;

// Threads that work on photos ahead of the frames that show them, taking the work in the order
// it came; started as work comes and kept for the life of the process (waiting while there is
// none). A frame asking for a photo that no worker has taken up works on it itself, so the
// frames being made take up the photos they need on as many threads as make them: the
// workers are few (a quarter of the cores, at least 2), and more of them would only take cores
// and memory bandwidth from the photos needed first. They run as many photos ahead of the
// requests as there are workers: a photo made ahead and not yet asked for holds its place
// until a frame asks for it (or it goes), so that an album that is only opened (--info), or
// whose photos are far apart, holds a few photos made ahead and not all of them. One mutex
// guards the queue and the state of every photo's work.
class PhotoWorkers {
 public:
  static PhotoWorkers& Get() {
    static PhotoWorkers* const workers = new PhotoWorkers;  // its threads never end
    return *workers;
  }

  std::mutex& Mutex() { return mutex_; }
  // With the mutex held: queues the work, and starts a thread if none is free for it.
  void Add(PhotoWork* work);
  // With the mutex held: takes the work out of the queue.
  void Remove(PhotoWork* work) { queue_.erase(std::find(queue_.begin(), queue_.end(), work)); }
  // With the mutex held: a photo made ahead was asked for (its place goes to the next photo,
  // and so do the places of those that went unasked), or let go of unasked.
  void AheadDone() {
    ahead_ -= 1 + gone_;
    gone_ = 0;
    wake_.notify_all();
  }
  // With the mutex held: the clip of a photo made ahead went before it was asked for. Its place
  // is given up at the next request or the next photo opened: clips that go one after another
  // (a script's end) do not set the workers on the photos of the next ones.
  void AheadGone() { ++gone_; }
  // With the mutex held: a photo was asked for or opened; the places of those that went unasked
  // are free.
  void ReleaseGone() {
    if (gone_ == 0) return;
    ahead_ -= gone_;
    gone_ = 0;
    wake_.notify_all();
  }

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PhotoWork*> queue_;
  size_t threads_ = 0, idle_ = 0;
  const size_t max_threads_ = size_t(media::PhotoWorkThreads());
  size_t ahead_ = 0;  // photos under way on the workers, or made there and not yet asked for
  size_t gone_ = 0;   // of those, photos whose clips went unasked
};

// A photo's work, done once: on one of the workers, or by the first thread that needs it
// before a worker has taken it up. A failure on a worker is not kept: the work is done again
// by the thread that needs it (a frame may not fit the frame memory while others are made),
// and its failure there is the one every later request gets.
class PhotoWork {
 public:
  // on_worker: run by one of the workers, ahead of any request, rather than by a request.
  // False: the work was left to the request (never when run by one).
  using Task = std::function<bool(bool on_worker)>;
  explicit PhotoWork(Task task) : task_(std::move(task)) {}
  ~PhotoWork() { Cancel(); }
  PhotoWork(const PhotoWork&) = delete;
  PhotoWork& operator=(const PhotoWork&) = delete;

  // Queues the work for the workers.
  void Start() {
    PhotoWorkers& workers = PhotoWorkers::Get();
    std::lock_guard<std::mutex> lock(workers.Mutex());
    state_ = State::kWaiting;
    workers.Add(this);
  }

  // Returns once the work is done, doing it here if no worker is at it; rethrows its failure.
  void Finish() {
    PhotoWorkers& workers = PhotoWorkers::Get();
    std::unique_lock<std::mutex> lock(workers.Mutex());
    if (ahead_ && state_ != State::kRunning) {
      ahead_ = false;
      workers.AheadDone();
    } else {
      workers.ReleaseGone();
    }
    for (;;) {
      switch (state_) {
        case State::kDone: return;
        case State::kFailed: std::rethrow_exception(error_);
        case State::kRunning:
          done_.wait(lock);
          if (ahead_ && state_ != State::kRunning) {
            ahead_ = false;
            workers.AheadDone();
          }
          continue;
        case State::kWaiting: workers.Remove(this); break;
        case State::kIdle:
        case State::kAgain: break;
      }
      state_ = State::kRunning;
      lock.unlock();
      try {
        task_(false);
      } catch (...) {
        lock.lock();
        error_ = std::current_exception();
        state_ = State::kFailed;
        done_.notify_all();
        throw;
      }
      lock.lock();
      state_ = State::kDone;
      done_.notify_all();
      return;
    }
  }

  // Work not yet taken up is dropped; work under way is told to stop and waited for.
  void Cancel() {
    cancelled_.store(true);
    PhotoWorkers& workers = PhotoWorkers::Get();
    std::unique_lock<std::mutex> lock(workers.Mutex());
    if (state_ == State::kWaiting) {
      workers.Remove(this);
      state_ = State::kDone;
    }
    done_.wait(lock, [&] { return state_ != State::kRunning; });
    if (ahead_) {
      ahead_ = false;
      workers.AheadGone();
    }
  }

  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Work that is done is to be done again by its next Finish; false (nothing changes) when it
  // is not done.
  bool Reset() {
    PhotoWorkers& workers = PhotoWorkers::Get();
    std::lock_guard<std::mutex> lock(workers.Mutex());
    if (state_ != State::kDone || Cancelled()) return false;
    state_ = State::kIdle;
    if (ahead_) {
      ahead_ = false;
      workers.AheadDone();
    }
    return true;
  }

 private:
  friend class PhotoWorkers;
  enum class State { kIdle, kWaiting, kRunning, kAgain, kDone, kFailed };

  // On a worker, with the mutex held before and after, the work counted among those ahead
  // (and still counted if it was made).
  void RunOnWorker(std::unique_lock<std::mutex>& lock, PhotoWorkers& workers) {
    state_ = State::kRunning;
    ahead_ = true;
    lock.unlock();
    bool done = false;
    try {
      done = task_(true);
    } catch (...) {
    }
    lock.lock();
    state_ = done ? State::kDone : State::kAgain;
    if (!done) {
      ahead_ = false;
      workers.AheadDone();
    }
    done_.notify_all();
  }

  Task task_;
  State state_ = State::kIdle;  // guarded by the workers' mutex
  bool ahead_ = false;          // counted in the workers' ahead_ (guarded by their mutex)
  std::condition_variable done_;
  std::exception_ptr error_;
  std::atomic<bool> cancelled_{false};
};

void PhotoWorkers::Add(PhotoWork* work) {
  ReleaseGone();  // a script opening photos: those of clips that went are no longer ahead
  queue_.push_back(work);
  if (queue_.size() > idle_ && threads_ < max_threads_) {
    try {
      std::thread([this] { Loop(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {  // the work waits for a thread, or for its request
    }
  }
  wake_.notify_one();
}

void PhotoWorkers::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return !queue_.empty() && ahead_ < max_threads_; });
    --idle_;
    PhotoWork* work = queue_.front();
    queue_.pop_front();
    ++ahead_;
    work->RunOnWorker(lock, *this);
  }
}

// ---- The clip ------------------------------------------------------------------------------

// Whether the name holds a printf-style frame number.
bool IsPattern(const std::string& path) {
  return media::FramePatternConversions(path) == 1;
}

class ImageSource;

// The photos whose frames may be let go of when frame memory runs short, and the clock of their
// requests: the one asked for least recently goes first, one at a time while the frame being
// made does not fit, and is made again from its file when it is asked for again.
class PhotoStore final : public FrameReclaimer {
 public:
  static PhotoStore& Get() {
    static auto* store = new PhotoStore;  // lives to the end of the process
    return *store;
  }
  void Add(ImageSource* photo) {
    std::lock_guard<std::mutex> lock(mutex_);
    photos_.push_back(photo);
  }
  void Remove(ImageSource* photo) {
    std::lock_guard<std::mutex> lock(mutex_);
    photos_.erase(std::find(photos_.begin(), photos_.end(), photo));
  }
  uint64_t Tick() { return clock_.fetch_add(1) + 1; }
  bool ReleaseFrames() override;

 private:
  PhotoStore() { AddFrameReclaimer(this, kDear); }
  std::mutex mutex_;
  std::vector<ImageSource*> photos_;
  std::atomic<uint64_t> clock_{1};  // 1: made ahead, not asked for yet
};

class ImageSource final : public SourceClip, public PropertiesClip {
 public:
  ImageSource(const VideoInfo& vi, std::string pattern, bool sequence, int start, bool rotate)
      : SourceClip(vi),
        pattern_(std::move(pattern)),
        sequence_(sequence),
        start_(start),
        rotate_(rotate),
        work_([this](bool on_worker) { return MakeStill(on_worker); }) {}

  // The work on the photo uses the clip: it stops here, before the clip goes.
  ~ImageSource() override {
    if (stored_) PhotoStore::Get().Remove(this);
    work_.Cancel();
  }

  // When the photo's frame was last asked for (or made), on the store's clock, if nobody else
  // holds it; 0 when it holds no frame it can let go of.
  uint64_t Releasable() {
    std::lock_guard<std::mutex> lock(still_mutex_);
    return still_ && still_->RefCount() == 1 ? asked_ : 0;
  }
  // Lets go of the photo's frame if nobody else holds it (it is made again when asked for).
  bool LetGo() {
    PVideoFrame let_go;  // freed after the lock
    std::lock_guard<std::mutex> lock(still_mutex_);
    if (still_ && still_->RefCount() == 1 && work_.Reset()) let_go = std::move(still_);
    return bool(let_go);
  }

  // Sets the clip's size from the first picture and, for one photo, sets its work going.
  // Throws for a picture the clip cannot hold.
  void Open(IScriptEnvironment* env) {
    const std::string path = PathOf(0);
    int width = 0, height = 0;
    AVRational sar{0, 1};
    FramePtr picture;
    if (sequence_) {
      const std::vector<uint8_t> bytes = ReadFile(path);
      orientation_ = media::ExifOrientation(ExifOrientationOf(bytes));
      picture = Upright(path, bytes);
    } else {
      bytes_ = ReadFile(path);
      orientation_ = media::ExifOrientation(ExifOrientationOf(bytes_));
      PictureHeader header;
      if (ReadHeader(path, bytes_, &header)) {
        const bool swap = rotate_ && orientation_.SwapsSides();
        width = swap ? header.height : header.width;
        height = swap ? header.width : header.height;
        sar = header.sar;
        // The file is read again when its picture is made: an album's photos are not all held
        // in memory as their files' bytes until then.
        std::vector<uint8_t>().swap(bytes_);
      } else {  // a picture whose size only its decoding gives: decoded here, converted later
        picture = Upright(path, bytes_);
        bytes_ = {};
      }
    }
    if (picture) {
      width = picture->width;
      height = picture->height;
      sar = picture->sample_aspect_ratio;
    }
    vi_.width = width;
    vi_.height = height;
    // Any size in RGB; a YUV type that needs even sides says how to get them from RGB32.
    const PixelFormat& pixels = *PixelFormatOf(vi_.pixel_type);
    if (!FitsSize(pixels, vi_.width, vi_.height)) {
      env->ThrowError(
          "ImageSource: '%s' is %dx%d%s, which %s cannot hold (it needs an even %s): open it as "
          "RGB32, %s, and then ConvertTo%s",
          path.c_str(), vi_.width, vi_.height, orientation_.Upright() ? "" : " upright",
          pixels.name, EvenSides(pixels), EvenSizeFix(pixels, vi_.width, vi_.height).c_str(),
          pixels.name);
    }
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
    // Photos are sRGB; YUV frames are made of them with BT.601, as JPEG's own pictures are.
    properties_.colour =
        vi_.IsRGB() ? ConventionalColour(vi_) : YuvColour(colour::kSmpte170m, false);
    first_path_ = path;
    if (sequence_) return;
    env_ = env;
    picture_ = std::move(picture);
    PhotoStore::Get().Add(this);
    stored_ = true;
    work_.Start();
  }

  ClipProperties Properties() override { return properties_; }

 protected:
  PVideoFrame MakeFrame(int n, IScriptEnvironment* env) override {
    if (!sequence_) {
      for (;;) {
        work_.Finish();
        std::lock_guard<std::mutex> lock(still_mutex_);
        if (still_) return still_;
        // else let go of since: made again
      }
    }
    const std::string path = PathOf(n);
    FramePtr picture = Upright(path, ReadFile(path));
    if (picture->width != vi_.width || picture->height != vi_.height) {
      Fail(path, "is " + std::to_string(picture->width) + "x" + std::to_string(picture->height) +
                     ", and the sequence's first picture '" + first_path_ + "' is " +
                     std::to_string(vi_.width) + "x" + std::to_string(vi_.height) +
                     ": the pictures of a sequence must have one size");
    }
    return Convert(picture.get(), path, env);
  }

  // A photo's frame asked for (from the cache of recent frames too) is the last the store lets go.
  void Asked() override {
    if (sequence_) return;
    std::lock_guard<std::mutex> lock(still_mutex_);
    asked_ = PhotoStore::Get().Tick();
  }

 private:
  std::string PathOf(int n) const {
    return sequence_ ? media::FrameName(pattern_, start_ + n) : pattern_;
  }

  // The picture of a file's bytes, decoded and turned as its EXIF orientation says (unless
  // rotate=false).
  FramePtr Upright(const std::string& path, const std::vector<uint8_t>& bytes) const {
    FramePtr picture = DecodePicture(path, bytes);
    const media::Orientation o = media::ExifOrientation(ExifOrientationOf(bytes));
    if (!rotate_ || o.Upright()) return picture;
    try {
      return media::Oriented(picture.get(), o);
    } catch (const media::PictureError& e) {
      Fail(path, e.what());
    }
  }

  // The photo's work: its picture decoded (unless that was done when the clip was made) and
  // converted into the clip's one frame. Done once at a time, on a worker or on the thread
  // that asks for a frame. A worker leaves it to the request while the frames take half their
  // memory or more: an album of more photos than the memory holds makes each when it is
  // needed. A photo made again after its frame was let go of reads its file again. False when
  // left to the request.
  bool MakeStill(bool on_worker) {
    const std::string& path = pattern_;
    if (on_worker && FrameMemoryLimit() > 0 && FrameMemoryInUse() > FrameMemoryLimit() / 2) {
      return false;
    }
    const AVFrame* picture = picture_.get();
    FramePtr decoded;
    if (!picture) {
      if (work_.Cancelled()) return true;
      ReachStage("decode", path);
      const std::vector<uint8_t> reread = bytes_.empty() ? ReadFile(path) : std::vector<uint8_t>();
      decoded = Upright(path, bytes_.empty() ? reread : bytes_);
      picture = decoded.get();
      if (picture->width != vi_.width || picture->height != vi_.height) {
        Fail(path, "is " + std::to_string(picture->width) + "x" + std::to_string(picture->height) +
                       " upright, not the " + std::to_string(vi_.width) + "x" +
                       std::to_string(vi_.height) + " its header gives");
      }
    }
    if (work_.Cancelled()) return true;
    ReachStage("convert", path);
    PVideoFrame made = Convert(picture, path, env_);
    {
      std::lock_guard<std::mutex> lock(still_mutex_);
      still_ = std::move(made);
      // Made ahead by a worker, it goes before every photo asked for, unless it was asked for.
      asked_ = on_worker ? std::max<uint64_t>(asked_, 1) : PhotoStore::Get().Tick();
    }
    bytes_ = {};
    picture_.reset();
    scalers_.Clear();  // made again with the frame, if it is let go of
    return true;
  }

  PVideoFrame Convert(const AVFrame* picture, const std::string& path, IScriptEnvironment* env) {
    try {
      return media::ScaleToNewFrame(scalers_.For(picture, vi_), picture->data, picture->linesize,
                                    vi_, env);
    } catch (const media::PictureError& e) {
      Fail(path, e.what());
    }
  }

  std::string pattern_;
  bool sequence_;
  int start_;
  bool rotate_;
  std::string first_path_;
  media::Orientation orientation_;  // of the first picture
  ClipProperties properties_;
  media::PictureScalers scalers_;
  // One photo: its file's bytes and its picture, if decoded when the clip was made, until its
  // frame is made; the environment that made the clip, in which the frame is made.
  std::vector<uint8_t> bytes_;
  FramePtr picture_;
  IScriptEnvironment* env_ = nullptr;
  std::mutex still_mutex_;  // still_ and asked_, which a frame request and the store read
  PVideoFrame still_;
  uint64_t asked_ = 0;   // when a request last had still_, on the store's clock
  bool stored_ = false;  // in the store
  PhotoWork work_;
};

bool PhotoStore::ReleaseFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint64_t, ImageSource*>> held;
  for (ImageSource* photo : photos_) {
    if (const uint64_t asked = photo->Releasable()) held.emplace_back(asked, photo);
  }
  std::sort(held.begin(), held.end());
  for (const auto& [asked, photo] : held) {
    if (photo->LetGo()) return true;
  }
  return false;
}

constexpr Params kImageSource{"s[start]i[end]i[fps]f[pixel_type]s[rotate]b[fps_denominator]i",
                              "path start end fps pixel_type rotate fps_denominator"};
constexpr int kPath = kImageSource["path"], kStart = kImageSource["start"],
              kEnd = kImageSource["end"], kFps = kImageSource["fps"],
              kPixelType = kImageSource["pixel_type"], kRotate = kImageSource["rotate"],
              kFpsDenominator = kImageSource["fps_denominator"];

}  // namespace

int media::PhotoWorkThreads() {
  // On one core the frames work on their photos themselves.
  const int cores = UsableCores();
  return cores <= 1 ? 0 : std::min(cores, std::max(2, cores / 4));
}

void media::SetPhotoWorkHook(PhotoWorkHook hook) {
  g_hook.store(hook);
}

AVSValue CreateImageSource(AVSValue args, void*, IScriptEnvironment* env) {
  ArgReader a("ImageSource", args, env);
  const std::string path = a.String(kPath, "");
  if (path.empty()) a.Fail("needs a file name");
  const int start = a.Int(kStart, 0), end = a.Int(kEnd, 0);
  if (start < 0) a.Fail("start must not be negative, not " + std::to_string(start));
  if (end < start) {
    a.Fail("end (" + std::to_string(end) + ") is before start (" + std::to_string(start) + ")");
  }
  const int64_t frames = int64_t(end) - start + 1;
  if (!FrameCountProblem(frames).empty()) {
    a.Fail("start=" + std::to_string(start) + " to end=" + std::to_string(end) + ": " +
           FrameCountProblem(frames));
  }
  struct stat st {};
  const bool sequence = IsPattern(path) && stat(path.c_str(), &st) != 0;
  if (!sequence && media::FramePatternConversions(path) > 1 && stat(path.c_str(), &st) != 0) {
    a.Fail("'" + path + "' holds more than one %d; a sequence's name holds one (photos/%03d.jpg)");
  }
  if (sequence) {  // every file of the sequence is there before anything is read
    for (int64_t n = start; n <= end; ++n) {
      const std::string name = media::FrameName(path, int(n));
      if (stat(name.c_str(), &st) != 0) {
        Fail(name, "(number " + std::to_string(n) +
                       " of the sequence) cannot be opened: " + strerror(errno) + LookedFor(name));
      }
      if (!S_ISREG(st.st_mode)) {
        Fail(name,
             "(number " + std::to_string(n) + " of the sequence) is " + NotRegularFileProblem(st));
      }
      NoteInputFile(env, name);
    }
  } else {
    NoteInputFile(env, path);
  }
  const PixelFormat& pixels = a.Pixels(kPixelType, "RGB32");
  VideoInfo vi{};
  vi.pixel_type = pixels.pixel_type;
  vi.num_frames = int(frames);
  a.Rate(kFps, kFpsDenominator, 25.0, 1, &vi);
  auto* clip = new ImageSource(vi, path, sequence, start, a[kRotate].AsBool(true));
  PClip keep(clip);
  clip->Open(env);
  return keep;
}

void RegisterImageSource(Environment& env) {
  env.AddFunction("ImageSource", kImageSource.signature(), CreateImageSource, nullptr);
}

}  // namespace qv::host
