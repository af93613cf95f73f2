// The filter's entry and job loop: start-up, the raster spooled, then the
// DRUV job written label by label.
#include "rastertodruv.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <cups/raster.h>

#include "driver.h"
#include "druv.h"
#include "druv/debug.h"
#include "job.h"
#include "output.h"
#include "spool.h"

namespace {

// SIGTERM, which the scheduler sends to cancel or hold a job, sets the
// filter's job's cancel flag, which the entry points to before it installs
// the handler.  A lock-free atomic store is safe in a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> *g_cancelled = nullptr;
void OnCancel(int) { g_cancelled->store(true); }

// Closes the spool stream, removes the spool file and releases the page
// list on every path.
struct DocDataCloser {
  PDEV *pdev;
  DocData *doc;
  ~DocDataCloser() {
    FreeDocData(doc);
    FreePageList(pdev->cups, doc);
  }
};

// The one line for a raster without a readable page, with the raster
// library's own reason when it gives one.
void LogNoPages(const JobLog &log) {
  const char *reason = cupsRasterErrorString();
  std::string text = reason ? reason : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  // libcups appends the system's error text even where there was no error
  // (an empty stream ends in ": Success"), which names no reason at all.
  const std::string no_error = std::string(": ") + std::strerror(0);
  if (text.size() >= no_error.size() &&
      text.compare(text.size() - no_error.size(), no_error.size(), no_error) == 0) {
    text.erase(text.size() - no_error.size());
  }
  if (text.empty()) {
    Error_Log_Job(log, kLogError, "No pages found in the raster.\n");
  } else {
    Error_Log_Job(log, kLogError, "No pages found in the raster. %s\n",
                  Error_Safe_Text(text).c_str());
  }
}

// Reads one page back from the spool and sends it as a label.  False, with
// the reason logged, when its bytes cannot be had.
bool SendLabel(PDEV *pdev, DocData *doc, int i) {
  DEVMODE *dm = &pdev->dm;
  druv::JobContext &job = *pdev->job;
  PrinterJob &out = job.output;
  auto *pageinfo = static_cast<PAGEINFO *>(pdev->cups.cupsArrayIndex(doc->pages, i));
  if (!pageinfo) {
    Error_Log_Job(job.log, kLogError, "Page %d is missing from the spool\n", i + 1);
    return false;
  }
  Buffer buffer = ZeroBuffer(pageinfo->length);
  if (!buffer || !doc->fp || fseeko(doc->fp, pageinfo->offset, SEEK_SET) < 0 ||
      std::fread(buffer.get(), 1, pageinfo->length, doc->fp) != pageinfo->length) {
    Error_Log_Job(job.log, kLogError, "Page %d cannot be read back from the spool\n", i + 1);
    return false;
  }
  const PrinterBatch batch(out);
  DRUV_SendPageStart(out, dm);
  printer_printf(out, "BITMAP %d,%d,%d,%d,%d,", 0, 0,
                 static_cast<int>((static_cast<unsigned>(pageinfo->width) + 7) / 8),
                 pageinfo->height, 1);
  printer_write(out, reinterpret_cast<const char *>(buffer.get()), pageinfo->length);
  printer_printf(out, "\r\n");
  DRUV_SendPageEnd(out, dm);
  return true;
}

// The label size page i prints on: its own, or the job's.
druv::PaperSize LabelSizeOf(PDEV *pdev, DocData *doc, int i, druv::PaperSize job_size) {
  const auto *pageinfo = static_cast<PAGEINFO *>(pdev->cups.cupsArrayIndex(doc->pages, i));
  if (!pageinfo || pageinfo->paper_width <= 0 || pageinfo->paper_length <= 0) {
    return job_size;
  }
  return druv::PaperSize{pageinfo->paper_width, pageinfo->paper_length};
}

// The scheduler counts impressions from these lines.  Each label's PRINT
// count is the one the page end writes: the copies, or 1 when the passes
// repeat the document.
void LogLabelSent(const JobLog &log, const DEVMODE &dm, int label) {
  const int copies = dm.dmCollate != 0 ? 1 : dm.dmCopies;
  Error_Log_Job(log, kLogPage, "PAGE: %d %d\n", label, copies);
}

}  // namespace

