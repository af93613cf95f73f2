#include "targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <cups/ppd.h>
#include <cups/raster.h>

#include "cups_table.h"
#include "cupsfile.h"
#include "devmode.h"
#include "driver.h"
#include "druv.h"
#include "druv/common.h"
#include "druv/debug.h"
#include "job.h"
#include "output.h"
#include "rastertodruv.h"
#include "spool.h"

#ifndef DRUV_FUZZ_PPD_CUSTOM
#error "DRUV_FUZZ_PPD_CUSTOM must name the PPD of a model with a custom page size"
#endif
#ifndef DRUV_FUZZ_PPD_FIXED
#error "DRUV_FUZZ_PPD_FIXED must name a PPD with fixed page sizes only"
#endif

namespace druvfuzz {

namespace {

// ---- Temporary files -------------------------------------------------------

// A directory of our own for everything the filter makes in TMPDIR, so that
// a file left behind by one input is seen at once.
const std::string &PrivateTmpdir() {
  static const std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/druvfuzz.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      std::perror("druvfuzz: mkdtemp");
      std::abort();
    }
    std::string made = buf.data();
    static std::string removed_at_exit = made;
    std::atexit([] { rmdir(removed_at_exit.c_str()); });
    return made;
  }();
  return dir;
}

// Points TMPDIR at the private directory for one input and back afterwards.
class TmpdirScope {
 public:
  TmpdirScope() {
    const char *old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    old_ = old ? old : "";
    setenv("TMPDIR", PrivateTmpdir().c_str(), 1);
  }
  ~TmpdirScope() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TmpdirScope(const TmpdirScope &) = delete;
  TmpdirScope &operator=(const TmpdirScope &) = delete;

  // Names the files left in the directory and removes them, so that one
  // leftover is reported once.
  std::string Leftovers() const {
    std::string left;
    if (DIR *dir = opendir(PrivateTmpdir().c_str())) {
      while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
          continue;
        }
        left += (left.empty() ? "left in TMPDIR: " : ", ") + name;
        unlink((PrivateTmpdir() + "/" + name).c_str());
      }
      closedir(dir);
    }
    return left;
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string ReadAllFrom(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    return text;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// A driver instance bound to the linked libcups, as DrvEnable leaves it
// before the option collection.
PDEV *NewDriver() {
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  if (!pdev) {
    std::abort();
  }
  pdev->job = &druv::FilterJobContext();
  druvtest::FillWithLinkedCups(&pdev->cups);
  return pdev;
}

// ---- Raster ----------------------------------------------------------------

ppd_file_t *FixturePpd(bool fixed_sizes) {
  static ppd_file_t *const custom = ppdOpenFile(DRUV_FUZZ_PPD_CUSTOM);
  static ppd_file_t *const fixed = ppdOpenFile(DRUV_FUZZ_PPD_FIXED);
  return fixed_sizes ? fixed : custom;
}

// At most this many bytes of raster rows in all, as libcups decodes them,
// go to the filter.  A compressed stream of a few kilobytes can hold
// millions of rows, and such an input only runs the same row loop for
// longer, so it is left out.  A page that only declares huge rows still
// goes: the filter must refuse it or run out of rows.
constexpr std::uint64_t kRasterBudget = std::uint64_t{1} << 20;

// Reads the stream through libcups the way the filter does, headers and
// rows, and tells whether its rows stay within the budget.  Reading stops
// once the budget is spent, so the check costs no more than an input it lets
// through.
bool WithinRasterBudget(int fd) {
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (!ras) {
    return true;
  }
  std::uint64_t decoded = 0;
  bool readable = true;
  cups_page_header2_t header;
  unsigned char rows[4096];
  while (readable && decoded <= kRasterBudget && cupsRasterReadHeader2(ras, &header)) {
    const std::uint64_t page = std::uint64_t{header.cupsBytesPerLine} * header.cupsHeight;
    for (std::uint64_t done = 0; readable && decoded <= kRasterBudget && done < page;) {
      const auto piece = static_cast<unsigned>(std::min<std::uint64_t>(page - done, sizeof rows));
      readable = cupsRasterReadPixels(ras, rows, piece) != 0;
      if (readable) {
        done += piece;
        decoded += piece;
      }
    }
  }
  cupsRasterClose(ras);
  return decoded <= kRasterBudget && lseek(fd, 0, SEEK_SET) == 0;
}

void FreePages(DocData *doc) {
  for (int i = 0; i < cupsArrayCount(doc->pages); ++i) {
    std::free(cupsArrayIndex(doc->pages, i));
  }
  cupsArrayDelete(doc->pages);
  doc->pages = nullptr;
}

// ---- Leaks -----------------------------------------------------------------
//
// After an input on which libcups leaked, libFuzzer's own leak check scans
// the whole heap, for every such input: that, not the filter, took most of
// the PPD target's time.  fuzz/run turns that check off for this target,
// which counts blocks itself: those libcups allocates inside ppdOpenFile and
// never frees are its own leaks on broken PPDs (fuzz/lsan.supp), and only an
// input that leaves more blocks than those gets the heap scan.  The
// sanitizer functions are weak: the unit tests that replay the inputs run
// without them.

extern "C" {
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, std::size_t),
    void (*free_hook)(const volatile void *));
