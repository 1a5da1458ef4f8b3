// Subtitle: a line or lines of text drawn onto the frames of a range, shaped with HarfBuzz,
// drawn with FreeType in a font that fontconfig finds, with a halo around the letters.
#include "host/core/colour.h"
#include "host/core/params.h"
#include "host/functions/functions.h"

#ifdef QV_HAVE_TEXT

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/frames.h"

namespace qv::host {
namespace {

// A picture of coverage, 0 .. 255, the size of the text's box.
struct Mask {
  int width = 0, height = 0;
  std::vector<uint8_t> text, halo;
};

// The font file fontconfig picks for a family name ("DejaVu Sans", "Arial", "serif").
bool FindFont(const std::string& family, std::string* file, int* index) {
  static std::mutex mutex;  // one configuration for the process, loaded once
  std::lock_guard<std::mutex> lock(mutex);
  static FcConfig* config = [] {
    FcConfig* c = FcInitLoadConfigAndFonts();
    // Given back at exit, so that a leak check sees fontconfig's memory returned.
    std::atexit([] {
      std::lock_guard<std::mutex> at_exit(mutex);
      FcConfigDestroy(config);
      config = nullptr;
      FcFini();
    });
    return c;
  }();
  if (!config) return false;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  if (!pattern) return false;
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* path = nullptr;
  int i = 0;
  const bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch;
  if (ok) {
    *file = reinterpret_cast<const char*>(path);
    FcPatternGetInteger(match, FC_INDEX, 0, &i);
    *index = i;
  }
  FcPatternDestroy(match);
  return ok;
}

// Splits at newlines and at the two characters \n, as scripts write line breaks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n')) {
      if (text[i] == '\\') ++i;
      lines.emplace_back();
    } else if (text[i] != '\r') {
      lines.back() += text[i];
    }
  }
  return lines;
}

// Draws the text's lines, each aligned within the box as align says (1/4/7 left, 2/5/8
// centred, 3/6/9 right), with spacing pixels more between characters, and the halo: the
// text grown by radius pixels.
Mask Render(IScriptEnvironment* env, const std::string& text, const std::string& font, double size,
            int align, int radius, double spacing, int line_gap) {
  std::string file;
  int index = 0;
  if (!FindFont(font, &file, &index))
    env->ThrowError("Subtitle: no font matches \"%s\"", font.c_str());
  FT_Library lib;
  if (FT_Init_FreeType(&lib)) env->ThrowError("Subtitle: FreeType cannot start");
  FT_Face face;
  if (FT_New_Face(lib, file.c_str(), index, &face)) {
    FT_Done_FreeType(lib);
    env->ThrowError("Subtitle: cannot read the font file \"%s\"", file.c_str());
  }
  FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(size * 64)), 72, 72);
  // The font reads this face alone: HarfBuzz's hb_ft_font_set_funcs would open another, in a
  // FreeType library of its own that every thread shares, and FreeType's faces of one library
  // may not come and go on two threads at once.
  hb_font_t* hb = hb_ft_font_create_referenced(face);
  struct Glyph {
    unsigned id;
    double x, y;
  };
  struct Line {
    std::vector<Glyph> glyphs;
    double width = 0;
  };
  std::vector<Line> lines;
  for (const std::string& s : Lines(text)) {
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, s.c_str(), int(s.size()), 0, int(s.size()));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(hb, buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    Line line;
    double pen = 0;
    for (unsigned i = 0; i < n; ++i) {
      // The spacing goes between characters: before each cluster but the first (a cluster
      // is a character with its marks, or the characters of a ligature).
      if (i > 0 && info[i].cluster != info[i - 1].cluster) pen += spacing;
      line.glyphs.push_back(
          {info[i].codepoint, pen + pos[i].x_offset / 64.0, -pos[i].y_offset / 64.0});
      pen += pos[i].x_advance / 64.0;
    }
    line.width = std::max(0.0, pen);
    lines.push_back(std::move(line));
    hb_buffer_destroy(buf);
  }
  const double ascender = face->size->metrics.ascender / 64.0;
  const double line_height = face->size->metrics.height / 64.0 + line_gap;
  double widest = 0;
  for (const Line& l : lines) widest = std::max(widest, l.width);
  Mask m;
  m.width = int(std::min(1e6, std::ceil(widest))) + 2 * radius + 2;
  m.height = int(std::min(1e6, std::ceil(line_height * double(lines.size())))) + 2 * radius + 2;
  if (int64_t(m.width) * m.height > (int64_t(1) << 24)) {
    hb_font_destroy(hb);
    FT_Done_FreeType(lib);
    env->ThrowError("Subtitle: the text would cover %dx%d pixels; make it shorter or smaller",
                    m.width, m.height);
  }
  m.text.assign(size_t(m.width) * m.height, 0);
  const int column = (align - 1) % 3;  // 0 left, 1 centre, 2 right
  for (size_t li = 0; li < lines.size(); ++li) {
    const Line& l = lines[li];
    const double x0 = radius + 1 +
                      (column == 0   ? 0
                       : column == 1 ? (widest - l.width) / 2
                                     : widest - l.width);
    const double base = radius + 1 + ascender + line_height * double(li);
    for (const Glyph& g : l.glyphs) {
      if (FT_Load_Glyph(face, g.id, FT_LOAD_DEFAULT) ||
          FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL)) {
        continue;
      }
      const FT_Bitmap& bm = face->glyph->bitmap;
      const int gx = int(std::lround(x0 + g.x)) + face->glyph->bitmap_left;
      const int gy = int(std::lround(base + g.y)) - face->glyph->bitmap_top;
      for (unsigned r = 0; r < bm.rows; ++r) {
        for (unsigned c = 0; c < bm.width; ++c) {
          const int x = gx + int(c), y = gy + int(r);
          if (x < 0 || y < 0 || x >= m.width || y >= m.height) continue;
          uint8_t& dst = m.text[size_t(y) * m.width + x];
          dst = std::max(dst, bm.buffer[r * unsigned(bm.pitch) + c]);
        }
      }
    }
  }
  hb_font_destroy(hb);  // releases the face
  FT_Done_FreeType(lib);
  // The halo: the largest coverage within the radius (a disc).
  m.halo.assign(m.text.size(), 0);
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      uint8_t best = 0;
      for (int dy = -radius; dy <= radius && best < 255; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if (dx * dx + dy * dy > radius * radius + radius || sx < 0 || sy < 0 || sx >= m.width ||
              sy >= m.height)
            continue;
          best = std::max(best, m.text[size_t(sy) * m.width + sx]);
        }
      }
      m.halo[size_t(y) * m.width + x] = best;
    }
  }
  return m;
}

