#include "jobs/job-callbacks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "druv/debug.h"
#include "jobs/documents.h"
#include "jobs/job-attributes.h"
#include "jobs/label-job.h"
#include "pappl13/printer-device.h"
#include "pappl13/state-file.h"
#include "printers/models.h"
#include "web/previews.h"

namespace druvapp {
namespace {

std::string g_spool_directory = "/tmp";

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

}  // namespace

bool FailJob(pappl_job_t *job, pappl_jreason_t reason, const std::string &message) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
  papplJobSetMessage(job, "%s", message.c_str());
  papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
  return false;
}

namespace {

LabelJob *JobOf(pappl_job_t *job) { return static_cast<LabelJob *>(papplJobGetData(job)); }

bool IsImageFormat(pappl_job_t *job) {
  const char *format = papplJobGetFormat(job);
  return format &&
         (std::strcmp(format, "image/png") == 0 || std::strcmp(format, "image/jpeg") == 0);
}

// ---- Labels counted as the printer takes them --------------------------

// The core logs "PAGE: N C" once a label's bytes (C of it) have gone to the
// sink; the label counts as C impressions once the printer has taken every
// byte up to that point.
struct LabelCount {
  pappl_job_t *job;
  JobOutput *out;
  std::vector<std::pair<std::size_t, int>> ends;  // a label's last byte, its copies
  std::size_t counted = 0;                        // labels counted so far
  std::size_t taken = 0;

  void Taken(std::size_t bytes) {
    taken = std::max(taken, bytes);
    while (counted < ends.size() && ends[counted].first <= taken) {
      papplJobSetImpressionsCompleted(job, ends[counted].second);
      ++counted;
    }
  }
};

void CountLabelSent(void *context, int level, const char *message) {
  auto *count = static_cast<LabelCount *>(context);
  int label = 0;
  int copies = 0;
  if (level == 0 && std::sscanf(message, "PAGE: %d %d", &label, &copies) == 2 && copies > 0) {
    count->ends.emplace_back(count->out->written(), copies);
    count->Taken(count->taken);
  }
  LogToJob(count->job, level, message);
}

// ---- Job callbacks -----------------------------------------------------

}  // namespace

bool StartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *) {
  LabelSettings settings;
  std::string error;
  if (!SettingsFromOptions(job, options, &settings, &error)) {
    return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, error);
  }
  auto *label_job = new LabelJob;
  papplJobSetData(job, label_job);
  label_job->SetLog(LogToJob, job);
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

namespace {

// The one page of a PNG or JPEG arrives once per copy; the printer prints
// the copies from one bitmap with its PRINT count instead.
bool IsRepeatedCopy(pappl_job_t *job, LabelJob *label_job) {
  return IsImageFormat(job) && label_job->pages() > 0;
}

// Every label printed is an impression: PAPPL counts none for a PDF, one
// for a picture of many copies, and counts a page once it is drawn, before
// the printer has any of it.  The count starts again at 0 when the job's
// bytes go out and grows as the printer takes each label.
void SetImpressionsCompleted(pappl_job_t *job, int count) {
  papplJobSetImpressionsCompleted(job, count - papplJobGetImpressionsCompleted(job));
}

}  // namespace

bool StartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned) {
  LabelJob *label_job = JobOf(job);
  if (!label_job) {
    return false;
  }
  if (IsRepeatedCopy(job, label_job) || label_job->prebuilt()) {
    return true;
  }
  // A client's raster is read by its own filter (see pappl13/raster-job.h).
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

namespace {

// Sends a job's bytes; the job's state follows from what reached the
// printer: cancelled, or every byte taken, or a failure that names the cause.
bool SendLabelJob(pappl_job_t *job, LabelJob *label_job, pappl_device_t *device) {
  JobOutput out(job, device);
  LabelCount count{job, &out, {}, 0, 0};
  // The job's log lines go through the count while its bytes go out: each
  // label's "PAGE:" line marks where that label ends.
  label_job->SetLog(CountLabelSent, &count);
  struct LogBack {
    LabelJob *label_job;
    pappl_job_t *job;
    ~LogBack() { label_job->SetLog(LogToJob, job); }
  } log_back{label_job, job};
  // A previewed job's labels are not counted as they go (its bytes were made
  // before): it keeps PAPPL's count, once every byte is taken.
  const int labels =
      label_job->prebuilt() ? papplJobGetImpressionsCompleted(job) : label_job->labels();
  if (!label_job->prebuilt()) {
    papplJobSetImpressions(job, labels);
  }
  SetImpressionsCompleted(job, 0);
  out.OnTaken([&count](std::size_t taken) { count.Taken(taken); });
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
  SetImpressionsCompleted(job, labels);
  RecordJobSent(job, labels);
  return true;
}

}  // namespace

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
  return SendLabelJob(job, label_job.get(), device);
}

// A raw DRUV job goes to the printer byte for byte.
bool PrintRawFile(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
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
  RecordJobSent(job, papplJobGetImpressionsCompleted(job));
  return true;
}

void SetSpoolDirectory(const std::string &directory) { g_spool_directory = directory; }

const std::string &SpoolDirectory() { return g_spool_directory; }

LabelJob *LabelJobOf(pappl_job_t *job) { return JobOf(job); }

void AbandonLabelJob(pappl_job_t *job) {
  if (LabelJob *label_job = JobOf(job)) {
    label_job->Abandon();
  }
}

}  // namespace druvapp