__attribute__((weak)) int __lsan_do_recoverable_leak_check();
}

std::size_t g_mallocs = 0;
std::size_t g_frees = 0;
bool g_in_ppd_open = false;

// The blocks allocated inside ppdOpenFile and still live: a hash set that
// allocates nothing, since the hooks run inside the allocator.  Slots hold
// null (free), kGone (removed) or a block; a full set counts every later
// block as the filter's, which can only ask for a needless scan.
constexpr std::size_t kOpenSlots = std::size_t{1} << 15;
const volatile void *const kGone = &kGone;
const volatile void *g_open_blocks[kOpenSlots];
std::size_t g_open_live = 0;

std::size_t SlotOf(const volatile void *block) {
  return (reinterpret_cast<std::uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15u % kOpenSlots;
}

void AddOpenBlock(const volatile void *block) {
  for (std::size_t i = SlotOf(block), n = 0; n < kOpenSlots; i = (i + 1) % kOpenSlots, ++n) {
    if (g_open_blocks[i] == nullptr || g_open_blocks[i] == kGone) {
      g_open_blocks[i] = block;
      ++g_open_live;
      return;
    }
  }
}

void RemoveOpenBlock(const volatile void *block) {
  for (std::size_t i = SlotOf(block), n = 0; n < kOpenSlots && g_open_blocks[i];
       i = (i + 1) % kOpenSlots, ++n) {
    if (g_open_blocks[i] == block) {
      g_open_blocks[i] = kGone;
      --g_open_live;
      return;
    }
  }
}

void CountMalloc(const volatile void *block, std::size_t) {
  ++g_mallocs;
  if (g_in_ppd_open) {
    AddOpenBlock(block);
  }
}

void CountFree(const volatile void *block) {
  ++g_frees;
  if (g_open_live > 0) {
    RemoveOpenBlock(block);
  }
}

bool CountingBlocks() {
  static const bool counting =
      __sanitizer_install_malloc_and_free_hooks && __lsan_do_recoverable_leak_check &&
      __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree) != 0;
  return counting;
}

// Starts the count of one input.
struct BlockCount {
  std::size_t mallocs = g_mallocs;
  std::size_t frees = g_frees;
  BlockCount() {
    std::memset(g_open_blocks, 0, sizeof g_open_blocks);
    g_open_live = 0;
  }
  // More blocks left than libcups's own leaks inside ppdOpenFile.
  bool LeftMore() const { return g_mallocs - mallocs > g_frees - frees + g_open_live; }
};

// ---- PPD -------------------------------------------------------------------

// PPD handles opened through the table and not yet closed: the leak check
// leaves out what libcups leaks inside ppdOpenFile, so the handles are
// counted here instead.
int g_open_ppds = 0;

ppd_file_t *CountedPpdOpenFile(const char *path) {
  g_in_ppd_open = true;
  ppd_file_t *ppd = ppdOpenFile(path);
  g_in_ppd_open = false;
  if (ppd) {
    ++g_open_ppds;
  }
  return ppd;
}

void CountedPpdClose(ppd_file_t *ppd) {
  if (ppd) {
    --g_open_ppds;
  }
  ppdClose(ppd);
}

std::string g_ppd_text;
char g_ppd_copy[1024];