class Subtitle final : public GenericVideoFilter {
 public:
  Subtitle(PClip clip, const PixelFormat& format, Mask mask, int x, int y, int first, int last,
           uint32_t text_color, uint32_t halo_color, const ClipColour& colour)
      : GenericVideoFilter(std::move(clip)),
        format_(format),
        mask_(std::move(mask)),
        x_(x),
        y_(y),
        first_(first),
        last_(last),
        text_(ColorFromRgb(text_color, colour)),
        halo_(ColorFromRgb(halo_color, colour)),
        text_alpha_(255 - int(text_color >> 24)),
        halo_alpha_(255 - int(halo_color >> 24)) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = child->GetFrame(n, env);
    if (n < first_ || n > last_) return frame;
    env->MakeWritable(&frame);
    if (halo_alpha_ > 0) Draw(frame.get(), mask_.halo, halo_, halo_alpha_);
    if (text_alpha_ > 0) Draw(frame.get(), mask_.text, text_, text_alpha_);
    return frame;
  }

 private:
  // Blends colour over the frame where the mask covers it. Each plane sample takes the mean
  // coverage of the pixels it stands for.
  void Draw(VideoFrame* f, const std::vector<uint8_t>& mask, const Color& c, int alpha) const {
    const int x0 = std::max(0, x_), y0 = std::max(0, y_);
    const int x1 = std::min(vi.width, x_ + mask_.width),
              y1 = std::min(vi.height, y_ + mask_.height);
    auto cover = [&](int x, int y) {  // frame coordinates
      if (x < x_ || y < y_ || x >= x_ + mask_.width || y >= y_ + mask_.height) return 0;
      return int(mask[size_t(y - y_) * mask_.width + (x - x_)]);
    };
    for (const PlaneShape& p : PlanesOf(format_, vi.width, vi.height)) {
      for (int sy = y0 / p.ysub; sy <= (y1 - 1) / p.ysub && sy < p.height; ++sy) {
        BYTE* row = WritableRowOf(*f, format_, p.plane, sy);
        for (int sx = x0 / p.xsub; sx <= (x1 - 1) / p.xsub && sx < p.width; ++sx) {
          for (int b = 0; b < p.bytes; ++b) {
            int cov;
            uint8_t value;
            if (format_.layout == Layout::kBgr) {
              cov = cover(sx, sy);
              const uint8_t bgra[4] = {c.b, c.g, c.r, 255};
              value = bgra[b];
            } else if (format_.layout == Layout::kYuy2) {
              const int x = sx;
              if (b == 0) {
                cov = cover(x, sy);
                value = c.y;
              } else {  // the chroma of the pair
                const int pair = x & ~1;
                cov = (cover(pair, sy) + cover(pair + 1, sy) + 1) / 2;
                value = (x & 1) ? c.v : c.u;
              }
            } else if (p.plane == PLANAR_Y) {
              cov = cover(sx, sy);
              value = c.y;
            } else {  // the mean over the pixels the chroma sample stands for
              int sum = 0;
              for (int dy = 0; dy < p.ysub; ++dy) {
                for (int dx = 0; dx < p.xsub; ++dx)
                  sum += cover(p.xsub * sx + dx, p.ysub * sy + dy);
              }
              const int n = p.xsub * p.ysub;
              cov = (sum + n / 2) / n;
              value = p.plane == PLANAR_U ? c.u : c.v;
            }
            if (cov == 0) continue;
            const int w = cov * alpha / 255;  // 0 .. 255
            BYTE& d = row[sx * p.bytes + b];
            d = BYTE((d * (255 - w) + value * w + 127) / 255);
          }
        }
      }
    }
  }

  const PixelFormat& format_;
  Mask mask_;
  int x_, y_, first_, last_;
  Color text_, halo_;
  int text_alpha_, halo_alpha_;
};

