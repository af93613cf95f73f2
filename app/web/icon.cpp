#include "web/icon.h"

#include <png.h>

#include <vector>

namespace druvapp {
namespace {

// Grey and alpha, two bytes a dot.
struct Picture {
  unsigned size;
  std::vector<png_byte> dots;
  void Fill(double x0, double y0, double x1, double y1, png_byte grey) {
    for (unsigned y = static_cast<unsigned>(y0 * size); y < y1 * size && y < size; ++y) {
      for (unsigned x = static_cast<unsigned>(x0 * size); x < x1 * size && x < size; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 2;
        dots[at] = grey;
        dots[at + 1] = 255;
      }
    }
  }
};

}  // namespace

std::string IconPng(unsigned size) {
  Picture p{size, std::vector<png_byte>(static_cast<std::size_t>(size) * size * 2, 0)};
  // The label, white with black bars, coming out of the printer's top.
  p.Fill(0.22, 0.04, 0.78, 0.56, 0);
  p.Fill(0.25, 0.07, 0.75, 0.56, 255);
  for (int bar = 0; bar < 8; ++bar) {
    const double x = 0.30 + bar * 0.055;
    p.Fill(x, 0.14, x + (bar % 3 == 0 ? 0.035 : 0.018), 0.42, 0);
  }
  // The printer: a dark body with a light slot and a button.
  p.Fill(0.06, 0.46, 0.94, 0.94, 48);
  p.Fill(0.18, 0.50, 0.82, 0.54, 200);
  p.Fill(0.72, 0.78, 0.84, 0.86, 160);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_GA;
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, p.dots.data(), 0, nullptr)) {
    return {};
  }
  std::string png(length, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, p.dots.data(), 0, nullptr)) {
    return {};
  }
  png.resize(length);
  return png;
}

void AddIcons(pappl_system_t *system) {
  // PAPPL keeps the data's address: the pictures live as long as the process.
  static const std::string nav = IconPng(48);
  static const std::string page = IconPng(128);
  if (!nav.empty() && !page.empty()) {
    papplSystemAddResourceData(system, "/navicon.png", "image/png", nav.data(), nav.size());
    papplSystemAddResourceData(system, "/favicon.png", "image/png", page.data(), page.size());
  }
  papplSystemAddLink(system, "druv-printer-app", "/", PAPPL_LOPTIONS_NAVIGATION);
}

}  // namespace druvapp
