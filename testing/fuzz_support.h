// What the fuzz targets share besides the tests' support: a pattern source that counts its
// instances and notices writes into the frames it handed out, and the checks every target
// makes of an error message.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "avisynth.h"
#include "testing/support.h"

namespace qv::fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz failure: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A message a user can read: not empty and, unless it may quote what the user wrote
// (strict false), printable, with no printf directive left unfilled.
inline void CheckMessage(const char* context, const char* msg, bool strict = true) {
  if (!msg || !*msg) Fail(std::string(context) + ": empty error message");
  if (!strict) return;
  for (const char* p = msg; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 && c != '\n' && c != '\t')
      Fail(std::string(context) + ": control character in \"" + msg + "\"");
  }
  if (std::strstr(msg, "%s") || std::strstr(msg, "%d"))
    Fail(std::string(context) + ": unformatted message \"" + msg + "\"");
}

// One fuzz input: run(Provider(data, size)); an exception that escapes is a failure.
template <typename Provider, typename Run>
int RunInput(const uint8_t* data, size_t size, Run run) {
  Provider in(data, size);
  try {
    run(in);
  } catch (const std::exception& e) {
    Fail(std::string("unexpected exception: ") + e.what());
  }
  return 0;
}

// The pattern source of the tests, counting its instances, refusing audio requests larger than
// max_audio_request samples (a filter asking for more than it was asked for) and checking that
// nobody wrote into the frames it handed out.
class PatternSource final : public test::PatternClip {
 public:
  static std::atomic<long>& Live() {
    static std::atomic<long> live{0};
    return live;
  }

  PatternSource(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed,
                int64_t max_audio_request)
      : PatternClip(env, vi, seed), max_audio_(max_audio_request) {
    Live().fetch_add(1);
  }
  ~PatternSource() override { Live().fetch_sub(1); }

  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    if (count < 0 || count > max_audio_)
      Fail("source asked for " + std::to_string(count) + " audio samples");
    PatternClip::GetAudio(buf, start, count, env);
  }

  void CheckFramesUnchanged() {
    const std::string changed = ChangedByte();
    if (!changed.empty()) Fail("a filter wrote into a source frame: " + changed);
  }

 private:
  int64_t max_audio_;
};

}  // namespace qv::fuzz
