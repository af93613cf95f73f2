// Raster spooling: the raster read page by page, every page checked,
// converted into a 1-bit bitmap and appended to the spool, the page list
// beside it.
#include "spool.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <cups/raster.h>

#include "convert.h"
#include "cupsarray.h"
#include "debug.h"
#include "druv/debug.h"
#include "output.h"

namespace {

// ---- Limits of what the filter accepts from a raster header --------------

// Newer CUPS holds page width and height each to this range; the libcups of
// older systems does not, so the filter checks for itself.
constexpr std::uint32_t kMaxPageDimension = 0xFFFFFF;

// A whole job's bitmaps: far beyond any roll of labels, and a bound on what
// a small, highly compressed raster can make the filter write to disk.
constexpr std::uint64_t kMaxSpoolBytes = std::uint64_t{4} << 30;

// The bits of one raster sample that each conversion takes, with the
// ColorOption choice that selects it.
struct ConversionDepth {
  std::uint16_t color_option;
  const char *choice;
  unsigned bits;
};

constexpr ConversionDepth kConversionDepths[] = {
    {0, "Mono", 1},
    {1, "None", 8},
    {2, "Halftone", 8},
};

// Pipes and sockets block a writer while their reader does not read, and a
// reader while their writer does not write.
bool CanStall(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

// The table has no delete entry, so the list goes back to the family that
// made it: the built-in one, or the bound library's own cupsArrayDelete.
void FreePageList(const CupsLibrary &cups, DocData *doc) {
  if (!doc->pages) {
    return;
  }
  for (int i = cups.cupsArrayCount(doc->pages) - 1; i >= 0; --i) {
    std::free(cups.cupsArrayIndex(doc->pages, i));
  }
  if (cups.cupsArrayNew == my_cupsArrayNew) {
    my_cupsArrayDelete(doc->pages);
  } else if (cups.handle) {
    using ArrayDelete = void (*)(cups_array_t *);
    if (auto del = reinterpret_cast<ArrayDelete>(dlsym(cups.handle, "cupsArrayDelete"))) {
      del(doc->pages);
    }
  }
  doc->pages = nullptr;
}

Buffer ZeroBuffer(std::size_t size) {
  // calloc(0) may return null; one byte keeps "no memory" unambiguous.
  return Buffer(static_cast<unsigned char *>(std::calloc(size ? size : 1, 1)));
}

namespace {

// ---- Page headers -------------------------------------------------------------

// The field is an enumeration in the header's type, but the stream may hold
// any 32-bit value there.
std::uint32_t ColorOrder(const cups_page_header2_t &h) {
  std::uint32_t order;
  static_assert(sizeof h.cupsColorOrder == sizeof order);
  std::memcpy(&order, &h.cupsColorOrder, sizeof order);
  return order;
}

// The bits of one sample: a chunked row interleaves a pixel's colours,
// banded and planar rows hold one colour at a time.
unsigned SampleBits(const cups_page_header2_t &h) {
  return ColorOrder(h) == CUPS_ORDER_CHUNKED ? h.cupsBitsPerPixel : h.cupsBitsPerColor;
}

// The length of a row in the header's colour order: a banded row holds one
// band per colour, each of whole bytes.  0 for an order there is none of.
std::uint64_t ExpectedLineBytes(const cups_page_header2_t &h) {
  const std::uint64_t band = (std::uint64_t{h.cupsWidth} * SampleBits(h) + 7) / 8;
  switch (ColorOrder(h)) {
    case CUPS_ORDER_CHUNKED:
    case CUPS_ORDER_PLANAR:
      return band;
    case CUPS_ORDER_BANDED:
      return band * h.cupsNumColors;
    default:
      return 0;
  }
}

// The rows the stream holds for a page: a planar page sends each colour's
// rows in turn.
std::uint64_t StreamRows(const cups_page_header2_t &h) {
  const std::uint64_t planes = ColorOrder(h) == CUPS_ORDER_PLANAR ? h.cupsNumColors : 1;
  return std::uint64_t{h.cupsHeight} * planes;
}

// The checks a page header must pass before anything is allocated for it.
// Returns null when the page is fine, else what is wrong with it.
const char *CheckPageHeader(const cups_page_header2_t &h) {
  if (h.cupsWidth == 0 || h.cupsHeight == 0) {
    return "page has no pixels";
  }
  if (h.cupsWidth > kMaxPageDimension || h.cupsHeight > kMaxPageDimension) {
    return "page dimensions out of range";
  }
  if (h.HWResolution[0] == 0 || h.HWResolution[1] == 0 || h.HWResolution[0] > kMaxPageDimension ||
      h.HWResolution[1] > kMaxPageDimension) {
    return "page resolution out of range";
  }
  if (ColorOrder(h) > CUPS_ORDER_PLANAR) {
    return "unknown colour order";
  }
  // Bands and planes are counted in colours.
  if (ColorOrder(h) != CUPS_ORDER_CHUNKED && h.cupsNumColors == 0) {
    return "page has no colours";
  }
  const std::uint64_t expected = ExpectedLineBytes(h);
  if (SampleBits(h) == 0 || expected == 0 || expected != h.cupsBytesPerLine) {
    return "line length does not match width and depth";
  }
  return nullptr;
}

// A raster whose depth is not the chosen conversion's would print garbled:
// refused with its reason.  A ColorOption without a conversion of its own
// takes any depth.
bool DepthFitsConversion(const JobLog &log, const DEVMODE &dm, const cups_page_header2_t &h) {
  for (const ConversionDepth &entry : kConversionDepths) {
    if (entry.color_option == dm.dmColorOption) {
      if (SampleBits(h) == entry.bits) {
        return true;
      }
      Error_Log_Job(
          log, kLogError,
          "Page depth %u does not fit ColorOption \"%s\", which takes %u bit%s per pixel\n",
          SampleBits(h), entry.choice, entry.bits, entry.bits == 1 ? "" : "s");
      return false;
    }
  }
  return true;
}

// ---- Page sizes -------------------------------------------------------------------

// Pixels of a length in points at a resolution, in 32-bit float arithmetic
// (product, then quotient), rounded half up.  False when the result does not
// fit a page.
bool PointsToPixels(float points, unsigned resolution, std::int32_t *pixels) {
  const float product = points * static_cast<float>(resolution);
  const float quotient = product / 72.0f;
  const double rounded = static_cast<double>(quotient) + 0.5;
  if (!(rounded >= 0.0 && rounded <= static_cast<double>(kMaxPageDimension))) {
    return false;
  }
  *pixels = static_cast<std::int32_t>(rounded);
  return true;
}

// Larger than the printer's maximum, by its PageSize or by its dots at its
// resolution: a page of a million dots that claims a small size would
// otherwise spool gigabytes.
bool Oversized(const ppd_file_t &ppd, const cups_page_header2_t &h) {
  const float page_width = static_cast<float>(h.PageSize[0]);
  const float page_length = static_cast<float>(h.PageSize[1]);
  if (page_width > ppd.custom_max[0] || page_length > ppd.custom_max[1]) {
    return true;
  }
  // A maximum beyond every page's dots bounds nothing.
  std::int32_t max_width = 0;
  std::int32_t max_height = 0;
  return (PointsToPixels(ppd.custom_max[0], h.HWResolution[0], &max_width) &&
          h.cupsWidth > static_cast<std::uint32_t>(max_width)) ||
         (PointsToPixels(ppd.custom_max[1], h.HWResolution[1], &max_height) &&
          h.cupsHeight > static_cast<std::uint32_t>(max_height));
}

// An oversized page takes the size of the first usable "PageSize" choice.
// Without a PPD (a caller that spools its own pages) nothing is
// substituted.  False when the substitute size is unusable.
bool SubstitutePageSize(PDEV *pdev, const cups_page_header2_t &h, std::int32_t *width,
                        std::int32_t *height) {
  ppd_file_t *ppd = pdev->ppd;
  if (!ppd || !Oversized(*ppd, h)) {
    return true;
  }
  ppd_option_t *option = pdev->cups.ppdFindOption(ppd, "PageSize");
  if (!option || option->num_choices <= 0 || !option->choices) {
    return true;
  }
  for (int i = 0; i < option->num_choices; ++i) {
    const char *name = option->choices[i].choice;
    if (strcasecmp(name, "Custom") == 0) {
      continue;
    }
    ppd_size_t *size = pdev->cups.ppdPageSize(ppd, name);
    if (!size) {
      continue;
    }
    druv::SetPageSize(&pdev->dm, druv::PaperSize{size->width, size->length});
    pdev->dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
    if (!PointsToPixels(size->width, h.HWResolution[0], width) ||
        !PointsToPixels(size->length, h.HWResolution[1], height)) {
      Error_Log_Job(pdev->job->log, kLogError, "Page size \"%s\" does not fit a page bitmap\n",
                    Error_Safe_Text(name, 40).c_str());
      return false;
    }
    Error_Log_Job(pdev->job->log, kLogError, "Out PageSize to %dx%d (pixel)\n", *width, *height);
    return true;
  }
  return true;
}

// ---- Spooling one page ----------------------------------------------------------

enum class PageOutcome {
  kSpooled,
  kFailed,   // the raster could not be read or spooled
  kRefused,  // the job cannot print as asked; the reason is logged
};

// One page's bitmap, after any substitution.
struct PageLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t row_bytes = 0;
  std::size_t bitmap_bytes = 0;
};

// Where one page's bitmap goes, and what of the raster row fills it.
struct PageWork {
  const cups_page_header2_t &header;
  const PageLayout &layout;
  unsigned char *row;
  unsigned char *bitmap;
};

// The bitmap's size: each row is as wide as the label, so when a
// substituted width needs more bytes than a raster row holds, the rest of
// the row is blank and the BITMAP width and the bytes after it agree.
bool LayOutBitmap(const JobLog &log, std::int32_t width, std::int32_t height, PageLayout *layout) {
  layout->width = width;
  layout->height = height;
  layout->row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  layout->bitmap_bytes = layout->row_bytes * static_cast<std::size_t>(height);
  switch (druv::FitPage(static_cast<std::size_t>(width), static_cast<std::size_t>(height))) {
    case druv::PageFit::kEmpty:
      Error_Log_Job(log, kLogError, "Page of %dx%d pixels has no dots to print\n", width, height);
      return false;
    case druv::PageFit::kTooLarge:
      Error_Log_Job(log, kLogError, "Page of %dx%d pixels is too large for a label\n", width,
                    height);
      return false;
    case druv::PageFit::kFits:
      break;
  }
  return true;
}

// Everything a page must pass before anything is allocated for it; sets the
// label size from the first page and lays out the page's bitmap.
PageOutcome CheckPage(PDEV *pdev, const cups_page_header2_t &h, cups_file_t *spool,
                      cups_array_t *pages, PageLayout *layout) {
  if (const char *problem = CheckPageHeader(h)) {
    Error_Log_Job(pdev->job->log, kLogError, "Invalid raster page header: %s\n", problem);
    return PageOutcome::kFailed;
  }
  DEVMODE &dm = pdev->dm;
  if (!DepthFitsConversion(pdev->job->log, dm, h)) {
    return PageOutcome::kRefused;
  }
  std::int32_t width = static_cast<std::int32_t>(h.cupsWidth);
  std::int32_t height = static_cast<std::int32_t>(h.cupsHeight);
  if (!SubstitutePageSize(pdev, h, &width, &height)) {
    return PageOutcome::kFailed;
  }
  if (!(dm.dmFields & (DM_PAPERWIDTH | DM_PAPERLENGTH))) {
    druv::SetPageSize(
        &dm, druv::PaperSize{static_cast<float>(h.PageSize[0]), static_cast<float>(h.PageSize[1])});
    dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
  }
  if (!LayOutBitmap(pdev->job->log, width, height, layout)) {
    return PageOutcome::kFailed;
  }
  if (static_cast<std::uint32_t>(pdev->cups.cupsArrayCount(pages)) >= kMaxCount) {
    Error_Log_Job(pdev->job->log, kLogError, "Job has more than %u pages\n",
                  static_cast<unsigned>(kMaxCount));
    return PageOutcome::kFailed;
  }
  const off_t spooled = pdev->cups.cupsFileTell(spool);
  if (spooled < 0 || static_cast<std::uint64_t>(spooled) + layout->bitmap_bytes > kMaxSpoolBytes) {
    Error_Log_Job(pdev->job->log, kLogError,
                  "Job is too large: its labels would take more than %u GiB\n",
                  static_cast<unsigned>(kMaxSpoolBytes >> 30));
    return PageOutcome::kRefused;
  }
  return PageOutcome::kSpooled;
}

// Converts one raster row into bitmap row r by the job's ColorOption.
void ConvertRow(std::uint16_t color_option, const PageWork &page, std::size_t r) {
  const cups_page_header2_t &h = page.header;
  const PageLayout &layout = page.layout;
  const std::size_t line_bytes = h.cupsBytesPerLine;
  // Samples and bytes of a raster row that land inside the bitmap row.
  const std::size_t samples = std::min<std::size_t>(layout.row_bytes * 8, line_bytes);
  const std::size_t copy_bytes = std::min(layout.row_bytes, line_bytes);
  const std::size_t raster_columns = h.cupsWidth;
  unsigned char *out = page.bitmap + layout.row_bytes * r;
  switch (color_option) {
    case 1:
    case 2:
      ConvertSampleRow(color_option, page.row,
                       std::min<std::size_t>(static_cast<std::size_t>(layout.width), line_bytes),
                       samples, page.bitmap, layout.row_bytes, r,
                       std::min(samples, raster_columns));
      break;
    case 0:
      // Copied and inverted in one pass; bytes the raster row lacks are
      // inverted zeros, and columns past the raster's own width (row
      // padding) are blanked.
      CopyInverted(page.row, out, copy_bytes);
      std::memset(out + copy_bytes, 0xFF, layout.row_bytes - copy_bytes);
      BlankFrom(out, layout.row_bytes, raster_columns);
      break;
    default:
      break;
  }
}

// Reads all the page's rows, so that the stream stays in step, and converts
// those inside the bitmap.  False when the stream ends early or the job is
// cancelled; *converted counts the rows converted.
bool ConvertRows(PDEV *pdev, cups_raster_t *ras, const PageWork &page, std::size_t *converted) {
  const std::uint64_t rows = StreamRows(page.header);
  const auto height = static_cast<std::uint64_t>(page.layout.height);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (PrinterCancelled(pdev->job->output) ||
        cupsRasterReadPixels(ras, page.row, page.header.cupsBytesPerLine) == 0) {
      return false;
    }
    if (r < height) {
      ConvertRow(pdev->dm.dmColorOption, page, static_cast<std::size_t>(r));
      ++*converted;
    }
  }
  return true;
}

// Rows of the bitmap that no raster row filled print nothing.
void BlankUnfilledRows(std::uint16_t color_option, const PageWork &page, std::size_t converted) {
  const PageLayout &layout = page.layout;
  std::size_t from = static_cast<std::size_t>(layout.height);
  if (color_option == 0) {
    from = converted;
  } else if (color_option == 1 || color_option == 2) {
    from = std::min<std::size_t>(page.header.cupsHeight, from);
  }
  for (std::size_t r = from; r < static_cast<std::size_t>(layout.height); ++r) {
    std::memset(page.bitmap + layout.row_bytes * r, 0xFF, layout.row_bytes);
  }
}

// Appends the page bitmap to the spool and records its length.
bool WriteBitmap(PDEV *pdev, cups_file_t *spool, const PageWork &page, PAGEINFO *pageinfo) {
  const std::size_t bytes = page.layout.bitmap_bytes;
  errno = 0;
  // libcups moves its position on before a large write, even one that
  // fails, so the write's own result counts as well as the position.
  const ssize_t written =
      pdev->cups.cupsFileWrite(spool, reinterpret_cast<const char *>(page.bitmap), bytes);
  const off_t end = pdev->cups.cupsFileTell(spool);
  pageinfo->length =
      end >= pageinfo->offset ? static_cast<std::uint64_t>(end - pageinfo->offset) : 0;
  if (written != static_cast<ssize_t>(bytes) || pageinfo->length != bytes) {
    Error_Log_Job(pdev->job->log, kLogError, "IO error: %s\n",
                  SystemError(errno ? errno : EIO).c_str());
    return false;
  }
  return true;
}

// Everything of one page: checks it, converts its rows into the page bitmap
// and writes the bitmap to the spool.  Anything but kSpooled ends the
// spooling.
PageOutcome SpoolPage(PDEV *pdev, cups_raster_t *ras, const cups_page_header2_t &h,
                      cups_file_t *spool, cups_array_t *pages) {
  PageLayout layout;
  if (const PageOutcome checked = CheckPage(pdev, h, spool, pages, &layout);
      checked != PageOutcome::kSpooled) {
    return checked;
  }
  auto *pageinfo = static_cast<PAGEINFO *>(std::calloc(1, sizeof(PAGEINFO)));
  if (!pageinfo) {
    Error_Log_Job(pdev->job->log, kLogError, "No memory: %s\n", SystemError(errno).c_str());
    return PageOutcome::kFailed;
  }
  pageinfo->width = layout.width;
  pageinfo->height = layout.height;
  pageinfo->offset = pdev->cups.cupsFileTell(spool);

  bool ok = false;
  Buffer row = ZeroBuffer(h.cupsBytesPerLine);
  Buffer bitmap = ZeroBuffer(layout.bitmap_bytes);
  if (row && bitmap) {
    const PageWork page{h, layout, row.get(), bitmap.get()};
    std::size_t converted = 0;
    const bool read = ConvertRows(pdev, ras, page, &converted);
    BlankUnfilledRows(pdev->dm.dmColorOption, page, converted);
    const bool written = WriteBitmap(pdev, spool, page, pageinfo);
    ok = read && written;
  }
  pdev->cups.cupsArrayAdd(pages, pageinfo);
  return ok ? PageOutcome::kSpooled : PageOutcome::kFailed;
}

// Opens the spool's read handle beside its write handle and removes its
// name at once: the data then lives only as long as the process, so not
// even a SIGKILL leaves a spool behind.  False, logged, when the read handle
// cannot be had.
bool OpenSpoolForReading(const JobLog &log, DocData *doc) {
  doc->fp = std::fopen(doc->path, "re");
  const int error = errno;
  unlink(doc->path);
  doc->path[0] = '\0';
  if (!doc->fp) {
    Error_Log_Job(log, kLogError, "Unable to open temporary file: %s\n",
                  SystemError(error).c_str());
    return false;
  }
  return true;
}

// libcups asks for the raster a row at a time; one system call per row
// costs the filter more than all its conversion.  The reader takes this much
// at once and hands it out as asked.
constexpr std::size_t kRasterBufferBytes = std::size_t{64} << 10;

// The raster's descriptor, whether a read from it can wait for a writer,
// and the bytes read from it that libcups has not asked for yet.
struct RasterInput {
  const PrinterJob &job;  // whose cancel ends the reading
  int fd;
  bool can_stall;
  Buffer buffer;
  std::size_t next = 0;
  std::size_t end = 0;
};

// One read from the raster's descriptor.  libcups retries a read that a
// signal interrupted, so a cancel would wait for a filter before ours that
// has stalled; here a wait for data looks at the cancel flag again every
// tenth of a second, and a cancelled job reads nothing more.
ssize_t ReadInput(const RasterInput &input, unsigned char *buffer, size_t length) {
  // Only a pipe or socket, or a descriptor that has answered EAGAIN, is
  // waited for: a regular file is read at once.
  bool wait = input.can_stall;
  for (;;) {
    if (PrinterCancelled(input.job)) {
      errno = ECANCELED;
      return -1;
    }
    if (wait) {
      pollfd pfd{input.fd, POLLIN, 0};
      const int ready = poll(&pfd, 1, kCancelCheckMs);
      if (ready < 0 && errno != EINTR) {
        return -1;
      }
      if (ready <= 0) {
        continue;
      }
    }
    const ssize_t n = read(input.fd, buffer, length);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) {
      return n;
    }
    wait = wait || errno == EAGAIN;
  }
}

