#include "rastertodruv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <cups/raster.h>

#if defined(__SSE2__) && !defined(DRUV_NO_SIMD)
#include <emmintrin.h>
#endif

#include "convert-private.h"
#include "cupsarray.h"
#include "cupsfile.h"
#include "druv.h"
#include "druv/debug.h"
#include "druv/raii.h"
#include "job.h"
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

// ---- The filter's own job ---------------------------------------------------

// Pipes and sockets block a writer while their reader does not read, and a
// reader while their writer does not write.
bool CanStall(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// A larger pipe lets the programs on either end run longer between waits
// for each other.  Where the system refuses the size the pipe stays as it was.
void GrowPipe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
}

// SIGTERM, which the scheduler sends to cancel or hold a job.  A lock-free
// atomic store is safe in a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
void OnCancel(int) { druv::FilterJobContext().output.cancelled.store(true); }

bool Cancelled() { return CurrentPrinterJob().cancelled.load(); }

// ---- The spool ----------------------------------------------------------------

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

namespace {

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

// The system's text for an error number, fit for a log line.
std::string SystemError(int error) { return Error_Safe_Text(std::strerror(error)); }

using Buffer = std::unique_ptr<unsigned char[], FreeDeleter>;

Buffer ZeroBuffer(std::size_t size) {
  // calloc(0) may return null; one byte keeps "no memory" unambiguous.
  return Buffer(static_cast<unsigned char *>(std::calloc(size ? size : 1, 1)));
}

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
bool DepthFitsConversion(const DEVMODE &dm, const cups_page_header2_t &h) {
  for (const ConversionDepth &entry : kConversionDepths) {
    if (entry.color_option == dm.dmColorOption) {
      if (SampleBits(h) == entry.bits) {
        return true;
      }
      Error_Log(kLogError,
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
    pdev->dm.dmPaperWidth = size->width;
    pdev->dm.dmPaperLength = size->length;
    pdev->dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
    if (!PointsToPixels(size->width, h.HWResolution[0], width) ||
        !PointsToPixels(size->length, h.HWResolution[1], height)) {
      Error_Log(kLogError, "Page size \"%s\" does not fit a page bitmap\n",
                Error_Safe_Text(name, 40).c_str());
      return false;
    }
    Error_Log(kLogError, "Out PageSize to %dx%d (pixel)\n", *width, *height);
    return true;
  }
  return true;
}

// ---- Row conversion kernels ------------------------------------------------
//
// A bitmap row's columns all compare against one matrix row, whose entry for
// column i is entry i % width.  Widths that divide 16 (both matrices) repeat
// every 16 columns, so the matrix row is laid out once per raster row as 16
// thresholds and the samples are compared 16 (or 8) at a time, with no
// per-sample modulo or branch.  SSE2 does 16 where the compiler targets it;
// everywhere else (and with DRUV_NO_SIMD defined, to test that path on x86)
// a 64-bit word does 8.

// A matrix row as thresholds for columns 0 to 15, twice over, so that a run
// that starts at column 8 reads its 16 entries at once.
struct RowPattern {
  alignas(16) unsigned char t[32];
};

// A sample of 0 asks for no ink and must never print a dot, but no sample
// lies below an entry of 0: such entries compare as 1, which only a sample
// of 0 is below.
void RaiseZeroEntries(unsigned char *thresholds, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    thresholds[i] = std::max<unsigned char>(thresholds[i], 1);
  }
}

// False for a matrix whose width does not divide 16 (none of ours).
bool MakePattern(const DitherTable &table, int bitmap_row, RowPattern *pattern) {
  if (table.width == 0 || 16 % table.width != 0 || table.height == 0) {
    return false;
  }
  const unsigned char *thresholds =
      table.data + static_cast<std::size_t>(bitmap_row % table.height) * table.width;
  // Doubling copies, not a division per entry: this runs once a row.
  std::memcpy(pattern->t, thresholds, table.width);
  RaiseZeroEntries(pattern->t, table.width);
  for (std::size_t filled = table.width; filled < sizeof pattern->t; filled *= 2) {
    std::memcpy(pattern->t + filled, pattern->t, filled);
  }
  return true;
}

// Every column compared against one value.
RowPattern FlatPattern(unsigned char threshold) {
  RowPattern pattern;
  std::memset(pattern.t, threshold, sizeof pattern.t);
  return pattern;
}

// The samples of mode 1 after the threshold step are 0 or 255: 0 lies below
// every entry of dither_table_8 (the least is 4) and 255 below none (the
// greatest is 255), so the bit is set exactly for a sample below 129.
constexpr unsigned char kThresholdPattern = 129;

constexpr std::uint64_t kHighBits = 0x8080808080808080u;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Fu;

// Eight bytes with byte j from p[j], whatever the machine's byte order.
std::uint64_t LoadLittle64(const unsigned char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

// One bitmap byte for 8 samples: bit 0x80 >> j set when sample j is below
// threshold j.  Per-byte unsigned compare in a 64-bit word: the low seven
// bits are compared by a subtraction that cannot borrow across bytes, the top
// bit decides where it differs.
unsigned char Below8(std::uint64_t samples, std::uint64_t thresholds) {
  const std::uint64_t low_ge = (samples | kHighBits) - (thresholds & kLowBits);
  const std::uint64_t below =
      ((~samples & thresholds) | (~(samples ^ thresholds) & ~low_ge)) & kHighBits;
  // Gathers the top bit of byte j into bit 7 - j of the top byte; the
  // partial products never overlap, so nothing carries.
  return static_cast<unsigned char>(((below >> 7) * 0x8040201008040201u) >> 56);
}

#if defined(__SSE2__) && !defined(DRUV_NO_SIMD)
// Reverses the bit order within each byte: movemask puts column 0 into the
// least significant bit, the bitmap wants it in the most significant.
std::uint64_t ReverseBitsInBytes(std::uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555u) | ((v & 0x5555555555555555u) << 1);
  v = ((v >> 2) & 0x3333333333333333u) | ((v & 0x3333333333333333u) << 2);
  return ((v >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((v & 0x0F0F0F0F0F0F0F0Fu) << 4);
}

// 16 bits, bit j set when sample j is below threshold j.  SSE2 compares
// signed bytes only; both sides are shifted by 0x80 (the thresholds ahead).
unsigned Below16(const unsigned char *row, __m128i biased_thresholds) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i samples =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)), bias);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(biased_thresholds, samples)));
}
#endif

