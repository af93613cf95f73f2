/*
 * Judges one raster page header and works out the bitmap and paper size the label gets.
 * ClientRasterPage refuses on copies and pixel layout first, then takes the header's sizes, and
 * replaces them with the model's first label size when Oversized finds the page too large.
 * PointsToDots serves both that limit and the replacement, so the two round alike.
 */
#include "jobs/client-raster.h"

#include "druv/core.h"
#include "jobs/label-settings.h"

namespace druvapp {
namespace {

// Dots of a length in points, in the filter's 32-bit float arithmetic
// (product, then quotient), rounded half up.
bool PointsToDots(float points, unsigned dpi, unsigned *dots) {
  // For example, 100 points at 203 dpi give 281.94; adding 0.5 and truncating makes 282 dots.
  const float quotient = points * static_cast<float>(dpi) / 72.0f;
  const double rounded = static_cast<double>(quotient) + 0.5;
  // The negated range also refuses a NaN, and a resolution of 0, which gives 0.5.
  if (!(rounded >= 1.0 && rounded <= 16777215.0)) {
    return false;
  }
  *dots = static_cast<unsigned>(rounded);
  return true;
}

// Larger than the head by its PageSize or by its dots.
bool Oversized(const cups_page_header2_t &h, const Model &model) {
  const float max_width = HmmToPoints(model.max_width);
  const float max_length = HmmToPoints(model.max_length);
  if (static_cast<float>(h.PageSize[0]) > max_width ||
      static_cast<float>(h.PageSize[1]) > max_length) {
    return true;
  }
  unsigned max_dots = 0;
  unsigned max_rows = 0;
  return (PointsToDots(max_width, h.HWResolution[0], &max_dots) && h.cupsWidth > max_dots) ||
         (PointsToDots(max_length, h.HWResolution[1], &max_rows) && h.cupsHeight > max_rows);
}

}  // namespace

bool ClientRasterPage(const cups_page_header2_t &h, const Model &model, ClientPage *page,
                      std::string *error) {
  if (h.NumCopies > druv::kMaxCopies) {
    *error = "Job asks for " + std::to_string(h.NumCopies) + " copies, more than " +
             std::to_string(druv::kMaxCopies);
    return false;
  }
  const unsigned bits = h.cupsBitsPerPixel;
  // The product is widened to 64 bits so that a huge width cannot wrap; 812 one-bit dots need (812
  // + 7) / 8 = 102 bytes.
  if ((bits != 1 && bits != 8) || h.cupsBitsPerColor != bits ||
      h.cupsBytesPerLine != (static_cast<std::uint64_t>(h.cupsWidth) * bits + 7) / 8) {
    *error = "Page has " + std::to_string(bits) +
             "-bit pixels; the printer takes 1-bit and 8-bit grey pages";
    return false;
  }
  page->width = h.cupsWidth;
  page->height = h.cupsHeight;
  page->paper_width = static_cast<float>(h.PageSize[0]);
  page->paper_length = static_cast<float>(h.PageSize[1]);
  page->substituted = Oversized(h, model);
  // Needs at least one entry in model.sizes; the page's own resolution is kept.
  if (page->substituted) {
    // As the filter does: the first label size of the printer's list.
    const LabelSize &first = model.sizes.front();
    page->paper_width = first.width_points;
    page->paper_length = first.length_points;
    if (!PointsToDots(first.width_points, h.HWResolution[0], &page->width) ||
        !PointsToDots(first.length_points, h.HWResolution[1], &page->height)) {
      *error = "Label size " + first.pwg_name + " does not fit a page bitmap";
      return false;
    }
  }
  return true;
}

}  // namespace druvapp
