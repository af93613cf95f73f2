#include "printers/drivers.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/documents.h"
#include "jobs/job-attributes.h"
#include "jobs/job-callbacks.h"
#include "pappl13/pappl13.h"
#include "printers/models.h"
#include "printers/vendor-attributes.h"
#include "web/icon.h"

namespace druvapp {
namespace {

const char *kRawFormat = "application/vnd.druv";

// A label prints to its edges, but CUPS builds a queue's page sizes from
// the margins a printer supports: with zero margins alone its PPD holds
// only "4x6.Borderless"-style sizes while its default names the plain one,
// and its filters fall back to Letter (a 4 x 6 page printed at 47 %).  The
// app supports zero and this hundredth of a millimetre (no dot at any
// resolution), the non-zero one on the loaded label and in every
// media-col-database entry; a client that asks for zero margins still
// gets them.
constexpr int kLabelMargin = 1;

// ---- Driver data -------------------------------------------------------

std::string HmmText(int hmm) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", hmm / 2540.0);
  return text;
}

void FillMedia(const Model &model, pappl_pr_driver_data_t *data) {
  SetMediaNames(model, {}, data);
  const LabelSize &first = model.sizes.front();
  pappl_media_col_t &media = data->media_default;
  std::memset(&media, 0, sizeof media);
  papplCopyString(media.size_name, first.pwg_name.c_str(), sizeof media.size_name);
  media.size_width = first.width;
  media.size_length = first.length;
  papplCopyString(media.source, "main-roll", sizeof media.source);
  papplCopyString(media.type, "labels", sizeof media.type);
  media.tracking = PAPPL_MEDIA_TRACKING_GAP;
  media.bottom_margin = media.top_margin = kLabelMargin;
  media.left_margin = media.right_margin = kLabelMargin;
  data->media_ready[0] = media;
  data->num_source = 1;
  data->source[0] = "main-roll";
  data->num_type = 3;
  data->type[0] = "labels";
  data->type[1] = "continuous";
  data->type[2] = "black-mark";
  data->tracking_supported = static_cast<pappl_media_tracking_t>(
      PAPPL_MEDIA_TRACKING_GAP | PAPPL_MEDIA_TRACKING_MARK | PAPPL_MEDIA_TRACKING_CONTINUOUS);
  data->left_offset_supported[0] = 0;
  data->left_offset_supported[1] = model.max_width;
  data->top_offset_supported[0] = 0;
  data->top_offset_supported[1] = 2540;
}

void FillDriverData(const Model &model, pappl_pr_driver_data_t *data) {
  data->rstartjob_cb = StartJob;
  data->rstartpage_cb = StartPage;
  data->rwriteline_cb = WriteLine;
  data->rendpage_cb = EndPage;
  data->rendjob_cb = EndJob;
  data->printfile_cb = PrintRawFile;
  data->testpage_cb = TestPageFile;
  data->format = kRawFormat;
  papplCopyString(data->make_and_model, model.description.c_str(), sizeof data->make_and_model);
  data->ppm = 60;
  data->kind = PAPPL_KIND_LABEL;
  // auto-monochrome is the app's choice for labels, the threshold (as
  // bi-level).  It is the default because CUPS maps its grey ColorModel
  // to auto-monochrome where a printer supports it (else to monochrome,
  // the dither), and builds a queue's default colour model from the
  // printer's default: bi-level names a FastGray choice that the PPD of a
  // printer taking Apple raster never has.
  data->color_supported = static_cast<pappl_color_mode_t>(
      PAPPL_COLOR_MODE_AUTO_MONOCHROME | PAPPL_COLOR_MODE_BI_LEVEL | PAPPL_COLOR_MODE_MONOCHROME);
  data->color_default = PAPPL_COLOR_MODE_AUTO_MONOCHROME;
  // 8-bit lines, converted here: PAPPL's own 1-bit dither ignores the
  // bi-level threshold.  A client's own raster is read by the app (see
  // pappl13/raster-job.h).
  data->raster_types = static_cast<pappl_raster_type_t>(PAPPL_PWG_RASTER_TYPE_BLACK_1 |
                                                        PAPPL_PWG_RASTER_TYPE_BLACK_8 |
                                                        PAPPL_PWG_RASTER_TYPE_SGRAY_8);
  data->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = model.dpi;
  data->x_default = data->y_default = model.dpi;
  data->left_right = data->bottom_top = kLabelMargin;
  data->borderless = true;
  data->orient_default = IPP_ORIENT_PORTRAIT;
  // Pictures and pages fitted to the label (PAPPL's "auto" fills and crops
  // where there are no margins).
  data->scaling_default = PAPPL_SCALING_AUTO_FIT;
  FillMedia(model, data);
  data->mode_supported =
      static_cast<pappl_label_mode_t>(PAPPL_LABEL_MODE_TEAR_OFF | PAPPL_LABEL_MODE_PEEL_OFF |
                                      PAPPL_LABEL_MODE_CUTTER | PAPPL_LABEL_MODE_REWIND);
  data->mode_configured = PAPPL_LABEL_MODE_TEAR_OFF;
  data->tear_offset_supported[0] = -2540;
  data->tear_offset_supported[1] = 2540;
  data->speed_supported[0] = model.speeds.front() * kSpeedStep;
  data->speed_supported[1] = model.speeds.back() * kSpeedStep;
  data->speed_default = model.default_speed * kSpeedStep;
  data->darkness_supported = kDarknessLevels;
  data->darkness_configured = DarknessPercent(8);
  data->darkness_default = 0;
}

}  // namespace