// Sets the bit of each column i in [from, to) of the bitmap row `out` whose
// sample row[i] is below the pattern's entry for i.  Reads no sample outside
// [from, to) and touches no byte outside the columns' own.
void ConvertRange(const unsigned char *row, unsigned char *out, std::size_t from, std::size_t to,
                  const RowPattern &pattern) {
  std::size_t i = from;
  for (; i < to && (i & 7) != 0; ++i) {
    if (row[i] < pattern.t[i & 15]) {
      out[i / 8] = static_cast<unsigned char>(out[i / 8] | (0x80 >> (i & 7)));
    }
  }
  // From here i is a multiple of 8, and stepping by 16 keeps its place in
  // the pattern.
#if defined(__SSE2__) && !defined(DRUV_NO_SIMD)
  const __m128i thresholds =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pattern.t + (i & 15))),
                    _mm_set1_epi8(static_cast<char>(0x80)));
  for (; i + 64 <= to; i += 64) {
    const std::uint64_t bits = std::uint64_t{Below16(row + i, thresholds)} |
                               std::uint64_t{Below16(row + i + 16, thresholds)} << 16 |
                               std::uint64_t{Below16(row + i + 32, thresholds)} << 32 |
                               std::uint64_t{Below16(row + i + 48, thresholds)} << 48;
    // x86 is little-endian: byte k of the word is bitmap byte i / 8 + k.
    std::uint64_t word;
    std::memcpy(&word, out + i / 8, sizeof word);
    word |= ReverseBitsInBytes(bits);
    std::memcpy(out + i / 8, &word, sizeof word);
  }
  for (; i + 16 <= to; i += 16) {
    const std::uint64_t bits = ReverseBitsInBytes(Below16(row + i, thresholds));
    out[i / 8] = static_cast<unsigned char>(out[i / 8] | (bits & 0xFF));
    out[i / 8 + 1] = static_cast<unsigned char>(out[i / 8 + 1] | (bits >> 8));
  }