int SendJob(PDEV *pdev, DocData *doc) {
  DEVMODE *dm = &pdev->dm;
  druv::JobContext &job = *pdev->job;
  PrinterJob &out = job.output;
  bool page_lost = false;
  int labels = 0;

  // Cancelled after the last row was read: nothing goes out at all.
  if (PrinterCancelled(out)) {
    return 0;
  }
  {
    const PrinterBatch batch(out);
    DRUV_SendJobStart(out, dm);
  }
  // Pages of a label size of their own (a page override's) go out in runs:
  // a SIZE line where the size changes, the job's again after them.  The
  // rest of the setup is the job's and stays: sent again, a cutter's count
  // would start over.
  const druv::PaperSize job_size{dm->dmPaperWidth, dm->dmPaperLength};
  for (int pass = 0; pass < (dm->dmCollate ? dm->dmCopies : 1); ++pass) {
    for (int i = 0; i < dm->dmDocPages; ++i) {
      if (PrinterCancelled(out) || PrinterFailed(out)) {
        break;
      }
      const druv::PaperSize size = LabelSizeOf(pdev, doc, i, job_size);
      if (size.width != dm->dmPaperWidth || size.length != dm->dmPaperLength) {
        druv::SetPageSize(dm, size);
        const PrinterBatch batch(out);
        DRUV_SendLabelSize(out, dm);
      }
      if (!SendLabel(pdev, doc, i)) {
        page_lost = true;
      } else if (!PrinterFailed(out)) {
        LogLabelSent(job.log, *dm, ++labels);
      }
    }
  }
  druv::SetPageSize(dm, job_size);
  if (PrinterCancelled(out)) {
    return 0;
  }
  DRUV_SendJobEnd(out, dm);

  if (PrinterFailed(out) || page_lost) {
    return 1;
  }
  return dm->dmDocPages != 0 ? 0 : 1;
}

int RunJob(PDEV *pdev, int fd) {
  DocData doc = {};
  DocDataCloser closer{pdev, &doc};
  const int spooled = ParseDocData(pdev, fd, &doc);
  // A cancelled job ends quietly, whatever it had got to.
  if (PrinterCancelled(pdev->job->output)) {
    return 0;
  }
  if (spooled == kSpoolRefused) {
    return 1;
  }
  if (spooled != 0) {
    Error_Log_Job(pdev->job->log, kLogError, "Raster Data Error.\n");
    return 1;
  }
  if (pdev->dm.dmDocPages == 0) {
    LogNoPages(pdev->job->log);
    return 1;
  }
  return SendJob(pdev, &doc);
}

int rastertodruv_main(int argc, char **argv) {
  setbuf(stderr, nullptr);

  if (argc != 6 && argc != 7) {
    std::fputs("ERROR: rastertodruv job-id user title copies options [file]\n", stderr);
    return 1;
  }

  druv::JobContext &job = druv::FilterJobContext();
  g_cancelled = &job.output.cancelled;
  // A backend that goes away must fail the write, not kill the filter.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction cancel = {};
  cancel.sa_handler = OnCancel;
  sigemptyset(&cancel.sa_mask);
  sigaction(SIGTERM, &cancel, nullptr);
  GrowPipe(fileno(stdout));

  int fd = 0;
  if (argc == 7) {
    fd = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror("ERROR: Unable to open raster file - ");
      sleep(1);
      return 1;
    }
  }

  PDEV *pdev = DrvEnable(job, argv);
  if (!pdev) {
    if (fd != 0) {
      close(fd);
    }
    sleep(1);
    return 1;
  }
  const int status = RunJob(pdev, fd);
  DrvDisable(pdev);
  if (fd != 0) {
    close(fd);
  }
  return status;
}
