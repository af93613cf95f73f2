/*
 * Makes test labels that carry a number, and reads the numbers back from the bytes a printer
 * received. The PNG, raster and PDF forms show the number as black and white bars laid out by
 * BarBlack; the raw form writes it as text. LabelNumbers looks for the text first, and otherwise
 * renders the job and samples the bars. It mirrors the layout by itself, so a change to the bars
 * or the text must be made on both sides.
 */
#include "numbered_label.h"

#include <png.h>

#include <regex>

#include "druvstream.h"
#include "raster_writer.h"
#include "test_util.h"

namespace druvapptest {
namespace {

constexpr unsigned kWidth = 406;  // 2 x 1 inch at 203 dpi
constexpr unsigned kHeight = 203;
constexpr int kCells = 16;
// The bars between the two end bars hold the bits, so bar labels tell 0 to 16383 apart; 16384
// would read back as 0.
constexpr int kBits = 14;

// Bar i of the label is black: both end bars, and bit i-1 of the number.
bool BarBlack(int number, int bar) {
  if (bar == 0 || bar == kCells - 1) {
    return true;
  }
  // Lowest bit leftmost: 5 blackens bars 1 and 3 besides the end bars.
  return (number >> (bar - 1)) & 1;
}

// Bars are 25 or 26 dots wide, as 406 is no multiple of 16: x = 25 is still bar 0, x = 26 is bar
// 1.
int BarAt(unsigned x) { return static_cast<int>(x * kCells / kWidth); }

// 8-bit grey samples, 0 black.
std::vector<std::uint8_t> Grey(int number) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) {
      pixels[y * kWidth + x] = BarBlack(number, BarAt(x)) ? 0 : 255;
    }
  }
  return pixels;
}

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), length);
}

}  // namespace

std::string NumberedPng(int number) {
  const std::vector<std::uint8_t> pixels = Grey(number);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here; the caller then gets an empty string, not part
  // of an image.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendPng, nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // 203 dots per inch in dots per metre.
  png_set_pHYs(png, info, 7992, 7992, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (unsigned y = 0; y < kHeight; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels.data() + y * kWidth));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string NumberedPwg(int number) {
  druvtest::RasterPage page;
  page.header = druvtest::MakeHeader(kWidth, kHeight, 8, 203, 203, 144, 72);
  page.header.NumCopies = 1;
  // Black lines: 255 is ink.
  page.data = Grey(number);
  for (auto &sample : page.data) {
    sample = static_cast<std::uint8_t>(255 - sample);
  }
  return druvtest::RasterBytes({page}, CUPS_RASTER_WRITE_PWG);
}

std::string NumberedPdf(int number) { return NumberedPdfPages({number}); }

std::string NumberedPdfPages(const std::vector<int> &numbers) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (const int number : numbers) {
    std::string content;
    for (int bar = 0; bar < kCells; ++bar) {
      if (BarBlack(number, bar)) {
        // Sixteen bars of 9 points fill the page's 144.
        content += std::to_string(bar * 9) + " 0 9 72 re f\n";
      }
    }
    // An object's number is its place in the list plus one: the first page is 3 and its contents
    // 4, so the page must be pushed first.
    const std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] /Contents " +
                      std::to_string(page + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  // Object 2 had to wait for the pages' numbers.
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(numbers.size()) + " >>";
  return druvtest::PdfOf(objects);
}

std::string NumberedRaster(const std::vector<int> &numbers, RasterKind kind) {
  std::vector<druvtest::RasterPage> pages;
  for (const int number : numbers) {
    druvtest::RasterPage page;
    const std::vector<std::uint8_t> grey = Grey(number);
    if (kind == RasterKind::kPwgBlack1) {
      // 1-bit black: a set bit is ink.
      page.header = druvtest::MakeHeader(kWidth, kHeight, 1, 203, 203, 144, 72);
      const std::size_t row = (kWidth + 7) / 8;
      page.data.assign(row * kHeight, 0);
      for (std::size_t i = 0; i < grey.size(); ++i) {
        if (grey[i] == 0) {
          // Rows are padded to 51 bytes and the leftmost dot is the high bit: i = 407, row 1 and
          // column 1, sets 0x40 in byte 51.
          page.data[i / kWidth * row + i % kWidth / 8] |=
              static_cast<std::uint8_t>(0x80 >> (i % kWidth % 8));
        }
      }
    } else {
      page.header = druvtest::MakeHeader(kWidth, kHeight, 8, 203, 203, 144, 72);
      // Here 0 is black, so Grey's samples go in without NumberedPwg's inversion.
      page.header.cupsColorSpace = CUPS_CSPACE_SW;
      page.data = grey;
    }
    pages.push_back(page);
  }
  return druvtest::RasterBytes(
      pages, kind == RasterKind::kUrf ? CUPS_RASTER_WRITE_APPLE : CUPS_RASTER_WRITE_PWG);
}

std::string NumberedRaw(int number) {
  return "SIZE 2.000,1.000\r\nCLS\r\nTEXT 10,10,\"0\",0,1,1,\"LOAD " + std::to_string(number) +
         "\"\r\nPRINT 1,1\r\n";
}

std::vector<int> LabelNumbers(const std::string &job_bytes) {
  std::vector<int> numbers;
  static const std::regex raw("\"LOAD ([0-9]+)\"");
  for (auto it = std::sregex_iterator(job_bytes.begin(), job_bytes.end(), raw);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  // A job with any such text is never rendered, so bar labels beside it would not be counted.
  if (!numbers.empty()) {
    return numbers;
  }
  druvstream::LabelRenderer renderer(0, [&](const druvstream::Label &, const auto &canvas) {
    const std::size_t y = canvas.height() / 2;
    auto black = [&](int bar) {
      // The bar's centre, scaled to the canvas: at 406 dots bar 1 is read at 3 * 406 / 32 = 38,
      // inside its 26 to 50.
      return canvas.Black((2 * static_cast<std::size_t>(bar) + 1) * canvas.width() / (2 * kCells),
                          y);
    };
    int number = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      number |= black(bit + 1) ? 1 << bit : 0;
    }
    // A blank label would read as 0 without the check of the end bars; -1 marks it unreadable.
    numbers.push_back(black(0) && black(kCells - 1) ? number : -1);
  });
  druvstream::Parser parser(&renderer);
  parser.Feed(job_bytes);
  parser.Finish();
  return numbers;
}

}  // namespace druvapptest