#endif
  const std::uint64_t even = LoadLittle64(pattern.t);
  const std::uint64_t odd = LoadLittle64(pattern.t + 8);
  for (; i + 8 <= to; i += 8) {
    const unsigned char bits = Below8(LoadLittle64(row + i), (i & 8) ? odd : even);
    out[i / 8] = static_cast<unsigned char>(out[i / 8] | bits);
  }
  for (; i < to; ++i) {
    if (row[i] < pattern.t[i & 15]) {
      out[i / 8] = static_cast<unsigned char>(out[i / 8] | (0x80 >> (i & 7)));
    }
  }
}

void MatrixConvert(const DitherTable &table, const unsigned char *row, unsigned char *bitmap,
                   int samples, int bytes_per_row, int bitmap_row) {
  if (samples <= 0) {
    return;
  }
  RowPattern pattern;
  if (!MakePattern(table, bitmap_row, &pattern)) {
    MatrixConvertPlain(table, row, bitmap, samples, bytes_per_row, bitmap_row);
    return;
  }
  ConvertRange(row, bitmap + static_cast<std::size_t>(bytes_per_row) * bitmap_row, 0,
               static_cast<std::size_t>(samples), pattern);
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
bool LayOutBitmap(std::int32_t width, std::int32_t height, PageLayout *layout) {
  layout->width = width;
  layout->height = height;
  layout->row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  layout->bitmap_bytes = layout->row_bytes * static_cast<std::size_t>(height);
  switch (druv::FitPage(static_cast<std::size_t>(width), static_cast<std::size_t>(height))) {
    case druv::PageFit::kEmpty:
      Error_Log(kLogError, "Page of %dx%d pixels has no dots to print\n", width, height);
      return false;
    case druv::PageFit::kTooLarge:
      Error_Log(kLogError, "Page of %dx%d pixels is too large for a label\n", width, height);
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
    Error_Log(kLogError, "Invalid raster page header: %s\n", problem);
    return PageOutcome::kFailed;
  }
  DEVMODE &dm = pdev->dm;
  if (!DepthFitsConversion(dm, h)) {
    return PageOutcome::kRefused;
  }
  std::int32_t width = static_cast<std::int32_t>(h.cupsWidth);
  std::int32_t height = static_cast<std::int32_t>(h.cupsHeight);
  if (!SubstitutePageSize(pdev, h, &width, &height)) {
    return PageOutcome::kFailed;
  }
  if (!(dm.dmFields & (DM_PAPERWIDTH | DM_PAPERLENGTH))) {
    dm.dmPaperWidth = static_cast<float>(h.PageSize[0]);
    dm.dmPaperLength = static_cast<float>(h.PageSize[1]);
    dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
  }
  if (!LayOutBitmap(width, height, layout)) {
    return PageOutcome::kFailed;
  }
  if (static_cast<std::uint32_t>(pdev->cups.cupsArrayCount(pages)) >= kMaxCount) {
    Error_Log(kLogError, "Job has more than %u pages\n", static_cast<unsigned>(kMaxCount));
    return PageOutcome::kFailed;
  }
  const off_t spooled = pdev->cups.cupsFileTell(spool);
  if (spooled < 0 || static_cast<std::uint64_t>(spooled) + layout->bitmap_bytes > kMaxSpoolBytes) {
    Error_Log(kLogError, "Job is too large: its labels would take more than %u GiB\n",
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
    if (Cancelled() || cupsRasterReadPixels(ras, page.row, page.header.cupsBytesPerLine) == 0) {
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
    Error_Log(kLogError, "IO error: %s\n", SystemError(errno ? errno : EIO).c_str());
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
    Error_Log(kLogError, "No memory: %s\n", SystemError(errno).c_str());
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

// The one line for a raster without a readable page, with the raster
// library's own reason when it gives one.
void LogNoPages() {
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
    Error_Log(kLogError, "No pages found in the raster.\n");
  } else {
    Error_Log(kLogError, "No pages found in the raster. %s\n", Error_Safe_Text(text).c_str());
  }
}

}  // namespace

// ---- Driver instance -----------------------------------------------------

PDEV *DrvEnable(char **argv) {
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  if (!pdev) {
    return nullptr;
  }
  if (LoadCupsLibrary(&pdev->cups) != 0) {
    Error_Log(kLogError, "Cannot load libcups or libcups version too old then 1.1.19\n");
    DrvDisable(pdev);
    return nullptr;
  }
  const char *printer = std::getenv("PRINTER");
  pdev->printer = printer ? strdup(printer) : nullptr;
  if (!pdev->printer) {
    Error_Log(kLogError, "no printer name\n");
    DrvDisable(pdev);
    return nullptr;
  }
  if (!bInitCupsOptions(pdev, argv)) {
    Error_Log(kLogError, "ERROR in InitCupsOptions\n");
    DrvDisable(pdev);
    return nullptr;
  }
  return pdev;
}

void DrvDisable(PDEV *pdev) {
  if (!pdev) {
    return;
  }
  // The PPD and the option list go first: their release functions are
  // entries of the binding.
  if (pdev->ppd && pdev->cups.ppdClose) {
    pdev->cups.ppdClose(pdev->ppd);
    pdev->ppd = nullptr;
  }
  if (pdev->options && pdev->cups.cupsFreeOptions) {
    pdev->cups.cupsFreeOptions(pdev->num_options, pdev->options);
    pdev->options = nullptr;
    pdev->num_options = 0;
  }
  FreeCupsLibrary(&pdev->cups);
  if (pdev->printer) {
    std::free(pdev->printer);
    pdev->printer = nullptr;
  }
  std::free(pdev);
}

// ---- Raster spooling -----------------------------------------------------

namespace {

// Opens the spool's read handle beside its write handle and removes its
// name at once: the data then lives only as long as the process, so not
// even a SIGKILL leaves a spool behind.  False, logged, when the read handle
// cannot be had.
bool OpenSpoolForReading(DocData *doc) {
  doc->fp = std::fopen(doc->path, "re");
  const int error = errno;
  unlink(doc->path);
  doc->path[0] = '\0';
  if (!doc->fp) {
    Error_Log(kLogError, "Unable to open temporary file: %s\n", SystemError(error).c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace {

// libcups asks for the raster a row at a time; one system call per row
// costs the filter more than all its conversion.  The reader takes this much
// at once and hands it out as asked.
constexpr std::size_t kRasterBufferBytes = std::size_t{64} << 10;

// The raster's descriptor, whether a read from it can wait for a writer,
// and the bytes read from it that libcups has not asked for yet.
struct RasterInput {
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
    if (Cancelled()) {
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

}  // namespace

int ParseDocData(PDEV *pdev, int fd, DocData *doc) {
  cups_file_t *spool = pdev->cups.cupsTempFile2(doc->path, sizeof doc->path);
  if (!spool) {
    Error_Log(kLogError, "Unable to create temporary file: %s\n", SystemError(errno).c_str());
    return 1;
  }
  if (!OpenSpoolForReading(doc)) {
    pdev->cups.cupsFileClose(spool);
    return 1;
  }
  doc->pages = pdev->cups.cupsArrayNew(nullptr, nullptr);
  if (!doc->pages) {
    // The reason is the array's, not that of closing the spool.
    const int error = errno;
    pdev->cups.cupsFileClose(spool);
    Error_Log(kLogError, "No memory: %s\n", SystemError(error).c_str());
    return 1;
  }

  RasterInput input{fd, CanStall(fd), ZeroBuffer(kRasterBufferBytes)};
  GrowPipe(fd);
  if (!input.buffer) {
    Error_Log(kLogError, "No memory: %s\n", SystemError(ENOMEM).c_str());
    pdev->cups.cupsFileClose(spool);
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
    const PageOutcome outcome = SpoolPage(pdev, ras, header, spool, doc->pages);
    if (outcome != PageOutcome::kSpooled) {
      failed = outcome == PageOutcome::kRefused ? kSpoolRefused : 1;
    }
  }
  if (ras) {
    cupsRasterClose(ras);
  }
  if (pdev->cups.cupsFileClose(spool) != 0 && !failed) {
    Error_Log(kLogError, "IO error: %s\n", SystemError(errno).c_str());
    failed = 1;
  }

  // Counts beyond the record's 16 bits would silently lose labels.
  if (copies > kMaxCount) {
    Error_Log(kLogError, "Job asks for %u copies, more than %u\n", copies,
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

// ---- Bitmap conversion ---------------------------------------------------

// 4 x B(c, r) + 4 of the 8 x 8 Bayer index matrix, capped at 255; row 4
// column 7 holds 252.
const unsigned char dither_table_8[64] = {
    4,   196, 52,  244, 16,  208, 64,  255,  //
    132, 68,  180, 116, 144, 80,  192, 128,  //
    36,  228, 20,  212, 48,  240, 32,  224,  //
    164, 100, 148, 84,  176, 112, 160, 96,   //
    12,  204, 60,  252, 8,   200, 56,  252,  //
    140, 76,  188, 124, 136, 72,  184, 120,  //
    44,  236, 28,  220, 40,  232, 24,  216,  //
    172, 108, 156, 92,  168, 104, 152, 88,   //
};

const unsigned char dither_table_16[256] = {
    0,   0,   169, 245, 235, 188, 37,  0,   0,   0,   170, 246, 237, 189, 38,  0,    //
    0,   97,  131, 197, 159, 122, 91,  63,  0,   100, 132, 199, 161, 123, 87,  59,   //
    210, 106, 69,  46,  18,  82,  138, 176, 214, 110, 72,  48,  20,  78,  135, 172,  //
    220, 144, 22,  3,   0,   53,  205, 249, 224, 148, 25,  7,   0,   50,  201, 249,  //
    229, 182, 31,  2,   0,   0,   167, 243, 233, 186, 35,  0,   0,   0,   163, 239,  //
    154, 116, 96,  67,  0,   105, 129, 195, 157, 119, 92,  64,  0,   102, 125, 191,  //
    13,  86,  143, 181, 219, 115, 77,  44,  16,  83,  139, 177, 215, 111, 73,  41,   //
    0,   58,  209, 249, 228, 152, 30,  11,  0,   55,  206, 249, 225, 149, 27,  8,    //
    0,   0,   171, 247, 238, 190, 39,  0,   0,   0,   168, 244, 234, 187, 36,  0,    //
    0,   99,  133, 200, 162, 124, 89,  60,  0,   98,  130, 196, 158, 120, 90,  62,   //
    213, 109, 71,  49,  21,  79,  136, 174, 212, 107, 70,  45,  17,  80,  137, 175,  //
    222, 146, 24,  6,   0,   51,  202, 249, 221, 145, 23,  4,   0,   52,  203, 249,  //
    232, 184, 34,  0,   0,   0,   164, 240, 231, 183, 32,  1,   0,   0,   165, 241,  //
    156, 118, 93,  65,  0,   103, 126, 193, 155, 117, 95,  66,  0,   104, 128, 194,  //
    15,  84,  141, 178, 216, 112, 75,  42,  14,  85,  142, 180, 218, 113, 76,  43,   //
    0,   56,  207, 249, 226, 150, 28,  9,   0,   57,  208, 249, 227, 151, 29,  10,   //
};

const DitherTable dither_table = {8, 8, dither_table_8};
const DitherTable dither_table_new = {16, 16, dither_table_16};

void SetData1bpp(const unsigned char *row, unsigned char *bitmap, int samples, int bytes_per_row,
                 int bitmap_row) {
  MatrixConvert(dither_table, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void SetData1bppEx(const unsigned char *row, unsigned char *bitmap, int samples, int bytes_per_row,
                   int bitmap_row) {
  MatrixConvert(dither_table_new, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void SetData1bppThreshold(const unsigned char *row, unsigned char *bitmap,
                          std::size_t threshold_samples, int samples, int bytes_per_row,
                          int bitmap_row) {
  if (samples <= 0) {
    return;
  }
  // Samples the threshold step covers compare against its cut; any beyond
  // it (the spare bits of a row's last byte) against the matrix, raw.
  unsigned char *out = bitmap + static_cast<std::size_t>(bytes_per_row) * bitmap_row;
  const std::size_t count = static_cast<std::size_t>(samples);
  const std::size_t cut = std::min(threshold_samples, count);
  RowPattern matrix;
  MakePattern(dither_table, bitmap_row, &matrix);  // 8 wide: always laid out
  ConvertRange(row, out, 0, cut, FlatPattern(kThresholdPattern));
  ConvertRange(row, out, cut, count, matrix);
}

void CopyInverted(const unsigned char *src, unsigned char *dst, std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, sizeof word);
    word = ~word;
    std::memcpy(dst + i, &word, sizeof word);
  }
  for (; i < bytes; ++i) {
    dst[i] = static_cast<unsigned char>(~src[i]);
  }
}

// Sets every bit of a bitmap row from column `from` on: those columns have
// no raster sample behind them and must print no dot.
void ConvertSampleRow(std::uint16_t color_option, const unsigned char *row,
                      std::size_t threshold_samples, std::size_t samples, unsigned char *bitmap,
                      std::size_t row_bytes, std::size_t r, std::size_t blank_from) {
  if (color_option == 1) {
    SetData1bppThreshold(row, bitmap, threshold_samples, static_cast<int>(samples),
                         static_cast<int>(row_bytes), static_cast<int>(r));
  } else if (color_option == 2) {
    SetData1bppEx(row, bitmap, static_cast<int>(samples), static_cast<int>(row_bytes),
                  static_cast<int>(r));
  } else {
    return;
  }
  BlankFrom(bitmap + row_bytes * r, row_bytes, blank_from);
}

void BlankFrom(unsigned char *row, std::size_t bytes, std::size_t from) {
  if (from >= bytes * 8) {
    return;
  }
  std::size_t byte = from / 8;
  if (from % 8) {
    row[byte] = static_cast<unsigned char>(row[byte] | (0xFF >> (from % 8)));
    ++byte;
  }
  std::memset(row + byte, 0xFF, bytes - byte);
}

// ---- Plain per-pixel versions (tests and benchmarks) ------------------------

void MatrixConvertPlain(const DitherTable &table, const unsigned char *row, unsigned char *bitmap,
                        int samples, int bytes_per_row, int bitmap_row) {
  if (samples <= 0) {
    return;
  }
  const unsigned char *thresholds =
      table.data + static_cast<std::size_t>(bitmap_row % table.height) * table.width;
  unsigned char *out = bitmap + static_cast<std::size_t>(bytes_per_row) * bitmap_row;
  for (int i = 0; i < samples; ++i) {
    // A sample of 0 asks for no ink: never a dot, whatever the entry.
    if (row[i] < thresholds[i % table.width] || row[i] == 0) {
      out[i / 8] = static_cast<unsigned char>(out[i / 8] | (0x80 >> (i % 8)));
    }
  }
}

void SetData1bppPlain(const unsigned char *row, unsigned char *bitmap, int samples,
                      int bytes_per_row, int bitmap_row) {
  MatrixConvertPlain(dither_table, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void SetData1bppExPlain(const unsigned char *row, unsigned char *bitmap, int samples,
                        int bytes_per_row, int bitmap_row) {
  MatrixConvertPlain(dither_table_new, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void ThresholdPlain(unsigned char *row, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    row[i] = row[i] > 128 ? 255 : 0;
  }
}

// ---- Entry and job loop --------------------------------------------------

namespace {

// Reads one page back from the spool and sends it as a label.  False, with
// the reason logged, when its bytes cannot be had.
bool SendLabel(PDEV *pdev, DocData *doc, int i) {
  DEVMODE *dm = &pdev->dm;
  auto *pageinfo = static_cast<PAGEINFO *>(pdev->cups.cupsArrayIndex(doc->pages, i));
  if (!pageinfo) {
    Error_Log(kLogError, "Page %d is missing from the spool\n", i + 1);
    return false;
  }
  Buffer buffer = ZeroBuffer(pageinfo->length);
  if (!buffer || !doc->fp || fseeko(doc->fp, pageinfo->offset, SEEK_SET) < 0 ||
      std::fread(buffer.get(), 1, pageinfo->length, doc->fp) != pageinfo->length) {
    Error_Log(kLogError, "Page %d cannot be read back from the spool\n", i + 1);
    return false;
  }
  const PrinterBatch batch;
  DRUV_SendPageStart(dm);
  printer_printf("BITMAP %d,%d,%d,%d,%d,", 0, 0,
                 static_cast<int>((static_cast<unsigned>(pageinfo->width) + 7) / 8),
                 pageinfo->height, 1);
  printer_write(reinterpret_cast<const char *>(buffer.get()), pageinfo->length);
  printer_printf("\r\n");
  DRUV_SendPageEnd(dm);
  return true;
}

// The scheduler counts impressions from these lines.  Each label's PRINT
// count is the one the page end writes: the copies, or 1 when the passes
// repeat the document.
void LogLabelSent(const DEVMODE &dm, int label) {
  const int copies = dm.dmCollate != 0 ? 1 : dm.dmCopies;
  Error_Log(kLogPage, "PAGE: %d %d\n", label, copies);
}

}  // namespace

int SendJob(PDEV *pdev, DocData *doc) {
  DEVMODE *dm = &pdev->dm;
  bool page_lost = false;
  int labels = 0;

  // Cancelled after the last row was read: nothing goes out at all.
  if (Cancelled()) {
    return 0;
  }
  {
    const PrinterBatch batch;
    DRUV_SendJobStart(dm);
  }
  for (int pass = 0; pass < (dm->dmCollate ? dm->dmCopies : 1); ++pass) {
    for (int i = 0; i < dm->dmDocPages; ++i) {
      if (Cancelled() || PrinterFailed()) {
        break;
      }
      if (!SendLabel(pdev, doc, i)) {
        page_lost = true;
      } else if (!PrinterFailed()) {
        LogLabelSent(*dm, ++labels);
      }
    }
  }
  if (Cancelled()) {
    return 0;
  }
  DRUV_SendJobEnd(dm);

  if (PrinterFailed() || page_lost) {
    return 1;
  }
  return dm->dmDocPages != 0 ? 0 : 1;
}

int RunJob(PDEV *pdev, int fd) {
  DocData doc = {};
  DocDataCloser closer{pdev, &doc};
  const int spooled = ParseDocData(pdev, fd, &doc);
  // A cancelled job ends quietly, whatever it had got to.
  if (Cancelled()) {
    return 0;
  }
  if (spooled == kSpoolRefused) {
    return 1;
  }
  if (spooled != 0) {
    Error_Log(kLogError, "Raster Data Error.\n");
    return 1;
  }
  if (pdev->dm.dmDocPages == 0) {
    LogNoPages();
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

  // A backend that goes away must fail the write, not kill the filter.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction cancel = {};
  cancel.sa_handler = OnCancel;
  sigemptyset(&cancel.sa_mask);
  sigaction(SIGTERM, &cancel, nullptr);
  FilterJob();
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

  PDEV *pdev = DrvEnable(argv);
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
