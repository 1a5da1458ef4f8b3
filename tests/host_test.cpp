// The host semantics the filters rely on: frame ownership and writability, copies, plane
// order and padding, guard bytes, errors and unwinding, argument binding, and registration
// through the loaded plugin library.
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/core/formats.h"
#include "host/core/frame.h"
#include "host/core/limits.h"
#include "host/core/paths.h"
#include "host/core/signature.h"
#include "host/render/render.h"
#include "host/script/script.h"
#include "plugin/registration.h"
#include "testing/command.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

namespace qv::test {
namespace {

using host::Arg;

// Whether text contains every one of parts.
::testing::AssertionResult Mentions(const std::string& text,
                                    std::initializer_list<const char*> parts) {
  // Returns at the first part not found, so a failure names just that one part, next to the whole
  // text. An empty list of parts passes.
  for (const char* p : parts) {
    if (text.find(p) == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << text << "\" does not mention \"" << p << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

// The plane ids a loop over a frame visits. A packed format gets the single entry PLANAR_Y, so one
// loop serves both kinds. The order Y, U, V counts where PlanesOfAFrameAreItsOwn compares by
// index.
std::vector<int> Planes(bool planar) {
  if (planar) return {PLANAR_Y, PLANAR_U, PLANAR_V};
  return {PLANAR_Y};
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST(HostFrames, WritePointerOnlyForASoleHolderOfASoleBuffer) {
  // Write access depends on two separate counts: handles to the frame, and frames over the buffer.
  // Each block below raises one of them and lets its scope end, after which writing must be
  // possible again.
  auto env = NewEnv();
  for (const PixelType& pc : kPixelTypes) {
    SCOPED_TRACE(pc.name);
    const VideoInfo vi = MakeVideoInfo(pc.pixel_type, 16, 8, 1);
    PVideoFrame f = env->NewVideoFrame(vi, 16);
    for (int plane : Planes(pc.planar)) EXPECT_NE(f->GetWritePtr(plane), nullptr);

    {  // a second handle to the same frame
      // Copying the handle makes two holders of one frame. Reading stays possible, writing is
      // refused on every plane until the block drops the copy.
      PVideoFrame second = f;
      for (int plane : Planes(pc.planar)) {
        EXPECT_EQ(f->GetWritePtr(plane), nullptr);
        EXPECT_NE(f->GetReadPtr(plane), nullptr);
      }
    }
    for (int plane : Planes(pc.planar)) EXPECT_NE(f->GetWritePtr(plane), nullptr);

    {  // a second frame over the same buffer
      // Each frame has a single handle here, so the shared buffer alone must refuse the write. The
      // view is given the geometry of the first plane only, which is why the checks use the
      // accessors without a plane argument.
      PVideoFrame view = new VideoFrame(f->GetFrameBuffer(), f->GetOffset(), f->GetPitch(),
                                        f->GetRowSize(), f->GetHeight());
      EXPECT_EQ(f->GetWritePtr(), nullptr);
      EXPECT_EQ(view->GetWritePtr(), nullptr);
    }
    EXPECT_NE(f->GetWritePtr(), nullptr);
  }
}

// Takes one picture through three situations: a frame with two handles, a frame with one, and a
// frame with one handle whose buffer a second frame uses. MakeWritable returns true when it put a
// copy in the caller's handle and false when it left the handle alone.
TEST(HostFrames, MakeWritableCopiesASharedFrameAndLeavesAnUnsharedOne) {
  auto env = NewEnv();
  for (const PixelType& pc : kPixelTypes) {
    SCOPED_TRACE(pc.name);
    const VideoInfo vi = MakeVideoInfo(pc.pixel_type, 20, 6, 1);
    PVideoFrame original = NewFilledFrame(env.get(), vi, [](int plane, int row, int byte) {
      return PatternByte(7, 0, plane, row, byte);
    });
    // Taken before any handle is shared or written through, so the copies and the original can all
    // be compared with it later.
    const std::vector<uint8_t> before = FrameBytes(vi, original);

    PVideoFrame f = original;  // shared: two handles
    EXPECT_TRUE(env->MakeWritable(&f));
    // The handle passed in is pointed at a new frame, while the other handle keeps the old one.
    EXPECT_NE(f.get(), original.get());
    EXPECT_EQ(FrameBytes(vi, f), before);
    for (int plane : Planes(pc.planar)) {
      ASSERT_NE(f->GetWritePtr(plane), nullptr);
      // The copy needs padding at the end of its rows just as a frame from NewVideoFrame has. Its
      // pitch may differ from the original's, but row size and height may not.
      EXPECT_GT(f->GetPitch(plane), f->GetRowSize(plane));
      EXPECT_EQ(f->GetRowSize(plane), original->GetRowSize(plane));
      EXPECT_EQ(f->GetHeight(plane), original->GetHeight(plane));
      // Flipping all eight bits changes the byte whatever its value was, for example 0x12 to 0xED,
      // so a buffer still shared with the original would show up in the comparison below.
      f->GetWritePtr(plane)[0] ^= 0xFF;  // the copy is its own: the original stays
    }
    EXPECT_EQ(FrameBytes(vi, original), before);

    // A frame with one holder is already writable: no copy.
    VideoFrame* const sole = f.get();
    EXPECT_FALSE(env->MakeWritable(&f));
    EXPECT_EQ(f.get(), sole);

    // A frame whose buffer another frame also uses is copied too.
    PVideoFrame view =
        new VideoFrame(original->GetFrameBuffer(), original->GetOffset(), original->GetPitch(),
                       original->GetRowSize(), original->GetHeight());
    // The handle moves to g and original is cleared, so g is the sole holder of its frame and only
    // the buffer is shared, through view. With original still set, the second handle would cause
    // the copy and this case would add nothing to the first.
    PVideoFrame g = original;
    original = nullptr;
    EXPECT_TRUE(env->MakeWritable(&g));
    EXPECT_NE(g->GetWritePtr(), nullptr);
    EXPECT_EQ(FrameBytes(vi, g), before);
  }
}

// A frame built directly from VideoFrame's constructor did not come from NewVideoFrame, so
// MakeWritable has to work from the frame's own offsets, pitch and sizes to copy it.
TEST(HostFrames, MakeWritableCopiesEveryPlaneOfAFrameTheHostDidNotMake) {
  auto env = NewEnv();
  // Row sizes of every kind: multiples of 4, of 3 only, of 2 only, odd; and planar.
  const struct {
    int pixel_type, width;
  } kCases[] = {{CS_BGR32, 3}, {CS_BGR24, 6}, {CS_BGR24, 5},
                {CS_YUY2, 3},  {CS_YV12, 10}, {CS_I420, 6}};
  // The packed cases come to rows of 12, 18, 15 and 6 bytes. The planar ones have luma rows of 10
  // and 6 bytes and chroma rows of 5 and 3, so a copy that rounds a row to whole words or pixels
  // would lose or misplace bytes.
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::to_string(k.pixel_type) + " width " + std::to_string(k.width));
    const VideoInfo vi = MakeVideoInfo(k.pixel_type, k.width, 4, 1);
    PVideoFrame host = NewFilledFrame(env.get(), vi, [](int plane, int row, int byte) {
      return PatternByte(3, 1, plane, row, byte);
    });
    // A frame of the plugin's own making over the host's buffer.
    PVideoFrame view =
        new VideoFrame(host->GetFrameBuffer(), host->GetOffset(), host->GetPitch(),
                       host->GetRowSize(), host->GetHeight(), host->GetOffset(PLANAR_U),
                       host->GetOffset(PLANAR_V), host->GetPitch(PLANAR_U));
    // The view has one handle, but host still holds a frame over the same buffer. That sharing is
    // what makes the copy necessary, and host's bytes serve as the reference for it.
    EXPECT_TRUE(env->MakeWritable(&view));
    ASSERT_NE(view->GetWritePtr(), nullptr);
    EXPECT_EQ(FrameBytes(vi, view), FrameBytes(vi, host));
    for (int plane : PlanesOf(vi)) EXPECT_NE(view->GetWritePtr(plane), nullptr);
  }
}

// Both formats hold the same three planes, but YV12 stores V ahead of U and I420 stores U ahead of
// V. Callers that ask by plane id need not care; code that walks the buffer does.
TEST(HostFrames, PlanarChromaOrderDiffersBetweenYV12AndI420) {
  auto env = NewEnv();
  for (int pixel_type : {CS_YV12, CS_I420}) {
    const VideoInfo vi = MakeVideoInfo(pixel_type, 32, 16, 1);
    PVideoFrame f = env->NewVideoFrame(vi, 16);
    const BYTE* y = f->GetReadPtr(PLANAR_Y);
    const BYTE* u = f->GetReadPtr(PLANAR_U);
    const BYTE* v = f->GetReadPtr(PLANAR_V);
    // Plane sizes are counted in pitch, not row size, so the padding after each row belongs to the
    // plane it follows.
    const long y_end = long(f->GetPitch(PLANAR_Y)) * f->GetHeight(PLANAR_Y);
    const long uv_size = long(f->GetPitch(PLANAR_U)) * f->GetHeight(PLANAR_U);
    const BYTE* first = pixel_type == CS_YV12 ? v : u;
    const BYTE* second = pixel_type == CS_YV12 ? u : v;
    SCOPED_TRACE(pixel_type == CS_YV12 ? "YV12" : "I420");
    // Y first, then the first chroma plane, then the second, none overlapping.
    EXPECT_GE(first - y, y_end);
    // The bounds are lower limits: a gap between planes is allowed, an overlap is not.
    EXPECT_GE(second - first, uv_size);
    // Offsets count from the start of the frame buffer, not from the luma plane, so they are
    // compared with the distance from the buffer's own read pointer.
    EXPECT_EQ(f->GetOffset(PLANAR_U), u - f->GetFrameBuffer()->GetReadPtr());
    EXPECT_EQ(f->GetOffset(PLANAR_V), v - f->GetFrameBuffer()->GetReadPtr());
    // A 32 by 16 picture has chroma planes of 16 by 8.
    EXPECT_EQ(f->GetRowSize(PLANAR_U), 16);
    EXPECT_EQ(f->GetHeight(PLANAR_V), 8);
  }
}

// The planes of a picture of each format, worked out by hand: 4:2:0 halves both sides of U
// and V, YUY2 keeps one packed plane of two bytes a pixel.
TEST(HostFormats, PlanesOfAPictureHaveTheirSizesAndBytes) {
  struct Plane {
    int plane, width, height, row_size;
  };
  using host::PixelId;
  // One picture with its expected planes, listed as Y, U, V whatever the storage order, and its
  // total size without padding.
  struct Case {
    PixelId id;
    int width, height;
    std::vector<Plane> planes;
    int64_t bytes;
  };
  // The totals are the plane rows added up. RGB24 at 5 by 3 is 15 bytes times 3 rows, 45. YV12 at
  // 6 by 4 is 24 bytes of luma and 6 for each chroma plane, 36. I420 at 10 by 2 is 20 + 5 + 5, 30.
  const Case cases[] = {
      {PixelId::kRgb24, 5, 3, {{PLANAR_Y, 5, 3, 15}}, 45},
      {PixelId::kRgb32, 3, 2, {{PLANAR_Y, 3, 2, 12}}, 24},
      {PixelId::kYuy2, 6, 3, {{PLANAR_Y, 6, 3, 12}}, 36},
      {PixelId::kYv12, 6, 4, {{PLANAR_Y, 6, 4, 6}, {PLANAR_U, 3, 2, 3}, {PLANAR_V, 3, 2, 3}}, 36},
      {PixelId::kI420,
       10,
       2,
       {{PLANAR_Y, 10, 2, 10}, {PLANAR_U, 5, 1, 5}, {PLANAR_V, 5, 1, 5}},
       30},
  };
  for (const Case& c : cases) {
    const host::PixelFormat& format = host::FormatOf(c.id);
    SCOPED_TRACE(format.name);
    const host::PlaneList<host::PlaneShape> planes = host::PlanesOf(format, c.width, c.height);
    // A fatal check, because the loop below indexes the expected planes by the size of the actual
    // list.
    ASSERT_EQ(planes.size(), int(c.planes.size()));
    for (int i = 0; i < planes.size(); ++i) {
      EXPECT_EQ(planes[i].plane, c.planes[size_t(i)].plane);
      EXPECT_EQ(planes[i].width, c.planes[size_t(i)].width);
      EXPECT_EQ(planes[i].height, c.planes[size_t(i)].height);
      EXPECT_EQ(planes[i].row_size, c.planes[size_t(i)].row_size);
    }
    // The same total is asked for by format entry and by the interface's pixel type number, so the
    // two ways in cannot drift apart.
    EXPECT_EQ(host::RawFrameBytes(format, c.width, c.height), c.bytes);
    EXPECT_EQ(host::PictureBytes(format.pixel_type, c.width, c.height), c.bytes);
  }
}

// The table agrees with the interface's own view of each pixel type, and with the facts the
// tests write down by hand.
TEST(HostFormats, TheTableAgreesWithTheInterface) {
  for (const PixelType& pc : kPixelTypes) {
    SCOPED_TRACE(pc.name);
    const host::PixelFormat* format = host::PixelFormatOf(pc.pixel_type);
    // Fatal, since the pointer is dereferenced in the lines that follow.
    ASSERT_NE(format, nullptr);
    VideoInfo vi = MakeVideoInfo(pc.pixel_type, 8, 4, 1);
    EXPECT_EQ(format->bytes_per_pixel, pc.bytes_per_pixel);
    EXPECT_EQ(format->planes > 1, pc.planar);
    EXPECT_EQ(format->bottom_up, pc.bottom_up);
    EXPECT_EQ(format->rgb, vi.IsRGB());
    EXPECT_EQ(format->alpha, vi.IsRGB32());
    EXPECT_EQ(format->bytes_per_pixel, vi.BytesFromPixels(1));
    // Compares in bits, so formats with a fractional number of bytes per pixel need no rounding.
    // For 4:2:0 at 8 by 4 the raw size is 32 + 8 + 8 = 48 bytes, or 384 bits, which is 12 bits for
    // each of the 32 pixels.
    EXPECT_EQ(host::RawFrameBytes(*format, 8, 4) * 8, int64_t(vi.BitsPerPixel()) * 8 * 4);
  }
}

// A frame's planes name its own pointers and pitches, in the order Y, U, V.
TEST(HostFormats, PlanesOfAFrameAreItsOwn) {
  auto env = NewEnv();
  for (const PixelType& pc : kPixelTypes) {
    SCOPED_TRACE(pc.name);
    const VideoInfo vi = MakeVideoInfo(pc.pixel_type, 12, 6, 1);
    PVideoFrame f = env->NewVideoFrame(vi, 32);
    const host::PixelFormat& format = *host::PixelFormatOf(pc.pixel_type);
    const auto read = host::PlanesOf(format, *f);
    // Both lists are made from the frame itself, not from another handle to it, so f stays the
    // sole holder and write pointers can be had.
    const auto write = host::WritablePlanesOf(format, *f);
    const std::vector<int> expected = Planes(pc.planar);
    ASSERT_EQ(read.size(), int(expected.size()));
    for (int i = 0; i < read.size(); ++i) {
      const int plane = expected[size_t(i)];
      EXPECT_EQ(read[i].plane, plane);
      EXPECT_EQ(read[i].data, f->GetReadPtr(plane));
      EXPECT_EQ(write[i].data, f->GetWritePtr(plane));
      EXPECT_EQ(read[i].pitch, f->GetPitch(plane));
      EXPECT_EQ(read[i].row_size, f->GetRowSize(plane));
      EXPECT_EQ(read[i].height, f->GetHeight(plane));
      // Row counts in pitches from the start of the plane. At a height of 6 the chroma planes have
      // 3 rows, so row 2 is their last and exists in every plane.
      EXPECT_EQ(read[i].Row(2), f->GetReadPtr(plane) + 2 * f->GetPitch(plane));
    }
  }
}

// Tries each format with several widths and alignments. The strict comparison of pitch and row
// size means that every row ends in at least one padding byte, which the guard check below depends
// on.
TEST(HostFrames, PitchExceedsRowSizeAndIsAMultipleOfTheAlignment) {
  auto env = NewEnv();
  for (const PixelType& pc : kPixelTypes) {
    // Some rows are already exact multiples of the alignment. Four pixels of four bytes make 16
    // bytes, so with an alignment of 16 the pitch has to be at least 32, not 16.
    for (int width : {4, 36, 642}) {
      for (int align : {16, 32, 64}) {
        SCOPED_TRACE(std::string(pc.name) + " width " + std::to_string(width) + " align " +
                     std::to_string(align));
        const VideoInfo vi = MakeVideoInfo(pc.pixel_type, width, 10, 1);
        PVideoFrame f = env->NewVideoFrame(vi, align);
        EXPECT_EQ(f->GetRowSize(), width * pc.bytes_per_pixel);
        EXPECT_EQ(f->GetHeight(), 10);
        for (int plane : Planes(pc.planar)) {
          EXPECT_GT(f->GetPitch(plane), f->GetRowSize(plane));
          EXPECT_EQ(f->GetPitch(plane) % align, 0);
          // With an aligned first row and a pitch that is a multiple of the alignment, every row
          // of the plane starts aligned.
          EXPECT_EQ(reinterpret_cast<uintptr_t>(f->GetReadPtr(plane)) % uintptr_t(align), 0u);
        }
        if (pc.planar) {
          EXPECT_EQ(f->GetRowSize(PLANAR_U), width / 2);
          EXPECT_EQ(f->GetHeight(PLANAR_U), 5);
          EXPECT_EQ(f->GetPitch(PLANAR_U), f->GetPitch(PLANAR_V));
        }
      }
    }
  }
}

// The reports collected while RecordGuardFailure is the host's handler. The test clears the list
// before each stray write, so a case sees only its own reports.
std::vector<std::string> g_guard_failures;
void RecordGuardFailure(const std::string& what) {
  g_guard_failures.push_back(what);
}

// For each case a frame is made, one byte is written outside the visible rows of a plane, and the
// frame is released. The handler must then have heard of it exactly once, with wording that says
// where the byte was.
TEST(HostFrames, GuardBytesCatchWritesOutsideThePlanes) {
  auto env = NewEnv();
  host::SetGuardFailureHandler(RecordGuardFailure);
  // One stray write. The fields row and offset together select the byte, and reported is the
  // phrase the handler's message must contain.
  struct Stray {
    const char* what;
    int pixel_type, plane;
    int row;     // -1: before the plane, -2: after its last row
    int offset;  // from the row's start (row >= 0), or bytes before / after the plane
    const char* reported;
  };
  // All frames are 10 by 8. A BGR24 row is 30 bytes, numbered 0 to 29, so offset 30 is its first
  // padding byte. A chroma row is 5 bytes, so offset 5 is the first after it, and row 3 is the
  // last of 4 chroma rows.
  const Stray kStrays[] = {
      {"first padding byte of a packed row", CS_BGR24, PLANAR_Y, 2, 30, "row padding"},
      {"last padding byte of a packed row", CS_YUY2, PLANAR_Y, 0, -1, "row padding"},
      {"padding of a chroma row", CS_YV12, PLANAR_U, 1, 5, "row padding"},
      {"padding of the other chroma plane", CS_I420, PLANAR_V, 3, 5, "row padding"},
      {"byte before the luma plane", CS_YV12, PLANAR_Y, -1, 1, "before the plane"},
      {"byte after the last packed row", CS_BGR32, PLANAR_Y, -2, 0, "after the plane"},
  };
  for (const Stray& s : kStrays) {
    SCOPED_TRACE(s.what);
    g_guard_failures.clear();
    {
      // The inner block holds the only handle to the frame, so the frame is released before the
      // reports are counted. Moving the count inside the block would read the list too early.
      const VideoInfo vi = MakeVideoInfo(s.pixel_type, 10, 8, 1);
      PVideoFrame f = env->NewVideoFrame(vi, 16);
      BYTE* p = f->GetWritePtr(s.plane);
      const int pitch = f->GetPitch(s.plane);
      if (s.row >= 0) {
        // A negative offset counts back from the end of the row's pitch: with a pitch of 32,
        // offset -1 means byte 31.
        const int at = s.offset >= 0 ? s.offset : pitch + s.offset;
        // Makes sure the chosen byte really lies in the padding. Inside the row it would be an
        // ordinary pixel write, and no report would be due.
        ASSERT_GE(at, f->GetRowSize(s.plane));
        // The value written has to differ from the guard byte, or the write would leave no trace
        // to find.
        p[long(pitch) * s.row + at] = 0;
      } else if (s.row == -1) {
        // Offset 1 is the byte directly in front of the plane's first row.
        p[-s.offset] = 0;
      } else {
        // Pitch times height skips the padding of the last row as well, so offset 0 is the first
        // byte behind the whole plane.
        p[long(pitch) * f->GetHeight(s.plane) + s.offset] = 0;
      }
    }
    // One stray byte must give one report, not one per plane or row. The check is fatal because
    // the next line reads the first element.
    ASSERT_EQ(g_guard_failures.size(), 1u);
    EXPECT_TRUE(Mentions(g_guard_failures[0], {s.reported}));
  }
  // Writing every visible byte of every plane is fine.
  g_guard_failures.clear();
  for (const PixelType& pc : kPixelTypes) {
    const VideoInfo vi = MakeVideoInfo(pc.pixel_type, 10, 8, 1);
    // The returned handle is a temporary that dies at the end of the statement, so each frame is
    // released, with any report made, before the list is examined after the loop.
    NewFilledFrame(env.get(), vi, [](int, int, int) { return uint8_t(0xA5 ^ 0xFF); });
  }
  EXPECT_TRUE(g_guard_failures.empty());
  // The handler is set for the host as a whole, not for env, so it is taken out again to keep
  // later tests from writing into this list.
  host::SetGuardFailureHandler(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Errors

// Every kind of failure to its category, message and the command's exit status (0 done,
// 1 script or filter, 2 command line, 3 file).
TEST(HostErrors, EachFailureHasOneCategoryAndExitStatus) {
  using host::ErrorCategory;
  auto env = NewEnv();
  // Each entry throws something and states what FailureOf must make of it. The category decides
  // the exit status, not the exception's type: a ScriptError or FrameError marked kIo ends with 3,
  // like a plain IoError. The field located is true only for script errors, whose message starts
  // with file and line.
  const struct {
    const char* what;
    std::function<void()> fail;
    ErrorCategory category;
    const char* message;
    bool located;
    int status;
  } kCases[] = {
      {"a filter's ThrowError", [&] { env->ThrowError("Album: bad %d", 3); },
       ErrorCategory::kScript, "Album: bad 3", false, 1},
      {"an unreadable file", [] { throw host::IoError("cannot open 'x'"); }, ErrorCategory::kIo,
       "cannot open 'x'", false, 3},
      {"a wrong request", [] { throw host::UsageError("no script given"); }, ErrorCategory::kUsage,
       "no script given", false, 2},
      {"a script's error", [] { throw host::ScriptError("a.avs", 4, "unknown name 'x'"); },
       ErrorCategory::kScript, "a.avs:4: unknown name 'x'", true, 1},
      {"a file a script names",
       [] { throw host::ScriptError("a.avs", 2, "Import: cannot read", ErrorCategory::kIo); },
       ErrorCategory::kIo, "a.avs:2: Import: cannot read", true, 3},
      {"a frame's file", [] { throw host::FrameError(7, "short read", ErrorCategory::kIo); },
       ErrorCategory::kIo, "frame 7: short read", false, 3},
      {"a failed allocation", [] { throw std::bad_alloc(); }, ErrorCategory::kOutOfMemory,
       "out of memory", false, 1},
      {"a library's exception", [] { throw std::out_of_range("vector"); }, ErrorCategory::kInternal,
       "vector", false, 1},
      {"anything else", [] { throw 42; }, ErrorCategory::kInternal, "unknown error", false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Keeping the exception as a pointer carries it out of the catch block without knowing its
    // type, so even the thrown int can be classified.
    std::exception_ptr error;
    try {
      c.fail();
    } catch (...) {
      error = std::current_exception();
    }
    // Confirms that the entry threw at all. Otherwise the pointer would be null and there would be
    // nothing to classify.
    ASSERT_TRUE(error);
    const host::Failure f = host::FailureOf(error);
    EXPECT_EQ(f.category, c.category);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.located, c.located);
    EXPECT_EQ(host::ExitStatus(f.category), c.status);
  }
}

// Filters report errors with printf-style arguments, and a catcher may hold on to the message
// pointer. This checks the formatting, texts of several thousand characters, and that a message is
// not overwritten by those raised after it.
TEST(HostErrors, ThrowErrorFormatsAndTheMessageOutlivesLaterErrors) {
  auto env = NewEnv();
  const std::string first =
      ErrorOf([&] { env->ThrowError("%s:border is too large (%d > %d)", "MAlbum", 40, -12); });
  EXPECT_EQ(first, "MAlbum:border is too large (40 > -12)");

  // Only the pointer is kept. The exception object is gone once the catch block ends, so the text
  // has to live somewhere the host owns.
  const char* kept = nullptr;
  try {
    env->ThrowError("%s", "kept");
  } catch (const AvisynthError& e) {
    kept = e.msg;
  }
  // Two hundred messages of more than 5000 characters each, about a million in all, come between
  // saving the pointer and reading it. Each must arrive whole, and none may reuse the storage of
  // the first.
  const std::string long_text(5000, 'x');
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ErrorOf([&] { env->ThrowError("%d %s", i, long_text.c_str()); }),
              std::to_string(i) + " " + long_text);
  }
  EXPECT_STREQ(kept, "kept");
  EXPECT_EQ(ErrorOf([&] { env->ThrowError("100%% of %s", "it"); }), "100% of it");
}

// The number of LiveCount objects in existence. It must be back at zero after a failed
// construction.
int g_live_failing = 0;

// Counts the filters under construction or alive; a member, so a throwing constructor undoes it.
struct LiveCount {
  LiveCount() { ++g_live_failing; }
  ~LiveCount() { --g_live_failing; }
};

// A filter that takes its clips and a frame, then fails in its constructor.
class FailingFilter final : public GenericVideoFilter {
 public:
  // The base takes clip a first, which also sets the vi that the frame is allocated with. The
  // members follow in declaration order: live_, other_, frame_. The body therefore throws while
  // two clips and a buffer are held. The destructor of FailingFilter does not run in that case, so
  // each member and the base must release its own reference.
  FailingFilter(PClip a, PClip b, IScriptEnvironment* env)
      : GenericVideoFilter(a), other_(b), frame_(env->NewVideoFrame(vi, 16)) {
    env->ThrowError("%s:Clips have differing pixel_types", "Failing");
  }

 private:
  LiveCount live_;
  PClip other_;
  PVideoFrame frame_;
};

// When the constructor throws, the language frees the memory of the new expression and no value is
// returned, so only references held by members, arguments and the host could be left over.
AVSValue CreateFailing(AVSValue args, void*, IScriptEnvironment* env) {
  return new FailingFilter(args[0].AsClip(), args[1].AsClip(), env);
}

// Counts references and live frame buffers before a creation that fails, and expects the same
// numbers after it, first with FailingFilter and then with Album.
TEST(HostErrors, AFailedCreationGivesBackEveryReference) {
  auto env = NewEnv();
  env->AddFunction("Failing", "cc[n]i", CreateFailing, nullptr);
  // The clips agree in size and length but not in pixel type. Failing throws whatever it is given;
  // Album has to refuse this pair.
  PClip a = NewPatternClip(env.get(), MakeVideoInfo(CS_BGR32, 16, 16, 5), 1);
  PClip b = NewPatternClip(env.get(), MakeVideoInfo(CS_YV12, 16, 16, 5), 2);
  // The list holds handles of its own to both clips, so it is built before the counts are taken.
  // Built afterwards, it would raise them and the comparison would fail.
  const std::vector<Arg> args = {{a, ""}, {b, ""}, {AVSValue(3), "n"}};
  const long a_refs = a->RefCount(), b_refs = b->RefCount();
  const long frames = host::Environment::LiveFrameBuffers();

  EXPECT_EQ(ErrorOf([&] { env->Call("Failing", args); }),
            "Failing:Clips have differing pixel_types");
  EXPECT_EQ(a->RefCount(), a_refs);
  EXPECT_EQ(b->RefCount(), b_refs);
  EXPECT_EQ(g_live_failing, 0);
  EXPECT_EQ(host::Environment::LiveFrameBuffers(), frames);

  // The same through the plugin's own filter, whose constructor rejects the pair.
  EXPECT_NE(ErrorOf([&] { env->Call("Album", {{a, ""}, {b, ""}}); }), "");
  EXPECT_EQ(a->RefCount(), a_refs);
  EXPECT_EQ(b->RefCount(), b_refs);
  EXPECT_EQ(host::Environment::LiveFrameBuffers(), frames);
}

// ---------------------------------------------------------------------------------------------
// Argument binding

// What a create function received, one word per argument array element: "-" nothing,
// "c" a clip, "true"/"false", the number, a quoted string, "[...]" an array.
std::string Describe(const AVSValue& v) {
  // The order of the tests matters. In AviSynth's interface IsFloat is also true for an int, so
  // ints are picked out first. Whatever passes all the tests is taken to be an array and described
  // element by element, with "[]" for an empty one.
  if (!v.Defined()) return "-";
  if (v.IsClip()) return "c";
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsFloat()) {
    // The %g format drops trailing zeros, so 2.0 is written as 2 and the expected strings below
    // look the same for an int and a whole float.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v.AsFloat());
    return text;
  }
  if (v.IsString()) return std::string("\"") + v.AsString() + "\"";
  std::string s = "[";
  for (int i = 0; i < v.ArraySize(); ++i) s += (i ? " " : "") + Describe(v[i]);
  return s + "]";
}

// What CreateRecord last saw. Tests set it to "not called" first, which tells a call that never
// reached the create function from one that received nothing.
std::string g_received;

// Stands in for a filter's create function: it notes the bound arguments and returns a plain 0, as
// the tests look only at g_received.
AVSValue CreateRecord(AVSValue args, void*, IScriptEnvironment*) {
  g_received.clear();
  for (int i = 0; i < args.ArraySize(); ++i) g_received += (i ? " " : "") + Describe(args[i]);
  return AVSValue(0);
}

TEST(HostBinding, ArgumentsBindToTheirSignature) {
  auto env = NewEnv();
  PClip clip = NewPatternClip(env.get(), MakeVideoInfo(CS_YV12, 8, 8, 1), 0);
  const AVSValue c(clip);
  // In a signature c, b, i, f and s stand for clip, bool, int, float and string. A bracketed name
  // makes the item after it optional and lets the caller name it. A + takes one or more values and
  // a * zero or more, gathered in a single array element.
  env->AddFunction("Record", "c[x]i[y]f[name]s", CreateRecord, nullptr);
  env->AddFunction("RecordLists", "cbic+i+", CreateRecord, nullptr);
  env->AddFunction("RecordAny", "i*[tail]s", CreateRecord, nullptr);
  struct Case {
    const char* what;
    const char* function;
    std::vector<Arg> args;
    const char* received;
  };
  // An item left out still takes up its place as an undefined value, so positions never shift.
  // With 1.5 named Y and 4 named X, the call gives "c 4 1.5 -": signature order, not call order.
  // In RecordLists the change from clip to int is what ends the first list.
  const Case kCases[] = {
      {"all positional", "Record", {{c, ""}, {1, ""}, {2.5, ""}, {"a", ""}}, "c 1 2.5 \"a\""},
      {"optional ones left out", "Record", {{c, ""}}, "c - - -"},
      {"optional given by name only", "Record", {{c, ""}, {"b", "name"}}, "c - - \"b\""},
      {"names case-insensitive", "rECORD", {{c, ""}, {1.5, "Y"}, {4, "X"}}, "c 4 1.5 -"},
      {"positional then named", "Record", {{c, ""}, {7, ""}, {"z", "name"}}, "c 7 - \"z\""},
      {"left out in the middle", "Record", {{c, ""}, {AVSValue(), ""}, {2.0, ""}}, "c - 2 -"},
      {"int for a float", "Record", {{c, ""}, {1, ""}, {3, ""}}, "c 1 3 -"},
      {"one of each list",
       "RecordLists",
       {{c, ""}, {true, ""}, {2, ""}, {c, ""}, {5, ""}},
       "c true 2 [c] [5]"},
      {"longer lists",
       "RecordLists",
       {{c, ""}, {false, ""}, {0, ""}, {c, ""}, {c, ""}, {c, ""}, {5, ""}, {-6, ""}},
       "c false 0 [c c c] [5 -6]"},
      {"zero or more, none", "RecordAny", {}, "[] -"},
      {"zero or more, some", "RecordAny", {{1, ""}, {2, ""}, {"t", "tail"}}, "[1 2] \"t\""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    g_received = "not called";
    // ErrorOf gives an empty string when nothing was thrown, so a binding error appears here with
    // its text.
    EXPECT_EQ(ErrorOf([&] { env->Call(k.function, k.args); }), "");
    EXPECT_EQ(g_received, k.received);
  }
}

TEST(HostBinding, AnIntGivenForAFloatReadsAsThatFloat) {
  auto env = NewEnv();
  // A value that the call cannot produce, so a function that was never run is noticed.
  double got = -1;
  // The lambda is registered as a plain function pointer and so cannot capture anything. A static
  // variable can be used without capture, and it points at the local result for the length of this
  // call.
  static double* out;
  out = &got;
  env->AddFunction(
      "Half", "f",
      [](AVSValue args, void*, IScriptEnvironment*) -> AVSValue {
        *out = args[0].AsFloat(0.0);
        return AVSValue(0);
      },
      nullptr);
  env->Call("Half", {{3, ""}});
  EXPECT_EQ(got, 3.0);
}

// Calls that must be refused before the create function runs. Unnamed arguments are reported by
// position counted from 1, with a whole list as one argument, and named ones by their name in
// quotes.
TEST(HostBinding, ACallThatDoesNotFitNamesTheFunctionAndTheArgument) {
  auto env = NewEnv();
  PClip clip = NewPatternClip(env.get(), MakeVideoInfo(CS_YV12, 8, 8, 1), 0);
  const AVSValue c(clip);
  env->AddFunction("Record", "c[x]i[y]f[name]s", CreateRecord, nullptr);
  env->AddFunction("RecordLists", "cbic+i+", CreateRecord, nullptr);
  struct Case {
    const char* what;
    const char* function;
    std::vector<Arg> args;
    std::initializer_list<const char*> mentions;
  };
  // In the "given twice" case the clip fills the first place and 1 fills x by position, so the
  // later x by name collides with it. In RecordLists the clip list is the fourth item, whether it
  // is empty or starts with an int.
  const Case kCases[] = {
      {"unknown named argument", "Record", {{c, ""}, {1, "bogus"}}, {"Record", "bogus"}},
      {"wrong type by position", "Record", {{1, ""}}, {"Record", "argument 1", "clip", "int"}},
      {"wrong type by name", "Record", {{c, ""}, {"s", "x"}}, {"Record", "'x'", "int", "string"}},
      {"float for an int", "Record", {{c, ""}, {1.5, ""}}, {"Record", "'x'", "int", "float"}},
      {"missing required", "Record", {}, {"Record", "argument 1", "missing"}},
      {"too many",
       "Record",
       {{c, ""}, {1, ""}, {2.5, ""}, {"a", ""}, {4, ""}},
       {"Record", "too many"}},
      {"given twice", "Record", {{c, ""}, {1, ""}, {2, "x"}}, {"Record", "'x'", "twice"}},
      {"empty list", "RecordLists", {{c, ""}, {true, ""}, {2, ""}}, {"RecordLists", "argument 4"}},
      {"list of the wrong type",
       "RecordLists",
       {{c, ""}, {true, ""}, {2, ""}, {5, ""}},
       {"RecordLists", "argument 4", "clip", "int"}},
      {"no such function", "NoSuchThing", {{c, ""}}, {"NoSuchThing"}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    g_received = "not called";
    const std::string error = ErrorOf([&] { env->Call(k.function, k.args); });
    EXPECT_TRUE(Mentions(error, k.mentions));
    // The record is untouched, so the error came from binding and not from inside the function.
    EXPECT_EQ(g_received, "not called");
    // Binds has to agree with Call about the same arguments.
    EXPECT_FALSE(env->Binds(k.function, k.args));
  }
}

// The whole message of each way a call can miss its signature, as the script's author reads it.
TEST(HostBinding, MessagesOfCallsThatDoNotBind) {
  struct Case {
    const char* params;
    std::vector<Arg> args;
    const char* error;
  };
  // A name is matched without regard to case but reported as the signature spells it: "X" becomes
  // 'x'. Naming x does not fill the required first item. An empty i* is allowed, so in "bi*s" the
  // missing item is the third, while a string where i+ expects its first int is a type error, not
  // an empty list. The unclosed bracket fails even without arguments.
  const Case kCases[] = {
      {"i[x]i", {{"s", ""}}, "F: argument 1 must be an int, not a string"},
      {"i[x]i", {{1, ""}, {2.5, ""}}, "F: argument 'x' must be an int, not a float"},
      {"i[x]i", {{1, ""}, {true, "x"}}, "F: argument 'x' must be an int, not a bool"},
      {"i[x]i", {{1, ""}, {2, ""}, {3, ""}}, "F: too many arguments"},
      {"i[x]i", {{1, ""}, {2, "y"}}, "F does not have a named argument 'y'"},
      {"i[x]i", {{1, ""}, {2, ""}, {3, "X"}}, "F: argument 'x' is given twice"},
      {"i[x]i", {{2, "x"}}, "F: argument 1 (an int) is missing"},
      {"ci+", {{1, ""}}, "F: argument 1 must be a clip, not an int"},
      {"bi+", {{true, ""}}, "F: argument 2 needs at least one int"},
      {"bi+", {{true, ""}, {"s", ""}}, "F: argument 2 must be an int, not a string"},
      {"bi*s", {{true, ""}}, "F: argument 3 (a string) is missing"},
      {"i[x", {}, "F: malformed signature \"i[x\""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.error);
    host::BoundArgs bound;
    std::string error;
    // Calls the binder directly, with no environment or registered function. F is merely the name
    // to put in the message.
    EXPECT_FALSE(host::BindArguments("F", k.params, k.args, &bound, &error));
    EXPECT_EQ(error, k.error);
  }
}

// Invoke takes the values as one array and the names as a parallel list, where a null entry marks
// a positional argument. Here 2 fills x, "n" goes to name, and y stays undefined.
TEST(HostBinding, InvokeNamesArgumentsThroughItsNameList) {
  auto env = NewEnv();
  env->AddFunction("Record", "[x]i[y]f[name]s", CreateRecord, nullptr);
  const AVSValue values[] = {AVSValue(2), AVSValue("n")};
  const char* const names[] = {nullptr, "NAME"};
  // The array value is built over the local values with a count of 2, and names needs one entry
  // for each of them.
  env->Invoke("record", AVSValue(values, 2), names);
  EXPECT_EQ(g_received, "2 - \"n\"");
}

// ---------------------------------------------------------------------------------------------
// Registration through the loaded library

TEST(HostPlugins, TheLoadedLibraryRegistersItsFourFunctions) {
  host::Environment env;
  // The returned index identifies the plugin in Plugins() and in the plugin field of each function
  // it registered.
  const int index = env.LoadPlugin(QV_BUILD_DIR "/libQuadrivista.so");
  ASSERT_EQ(env.Plugins().size(), 1u);
  // Compared exactly, including the two spaces.
  EXPECT_EQ(env.Plugins()[size_t(index)].description, "Pictoscopia  Plugin");
  struct Expected {
    const char* name;
    const char* signature;
  };
  // Written out in full instead of using the signature constants, so a change to those constants
  // shows up here. The order is that of registration, because the comparison below goes by index.
  const Expected kExpected[] = {
      {"Album",
       "cc[preset]b[nphotos]i[position]i[startframe]i[endframe]i[photoframe]i[border]i[inxl]i"
       "[inyt]i[inxr]i[inyb]i[outxl]i[outyt]i[outxr]i[outyb]i"},
      {"PopUp", "cciiii"},
      {"AlbumPop", "cbic+i+"},
      {"MAlbum",
       "cc[preset]b[nphotos]i[position]i[startframe]i[endframe]i[photoframe]i[border]i[inxl]i"
       "[inyt]i[inxr]i[inyb]i[outxl]i[outyt]i[outxr]i[outyb]i[merge]i"},
  };
  // Points into the environment's own list, which stays valid because nothing is registered after
  // this.
  std::vector<const host::Function*> registered;
  for (const host::Function& f : env.Functions()) {
    if (f.plugin == index) registered.push_back(&f);
  }
  ASSERT_EQ(registered.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(registered[i]->name, kExpected[i].name);
    EXPECT_EQ(registered[i]->params, kExpected[i].signature);
    EXPECT_EQ(registered[i]->user_data, nullptr);
    EXPECT_NE(registered[i]->apply, nullptr);
  }
}

// The positions the create functions read their arguments from are the items of the
// signatures: the name (for named items) and the type at each position, and their number.
TEST(HostPlugins, ArgumentPositionsAreTheSignatureItems) {
  // One expected signature item. An empty name marks an item that can only be given by position.
  struct Item {
    int position;
    const char* name;
    char type;
  };
  const std::vector<Item> album = {
      {AlbumArg::base, "", 'c'},
      {AlbumArg::albumclip, "", 'c'},
      {AlbumArg::preset, "preset", 'b'},
      {AlbumArg::nphotos, "nphotos", 'i'},
      {AlbumArg::position, "position", 'i'},
      {AlbumArg::startframe, "startframe", 'i'},
      {AlbumArg::endframe, "endframe", 'i'},
      {AlbumArg::photoframe, "photoframe", 'i'},
      {AlbumArg::border, "border", 'i'},
      {AlbumArg::inxl, "inxl", 'i'},
      {AlbumArg::inyt, "inyt", 'i'},
      {AlbumArg::inxr, "inxr", 'i'},
      {AlbumArg::inyb, "inyb", 'i'},
      {AlbumArg::outxl, "outxl", 'i'},
      {AlbumArg::outyt, "outyt", 'i'},
      {AlbumArg::outxr, "outxr", 'i'},
      {AlbumArg::outyb, "outyb", 'i'},
  };
  // MAlbum takes the same arguments at the same positions as Album, with merge added. Moving an
  // argument in one signature alone breaks this, as both are read through the shared positions.
  std::vector<Item> malbum = album;
  malbum.push_back({MAlbumArg::merge, "merge", 'i'});
  const struct {
    const char* signature;
    int count;
    std::vector<Item> items;
  } kCases[] = {
      {kAlbumSignature, AlbumArg::count, album},
      {kMAlbumSignature, MAlbumArg::count, malbum},
      {kPopUpSignature,
       PopUpArg::count,
       {{PopUpArg::base, "", 'c'},
        {PopUpArg::popclip, "", 'c'},
        {PopUpArg::PopAtFrame, "", 'i'},
        {PopUpArg::endframe, "", 'i'},
        {PopUpArg::PopInFrame, "", 'i'},
        {PopUpArg::zframes, "", 'i'}}},
      {kAlbumPopSignature,
       AlbumPopArg::count,
       {{AlbumPopArg::base, "", 'c'},
        {AlbumPopArg::thumbnails, "", 'b'},
        {AlbumPopArg::mode, "", 'i'},
        {AlbumPopArg::clips, "", 'c'},
        {AlbumPopArg::frames, "", 'i'}}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.signature);
    std::vector<host::ParamItem> items;
    std::string error;
    ASSERT_TRUE(host::ParseSignature(k.signature, &items, &error)) << error;
    // The parsed signature and the table must both have exactly count items. This also keeps the
    // positions used as indexes below within the list.
    ASSERT_EQ(items.size(), size_t(k.count));
    ASSERT_EQ(k.items.size(), size_t(k.count));
    for (const Item& i : k.items) {
      SCOPED_TRACE(i.position);
      EXPECT_EQ(items[size_t(i.position)].name, i.name);
      EXPECT_EQ(items[size_t(i.position)].type, i.type);
    }
  }
}

// Three ways to fail, from a path that does not exist to a real library that is no plugin. Each
// message must name the function and the file, and no attempt may leave anything registered.
TEST(HostPlugins, AMissingFileOrANonPluginIsAClearError) {
  host::Environment env;
  const std::string missing = testing::TempDir() + "/no-such-plugin.so";
  EXPECT_TRUE(Mentions(ErrorOf([&] { env.LoadPlugin(missing); }), {"LoadPlugin", missing.c_str()}));

  // The process id in the name keeps test runs at the same time from sharing the file.
  const std::string text =
      testing::TempDir() + "/not-a-library-" + std::to_string(getpid()) + ".so";
  // The stream is a temporary, so the file is written and closed before the load below opens it.
  std::ofstream(text) << "this is not a shared library\n";
  EXPECT_TRUE(Mentions(ErrorOf([&] { env.LoadPlugin(text); }), {"LoadPlugin", text.c_str()}));

  // A real shared library without the entry point: the C library this test runs with.
  Dl_info info{};
  // Asks the dynamic linker which file contains a function of the C library. That finds the path
  // on the running system without a fixed location; dladdr returns 0 when it finds none.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info), 0);
  const std::string libc = info.dli_fname;
  EXPECT_TRUE(Mentions(ErrorOf([&] { env.LoadPlugin(libc); }),
                       {"LoadPlugin", libc.c_str(), "AvisynthPluginInit2"}));
  EXPECT_TRUE(env.Plugins().empty());
  EXPECT_TRUE(env.Functions().empty());
}

// Every frame a plugin's clip hands out is checked against the clip's VideoInfo.
TEST(HostPlugins, AFrameThatDoesNotMatchItsClipIsRefused) {
  // Each case wraps a good source clip in a filter that spoils its frames in one chosen way, then
  // asks for a frame. The check has to happen on the way out of GetFrame, since creating the clip
  // succeeds.
  host::Environment env;
  env.LoadPlugin(QV_BUILD_DIR "/libqv_misbehaving_plugin.so");
  const char* const kWrong =
      "Misbehave returned a frame of the wrong size or pixel type for frame 3";
  struct Case {
    int pixel_type;
    int how;              // what the plugin does wrong (tests/plugins/misbehaving.cpp)
    const char* message;  // nullptr: the frame is served
  };
  // The RGB32 case is the subtle one. Sixteen YUY2 pixels fill 32 bytes, the same as eight RGB32
  // pixels, so row size and height both match and the pixel type is all that gives the frame away.
  const Case cases[] = {
      {CS_YUY2, 0, nullptr},  // its own frame
      {CS_YV12, 0, nullptr},  // its own frame
      {CS_YUY2, 1, kWrong},   // 4 pixels wider
      {CS_YV12, 1, kWrong},   // 4 pixels wider
      {CS_BGR24, 2, kWrong},  // 2 rows taller
      {CS_YV12, 2, kWrong},   // 2 rows taller
      {CS_YUY2, 3, kWrong},   // RGB32 of the same row size and height
      {CS_YUY2, 4, "Misbehave returned no frame for frame 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel type " << c.pixel_type << ", how " << c.how);
    // Six frames, so the frame 3 requested below lies inside the clip.
    PClip source = NewPatternClip(&env, MakeVideoInfo(c.pixel_type, 16, 8, 6), 1);
    PClip clip = env.Call("Misbehave", {{AVSValue(source), ""}, {AVSValue(c.how), ""}}).AsClip();
    if (!c.message) {
      PVideoFrame frame;
      EXPECT_EQ(ErrorOf([&] { frame = clip->GetFrame(3, &env); }), "");
      // A correct frame passes through as the very same object, so the check neither copies nor
      // replaces it.
      EXPECT_EQ(frame.get(), source->GetFrame(3, &env).get());
      continue;
    }
    EXPECT_EQ(ErrorOf([&] { clip->GetFrame(3, &env); }), c.message);
  }
}

// Links, "." and ".." resolved to the one name of the file; what cannot be resolved is kept as
// it was given, so that a message still names it.
TEST(HostPaths, RealPathNamesTheFileItself) {
  const test::TempDir dir("qv_paths");
  // The temporary folder may itself be reached through a link, so the expected names start from
  // its resolved path.
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "sub/file.avs") << "BlankClip()\n";
  // Relative targets are resolved from the folder the link lies in, here the temporary folder for
  // both links.
  std::filesystem::create_symlink("sub/file.avs", dir / "link.avs");
  std::filesystem::create_symlink("sub", dir / "folder");
  // Dropping "missing/.." as text would lead to a file that exists, yet the path cannot be
  // resolved because missing is not there, so it comes back unchanged. An empty path also stays
  // empty.
  const struct {
    std::string given, real;
  } cases[] = {
      {dir / "sub/file.avs", base + "/sub/file.avs"},
      {dir / "link.avs", base + "/sub/file.avs"},
      {dir / "folder/./file.avs", base + "/sub/file.avs"},
      {dir / "sub/../sub/file.avs", base + "/sub/file.avs"},
      {dir / "folder", base + "/sub"},
      {dir / "missing.avs", dir / "missing.avs"},
      {dir / "missing/../sub/file.avs", dir / "missing/../sub/file.avs"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host::RealPath(c.given), c.real) << c.given;
}

}  // namespace
}  // namespace qv::test
