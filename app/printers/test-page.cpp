// The test page of every printer, drawn for its loaded label and written
// to the spool as a PNG, which PAPPL removes with the job.
#include "printers/test-page.h"

#include <fcntl.h>
#include <pappl/pappl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "druv/raii.h"
#include "jobs/documents.h"
#include "jobs/job-attributes.h"
#include "jobs/job-callbacks.h"
#include "printers/models.h"

namespace druvapp {
namespace {

// A 5 x 7 font: each glyph's rows, top down, the leftmost dot in bit 4.
struct Glyph {
  char c;
  unsigned char rows[7];
};

// clang-format off
constexpr Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}}, {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};
// clang-format on

const Glyph &GlyphOf(char c) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Glyph &glyph : kFont) {
    if (glyph.c == upper) {
      return glyph;
    }
  }
  return GlyphOf('?');
}

class Canvas {
 public:
  explicit Canvas(TestPageImage *image) : image_(image) {}
  void Fill(long x0, long y0, long x1, long y1) {
    for (long y = std::max(0L, y0); y < std::min<long>(y1, image_->height); ++y) {
      for (long x = std::max(0L, x0); x < std::min<long>(x1, image_->width); ++x) {
        image_->pixels[static_cast<std::size_t>(y) * image_->width + static_cast<std::size_t>(x)] =
            0;
      }
    }
  }
  // Text at (x, y) in dots of `scale` dots each; cut at the label's edge.
  void Text(long x, long y, long scale, const std::string &text) {
    for (const char c : text) {
      const Glyph &glyph = GlyphOf(c);
      for (long row = 0; row < 7; ++row) {
        for (long col = 0; col < 5; ++col) {
          if (glyph.rows[row] & (0x10 >> col)) {
            Fill(x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale);
          }
        }
      }
      x += 6 * scale;
    }
  }

 private:
  TestPageImage *image_;
};

long Dots(int hmm, int dpi) { return std::lround(hmm * static_cast<double>(dpi) / 2540.0); }

// A frame at the label's edges, the text as large as the label's width
// takes it (in the upper half at most), bars of 1 to 4 dots to judge the
// darkness by from below the text to the scale, and the scale in tenths of
// an inch along the bottom: nothing of the label is left blank.
void DrawContent(const TestPageInfo &info, Canvas *canvas, long width, long height) {
  const long edge = std::max(2L, info.dpi / 100L);
  canvas->Fill(0, 0, width, edge);
  canvas->Fill(0, height - edge, width, height);
  canvas->Fill(0, 0, edge, height);
  canvas->Fill(width - edge, 0, width, height);
  const long tick = std::max(1L, info.dpi / 100L);
  const long margin = edge * 4;
  std::size_t longest = 1;
  for (const std::string &line : info.lines) {
    longest = std::max(longest, line.size());
  }
  // A glyph is 6 x 10 of its dots with the spacing; the lines take at most
  // the width inside the margins and half the height.
  const long lines = std::max<long>(1, static_cast<long>(info.lines.size()));
  const long scale = std::max(1L, std::min((width - 2 * margin) / (6 * static_cast<long>(longest)),
                                           (height - 2 * margin) / 2 / (10 * lines)));
  long y = margin;
  for (const std::string &line : info.lines) {
    if (y + 7 * scale > height - margin) {
      break;
    }
    canvas->Text(margin, y, scale, line);
    y += 10 * scale;
  }
  const long bars_top = y + scale;
  const long bars_bottom = height - edge - 6 * tick;
  long x = margin;
  for (int bar = 0; x < width - margin && bars_top < bars_bottom; ++bar) {
    const long thick = 1 + bar % 4;
    canvas->Fill(x, bars_top, x + thick, bars_bottom);
    x += thick * 2 + 1;
  }
  // The scale: a tick every tenth of an inch, a long one every inch.
  for (int tenth = 0;; ++tenth) {
    const long at = edge + std::lround(tenth * info.dpi / 10.0);
    if (at >= width - edge) {
      break;
    }
    const long tall = tenth % 10 == 0 ? 4 * tick : (tenth % 5 == 0 ? 3 * tick : 2 * tick);
    canvas->Fill(at, height - edge - tall, at + std::max(1L, tick / 2), height - edge);
  }
}

// The printer's loaded label, or its default, and its settings as text.
TestPageInfo InfoOf(pappl_printer_t *printer) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  TestPageInfo info;
  const pappl_media_col_t &media = data.media_default;
  info.width = media.size_width;
  info.length = media.size_length;
  const Model *model = FindModel(papplPrinterGetDriverName(printer));
  info.dpi = model ? model->dpi : data.x_default;
  char text[256];
  info.lines.push_back(papplPrinterGetName(printer));
  std::snprintf(text, sizeof text, "%.2fx%.2f IN  %d DPI", info.width / 2540.0,
                info.length / 2540.0, info.dpi);
  info.lines.push_back(text);
  std::snprintf(text, sizeof text, "SPEED %.1f IPS  DARKNESS %d", data.speed_default / 2540.0,
                DarknessLevel(data.darkness_configured));
  info.lines.push_back(text);
  std::snprintf(text, sizeof text, "TEAR OFFSET %.1f MM", data.tear_offset_configured / 100.0);
  info.lines.push_back(text);
  return info;
}

}  // namespace

TestPageImage DrawTestPage(const TestPageInfo &info) {
  TestPageImage image;
  const long width = std::max(1L, Dots(info.width, info.dpi));
  const long height = std::max(1L, Dots(info.length, info.dpi));
  image.width = static_cast<unsigned>(width);
  image.height = static_cast<unsigned>(height);
  image.pixels.assign(image.width * static_cast<std::size_t>(image.height), 255);
  Canvas canvas(&image);
  DrawContent(info, &canvas, width, height);
  return image;
}

const char *TestPageFile(pappl_printer_t *printer, char *buffer, size_t size) {
  const TestPageImage image = DrawTestPage(InfoOf(printer));
  std::string path = SpoolDirectory() + "/druv-testpage-XXXXXX.png";
  const int fd = mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  UniqueFile file(fdopen(fd, "wb"));
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_GRAY;
  const bool written =
      file && png_image_write_to_stdio(&png, file.get(), 0, image.pixels.data(), 0, nullptr) != 0;
  if (!file) {
    close(fd);
  }
  file.reset();
  if (!written) {
    unlink(path.c_str());
    return nullptr;
  }
  papplCopyString(buffer, path.c_str(), size);
  return buffer;
}

}  // namespace druvapp
