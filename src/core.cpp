// The front door of druv/core.h over the filter's own modules.
#include "druv/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "debug.h"
#include "devmode.h"
#include "druv/debug.h"
#include "output.h"
#include "rastertodruv.h"
#include "spool.h"

namespace druv {
namespace {

// The text a typed length is named by in the limits step's warning: what
// the printer application always gave the filter, the float to the last bit.
std::string LengthText(float points) {
  char text[64];
  // Nine significant digits are enough for a float to read back as the same value: 0.1f comes out
  // as 0.100000001.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(points));
  return text;
}

}  // namespace

// ---- The settings record from typed values -----------------------------------

void BeginSettings(JobContext &job, DEVMODE *dm) {
  // Clears the whole record, flags included, so this has to come before the Apply calls, whose
  // results it would wipe.
  std::memset(dm, 0, sizeof *dm);
  ResetCurrentPaperSize(job);
  SetDevmodeDefaults(job, dm);
}

void ApplyChoice(JobContext &job, DEVMODE *dm, OptionId id, const char *choice) {
  SetDevmodeFromOption(job, nullptr, nullptr, dm, id, choice);
}

void ApplyNumber(JobContext &job, DEVMODE *dm, OptionId id, int value) {
  SetDevmodeNumber(job, dm, id, value);
}

void ApplyLength(JobContext &job, DEVMODE *dm, OptionId id, float points) {
  SetDevmodeLength(job, dm, id, points, LengthText(points));
}

void ApplyDisplayUnit(JobContext &job, const CupsLibrary &cups, DEVMODE *dm, const char *unit) {
  // The option step takes a table it may write; the caller's stays as it is.
  CupsLibrary table = cups;
  SetDevmodeFromOption(job, &table, nullptr, dm, kOptDisplayUnit, unit);
}

// The job keeps the size as given, while the record gets whole numbers: 283.46 is stored as 283
// and 283.5 as 284. The record's size is written after the limits step, so the rounded values
// stand whatever that step left there.
void ApplyPaperSize(JobContext &job, DEVMODE *dm, PaperSize size, unsigned dpi) {
  job.paper_width = size.width;
  job.paper_length = size.length;
  ApplyDevmodeLimits(job, dm);
  dm->dmFields |= DM_FROMPPD | DM_PRINTQUALITY | DM_YRESOLUTION | DM_PAPERWIDTH | DM_PAPERLENGTH;
  dm->dmPrintQuality = static_cast<std::uint16_t>(dpi);
  dm->dmYResolution = static_cast<std::uint16_t>(dpi);
  SetPageSize(dm, PaperSize{std::round(size.width), std::round(size.length)});
}

void SetPageSize(DEVMODE *dm, PaperSize size) {
  dm->dmPaperWidth = size.width;
  dm->dmPaperLength = size.length;
}

// ---- A job's pages -------------------------------------------------------------

PageFit FitPage(std::uint64_t width, std::uint64_t height) {
  // Rounds up to whole bytes: 812 columns take 102 bytes, the last one half used.
  const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  const std::size_t bytes = row_bytes * static_cast<std::size_t>(height);
  // Zero has to be ruled out before the division below.
  if (row_bytes == 0 || height == 0) {
    return PageFit::kEmpty;
  }
  // A product that wrapped does not divide back to the height: with a 64-bit size_t, 2 bytes times
  // 2^63 rows gives 0, and 0 / 2 is not 2^63.
  if (bytes / row_bytes != height || bytes > kMaxPageBitmapBytes) {
    return PageFit::kTooLarge;
  }
  return PageFit::kFits;
}

void ConvertSamples(const DEVMODE &dm, const unsigned char *samples, std::size_t width,
                    unsigned char *bitmap, std::size_t row_bytes, std::size_t r) {
  // The converters only OR bits in, so set bits left from earlier use would stay as blank dots.
  std::memset(bitmap + row_bytes * r, 0, row_bytes);
  // Options other than 1 become 2, so the branch of ConvertSampleRow that writes nothing is not
  // reached. The last width blanks the padding: at 812 columns in 102 bytes, the final byte is
  // ORed with 0x0F.
  ConvertSampleRow(dm.dmColorOption == 1 ? 1 : 2, samples, width, width, bitmap, row_bytes, r,
                   width);
}

void InvertSamples(const unsigned char *src, unsigned char *dst, std::size_t bytes) {
  CopyInverted(src, dst, bytes);
}

struct LabelSpool::Data {
  PDEV pdev{};
  DocData doc{};
};

LabelSpool::LabelSpool(const CupsLibrary &cups) : data_(new Data) {
  data_->pdev.cups = cups;
  // A null array is not reported here; Open checks for it.
  data_->doc.pages = data_->pdev.cups.cupsArrayNew(nullptr, nullptr);
}

// The table is the caller's: it is not released here.
LabelSpool::~LabelSpool() {
  FreeDocData(&data_->doc);
  FreePageList(data_->pdev.cups, &data_->doc);
}

bool LabelSpool::Open(const std::string &dir, std::string *error) {
  std::string path = dir + "/druv-spool-XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "Unable to create the label spool: " + SystemError(errno);
    return false;
  }
  // Unlinked at once: no spool outlives the job, whatever ends it.
  unlink(path.c_str());
  data_->doc.fp = fdopen(fd, "w+");
  if (!data_->doc.fp || !data_->doc.pages) {
    // Once fdopen succeeds the stream owns the descriptor, so it is closed by hand only when there
    // is no stream.
    if (!data_->doc.fp) {
      close(fd);
    }
    *error = "No memory for the label spool";
    return false;
  }
  return true;
}

