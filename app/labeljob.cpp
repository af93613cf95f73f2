/*
 * Collects a job's pages as one-bit bitmaps in a temporary spool file, then passes them with the
 * device settings to SendJob, whose output goes to the caller's sink. Begin opens the spool; each
 * page then takes StartPage, its WriteLine calls and EndPage, which appends the bitmap and records
 * its offset and length in doc_.pages. Finish sends the spool, or streams a prebuilt file instead.
 * ok_ stays false after a step that failed.
 */
#include "labeljob.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cups/array.h>

#include "convert-private.h"
#include "debug.h"

namespace druvapp {

LabelJob::LabelJob() : pdev_(new PDEV{}) {
  // The job loop reads the page list through the binding table.
  pdev_->cups.cupsArrayIndex = cupsArrayIndex;
  pdev_->cups.cupsArrayCount = cupsArrayCount;
  // With no compare function the array keeps insertion order, which is page order. A null result
  // is reported by Begin.
  doc_.pages = cupsArrayNew(nullptr, nullptr);
}

LabelJob::~LabelJob() {
  if (doc_.pages) {
    // The array was made without a free callback, so each calloc'ed record is freed here before
    // the array goes.
    for (int i = cupsArrayCount(doc_.pages) - 1; i >= 0; --i) {
      std::free(cupsArrayIndex(doc_.pages, i));
    }
    cupsArrayDelete(doc_.pages);
  }
  FreeDocData(&doc_);
}

bool LabelJob::Begin(const LabelSettings &settings, const std::string &spool_dir,
                     std::string *error) {
  BuildDevmode(settings, &pdev_->dm);
  collate_ = settings.collate;
  std::string path = spool_dir + "/druv-spool-XXXXXX";
  // mkostemp writes the chosen name into path, which the unlink below relies on.
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "Unable to create the label spool: " + Error_Safe_Text(std::strerror(errno));
    return false;
  }
  // Unlinked at once: no spool outlives the job, whatever ends it.
  unlink(path.c_str());
  doc_.fp = fdopen(fd, "w+");
  if (!doc_.fp || !doc_.pages) {
    // Without a stream the descriptor is still ours to close; otherwise doc_.fp owns it.
    if (!doc_.fp) {
      close(fd);
    }
    *error = "No memory for the label spool";
    return false;
  }
  ok_ = true;
  return true;
}

void LabelJob::SetPaperSize(float width, float length) {
  pdev_->dm.dmPaperWidth = width;
  pdev_->dm.dmPaperLength = length;
}

void LabelJob::SetCopies(unsigned copies) {
  // Clamped before narrowing: 70000 copies become 65535, where a bare cast would wrap to 4464.
  pdev_->dm.dmCopies = static_cast<std::uint16_t>(std::min(copies, 0xFFFFu));
}

int LabelJob::labels() const { return pages() * pdev_->dm.dmCopies; }

int LabelJob::pages() const { return doc_.pages ? cupsArrayCount(doc_.pages) : 0; }

bool LabelJob::StartPage(unsigned width, unsigned height, bool white_is_high, std::string *error) {
  ok_ = false;
  // Rounded up to whole bytes: 812 dots take 102 bytes. Widening first keeps the addition from
  // wrapping where size_t is wider than unsigned.
  row_bytes_ = (static_cast<std::size_t>(width) + 7) / 8;
  const std::size_t bytes = row_bytes_ * height;
  // Must precede the division below, since a zero width makes row_bytes_ zero.
  if (width == 0 || height == 0) {
    *error = "Page has no pixels";
    return false;
  }
  // Dividing back exposes a product that wrapped in size_t.
  if (bytes / row_bytes_ != height || bytes > kMaxPageBitmapBytes) {
    *error = "Page of " + std::to_string(width) + "x" + std::to_string(height) +
             " pixels is too large for a label";
    return false;
  }
  if (static_cast<std::uint32_t>(pages()) >= kMaxCount) {
    *error = "Job has more than " + std::to_string(kMaxCount) + " pages";
    return false;
  }
  width_ = width;
  height_ = height;
  white_is_high_ = white_is_high;
  // Each page starts with 8-bit lines of full width, so SetLineInput only has effect when called
  // after StartPage.
  line_samples_ = width;
  line_bits_ = 8;
  rows_ = 0;
  // Rows that never arrive stay blank (set bits print no dot).
  bitmap_.assign(bytes, 0xFF);
  scratch_.resize(width);
  in_page_ = true;
  ok_ = true;
  return true;
}

