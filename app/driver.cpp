#include "driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app.h"
#include "commands.h"
#include "device.h"
#include "druv/debug.h"
#include "jobrun.h"
#include "labeljob.h"
#include "labels.h"
#include "preview.h"
#include "statefile.h"
#include "vendor.h"

namespace druvapp {
namespace {

constexpr int kDarknessLevels = 16;
// One tenth of an inch per second in PAPPL's hundredths of a millimetre.
constexpr int kSpeedStep = 254;

std::string g_spool_directory = "/tmp";

const char *kRawFormat = "application/vnd.druv";

// ---- Output and log of a job -------------------------------------------

struct DeviceSink {
  pappl_job_t *job;
  JobOutput *device;
  PrinterJob *output;
};

ssize_t WriteDevice(void *context, const char *data, size_t length) {
  auto *sink = static_cast<DeviceSink *>(context);
  if (!sink->device->Write(data, length)) {
    if (sink->device->cancelled()) {
      sink->output->cancelled.store(true);
    }
    errno = sink->device->cancelled() ? ECANCELED : EIO;
    return -1;
  }
  return static_cast<ssize_t>(length);
}

void LogToJob(void *context, int level, const char *message) {
  pappl_loglevel_t pappl_level = PAPPL_LOGLEVEL_DEBUG;
  if (level >= kLogError) {
    pappl_level = PAPPL_LOGLEVEL_ERROR;
  } else if (level == kLogWarning) {
    pappl_level = PAPPL_LOGLEVEL_WARN;
  } else if (level >= kLogInfo) {
    pappl_level = PAPPL_LOGLEVEL_INFO;
  }
  papplLogJob(static_cast<pappl_job_t *>(context), pappl_level, "%s", message);
}

// Ends a job with a reason the user sees in the job's state message.
bool FailJob(pappl_job_t *job, pappl_jreason_t reason, const std::string &message) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
  papplJobSetMessage(job, "%s", message.c_str());
  papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
  return false;
}

LabelJob *JobOf(pappl_job_t *job) { return static_cast<LabelJob *>(papplJobGetData(job)); }

// PAPPL 1.3 can start two jobs of one printer at once when a new job
// arrives just as another ends (its check for a running job is not under
// its lock).  Each printer's jobs therefore take turns here, from the
// start of a job to its last byte.
std::unique_lock<std::mutex> PrinterTurn(pappl_printer_t *printer) {
  static std::mutex guard;
  static std::map<int, std::unique_ptr<std::mutex>> turns;
  std::mutex *turn;
  {
    std::lock_guard<std::mutex> lock(guard);
    auto &slot = turns[papplPrinterGetID(printer)];
    if (!slot) {
      slot = std::make_unique<std::mutex>();
    }
    turn = slot.get();
  }
  return std::unique_lock<std::mutex>(*turn);
}

bool IsImageFormat(pappl_job_t *job) {
  const char *format = papplJobGetFormat(job);
  return format &&
         (std::strcmp(format, "image/png") == 0 || std::strcmp(format, "image/jpeg") == 0);
}

// ---- Job callbacks -----------------------------------------------------

bool StartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *) {
  LabelSettings settings;
  std::string error;
  if (!SettingsFromOptions(job, options, &settings, &error)) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, error);
  }
  auto *label_job = new LabelJob;
  label_job->turn = PrinterTurn(papplJobGetPrinter(job));
  papplJobSetData(job, label_job);
  LogSinkScope log(LogToJob, job);
  if (!label_job->Begin(settings, g_spool_directory, &error)) {
    // No end-of-job call follows a failed start: release the job here.
    papplJobSetData(job, nullptr);
    delete label_job;
    return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, error);
  }
  // A previewed job prints the very bytes its preview showed.
  label_job->UsePrebuilt(PreviewedBytes(job));
  return true;
}