void SetMediaNames(const Model &model, const std::vector<std::string> &saved,
                   pappl_pr_driver_data_t *data) {
  // PAPPL keeps the pointers: the texts live as long as the process.
  static std::deque<std::string> names;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto keep = [](const std::string &text) {
    for (const std::string &kept : names) {
      if (kept == text) {
        return kept.c_str();
      }
    }
    names.push_back(text);
    return names.back().c_str();
  };
  data->num_media = 0;
  for (const LabelSize &size : model.sizes) {
    data->media[data->num_media++] = keep(size.pwg_name);
  }
  for (const std::string &name : saved) {
    if (data->num_media < PAPPL_MAX_MEDIA - 2) {
      data->media[data->num_media++] = keep(name);
    }
  }
  // Custom sizes from the smallest label to the head's width.
  data->media[data->num_media++] =
      keep("roll_min_" + HmmText(model.min_width) + "x" + HmmText(model.min_length) + "in");
  data->media[data->num_media++] =
      keep("roll_max_" + HmmText(model.max_width) + "x" + HmmText(model.max_length) + "in");
}

void DescribeSupplies(pappl_printer_t *printer) {
  // The ribbon of thermal transfer printing; its level is not reported.
  pappl_supply_t ribbon{};
  ribbon.color = PAPPL_SUPPLY_COLOR_BLACK;
  papplCopyString(ribbon.description, "Ribbon", sizeof ribbon.description);
  ribbon.is_consumed = true;
  ribbon.level = -1;
  ribbon.type = PAPPL_SUPPLY_TYPE_INK_RIBBON;
  papplPrinterSetSupplies(printer, 1, &ribbon);
}

bool DriverCallback(pappl_system_t *, const char *driver_name, const char *, const char *,
                    pappl_pr_driver_data_t *data, ipp_t **attrs, void *) {
  const Model *model = driver_name ? FindModel(driver_name) : nullptr;
  if (!model) {
    return false;
  }
  FillDriverData(*model, data);
  // The app's own printer icon at the three sizes of "printer-icons" (PAPPL
  // shows its own otherwise); PAPPL keeps the data's address.
  static const std::string icons[3] = {IconPng(48), IconPng(128), IconPng(512)};
  for (int i = 0; i < 3; ++i) {
    data->icons[i].data = icons[i].data();
    data->icons[i].datalen = icons[i].size();
  }
  if (!*attrs) {
    *attrs = ippNew();
  }
  AddVendorAttributes(data, *attrs);
  AddEverywhereAttributes(*attrs);
  return true;
}

pappl_pr_driver_t *DriverList(int *count) {
  static std::vector<pappl_pr_driver_t> drivers = [] {
    std::vector<pappl_pr_driver_t> list;
    for (const Model &model : Models()) {
      list.push_back({model.driver.c_str(), model.description.c_str(), nullptr, nullptr});
    }
    return list;
  }();
  *count = static_cast<int>(drivers.size());
  return drivers.data();
}

}  // namespace druvapp
