// druv-fuzz-seeds: writes the starting inputs of every fuzz target.
//   druv-fuzz-seeds OUTDIR PPD...
// makes OUTDIR/raster, OUTDIR/ppd, OUTDIR/decode and OUTDIR/format, in the
// input layout of fuzz/targets.h.  The rasters come from the project's raster
// writer; the PPD inputs are the given PPDs with option lines and saved
// settings added.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "raster_writer.h"

namespace {

using druvtest::MakeHeader;
using druvtest::RasterPage;

// A file that cannot be opened is caught by the same test, since the stream stays failed through
// the write. The program then ends, so a run that finishes has not skipped a seed it could not
// open.
void Write(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "druv-fuzz-seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// A file that cannot be opened gives an empty text, which MakePpdSeeds takes as unreadable.
std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page whose samples run through every value, so that every conversion
// sets some bits and clears others.
RasterPage Pattern(const cups_page_header2_t &header) {
  RasterPage page = druvtest::MakePage(header);
  for (std::size_t i = 0; i < page.data.size(); ++i) {
    // 37 is odd, so 256 samples in sequence take every byte value once. The second term adds 11
    // for each row and keeps rows from repeating: at 64 bytes a row, sample 256 would be 0 again
    // like sample 0, but as the start of row 4 it is 44.
    page.data[i] = static_cast<std::uint8_t>(i * 37 + i / header.cupsBytesPerLine * 11);
  }
  return page;
}

// Conversion in bits 0 and 1, the fixed-size PPD in bit 2.
constexpr unsigned kThreshold = 1;
constexpr unsigned kHalftone = 2;
constexpr unsigned kOneBit = 0;
constexpr unsigned kNoConversion = 3;
// A bit of its own, to be joined to a conversion with |: kThreshold with it gives 5, kOneBit with
// it gives 4.
constexpr unsigned kFixedSizes = 4;

// One file to write: `name` is its file name, so two seeds must not share one, and `config`
// becomes its first byte, ahead of the raster stream.
struct RasterSeed {
  const char *name;
  unsigned config;
  std::vector<RasterPage> pages;
  cups_mode_t mode = CUPS_RASTER_WRITE;
};

std::vector<RasterSeed> RasterSeeds() {
  const auto grey = MakeHeader(64, 16, 8, 203, 203);
  const auto mono = MakeHeader(64, 16, 1, 203, 203);
  // Two collated copies; the seed below uses this header for two pages, so that the order of pages
  // and copies matters.
  auto two = MakeHeader(48, 8, 8, 300, 300);
  two.NumCopies = 2;
  two.Collate = CUPS_TRUE;
  // Larger than any size the PPDs allow: the first usable size replaces it.
  const auto letter = MakeHeader(40, 20, 8, 203, 203, 612, 792);
  // 13 dots do not fill whole bytes: a 1-bit row takes 2 bytes with 3 bits left over.
  const auto odd_grey = MakeHeader(13, 5, 8, 203, 203);
  const auto odd_mono = MakeHeader(13, 5, 1, 203, 203);

  // The last few seeds set the conversion against the data on purpose, 1-bit pages with the
  // halftone and 8-bit pages with the 1-bit setting, and one has no page at all.
  std::vector<RasterSeed> seeds = {
      {"threshold", kThreshold, {Pattern(grey)}},
      {"halftone", kHalftone, {Pattern(grey)}},
      {"one-bit", kOneBit, {Pattern(mono)}},
      {"no-conversion", kNoConversion, {Pattern(grey)}},
      {"collated-copies", kHalftone, {Pattern(two), Pattern(two)}},
      {"compressed", kThreshold, {Pattern(grey), Pattern(mono)}, CUPS_RASTER_WRITE_COMPRESSED},
      {"pwg", kHalftone, {Pattern(grey)}, CUPS_RASTER_WRITE_PWG},
      {"substituted", kThreshold, {Pattern(letter)}},
      {"substituted-fixed", kThreshold | kFixedSizes, {Pattern(grey), Pattern(letter)}},
      {"odd-width-grey", kThreshold, {Pattern(odd_grey)}},
      {"odd-width-mono", kOneBit | kFixedSizes, {Pattern(odd_mono)}},
      {"mono-as-grey", kHalftone, {Pattern(mono)}},
      {"grey-as-mono", kOneBit, {Pattern(grey)}},
      {"no-page", kThreshold, {}},
  };
  return seeds;
}

// Option lines for the PPD target, each put before every PPD.
const std::vector<std::string> kOptionLines = {
    "",
    "Darkness=8 PrintSpeed=4 MediaMethod=Transfer PaperType=LabelMark PostAction=Cut "
    "Occurrence=Specified Interval=3",
    "StartJob=QUJD LenStartJob=3 StartLabel=REVG LenStartLabel=3 EndLabel=R0hJ LenEndLabel=3 "
    "EndJob=SktM LenEndJob=3 OriStartJob=QUJD",
    "MarkHeight=1e39 MarkOffset=-1e39 FeedOffset=nan VerticalOffset=12.5 AdjustHoriaontal=3 "
    "AdjustVertical=-3 LenStartJob=99999 Resolution=300dpi ColorOption=Halftone",
    "OptionDisplayUnit=Metric PageSize=w144h72 MirrorImage=True NegativeImage=True "
    "Orientation=Landscape FunctionCharacter=~ DirectBuffer=8bit StoredGraphics=Pcx",
};

// Saved settings for the PPD target: pieces in order and out of order, a
// broken chain, values without "=", values at and over the length limit.
const std::string kSavedSettings =
    "*MivoAttrData Options: \"Darkness=12\"\n"
    "*MivoAttrData Options: \"LenStartJob=6\"\n"
    "*MivoAttrData Options: \"no equals sign\"\n"
    "*MivoAttrData StartJob0: \"StartJob=QUJD\"\n"
    "*MivoAttrData StartJob1: \"StartJob=REVG\"\n"
    "*MivoAttrData StartJob3: \"StartJob=SEla\"\n"
    "*MivoAttrData EndLabel1: \"EndLabel=REVG\"\n"
    "*MivoAttrData EndLabel0: \"EndLabel=QUJD\"\n"
    "*MivoAttrData OriEndJob0: \"OriEndJob\"\n"
    "*MivoAttrData OriEndJob1: \"OriEndJob=QUJD\"\n"
    "*MivoAttrData Options: \"StartLabel=" +
    std::string(69, 'Q') +
    "\"\n"
    "*MivoAttrData Options: \"EndJob=" +
    std::string(200, 'Q') + "\"\n";

void MakeRasterSeeds(const std::string &dir) {
  for (const RasterSeed &seed : RasterSeeds()) {
    std::string bytes(1, static_cast<char>(seed.config));
    // Without pages the stream is just the four-byte sync word: it opens like a raster but ends
    // before the first page header.
    bytes +=
        seed.pages.empty() ? std::string("RaS3") : druvtest::RasterBytes(seed.pages, seed.mode);
    Write(dir + "/" + seed.name, bytes);
  }
}

void MakePpdSeeds(const std::string &dir, const std::vector<std::string> &ppds) {
  // Counts on across the PPDs, so names do not collide. Each PPD gives six files, one for each of
  // the five option lines and one with saved settings, so the second PPD starts at ppd-6.
  int n = 0;
  for (const std::string &path : ppds) {
    const std::string text = Read(path);
    // Stops the run, so a mistyped path cannot quietly leave its seeds out.
    if (text.empty()) {
      std::fprintf(stderr, "druv-fuzz-seeds: cannot read %s\n", path.c_str());
      std::exit(1);
    }
    // The newline ends the option line even when it is empty, so the PPD itself always starts on
    // the second line.
    for (const std::string &options : kOptionLines) {
      Write(dir + "/ppd-" + std::to_string(n++), options + "\n" + text);
    }
    // Picks the option line by its position, so a new line put ahead of it in kOptionLines changes
    // this seed. The saved settings follow the end of the PPD.
    Write(dir + "/ppd-" + std::to_string(n++), kOptionLines[1] + "\n" + text + kSavedSettings);
  }
}

void MakeDecodeSeeds(const std::string &dir) {
  // The first five lengths, 4, 3, 2, 1 and 6, cover every remainder on division by four. The rest
  // are a padded text, an empty one, one with line ends and a byte above 127, and a long one.
  const std::vector<std::string> texts = {
      "QUJD", "QUI", "QQ", "Q", "QUJDRA", "QQ==", "", "Q-_\r\n=\x80", std::string(1368, 'A')};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Numbered by position, so a text inserted in the middle renames the seeds after it.
    Write(dir + "/decode-" + std::to_string(i), texts[i]);
  }
}

void MakeFormatSeeds(const std::string &dir) {
  // The level is written as the first byte of the file and the format as the rest, without its
  // closing zero.
  struct Seed {
    signed char level;
    const char *format;
  };
  const Seed seeds[] = {
      {6, "IO error: %s\n"},
      {6, "Out PageSize to %dx%d (pixel)\r\n"},
      {3, "first\nsecond"},
      {6, "ends twice\n\n"},
      {0, "no prefix"},
      {10, "\r\n"},
      {6, ""},
      {5, "a\rb\nc\r\n\nd"},
      {9, "CRIT: inside %% text"},
  };
  int n = 0;
  for (const Seed &seed : seeds) {
    // The count of 1 keeps the byte even for level 0, which text ending at a zero would lose: "no
    // prefix" with level 0 makes a file of 10 bytes.
    Write(dir + "/format-" + std::to_string(n++),
          std::string(1, static_cast<char>(seed.level)) + seed.format);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Only OUTDIR is required. Without PPDs the list below is empty and no ppd seeds are written.
  if (argc < 2) {
    std::fputs("usage: druv-fuzz-seeds OUTDIR PPD...\n", stderr);
    return 1;
  }
  const std::string out = argv[1];
  // The empty name comes first because mkdir makes one level at a time, so OUTDIR must exist
  // before its subfolders. Results are not checked: a folder left by an earlier run is no error,
  // and one that is missing shows when Write fails.
  for (const char *target : {"", "/raster", "/ppd", "/decode", "/format"}) {
    mkdir((out + target).c_str(), 0755);
  }
  MakeRasterSeeds(out + "/raster");
  MakePpdSeeds(out + "/ppd", std::vector<std::string>(argv + 2, argv + argc));
  MakeDecodeSeeds(out + "/decode");
  MakeFormatSeeds(out + "/format");
  return 0;
}