// The one page of a PNG or JPEG arrives once per copy; the printer prints
// the copies from one bitmap with its PRINT count instead.
bool IsRepeatedCopy(pappl_job_t *job, LabelJob *label_job) {
  return IsImageFormat(job) && label_job->pages() > 0;
}

// Every label printed is an impression: PAPPL counts none for a PDF and one
// for a picture of many copies.
void CountImpressions(pappl_job_t *job, const LabelJob &label_job) {
  const int labels = label_job.labels();
  papplJobSetImpressions(job, labels);
  papplJobSetImpressionsCompleted(job, labels - papplJobGetImpressionsCompleted(job));
}

bool StartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned) {
  LabelJob *label_job = JobOf(job);
  if (!label_job) {
    return false;
  }
  if (IsRepeatedCopy(job, label_job) || label_job->prebuilt()) {
    return true;
  }
  // A client's raster is read by its own filter (see rasterjob.h).
  const cups_page_header2_t &h = options->header;
  const Model *model = FindModel(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  if (!model || h.HWResolution[0] != static_cast<unsigned>(model->dpi) ||
      h.HWResolution[1] != static_cast<unsigned>(model->dpi)) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                   "Page resolution " + std::to_string(h.HWResolution[0]) + "x" +
                       std::to_string(h.HWResolution[1]) + " dpi is not the printer's");
  }
  if (h.cupsBitsPerPixel != 8 || h.cupsBytesPerLine != h.cupsWidth) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                   "Page has " + std::to_string(h.cupsBitsPerPixel) +
                       "-bit pixels; the printer takes 8-bit grey pages");
  }
  const bool white_is_high = !HeaderIs(h.cupsColorSpace, CUPS_CSPACE_K);
  std::string error;
  if (!label_job->StartPage(h.cupsWidth, h.cupsHeight, white_is_high, &error)) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, error);
  }
  return true;
}

bool WriteLine(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned y,
               const unsigned char *line) {
  LabelJob *label_job = JobOf(job);
  if (!label_job) {
    return false;
  }
  if (!label_job->in_page()) {
    return true;
  }
  label_job->WriteLine(y, line);
  return true;
}

bool EndPage(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned) {
  LabelJob *label_job = JobOf(job);
  if (!label_job) {
    return false;
  }
  if (!label_job->in_page()) {
    return true;
  }
  std::string error;
  if (!label_job->EndPage(&error)) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, error);
  }
  return true;
}

// Sends a job's bytes; the job's state follows from what reached the
// printer: cancelled, or every byte taken, or a failure that names the cause.
bool SendLabelJob(pappl_job_t *job, LabelJob *label_job, pappl_device_t *device) {
  LogSinkScope log(LogToJob, job);
  JobOutput out(job, device);
  if (!out.Open()) {
    return out.cancelled() || FailJob(job, PAPPL_JREASON_PRINTER_STOPPED, out.error());
  }
  DeviceSink sink{job, &out, &label_job->output()};
  const int status = label_job->Finish(PrinterSink{WriteDevice, &sink});
  const bool sent = status == 0 && out.Finish();
  if (out.cancelled()) {
    return true;
  }
  if (!sent) {
    return FailJob(job, PAPPL_JREASON_PRINTER_STOPPED,
                   out.error().empty() ? "Unable to send the job to the printer" : out.error());
  }
  return true;
}

// Everything was read: only now does the printer get the job.  PAPPL marks
// a job aborted by an earlier callback before it calls this one.
bool EndJob(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  std::unique_ptr<LabelJob> label_job(JobOf(job));
  papplJobSetData(job, nullptr);
  if (!label_job || papplJobIsCanceled(job) || papplJobGetState(job) == IPP_JSTATE_ABORTED ||
      !label_job->complete()) {
    return false;
  }
  if (label_job->pages() == 0 && !label_job->prebuilt()) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "The document has no pages");
  }
  const bool ok = SendLabelJob(job, label_job.get(), device);
  if (ok && !label_job->prebuilt() && !papplJobIsCanceled(job)) {
    CountImpressions(job, *label_job);
  }
  return ok;
}

