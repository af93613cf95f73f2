#include "jobs/job-attributes.h"

#include <algorithm>
#include <cstring>

#include "druv/debug.h"
#include "jobs/documents.h"
#include "printers/models.h"
#include "printers/vendor-attributes.h"
#include "web/commands-page.h"

namespace druvapp {

int DarknessLevel(int percent) {
  percent = std::clamp(percent, 0, 100);
  return (percent * (kDarknessLevels - 1) + 50) / 100;
}

int DarknessPercent(int level) { return 100 * level / (kDarknessLevels - 1); }

namespace {

// ---- Settings of a job -------------------------------------------------

// The stock's sensing: the tracking when it says more than gaps, else the
// media type (continuous stock, labels with black marks).
const char *PaperType(pappl_media_tracking_t tracking, const char *type) {
  if (tracking == PAPPL_MEDIA_TRACKING_GAP || tracking == 0) {
    if (std::strcmp(type, "continuous") == 0) {
      return "Continue";
    }
    if (std::strcmp(type, "black-mark") == 0) {
      return "LabelMark";
    }
  }
  switch (tracking) {
    case PAPPL_MEDIA_TRACKING_MARK:
      return "LabelMark";
    case PAPPL_MEDIA_TRACKING_CONTINUOUS:
      return "Continue";
    default:
      return "LabelGaps";
  }
}

// "rewind" stands for the filter's "None": the label stops at the print
// line, nothing is torn, peeled or cut.
bool PostAction(pappl_label_mode_t mode, bool partial_cut, std::string *action) {
  switch (mode) {
    case PAPPL_LABEL_MODE_TEAR_OFF:
      *action = "TearOff";
      return true;
    case PAPPL_LABEL_MODE_PEEL_OFF:
      *action = "PeelOff";
      return true;
    case PAPPL_LABEL_MODE_CUTTER:
      *action = partial_cut ? "PartialCut" : "Cut";
      return true;
    case PAPPL_LABEL_MODE_REWIND:
      *action = "None";
      return true;
    default:
      return false;
  }
}

// Every vendor value, the job's or the printer default, is checked here as
// well: PAPPL hands them over unchecked.
// The printer's default of a vendor attribute, as text; empty when none.
std::string VendorDefault(ipp_t *driver_attrs, const VendorAttribute &attr) {
  const std::string name = std::string(attr.name) + "-default";
  ipp_attribute_t *found = ippFindAttribute(driver_attrs, name.c_str(), IPP_TAG_ZERO);
  if (!found) {
    return {};
  }
  char text[1024];
  ippAttributeString(found, text, sizeof text);
  return text;
}

bool ApplyVendorOptions(pappl_printer_t *printer, pappl_pr_options_t *options, VendorLanding *to,
                        std::string *error) {
  // PAPPL hands over the job's own values only; the printer's defaults
  // come from its attributes (a copy of its own, pappl13/answer-collections.cpp).
  ipp_t *driver_attrs = papplPrinterGetDriverAttributes(printer);
  for (const VendorAttribute &attr : VendorAttributes()) {
    const char *value = cupsGetOption(attr.name, options->num_vendor, options->vendor);
    std::string text = value ? value : VendorDefault(driver_attrs, attr);
    if (!value && text.empty()) {
      // PAPPL drops a default it could not read as the attribute's type.
      *error =
          std::string("The printer's ") + attr.name + "-default was set to an unsupported value";
      ippDelete(driver_attrs);
      return false;
    }
    if (!VendorValueValid(attr, text)) {
      *error = std::string("Unsupported ") + attr.name + (value ? "" : "-default") + " value \"" +
               Error_Safe_Text(text, 40) + "\"";
      ippDelete(driver_attrs);
      return false;
    }
    attr.apply(attr, text, to);
  }
  ippDelete(driver_attrs);
  return true;
}

bool ApplyMedia(const Model &model, const pappl_media_col_t &media, LabelSettings *s,
                std::string *error) {
  if (media.size_width < model.min_width || media.size_width > model.max_width ||
      media.size_length < model.min_length || media.size_length > model.max_length) {
    *error = "Label size " + Error_Safe_Text(media.size_name, 64) + " does not fit the printer";
    return false;
  }
  s->paper = druv::PaperSize{HmmToPoints(media.size_width), HmmToPoints(media.size_length)};
  if (const LabelSize *size = FindSize(model, media.size_name)) {
    s->paper = druv::PaperSize{size->width_points, size->length_points};
  }
  s->paper_type = PaperType(media.tracking, media.type);
  s->adjust_horizontal = HmmToPoints(media.left_offset);
  s->adjust_vertical = HmmToPoints(media.top_offset);
  return true;
}

// The job's own copy count: the PNG reader has PAPPL draw the picture once
// and leaves the copies to the printer.
int JobCopies(pappl_job_t *job, const pappl_pr_options_t *options) {
  ipp_attribute_t *copies = papplJobGetAttribute(job, "copies");
  return copies ? ippGetInteger(copies, 0) : options->copies;
}

// Collated unless the job asks otherwise, as the printer's default says;
// *asked when the job says.
bool JobCollated(pappl_job_t *job, bool *asked) {
  ipp_attribute_t *handling = papplJobGetAttribute(job, "multiple-document-handling");
  const char *value = handling ? ippGetString(handling, 0, nullptr) : nullptr;
  *asked = value != nullptr;
  return !value || std::strcmp(value, "separate-documents-uncollated-copies") != 0;
}

bool ApplySpeed(const Model &model, int speed, LabelSettings *s, std::string *error) {
  if (speed == 0) {
    s->speed = model.default_speed;
    return true;
  }
  const int tenths = (speed + kSpeedStep / 2) / kSpeedStep;
  if (tenths < model.speeds.front() || tenths > model.speeds.back()) {
    *error = "Unsupported print-speed " + std::to_string(speed);
    return false;
  }
  s->speed = tenths;
  return true;
}

}  // namespace

bool SettingsFromOptions(pappl_job_t *job, pappl_pr_options_t *options, LabelSettings *settings,
                         std::string *error) {
  settings->collate = JobCollated(job, &settings->collate_asked);
  return SettingsForPrinter(papplJobGetPrinter(job), options, JobCopies(job, options), settings,
                            error);
}

bool SettingsForPrinter(pappl_printer_t *printer, pappl_pr_options_t *options, int copies,
                        LabelSettings *s, std::string *error) {
  const Model *model = FindModel(papplPrinterGetDriverName(printer));
  if (!model) {
    *error = "Unknown printer model";
    return false;
  }
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  s->dpi = model->dpi;
  if (options->printer_resolution[0] != model->dpi ||
      options->printer_resolution[1] != model->dpi) {
    *error = "Unsupported printer-resolution";
    return false;
  }
  if (!ApplyMedia(*model, options->media, s, error) ||
      !ApplySpeed(*model, options->print_speed, s, error)) {
    return false;
  }
  s->darkness = DarknessLevel(options->darkness_configured + options->print_darkness);
  s->threshold = options->print_color_mode != PAPPL_COLOR_MODE_MONOCHROME;
  s->feed_offset = HmmToPoints(data.tear_offset_configured);
  s->copies = std::clamp(copies, 1, 0xFFFF);
  VendorLanding vendor{s};
  if (!ApplyVendorOptions(printer, options, &vendor, error)) {
    return false;
  }
  if (!PostAction(data.mode_configured, vendor.partial_cut, &s->post_action)) {
    *error = "Unsupported label-mode-configured";
    return false;
  }
  s->blocks = LoadCommandBlocks(printer);
  return true;
}

}  // namespace druvapp