// Reads the raster for libcups: from the buffer while it holds bytes (at
// most as many as asked for, so libcups sees the stream it would read
// itself), else from the descriptor, which is then waited for.  A request
// as large as the buffer goes straight to the caller's memory.
ssize_t ReadRaster(void *context, unsigned char *buffer, size_t length) {
  auto *input = static_cast<RasterInput *>(context);
  if (input->next == input->end) {
    if (length >= kRasterBufferBytes) {
      return ReadInput(*input, buffer, length);
    }
    const ssize_t n = ReadInput(*input, input->buffer.get(), kRasterBufferBytes);
    if (n <= 0) {
      return n;
    }
    input->next = 0;
    input->end = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(length, input->end - input->next);
  std::memcpy(buffer, input->buffer.get() + input->next, n);
  input->next += n;
  return static_cast<ssize_t>(n);
}

// Closes the spool's write handle on the paths that give up; the last
// close is checked by hand, as a failed write may show only there.
struct SpoolCloser {
  const CupsLibrary *cups;
  void operator()(cups_file_t *spool) const noexcept { cups->cupsFileClose(spool); }
};

}  // namespace

int ParseDocData(PDEV *pdev, int fd, DocData *doc) {
  std::unique_ptr<cups_file_t, SpoolCloser> spool(
      pdev->cups.cupsTempFile2(doc->path, sizeof doc->path), SpoolCloser{&pdev->cups});
  if (!spool) {
    Error_Log_Job(pdev->job->log, kLogError, "Unable to create temporary file: %s\n",
                  SystemError(errno).c_str());
    return 1;
  }
  if (!OpenSpoolForReading(pdev->job->log, doc)) {
    return 1;
  }
  doc->pages = pdev->cups.cupsArrayNew(nullptr, nullptr);
  if (!doc->pages) {
    Error_Log_Job(pdev->job->log, kLogError, "No memory: %s\n", SystemError(errno).c_str());
    return 1;
  }

  RasterInput input{pdev->job->output, fd, CanStall(fd), ZeroBuffer(kRasterBufferBytes)};
  GrowPipe(fd);
  if (!input.buffer) {
    Error_Log_Job(pdev->job->log, kLogError, "No memory: %s\n", SystemError(ENOMEM).c_str());
    return 1;
  }
  cups_raster_t *ras = cupsRasterOpenIO(ReadRaster, &input, CUPS_RASTER_READ);
  int failed = 0;
  std::uint32_t copies = 0;
  std::uint32_t collate = 0;
  cups_page_header2_t header;
  while (!failed && cupsRasterReadHeader2(ras, &header)) {
    if (copies == 0) {
      copies = header.NumCopies;
      // The field is an enumeration in the header's type, but the stream
      // may hold any 32-bit value there.
      static_assert(sizeof header.Collate == sizeof collate);
      std::memcpy(&collate, &header.Collate, sizeof collate);
    }
    const PageOutcome outcome = SpoolPage(pdev, ras, header, spool.get(), doc->pages);
    if (outcome != PageOutcome::kSpooled) {
      failed = outcome == PageOutcome::kRefused ? kSpoolRefused : 1;
    }
  }
  if (ras) {
    cupsRasterClose(ras);
  }
  if (pdev->cups.cupsFileClose(spool.release()) != 0 && !failed) {
    Error_Log_Job(pdev->job->log, kLogError, "IO error: %s\n", SystemError(errno).c_str());
    failed = 1;
  }

  // Counts beyond the record's 16 bits would silently lose labels.
  if (copies > kMaxCount) {
    Error_Log_Job(pdev->job->log, kLogError, "Job asks for %u copies, more than %u\n", copies,
                  static_cast<unsigned>(kMaxCount));
    failed = failed ? failed : 1;
  } else if (copies != 0) {
    pdev->dm.dmCopies = static_cast<std::uint16_t>(copies);
  }
  pdev->dm.dmDocPages = static_cast<std::uint16_t>(pdev->cups.cupsArrayCount(doc->pages));
  pdev->dm.dmCollate = pdev->dm.dmDocPages > 1 ? static_cast<std::uint16_t>(collate) : 0;
  return failed;
}

void FreeDocData(DocData *doc) {
  if (doc->fp) {
    std::fclose(doc->fp);
    doc->fp = nullptr;
  }
  if (doc->path[0]) {
    unlink(doc->path);
    doc->path[0] = '\0';
  }
}
