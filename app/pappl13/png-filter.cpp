// The fault: PAPPL 1.3.1's own PNG filter never returns from a broken file
// (its libpng error handler does not jump back) and so blocks the printer
// for good.
//
// The fix: the app reads PNG documents itself, with libpng's simplified
// interface, and hands the pixels to PAPPL's image printing.
//
// The test: ServerTest.BadInputEndsTheJobWithAReasonAndTheAppKeepsServing
// hangs without it.
//
// Upstream: no upstream fix known.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "druv/raii.h"
#include "jobs/documents.h"
#include "jobs/job-callbacks.h"

namespace druvapp {
namespace {

// PAPPL's own limits on images.
constexpr png_uint_32 kMaxSide = 16384;

std::uint32_t Big32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The resolution of the pHYs chunk in pixels per inch, 0 when there is none
// (the simplified interface does not report it).
int PngPpi(std::FILE *file) {
  unsigned char head[8];
  if (std::fread(head, 1, 8, file) != 8) {
    return 0;
  }
  unsigned char chunk[8];
  while (std::fread(chunk, 1, 8, file) == 8) {
    const std::uint32_t length = Big32(chunk);
    if (std::memcmp(chunk + 4, "pHYs", 4) == 0 && length == 9) {
      unsigned char data[9];
      if (std::fread(data, 1, 9, file) != 9 || data[8] != 1 || Big32(data) != Big32(data + 4)) {
        return 0;
      }
      return static_cast<int>(std::lround(Big32(data) * 0.0254));
    }
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || length > (1u << 30) ||
        std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0) {
      return 0;
    }
  }
  return 0;
}

// With no margins PAPPL's "auto" fills the label and crops the picture: a
// label takes the whole picture instead, unless the job asks to fill it.
void FitToLabel(pappl_pr_options_t *options) {
  if (options->print_scaling == PAPPL_SCALING_AUTO) {
    options->print_scaling = PAPPL_SCALING_AUTO_FIT;
  }
}

bool FilterPng(pappl_job_t *job, pappl_device_t *device, void *) {
  GreyImage image;
  std::string error;
  if (!ReadPngImage(papplJobGetFilename(job), &image, &error)) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, error);
  }
  pappl_pr_options_t *options = papplJobCreatePrintOptions(job, 1, false);
  // One picture: the printer prints the copies from it (its PRINT count).
  options->copies = 1;
  FitToLabel(options);
  // Ink-high lines: PAPPL inverts grey pixels in a plain loop, but copies
  // each white-high one with a call of its own, and the job takes them
  // either way.
  options->header.cupsColorSpace = CUPS_CSPACE_K;
  const bool ok =
      papplJobFilterImage(job, device, options, image.pixels.data(), static_cast<int>(image.width),
                          static_cast<int>(image.height), 1, image.ppi, false);
  papplJobDeletePrintOptions(options);
  return ok;
}

}  // namespace

std::string ImageTooLarge(const char *kind, std::size_t width, std::size_t height) {
  if (width * height <= kMaxImagePixels) {
    return {};
  }
  return std::string("The ") + kind + " image is too large to print: " + std::to_string(width) +
         " x " + std::to_string(height) + " pixels, more than the " +
         std::to_string(kMaxImagePixels / (std::size_t{1024} * 1024)) + " million a label takes";
}

bool ReadPngImage(const std::string &path, GreyImage *out, std::string *error) {
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    *error = "Unable to open the PNG document";
    return false;
  }
  const int ppi = PngPpi(file.get());
  std::rewind(file.get());
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, file.get())) {
    *error = "The PNG document cannot be read";
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    *error = "The PNG image is too large to print";
    return false;
  }
  if (std::string refused = ImageTooLarge("PNG", image.width, image.height); !refused.empty()) {
    png_image_free(&image);
    *error = std::move(refused);
    return false;
  }
  // Grey, any transparency laid over white paper.
  image.format = PNG_FORMAT_GRAY;
  out->pixels.assign(PNG_IMAGE_SIZE(image), 0);
  png_color white = {255, 255, 255};
  if (!png_image_finish_read(&image, &white, out->pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    *error = "The PNG document cannot be read to its end";
    return false;
  }
  out->width = image.width;
  out->height = image.height;
  out->ppi = ppi;
  return true;
}

void AddPngFilter(pappl_system_t *system, const char *driver_format) {
  // Looked for before PAPPL's filter to PWG raster.
  papplSystemAddMIMEFilter(system, "image/png", driver_format, FilterPng, nullptr);
}

}  // namespace druvapp