// Stands in for cupsGetPPD: a fresh temporary copy of the fuzzed PPD at
// every call, which the filter must remove after opening it.
const char *CopyOfFuzzedPpd(const char *) {
  std::snprintf(g_ppd_copy, sizeof g_ppd_copy, "%s/ppdXXXXXX", PrivateTmpdir().c_str());
  const int fd = mkstemp(g_ppd_copy);
  if (fd < 0) {
    return nullptr;
  }
  const bool ok = WriteAll(fd, g_ppd_text.data(), g_ppd_text.size());
  close(fd);
  return ok ? g_ppd_copy : nullptr;
}

bool HasLevelPrefix(std::string_view line) {
  for (const ErrorLevel &entry : ListErrorLevel) {
    if (line.starts_with(entry.prefix)) {
      return true;
    }
  }
  return false;
}

// What the scheduler would misread in a log: a line without a level prefix,
// or a control character that could split a line.
std::string CheckLog(const std::string &log) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) {
      return "log does not end with a line feed";
    }
    const std::string_view line(log.data() + start, end - start);
    if (!HasLevelPrefix(line)) {
      return "log line without a level prefix: " + std::string(line.substr(0, 200));
    }
    for (char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        return "control character in a log line: " + Error_Safe_Text(line.substr(0, 200));
      }
    }
    start = end + 1;
  }
  return {};
}

// Runs fn with standard error going into a memory file and returns what was
// written there.
template <typename Fn>
std::string CaptureLog(Fn fn) {
  const int memory = memfd_create("log", MFD_CLOEXEC);
  const int saved = dup(2);
  if (memory < 0 || saved < 0) {
    std::abort();
  }
  dup2(memory, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string log = ReadAllFrom(memory);
  close(memory);
  return log;
}

// ---- Decode ----------------------------------------------------------------

std::string PlainDecode(std::string_view text) {
  auto value = [](char c) -> std::uint32_t {
    const char *at = std::strchr(g_alphabet, c);
    return c != '\0' && at ? static_cast<std::uint32_t>(at - g_alphabet) : 63;
  };
  std::string bytes;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t group = value(text[i]) << 18 | value(text[i + 1]) << 12 |
                                value(text[i + 2]) << 6 | value(text[i + 3]);
    bytes += static_cast<char>(group >> 16);
    bytes += static_cast<char>(group >> 8);
    bytes += static_cast<char>(group);
  }
  const std::size_t rest = text.size() - i;
  std::uint32_t group = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    group = group << 6 | value(text[i + k]);
  }
  group >>= (6 * rest) % 8;
  for (std::size_t k = (6 * rest) / 8; k > 0; --k) {
    bytes += static_cast<char>(group >> (8 * (k - 1)));
  }
  return bytes;
}

// ---- Format ----------------------------------------------------------------

std::string PlainFormat(int level, std::string_view format) {
  std::string prefix;
  for (const ErrorLevel &entry : ListErrorLevel) {
    if (entry.level == level) {
      prefix = entry.prefix;
      break;
    }
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '\r') {
      continue;
    }
    if (format[i] == '\n') {
      if (i + 1 < format.size()) {
        out += '\n';
        out += prefix;
      }
      continue;
    }
    out += format[i];
  }
  if (!out.empty() && out.back() != '\n') {
    out += '\n';
  }
  return out;
}

}  // namespace

std::string RasterInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return {};
  }
  const unsigned config = data[0];
  ppd_file_t *ppd = FixturePpd((config & 4) != 0);
  if (!ppd) {
    return "the fixture PPD does not open";
  }

  const int fd = memfd_create("raster", MFD_CLOEXEC);
  if (fd < 0 || !WriteAll(fd, data + 1, size - 1) || lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  if (!WithinRasterBudget(fd)) {
    close(fd);
    return {};
  }

  PDEV *pdev = NewDriver();
  pdev->ppd = ppd;
  pdev->dm.dmColorOption = static_cast<std::uint16_t>(config & 3);
  pdev->dm.dmCopies = 1;
  pdev->dm.dmPrintQuality = 203;
  pdev->dm.dmYResolution = 203;

  std::string problem;
  {
    TmpdirScope tmpdir;
    DocData doc = {};
    if (ParseDocData(pdev, fd, &doc) == 0) {
      SendJob(pdev, &doc);
    }
    const std::string spool = doc.path;
    FreeDocData(&doc);
    FreePages(&doc);
    if (!spool.empty() && access(spool.c_str(), F_OK) == 0) {
      problem = "the spool " + spool + " is still there after FreeDocData";
      unlink(spool.c_str());
    }
    if (std::string left = tmpdir.Leftovers(); !left.empty()) {
      problem += (problem.empty() ? "" : "; ") + left;
    }
  }
  close(fd);
  pdev->ppd = nullptr;  // shared by all inputs
  DrvDisable(pdev);
  return problem;
}