int LabelSpool::pages() const {
  return data_->doc.pages ? data_->pdev.cups.cupsArrayCount(data_->doc.pages) : 0;
}

// AddPage does not test this limit itself; the caller asks first.
bool LabelSpool::full() const { return static_cast<std::uint32_t>(pages()) >= kMaxCount; }

bool LabelSpool::AddPage(const unsigned char *bitmap, std::uint32_t width, std::uint32_t height,
                         std::string *error, PaperSize own) {
  auto *page = static_cast<PAGEINFO *>(std::calloc(1, sizeof(PAGEINFO)));
  if (!page) {
    *error = "No memory for a page record";
    return false;
  }
  const std::size_t bytes = (static_cast<std::size_t>(width) + 7) / 8 * height;
  FILE *fp = data_->doc.fp;
  page->width = static_cast<std::int32_t>(width);
  page->height = static_cast<std::int32_t>(height);
  // ftello counts bytes still in the stream's buffer, so pages lie back to back without a flush
  // between them.
  page->offset = ftello(fp);
  page->length = bytes;
  page->paper_width = own.width;
  page->paper_length = own.length;
  // Listed before its bytes are written, so a page whose write fails can still be counted by
  // pages().
  data_->pdev.cups.cupsArrayAdd(data_->doc.pages, page);
  if (page->offset < 0 || std::fwrite(bitmap, 1, bytes, fp) != bytes) {
    *error = "Unable to write the label spool: " + SystemError(errno);
    return false;
  }
  return true;
}

int LabelSpool::Send(JobContext &job, DEVMODE *dm) {
  // fwrite may have only filled the buffer, so a full disk can first show up here.
  if (std::fflush(data_->doc.fp) != 0) {
    Error_Log_Job(job.log, kLogError, "IO error: %s\n", SystemError(errno).c_str());
    return 1;
  }
  // Set before the copy below, so the caller's record and the spool's both carry the count.
  dm->dmDocPages = static_cast<std::uint16_t>(pages());
  data_->pdev.dm = *dm;
  data_->pdev.job = &job;
  const int status = SendJob(&data_->pdev, &data_->doc);
  // The job belongs to the caller and may end before this spool does, so no pointer to it is kept.
  data_->pdev.job = nullptr;
  return status;
}

bool WriteBytes(JobContext &job, const char *data, std::size_t length) {
  // A short count or -1 fails at once; a full count still fails if the output is marked as failed.
  return printer_write(job.output, data, length) == static_cast<ssize_t>(length) &&
         !PrinterFailed(job.output);
}

}  // namespace druv