// A raw DRUV job goes to the printer byte for byte.
bool PrintRawFile(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  JobRun run(job);
  if (!run.first()) {
    return run.FirstOutcome();
  }
  const auto turn = PrinterTurn(papplJobGetPrinter(job));
  const int fd = open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                   "Unable to open the job file: " + Error_Safe_Text(std::strerror(errno)));
  }
  JobOutput out(job, device);
  char buffer[65536];
  ssize_t bytes = 0;
  bool ok = out.Open();
  while (ok && (bytes = read(fd, buffer, sizeof buffer)) > 0) {
    ok = out.Write(buffer, static_cast<size_t>(bytes));
  }
  close(fd);
  ok = ok && bytes == 0 && out.Finish();
  if (out.cancelled()) {
    return true;
  }
  if (!ok) {
    return FailJob(job, PAPPL_JREASON_PRINTER_STOPPED,
                   out.error().empty() ? "Unable to send the job to the printer" : out.error());
  }
  run.Succeeded();
  return true;
}

}  // namespace

void SetSpoolDirectory(const std::string &directory) { g_spool_directory = directory; }

const std::string &SpoolDirectory() { return g_spool_directory; }

LabelJob *LabelJobOf(pappl_job_t *job) { return JobOf(job); }

void AbandonLabelJob(pappl_job_t *job) {
  if (LabelJob *label_job = JobOf(job)) {
    label_job->Abandon();
  }
}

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

// The PPD choice of a keyword vendor attribute's value.
const char *Choice(const VendorAttribute &attr, const std::string &value) {
  for (const auto &pair : attr.keywords) {
    if (value == pair.first) {
      return pair.second;
    }
  }
  return attr.keywords.front().second;
}