// Subtitle(clip, text, x, y, first_frame, last_frame, font, size, text_color, halo_color,
//          align, spc, lsp): align as on a keypad (7 top left, 2 bottom centre, ...); x and y
// the point the text is aligned to (by default 8 pixels in from the side it is aligned to).
constexpr Params kSubtitle{
    "cs[x]f[y]f[first_frame]i[last_frame]i[font]s[size]f[text_color]i[halo_color]i[align]i[spc]i"
    "[lsp]i",
    "clip text x y first_frame last_frame font size text_color halo_color align spc lsp"};

AVSValue CreateSubtitle(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kSubtitle> a(args);
  PClip clip = a.Get<kSubtitle["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "Subtitle", vi);
  const std::string text = a.Get<kSubtitle["text"]>().AsString("");
  const double size = a.Get<kSubtitle["size"]>().AsFloat(18);
  if (!(size >= 1 && size <= 1000))
    env->ThrowError("Subtitle: size must be from 1 to 1000, got %g", size);
  const int align = a.Get<kSubtitle["align"]>().AsInt(7);
  if (align < 1 || align > 9)
    env->ThrowError("Subtitle: align must be from 1 to 9 (as on a keypad), got %d", align);
  const int first = a.Get<kSubtitle["first_frame"]>().AsInt(0);
  const int last = a.Get<kSubtitle["last_frame"]>().AsInt(vi.num_frames - 1);
  if (first > last) env->ThrowError("Subtitle: first_frame %d is after last_frame %d", first, last);
  const int radius = std::clamp(int(std::lround(size / 12)), 1, 8);
  const int spc = a.Get<kSubtitle["spc"]>().AsInt(0);
  if (spc < -8000 || spc > 8000) {
    env->ThrowError("Subtitle: spc (spacing in 1/8 pixels) must be from -8000 to 8000, got %d",
                    spc);
  }
  const int line_gap = a.Get<kSubtitle["lsp"]>().AsInt(0);
  if (line_gap < -100 || line_gap > 1000) {
    env->ThrowError("Subtitle: lsp (pixels between lines) must be from -100 to 1000, got %d",
                    line_gap);
  }
  const Mask m = Render(env, text, a.Get<kSubtitle["font"]>().AsString("DejaVu Sans"), size, align,
                        radius, spc / 8.0, line_gap);
  const int column = (align - 1) % 3, row = 2 - (align - 1) / 3;  // row 0 top, 2 bottom
  double ax = a.Get<kSubtitle["x"]>().AsFloat(column == 0   ? 8
                                              : column == 1 ? vi.width / 2.0
                                                            : vi.width - 8);
  double ay = a.Get<kSubtitle["y"]>().AsFloat(row == 0   ? 0
                                              : row == 1 ? vi.height / 2.0
                                                         : vi.height);
  if (!std::isfinite(ax) || !std::isfinite(ay)) {
    env->ThrowError("Subtitle: x and y must be numbers, not %g and %g", ax, ay);
  }
  // A text this far outside the frame draws nothing, wherever it is: held there, every
  // position and edge of it fits an int.
  constexpr double kFar = 1 << 20;
  ax = std::clamp(ax, -kFar, kFar);
  ay = std::clamp(ay, -kFar, kFar);
  const int x = int(std::lround(ax - (column == 0 ? 0 : column == 1 ? m.width / 2.0 : m.width)));
  const int y = int(std::lround(ay - (row == 0 ? 0 : row == 1 ? m.height / 2.0 : m.height)));
  return new Subtitle(clip, f, m, x, y, first, last,
                      uint32_t(a.Get<kSubtitle["text_color"]>().AsInt(0xFFFF00)),
                      uint32_t(a.Get<kSubtitle["halo_color"]>().AsInt(0)), ColourOf(clip));
}

}  // namespace

void RegisterTextFunctions(Environment& env) {
  env.AddFunction("Subtitle", kSubtitle.signature(), CreateSubtitle, nullptr);
}

}  // namespace qv::host

#else

namespace qv::host {
void RegisterTextFunctions(Environment&) {}
}  // namespace qv::host

#endif