std::string PpdInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string options(input.substr(0, line_end));
  g_ppd_text =
      line_end == std::string_view::npos ? std::string() : std::string(input.substr(line_end + 1));

  // The paper size of the last job would otherwise carry over.
  ResetCurrentPaperSize(druv::FilterJobContext());

  const bool counting = CountingBlocks();
  const BlockCount blocks;
  PDEV *pdev = NewDriver();
  pdev->cups.cupsGetPPD = CopyOfFuzzedPpd;
  pdev->cups.ppdOpenFile = CountedPpdOpenFile;
  pdev->cups.ppdClose = CountedPpdClose;
  g_open_ppds = 0;
  pdev->printer = strdup("fuzz");
  char *argv[] = {const_cast<char *>("rastertodruv"),
                  const_cast<char *>("1"),
                  const_cast<char *>("user"),
                  const_cast<char *>("title"),
                  const_cast<char *>("2"),
                  const_cast<char *>(options.c_str()),
                  nullptr};

  std::string problem;
  {
    TmpdirScope tmpdir;
    const std::string log = CaptureLog([&] {
      if (bInitCupsOptions(pdev, argv) && pdev->ppd) {
        DEVMODE *dm = &pdev->dm;
        dm->dmDocPages = 1;
        DRUV_SendJobStart(FilterJob(), dm);
        DRUV_SendPageStart(FilterJob(), dm);
        DRUV_SendPageEnd(FilterJob(), dm);
        DRUV_SendJobEnd(FilterJob(), dm);
      }
    });
    problem = CheckLog(log);
    if (std::string left = tmpdir.Leftovers(); !left.empty()) {
      problem += (problem.empty() ? "" : "; ") + left;
    }
  }
  DrvDisable(pdev);
  if (counting && blocks.LeftMore() && __lsan_do_recoverable_leak_check() != 0) {
    problem += (problem.empty() ? "" : "; ") + std::string("memory leaked (see the report above)");
  }
  if (g_open_ppds != 0) {
    problem +=
        (problem.empty() ? "" : "; ") + std::to_string(g_open_ppds) + " PPD handle(s) left open";
  }
  return problem;
}

std::string DecodeInput(const std::uint8_t *data, std::size_t size) {
  // The text ends at its first zero byte, as a C text does.
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), size));
  // Exactly the block's size, so that a byte written past it is caught.
  auto *block = static_cast<unsigned char *>(std::malloc(DECODE_BLOCK_SIZE));
  Decode(text.c_str(), block);
  const std::string expected = PlainDecode(text);
  const std::size_t kept = std::min(expected.size(), DECODE_BLOCK_SIZE - 1);

  std::string problem;
  if (std::memcmp(block, expected.data(), kept) != 0) {
    problem = "decoded bytes differ from a plain decoder";
  } else if (block[kept] != 0) {
    problem = "no zero byte after the decoded bytes";
  } else if (GetDecodedLength(text.c_str()) != expected.size()) {
    problem = "GetDecodedLength gives " + std::to_string(GetDecodedLength(text.c_str())) +
              ", the text decodes to " + std::to_string(expected.size());
  }
  std::free(block);
  return problem;
}

std::string FormatInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return {};
  }
  const int level = static_cast<signed char>(data[0]);
  const auto *text = reinterpret_cast<const char *>(data + 1);
  const std::string format(text, strnlen(text, size - 1));
  char *rewritten = Error_Format_Message(level, format.c_str());
  if (!rewritten) {
    return "Error_Format_Message gave no text";
  }
  const std::string expected = PlainFormat(level, format);
  std::string problem;
  if (expected != rewritten) {
    problem = "rewritten format differs from a plain rewrite";
  }
  std::free(rewritten);
  return problem;
}

}  // namespace druvfuzz