void ApplyVendor(const VendorAttribute &attr, const std::string &value, LabelSettings *s,
                 bool *partial_cut) {
  const std::string name = attr.name;
  const int number = attr.kind == VendorAttribute::kInteger ? std::atoi(value.c_str()) : 0;
  const bool on = value == "true";
  if (name == "druv-media-method") {
    s->media_method = Choice(attr, value);
  } else if (name == "druv-cut-occurrence") {
    s->occurrence = Choice(attr, value);
  } else if (name == "druv-units") {
    s->units = Choice(attr, value);
  } else if (name == "druv-mark-height") {
    s->mark_height = HmmToPoints(number);
  } else if (name == "druv-mark-offset") {
    s->mark_offset = HmmToPoints(number);
  } else if (name == "druv-cut-interval") {
    s->interval = number;
  } else if (name == "druv-vertical-adjust") {
    s->vertical_offset = HmmToPoints(number);
  } else if (name == "druv-mirror-image") {
    s->mirror = on;
  } else if (name == "druv-negative-image") {
    s->negative = on;
  } else if (name == "druv-partial-cut") {
    *partial_cut = on;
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

bool ApplyVendorOptions(pappl_printer_t *printer, pappl_pr_options_t *options, LabelSettings *s,
                        bool *partial_cut, std::string *error) {
  // PAPPL hands over the job's own values only; the printer's defaults
  // come from its attributes.
  const PrinterReadLock hold(printer);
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
    ApplyVendor(attr, text, s, partial_cut);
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
  s->limit_width = HmmToPoints(media.size_width);
  s->limit_length = HmmToPoints(media.size_length);
  if (const LabelSize *size = FindSize(model, media.size_name)) {
    s->limit_width = size->width_points;
    s->limit_length = size->length_points;
  }
  // Whole points, as a renderer puts the size into the raster header.
  s->page_width = std::round(s->limit_width);
  s->page_length = std::round(s->limit_length);
  s->paper_type = PaperType(media.tracking, media.type);
  s->adjust_horizontal = HmmToPoints(media.left_offset);
  s->adjust_vertical = HmmToPoints(media.top_offset);
  return true;
}

// The job's own copy count: the PNG reader has PAPPL draw the picture once
// and leaves the copies to the printer.
int JobCopies(pappl_job_t *job, const pappl_pr_options_t *options) {
  const auto held = JobAttributesHeld();
  ipp_attribute_t *copies = papplJobGetAttribute(job, "copies");
  return copies ? ippGetInteger(copies, 0) : options->copies;
}

// Collated unless the job asks otherwise, as the printer's default says.
bool JobCollated(pappl_job_t *job) {
  const auto held = JobAttributesHeld();
  ipp_attribute_t *handling = papplJobGetAttribute(job, "multiple-document-handling");
  const char *value = handling ? ippGetString(handling, 0, nullptr) : nullptr;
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
  settings->collate = JobCollated(job);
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
  bool partial_cut = false;
  if (!ApplyVendorOptions(printer, options, s, &partial_cut, error)) {
    return false;
  }
  if (!PostAction(data.mode_configured, partial_cut, &s->post_action)) {
    *error = "Unsupported label-mode-configured";
    return false;
  }
  s->blocks = LoadCommandBlocks(printer);
  return true;
}

namespace {

// ---- Driver data -------------------------------------------------------

std::string HmmText(int hmm) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", hmm / 2540.0);
  return text;
}

void FillMedia(const Model &model, pappl_pr_driver_data_t *data) {
  // Custom sizes from the smallest label to the head's width.
  static std::deque<std::string> names;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string min =
      "roll_min_" + HmmText(model.min_width) + "x" + HmmText(model.min_length) + "in";
  const std::string max =
      "roll_max_" + HmmText(model.max_width) + "x" + HmmText(model.max_length) + "in";
  // PAPPL keeps the pointers: the texts live as long as the process.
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
  data->media[data->num_media++] = keep(min);
  data->media[data->num_media++] = keep(max);

  const LabelSize &first = model.sizes.front();
  pappl_media_col_t &media = data->media_default;
  std::memset(&media, 0, sizeof media);
  papplCopyString(media.size_name, first.pwg_name.c_str(), sizeof media.size_name);
  media.size_width = first.width;
  media.size_length = first.length;
  papplCopyString(media.source, "main-roll", sizeof media.source);
  papplCopyString(media.type, "labels", sizeof media.type);
  media.tracking = PAPPL_MEDIA_TRACKING_GAP;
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
  data->color_supported =
      static_cast<pappl_color_mode_t>(PAPPL_COLOR_MODE_BI_LEVEL | PAPPL_COLOR_MODE_MONOCHROME);
  data->color_default = PAPPL_COLOR_MODE_BI_LEVEL;
  // 8-bit lines, converted here: PAPPL's own 1-bit dither ignores the
  // bi-level threshold.  A client's own raster is read by the app (see
  // rasterjob.h).
  data->raster_types = static_cast<pappl_raster_type_t>(PAPPL_PWG_RASTER_TYPE_BLACK_1 |
                                                        PAPPL_PWG_RASTER_TYPE_BLACK_8 |
                                                        PAPPL_PWG_RASTER_TYPE_SGRAY_8);
  data->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = model.dpi;
  data->x_default = data->y_default = model.dpi;
  data->left_right = data->bottom_top = 0;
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

namespace {

// What IPP Everywhere asks of every printer and PAPPL 1.3 leaves to the
// driver: one rendering intent, no preferred attributes, the back side of
// a raster sheet as is.
void AddEverywhereAttributes(ipp_t *attrs) {
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD),
               "print-rendering-intent-default", nullptr, "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD),
               "print-rendering-intent-supported", nullptr, "auto");
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD),
               "pwg-raster-document-sheet-back", nullptr, "normal");
}

}  // namespace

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