void LabelJob::SetLineInput(unsigned samples, unsigned bits) {
  line_samples_ = samples;
  line_bits_ = bits;
}

// A line of the page's width in bytes, from a line of another form.
const unsigned char *LabelJob::InputLine(const unsigned char *line) {
  if (line_bits_ == 8 && line_samples_ >= width_) {
    return line;
  }
  // Samples missing from a short line read as white, in the polarity the page uses.
  input_.assign(width_, white_is_high_ ? 255 : 0);
  const unsigned count = std::min(line_samples_, width_);
  for (unsigned x = 0; x < count; ++x) {
    // One-bit input is expanded from the high bit down: x = 10 tests mask 0x20 of byte 1.
    input_[x] = line_bits_ == 8 ? line[x] : (line[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
  }
  return input_.data();
}

void LabelJob::WriteLine(unsigned y, const unsigned char *line) {
  if (y >= height_) {
    return;
  }
  // Highest row reached plus one, so lines may come in any order.
  rows_ = std::max(rows_, y + 1);
  line = InputLine(line);
  const unsigned char *samples = line;
  // Both converters get samples where 0 is white, so input with white at 255 is inverted into
  // scratch_ first.
  if (white_is_high_) {
    for (unsigned x = 0; x < width_; ++x) {
      scratch_[x] = static_cast<unsigned char>(255 - line[x]);
    }
    samples = scratch_.data();
  }
  unsigned char *out = bitmap_.data() + row_bytes_ * y;
  std::memset(out, 0, row_bytes_);
  const int count = static_cast<int>(width_);
  if (pdev_->dm.dmColorOption == 1) {
    SetData1bppThreshold(samples, bitmap_.data(), width_, count, static_cast<int>(row_bytes_),
                         static_cast<int>(y));
  } else {
    SetData1bppEx(samples, bitmap_.data(), count, static_cast<int>(row_bytes_),
                  static_cast<int>(y));
  }
  // A 12-dot row takes 2 bytes, leaving 4 bits past the width that would print if left clear.
  BlankFrom(out, row_bytes_, width_);
}

bool LabelJob::EndPage(std::string *error) {
  in_page_ = false;
  ok_ = false;
  auto *page = static_cast<PAGEINFO *>(std::calloc(1, sizeof(PAGEINFO)));
  if (!page) {
    *error = "No memory for a page record";
    return false;
  }
  page->width = static_cast<std::int32_t>(width_);
  page->height = static_cast<std::int32_t>(height_);
  page->offset = ftello(doc_.fp);
  page->length = bitmap_.size();
  // Recorded before the write, so the destructor frees the record even when the write fails.
  cupsArrayAdd(doc_.pages, page);
  if (page->offset < 0 ||
      std::fwrite(bitmap_.data(), 1, bitmap_.size(), doc_.fp) != bitmap_.size()) {
    *error = "Unable to write the label spool: " + Error_Safe_Text(std::strerror(errno));
    return false;
  }
  ok_ = true;
  return true;
}

int LabelJob::SendPrebuilt() {
  UniqueFile in(std::fopen(prebuilt_.c_str(), "rbe"));
  if (!in) {
    Error_Log(kLogError, "Unable to open the previewed job: %s\n",
              Error_Safe_Text(std::strerror(errno)).c_str());
    return 1;
  }
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    // A short write counts as failure and ends the job.
    if (printer_write(buffer, got) != static_cast<ssize_t>(got)) {
      return 1;
    }
  }
  // fread returns 0 at end of file and on error alike; ferror tells them apart.
  return std::ferror(in.get()) || PrinterFailed() ? 1 : 0;
}

int LabelJob::Finish(PrinterSink sink) {
  if (prebuilt()) {
    output_.sink = sink;
    // The scope lives until the return value is computed, so it spans the whole send.
    PrinterJobScope scope(output_);
    return SendPrebuilt();
  }
  if (std::fflush(doc_.fp) != 0) {
    Error_Log(kLogError, "IO error: %s\n", Error_Safe_Text(std::strerror(errno)).c_str());
    return 1;
  }
  DEVMODE &dm = pdev_->dm;
  // The page count is known only now and must be set before SendJob reads it.
  dm.dmDocPages = static_cast<std::uint16_t>(pages());
  // A single page has nothing to collate, whatever the setting.
  dm.dmCollate = collate_ && pages() > 1 ? 1 : 0;
  output_.sink = sink;
  PrinterJobScope scope(output_);
  return SendJob(pdev_.get(), &doc_);
}

}  // namespace druvapp
