// The index of a media file: one pass over every packet, learning where each frame is, which
// key frame it decodes from, and where each audio block starts.
//
// Frame n is the shown video packet with the n-th smallest presentation time. Each audio block's
// first sample number, and the track's exact length, are known from the packets where they say
// them, and otherwise by decoding the audio packets while indexing; a short track is kept whole
// in memory (decoded when first asked for, when it was counted).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/media/ffmpeg.h"

namespace qv::host::media {

// A file error naming the file: "FFmpegSource: 'PATH' WHY". Throws IoError.
[[noreturn]] void FailFile(const std::string& path, const std::string& why);

// Opens a file (always as a file, never as an FFmpeg URL) and reads its stream information.
// Every file it opens, and every file a list in it names, is a regular file, noted as an
// input of env's script when env is given.
InputPtr OpenInput(const std::string& path, IScriptEnvironment* env = nullptr);

// A decoder for one stream, decoding on `threads` threads (0: as many as FFmpeg chooses, with
// frame and slice threads; 1: on the caller's).
CodecPtr OpenDecoder(const std::string& path, const AVStream* st, int threads);

// A decoded frame's presentation time: the best effort one, or its own.
int64_t TimestampOf(const AVFrame* f);

struct VideoPacket {
  int64_t pts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
  bool key = false;
  bool shown = true;  // false: decoded only, for the frames after it
};

struct AudioBlock {
  int64_t pts;
  int64_t first;  // the block's first sample number
  int64_t count;
};

// Turns decoded audio blocks into the clip's interleaved samples: blocks of in_channels
// channels into `channels` (mixed up or down with libswresample's standard matrix, as
// `ffmpeg -ac` mixes them, when the two differ).
class AudioConverter {
 public:
  void Setup(AVSampleFormat out, int channels, int in_channels);
  int BytesPerSample() const { return bytes_; }

  // Appends f's samples to *to. False when the block cannot be converted.
  bool Append(const AVFrame* f, std::vector<uint8_t>* to);

 private:
  ResamplerPtr swr_;
  int format_ = -1, rate_ = 0, channels_ = 0, in_channels_ = 0, bytes_ = 0;
  AVSampleFormat out_ = AV_SAMPLE_FMT_S16;
};

struct MediaIndex {
  // Video.
  std::vector<VideoPacket> packets;                // decode order, shown or not
  std::vector<int64_t> frame_pts;                  // by frame number, ascending
  std::vector<int> decode_of_frame, key_of_frame;  // by frame number: packet numbers
  std::vector<int> frame_of_packet;                // by packet: frame number, -1 not shown
  std::vector<int> keys;                           // the key packets' numbers
  bool order_by_time = true;  // frames are told apart by timestamp (else by their order)
  AVRational video_tb{1, 1};
  int64_t video_end = AV_NOPTS_VALUE;  // when the last frame ends (the largest pts + duration)
  // Whether the frames are shown at one steady interval; the shortest and longest.
  bool constant_rate = true;
  int64_t shortest_interval = 0, longest_interval = 0;

  // Audio.
  int audio_stream = -1;  // -1: no audio that decodes
  std::vector<AudioBlock> blocks;
  bool audio_by_time = true;
  int64_t first_audio_ts = AV_NOPTS_VALUE;  // the first audio packet's, to seek to the top
  AVRational audio_tb{1, 1};
  int64_t audio_declared = 0;  // the audio stream's own idea of its length (its time base)
  AVSampleFormat packed_format = AV_SAMPLE_FMT_S16;
  int audio_rate = 0, audio_channels = 0, audio_sample_type = 0;
  int file_channels = 0;      // the track's own channels (audio_channels are the clip's)
  std::string file_layout;    // the track's channel layout, as FFmpeg names it
  // The whole track when it is short enough to keep (resident_audio); otherwise empty, and
  // blocks are decoded again when asked for.
  bool resident_audio = true;
  std::vector<uint8_t> resident;
  // The track is kept but not decoded yet (its blocks were counted from its packets):
  // DecodeResidentSound fills `resident`.
  bool resident_pending = false;

  int frames() const { return int(frame_pts.size()); }
  // The frame number a decoded picture with this timestamp is, or -1.
  int FrameOfTimestamp(int64_t ts) const;
  // The key packet to start decoding from for frame n: its own (attempt 0), or `attempt`
  // key frames earlier.
  int KeyFor(int n, int attempt) const;
  // The audio block holding track sample pos.
  int BlockOf(int64_t pos) const;
  // The audio block decoded with this timestamp, or -1.
  int BlockOfTimestamp(int64_t ts) const;
};

// How the index reads the packets: the video's bytes left unread where the container says
// where each sample is (MP4 and MOV with H.264 or HEVC), or every byte.
enum class IndexReading { kSkipVideoBytes, kEverything };

// How the index learns the sound's blocks: counted from the packets where their codec and
// container say exactly what the decoder will give (the track is decoded when its samples are
// first asked for), or decoded while the packets are read.
enum class SoundCounting { kFromPackets, kDecoding };

// Reads every packet of `input` (whose streams video and sound, -1 for none, were chosen),
// leaving it at its end; the sound is kept in `channels` channels (0: the track's own). Throws
// IoError for a file that is cut short or damaged.
MediaIndex BuildIndex(const std::string& path, AVFormatContext* input, int video, int sound,
                      int channels = 0, IndexReading reading = IndexReading::kSkipVideoBytes,
                      SoundCounting counting = SoundCounting::kFromPackets);

// Decodes the kept track of an index whose sound was counted (resident_pending) into
// `resident`, reading the file again; every sample the blocks count is there (those of a
// packet that does not decode are silent). Not thread-safe: once, before `resident` is read.
void DecodeResidentSound(const std::string& path, MediaIndex* ix);

}  // namespace qv::host::media
