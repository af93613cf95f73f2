/*
 * Checks the DRUV stream reader and the druv-inspect tool with streams built in memory. Small
 * helpers supply a setup, a label and bitmap bytes, which the tests join into sound or faulty
 * jobs. The InspectStream tests give these to Inspect, or to a Parser (Feed in pieces, then
 * Finish, then job()), and compare the resulting Job. The InspectPng and InspectTool tests start
 * the binary through RunInspect and look at its exit status, its output and the pictures read back
 * with libpng. Many expected offsets are computed from the stream text, but a few are literal, so
 * changing the example setup means changing those too.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "druvstream.h"
#include "test_util.h"

namespace {

using druvstream::Inspect;
using druvstream::Job;
using druvstream::Unit;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Streams, written out by hand

// The job setup of the two-inch example: gap media, speed 4, darkness 8,
// ribbon, a cut after every second label.  A copy of druvtest::ExampleJob's
// on purpose: the reader checks the writer's output, so it must not share
// the writer's idea of what that output is.
std::string ExampleSetup() {
  // These lines come to 189 bytes, CR LF included. The summary test expects the label at byte 189,
  // so a longer or shorter line here breaks that literal.
  return "SIZE 2.000,1.200\r\n"
         "GAP 0.120,0.000\r\n"
         "SPEED 4\r\n"
         "DENSITY 8\r\n"
         "SET RIBBON ON\r\n"
         "DIRECTION 1,0\r\n"
         "REFERENCE 0,0\r\n"
         "OFFSET 0.000\r\n"
         "SHIFT 0\r\n"
         "SET TEAR OFF\r\n"
         "SET PEEL OFF\r\n"
         "SET PARTIAL_CUTTER OFF\r\n"
         "SET CUTTER 2\r\n";
}

// 50 x 240 bitmap bytes.  Among them stand zero bytes, CR LF pairs and whole
// command lines, which are data all the same.
std::string ExampleBitmap() {
  std::string bytes;
  // The i / 50 term adds the row number, so neighbouring rows differ by more than the plain step
  // would give. Byte 50, the first of row 1, is (1850 + 1) & 0xFF = 59.
  for (int i = 0; i < 50 * 240; ++i) {
    bytes.push_back(static_cast<char>((i * 37 + i / 50) & 0xFF));
  }
  // A reader that searched for commands instead of counting 12000 data bytes would see a PRINT, a
  // CLS and a second BITMAP here. Tests that look up "PRINT" with At must not use this bitmap,
  // since the first match would be inside the data.
  const std::string lookalike = "\r\nPRINT 1,1\r\nCLS\r\nBITMAP 0,0,1,1,1,";
  // As many bytes are replaced as are put in, so the total stays at 50 x 240 = 12000, as the
  // BITMAP line claims.
  bytes.replace(1000, lookalike.size(), lookalike);
  bytes[5000] = '\0';
  return bytes;
}

std::string ExampleJob() {
  // PRINT 1,2 asks for one set of two copies, which is why the tests expect one label in the job
  // but two to print.
  return ExampleSetup() + "CLS\r\nBITMAP 0,0,50,240,1," + ExampleBitmap() + "\r\nPRINT 1,2\r\n";
}

// One label with a bitmap of the given bytes.
std::string Label(const std::string &bitmap_args, const std::string &data,
                  const std::string &print = "PRINT 1,1\r\n") {
  // The data follows the arguments directly, so bitmap_args must end with its comma. Nothing
  // compares the claimed size with data.size(); the caller has to keep them in step.
  return "CLS\r\nBITMAP " + bitmap_args + data + "\r\n" + print;
}

// The explicit length 4 keeps the zero byte and the 0xff after it; built from the bare literal,
// the string would stop after two bytes and the 2 x 2 claim would be wrong.
std::string SmallLabel() { return Label("0,0,2,2,1,", std::string("\x0f\xf0\x00\xff", 4)); }

// Gives the offset of an occurrence of marker, with nth counted from 0. The marker must occur more
// than nth times: a failed search gives npos, and npos + 1 wraps to 0, which starts the search
// over from the front.
std::uint64_t At(const std::string &stream, std::string_view marker, std::size_t nth = 0) {
  std::size_t at = stream.find(marker);
  for (std::size_t i = 0; i < nth; ++i) {
    at = stream.find(marker, at + 1);
  }
  return at;
}

// Joins the problems into one text, one line each. It explains failed checks, and the test of huge
// claims also searches it for an expected message.
std::string Problems(const Job &job) {
  std::string text;
  for (const druvstream::Problem &p : job.problems) {
    text += "  byte " + std::to_string(p.offset) + ": " + p.message + "\n";
  }
  return text;
}

// Deterministic noise, with command fragments mixed in when asked, so that
// every state of the reader gets its share.
std::string Noise(unsigned seed, std::size_t size, bool fragments) {
  // Whole commands stand beside broken ones, bare CR and LF, and loose numbers, so that a random
  // sequence can begin a BITMAP and then give it negative, huge or missing arguments.
  static const char *const kFragments[] = {
      "CLS\r\n",
      "BITMAP ",
      ",",
      "\r\n",
      "\r",
      "\n",
      "PRINT 1,1\r\n",
      "SIZE 1.0,1.0\r\n",
      "REVERSE 0,0,9,9\r\n",
      "BITMAP 3,1,2,4,1,",
      "GAP 2,0\r\n",
      "5,",
      "-1,",
      "99999999,",
  };
  std::string out;
  // The same seed gives the same bytes on any platform, since the arithmetic is unsigned 32-bit
  // and wraps. A failing seed can therefore be run again as it was.
  std::uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short period, so the lowest eight are
    // dropped before use.
    const std::uint32_t r = state >> 8;
    if (fragments && r % 8 == 0) {
      // About one step in eight adds a fragment. The three low bits of r are zero in this branch,
      // so r / 8 supplies fresh bits for the choice. A fragment can carry the result past the
      // requested size, so callers should use size() of what they get.
      out += kFragments[(r / 8) % std::size(kFragments)];
    } else {
      out.push_back(static_cast<char>(r & 0xFF));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading PNG files back

struct Picture {
  std::size_t width = 0;
  // Stays 0, with no rows, when reading fails, so a comparison with expected rows fails as well.
  std::size_t height = 0;
  // One character per pixel: '#' black, '.' white, 'o' the outline colour.
  std::vector<std::string> rows;
};

// Reads a PNG file through libpng's simplified interface and turns its pixels into characters, so
// that a failed comparison prints as a picture. A file that cannot be read is recorded as a test
// failure and gives an empty Picture, letting the caller carry on.
Picture ReadPng(const std::string &path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return picture;
  }
  // Asking for RGB makes libpng convert whatever the file holds to three bytes per pixel, which
  // the index arithmetic below relies on. The row stride of 0 passed later means rows without
  // padding.
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << path << ": " << image.message;
    png_image_free(&image);
    return picture;
  }
  picture.width = image.width;
  picture.height = image.height;
  for (std::size_t y = 0; y < picture.height; ++y) {
    std::string row;
    for (std::size_t x = 0; x < picture.width; ++x) {
      const png_byte *p = &pixels[(y * picture.width + x) * 3];
      // Black and white must match exactly, while the outline may be any clearly red shade. A
      // pixel that is neither becomes '?', which no expected row contains, so a stray grey dot
      // fails the test.
      if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
        row += '#';
      } else if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
        row += '.';
      } else if (p[0] > 150 && p[1] < 100 && p[2] < 100) {
        row += 'o';
      } else {
        row += '?';
      }
    }
    picture.rows.push_back(row);
  }
  return picture;
}

// The label's rows inside a one-dot outline.
std::vector<std::string> Outlined(const std::vector<std::string> &label) {
  // The width comes from the first row, so the rows must be equally long. A label of 16 x 8 dots
  // becomes 18 x 10 characters.
  const std::size_t width = label.empty() ? 0 : label[0].size();
  std::vector<std::string> rows{std::string(width + 2, 'o')};
  for (const std::string &row : label) {
    rows.push_back("o" + row + "o");
  }
  rows.push_back(std::string(width + 2, 'o'));
  return rows;
}

// The resolution a PNG file gives, in dots per inch (0 when it gives none).
unsigned PngDpi(const std::string &path) {
  // Uses libpng's lower-level interface, since the picture structure in ReadPng does not carry the
  // resolution.
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) {
    return 0;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  png_uint_32 x = 0;
  png_uint_32 y = 0;
  int unit = 0;
  // libpng reports read errors by a longjmp to this point, and then the block is skipped. The
  // numbers are still 0 at that time, because only the last call in the block writes them, so a
  // damaged file gives 0 like one without a resolution.
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_read_info(png, info);
    png_get_pHYs(png, info, &x, &y, &unit);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  std::fclose(file);
  // PNG stores whole pixels per metre, so the result has to be rounded back: 300 dpi is stored as
  // 11811, and 11811 x 0.0254 = 299.9994. Truncation would give 299.
  return unit == PNG_RESOLUTION_METER && x == y ? static_cast<unsigned>(std::lround(x * 0.0254))
                                                : 0;
}

// Puts the binary's path before the arguments and passes input as standard input. The arguments
// are taken by value, so the caller's list is left as it was.
druvtest::RunResult RunInspect(std::vector<std::string> args, const std::string &input = {}) {
  args.insert(args.begin(), DRUV_INSPECT_BINARY);
  return druvtest::Run(args, {}, input);
}

// ---------------------------------------------------------------------------
// Streams it accepts

TEST(InspectStream, AcceptsTheCompleteExampleJob) {
  // The bitmap contains command look-alikes, so a single label with a single bitmap at the end of
  // this test also shows that the data was skipped by count.
  const std::string stream = ExampleJob();
  const Job job = Inspect(stream);

  EXPECT_TRUE(job.ok()) << Problems(job);
  EXPECT_EQ(job.bytes, stream.size());
  const druvstream::Setup &s = job.setup;
  EXPECT_EQ(s.width, (druvstream::Length{2.0, Unit::kInch}));
  EXPECT_EQ(s.length, (druvstream::Length{1.2, Unit::kInch}));
  EXPECT_EQ(s.sensing, druvstream::Sensing::kGap);
  EXPECT_EQ(s.gap_height, (druvstream::Length{0.12, Unit::kInch}));
  EXPECT_EQ(s.gap_offset, (druvstream::Length{0.0, Unit::kInch}));
  EXPECT_EQ(s.speed, 4.0);
  EXPECT_EQ(s.density, 8);
  EXPECT_EQ(s.ribbon, true);
  EXPECT_EQ(s.direction, 1);
  EXPECT_EQ(s.mirror, 0);
  EXPECT_EQ(s.reference_x, 0);
  EXPECT_EQ(s.reference_y, 0);
  EXPECT_EQ(s.offset, (druvstream::Length{0.0, Unit::kInch}));
  EXPECT_EQ(s.shift, 0);
  EXPECT_EQ(s.tear, "OFF");
  EXPECT_EQ(s.peel, "OFF");
  EXPECT_EQ(s.partial_cutter, "OFF");
  EXPECT_EQ(s.cutter, "2");

  ASSERT_EQ(job.labels.size(), 1u);
  const druvstream::Label &label = job.labels[0];
  EXPECT_EQ(label.number, 1u);
  // A label starts at its CLS, which follows the setup directly.
  EXPECT_EQ(label.offset, ExampleSetup().size());
  ASSERT_EQ(label.bitmaps.size(), 1u);
  const druvstream::Bitmap &b = label.bitmaps[0];
  EXPECT_EQ(b.offset, At(stream, "BITMAP"));
  // The data begins right after the last comma. Here BITMAP stands at 194 and its header takes 20
  // bytes, so the first data byte is 214.
  EXPECT_EQ(b.data_offset, At(stream, "BITMAP") + std::string("BITMAP 0,0,50,240,1,").size());
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.y, 0);
  EXPECT_EQ(b.width_bytes, 50);
  EXPECT_EQ(b.height, 240);
  EXPECT_EQ(b.mode, 1);
  EXPECT_EQ(b.received, 12000u);
  EXPECT_TRUE(label.printed);
  EXPECT_EQ(label.sets, 1);
  EXPECT_EQ(label.copies, 2);
  EXPECT_TRUE(label.reverses.empty());
  // Had a piece of the bitmap been read as text, it could have turned up here as user bytes.
  EXPECT_TRUE(job.user_bytes.empty());
}

TEST(InspectStream, ResultDoesNotDependOnHowTheStreamIsCut) {
  // The s suffix on the second stream keeps its zero byte and what follows. That stream mixes a
  // doubled CR, a lone LF, a bitmap one byte short, binary garbage, text running into BITMAP and a
  // last line that ends in CR alone.
  const std::vector<std::string> streams = {
      ExampleJob(),
      // Faults of several kinds, so that recovery is cut up as well.
      "FOO\r\r\nSIZE 2.000,1.200\nCLS\r\nBITMAP 0,0,2,2,1,\x01\x02\x03\r\nPRINT 1,1\r\n"
      "\x01\x02\r\nCLS\r\nXBITMAP 0,0,1,1,1,\x00\r\nGAP 2,0\r\nGAP 0,0\r\nPRINT 1,1\r"s,
  };
  for (const std::string &stream : streams) {
    const Job whole = Inspect(stream);
    // Pieces of one byte split each CR LF pair and each command word; pieces of 4096 cut the
    // example inside its 12000 bitmap bytes but leave the faulty stream whole.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 4096u}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      druvstream::Parser parser;
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        parser.Feed(std::string_view(stream).substr(at, piece));
      }
      parser.Finish();
      // Compares whole jobs, problems and their offsets included, so state that the parser loses
      // or counts twice between two Feed calls shows up.
      EXPECT_EQ(parser.job(), whole) << Problems(parser.job());
    }
  }
}

TEST(InspectStream, AcceptsWellFormedJobsOfEveryKind) {
  struct Case {
    const char *name;
    std::string stream;
    std::size_t labels;
    std::size_t user_bytes;
  };
  // The negative zero is deliberate input: "-0.0 mm" here and "SHIFT -0" in the first case have to
  // be read as ordinary numbers.
  const std::string mm_setup = "SIZE 50.8 mm,30.5 mm\r\nGAP 3.0 mm,0.0 mm\r\nOFFSET -0.0 mm\r\n";
  // In the continuous-media case GAP 2,0 carries no unit in a millimetre job and passes because
  // GAP 0,0 follows it. FaultCases holds the counterpart, where GAP 2,0 stands alone and is
  // reported as inches.
  const std::vector<Case> cases = {
      {"millimetres", mm_setup + "SHIFT -0\r\n" + SmallLabel(), 1, 0},
      {"continuous media in a millimetre job",
       "SIZE 50.8 mm,30.5 mm\r\nGAP 2,0\r\nGAP 0,0\r\nOFFSET 0.0 mm\r\n" + SmallLabel(), 1, 0},
      {"black mark", "SIZE 2.000,1.200\r\nBLINE 0.120,0.040\r\nSPEED 1.5\r\n" + SmallLabel(), 1, 0},
      {"reverse",
       ExampleSetup() + "CLS\r\nBITMAP 0,0,1,1,1,\xff\r\nREVERSE 0,0,406,244\r\n"
                        "PRINT 1,1\r\n",
       1, 0},
      {"two pages collated twice",
       ExampleSetup() + SmallLabel() + SmallLabel() + SmallLabel() + SmallLabel(), 4, 0},
      {"an empty bitmap", ExampleSetup() + Label("0,0,0,0,1,", ""), 1, 0},
      {"all four user blocks, one with a zero byte",
       std::string("START JOB\r\n") + ExampleSetup() + "CLS\r\nTEXT 1,\0,2\r\n"s +
           "BITMAP 0,0,1,1,1,\xff\r\nPRINT 1,1\r\nEND LABEL\r\nEND JOB\r\n",
       1, 4},
      {"a SET command the reader does not know is the user's",
       ExampleSetup() + "SET COUNTER @1 1\r\n" + SmallLabel(), 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Job job = Inspect(c.stream);
    EXPECT_TRUE(job.ok()) << Problems(job);
    EXPECT_EQ(job.labels.size(), c.labels);
    EXPECT_EQ(job.user_bytes.size(), c.user_bytes);
  }
}

TEST(InspectStream, UserBytesAreReportedWhereTheyStand) {
  // Places text before the first label, inside a label, between labels and after the last one, to
  // check how it is tied to a label.
  const std::string stream = "START\r\n" + ExampleSetup() + "CLS\r\nIN LABEL\r\n" +
                             "BITMAP 0,0,1,1,1,\xff\r\nPRINT 1,1\r\nAFTER\r\n" + SmallLabel() +
                             "END";
  const Job job = Inspect(stream);
  ASSERT_EQ(job.user_bytes.size(), 4u);
  struct Want {
    std::string text;
    std::size_t label;
    bool in_label;
  };
  // The label number is that of the latest label begun, or 0 before the first. "IN LABEL" and
  // "AFTER" both belong to label 1, and only in_label tells them apart.
  const Want want[] = {
      {"START", 0, false}, {"IN LABEL", 1, true}, {"AFTER", 1, false}, {"END", 2, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(job.user_bytes[i].text, want[i].text);
    EXPECT_EQ(job.user_bytes[i].offset, At(stream, want[i].text));
    EXPECT_EQ(job.user_bytes[i].label, want[i].label);
    EXPECT_EQ(job.user_bytes[i].in_label, want[i].in_label);
  }
  // The last block lacks its line end, and nothing else is wrong.
  ASSERT_EQ(job.problems.size(), 1u) << Problems(job);
  // A missing line end is noticed only when the stream is over, so the problem stands one past the
  // last byte.
  EXPECT_EQ(job.problems[0].offset, stream.size());
}

// ---------------------------------------------------------------------------
// Streams it rejects

// A stream with one fault; its first problem stands at `marker` (its nth
// occurrence) plus `delta`, with no marker at the end of the stream.
struct FaultCase {
  const char *name;
  std::string stream;
  // Null stands for the end of the stream; nth and delta are then not used.
  const char *marker;
  std::size_t nth;
  std::int64_t delta;
  std::string message;
  // The number of problems in all, which shows that one fault does not set off a row of others.
  std::size_t problems;
};

// Builds the table of faulty streams. Most rows take the sound setup or label and spoil one thing,
// so the message can be traced to that change.
std::vector<FaultCase> FaultCases() {
  const std::string setup = ExampleSetup();
  const std::string label = SmallLabel();
  // The deltas of the first two rows follow from the count of 4 data bytes. With 3 bytes given,
  // the CR is taken as the fourth and the LF stands where CR was due, one before PRINT. With 5
  // given, the fifth stands where CR was due, three before PRINT. A nth of 1 skips the sound
  // command of the same name in the setup or the first label.
  return {
      {"BITMAP with too few bytes",
       setup + "CLS\r\nBITMAP 0,0,2,2,1," + std::string(3, '\0') + "\r\nPRINT 1,1\r\n", "PRINT", 0,
       -1, "byte count does not match", 1},
      {"BITMAP with too many bytes",
       setup + "CLS\r\nBITMAP 0,0,2,2,1," + std::string(5, '\0') + "\r\nPRINT 1,1\r\n", "PRINT", 0,
       -3, "byte count does not match", 1},
      {"BITMAP line without its last comma", setup + "CLS\r\nBITMAP 0,0,1,1,1\r\nPRINT 1,1\r\n",
       "BITMAP", 0, 0, "ends before its data", 1},
      {"BITMAP with a word for a number", setup + "CLS\r\nBITMAP 0,0,x,1,1,\r\nPRINT 1,1\r\n",
       "BITMAP", 0, 0, "\"x\" is not a whole number; its data cannot be found", 1},
      {"setup line ending in LF alone", "SIZE 2.000,1.200\n" + label, "\n", 0, 0,
       "SIZE line ends in LF without CR", 1},
      {"CLS ending in CR alone", setup + "CLS\rBITMAP 0,0,1,1,1,\xff\r\nPRINT 1,1\r\n", "CLS", 0, 3,
       "CLS line ends in CR without LF", 1},
      {"stream ending without CR LF", setup + "CLS\r\nPRINT 1,2", nullptr, 0, 0,
       "PRINT line has no CR LF", 1},
      {"garbage between labels", setup + label + "\x01\xfe\x13junk\r\n" + label, "\x01\xfe", 0, 0,
       "garbage after label 1", 1},
      {"binary after a letter", setup + label + "B\xcd=\x10\r\n" + label, "B\xcd", 0, 0,
       "garbage after label 1", 1},
      {"garbage in a label", setup + "CLS\r\n  \x7f\r\nPRINT 1,1\r\n", "  ", 0, 0,
       "garbage in label 1", 1},
      {"BITMAP between labels", setup + label + "BITMAP 0,0,1,1,1,\xff\r\n" + label, "BITMAP", 1, 0,
       "BITMAP outside a label after label 1", 1},
      {"PRINT without CLS", setup + "PRINT 1,1\r\n", "PRINT", 0, 0, "PRINT without a CLS", 2},
      {"REVERSE without CLS", setup + "REVERSE 0,0,1,1\r\n" + label, "REVERSE", 0, 0,
       "REVERSE outside a label", 1},
      {"CLS twice", setup + "CLS\r\n" + label, "CLS", 1, 0,
       "label 1 (byte " + std::to_string(setup.size()) + ") is not ended by PRINT before", 1},
      {"last label without PRINT", setup + "CLS\r\nBITMAP 0,0,1,1,1,\xff\r\n", nullptr, 0, 0,
       "not ended by PRINT: the stream ends", 1},
      {"no label at all", setup, nullptr, 0, 0, "no label", 1},
      {"empty stream", "", nullptr, 0, 0, "no label", 1},
      {"SIZE that is no number", "SIZE 2.x00,1.200\r\n" + label, "SIZE", 0, 0,
       "\"2.x00\" is not a length", 1},
      {"DENSITY in words", setup + "DENSITY eight\r\n" + label, "DENSITY", 1, 0,
       "\"eight\" is not a whole number", 1},
      {"PRINT with a word", setup + "CLS\r\nPRINT 1,two\r\n", "PRINT", 0, 0,
       "\"two\" is not a whole number", 1},
      {"PRINT of no copies", setup + Label("0,0,1,1,1,", "\xff", "PRINT 1,0\r\n"), "PRINT", 0, 0,
       "prints no label", 1},
      {"REFERENCE with one number", "REFERENCE 0\r\n" + label, "REFERENCE", 0, 0,
       "REFERENCE takes 2 arguments, has 1", 1},
      {"SET TEAR neither on nor off", "SET TEAR MAYBE\r\n" + label, "SET", 0, 0,
       "SET TEAR takes ON or OFF", 1},
      {"SET CUTTER zero", "SET CUTTER 0\r\n" + label, "SET", 0, 0, "takes OFF or a cut count", 1},
      {"SIZE in mm, GAP in inches", "SIZE 50.8 mm,30.5 mm\r\nGAP 0.120,0.000\r\n" + label, "GAP", 0,
       0, "GAP in inches, but SIZE at byte 0 is in millimetres", 1},
      {"OFFSET in mm in an inch job", setup + "OFFSET 1.0 mm\r\n" + label, "OFFSET", 1, 0,
       "OFFSET in millimetres, but SIZE at byte 0 is in inches", 1},
      {"GAP 2,0 alone in a millimetre job",
       "SIZE 50.8 mm,30.5 mm\r\nGAP 2,0\r\nOFFSET 0.0 mm\r\n" + label, "GAP", 0, 0, "GAP in inches",
       1},
      {"SIZE mixing units", "SIZE 2.000,30.5 mm\r\n" + label, "SIZE", 0, 0,
       "SIZE mixes inches and millimetres", 1},
      {"DIRECTION with a mirror flag of 2", "DIRECTION 1,2\r\n" + label, "DIRECTION", 0, 0,
       "DIRECTION \"1,2\": each number is 0 or 1", 1},
      {"user block running into BITMAP",
       setup + "CLS\r\nTEXT 1BITMAP 0,0,1,1,1,\xff\r\nPRINT 1,1\r\n", "BITMAP", 0, 0,
       "runs into the BITMAP", 1},
  };
}

TEST(InspectStream, ReportsEachFaultAtItsOffset) {
  for (const FaultCase &c : FaultCases()) {
    SCOPED_TRACE(c.name);
    // A negative delta becomes a huge unsigned number, and the sum wraps back to the intended
    // place: adding -1 this way gives the marker's offset less one.
    const std::uint64_t offset =
        c.marker ? At(c.stream, c.marker, c.nth) + static_cast<std::uint64_t>(c.delta)
                 : c.stream.size();
    const Job job = Inspect(c.stream);
    // This has to be an ASSERT, because the next lines read problems[0]. It leaves the whole test,
    // so the cases after a silent one are not run.
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.problems[0].offset, offset) << Problems(job);
    // Only a part of the message is compared, so the wording around it may change without touching
    // the table.
    EXPECT_NE(job.problems[0].message.find(c.message), std::string::npos) << Problems(job);
    EXPECT_EQ(job.problems.size(), c.problems) << Problems(job);
  }
}

TEST(InspectStream, FindsTheLabelAgainAfterAFault) {
  // A bitmap one byte short eats the CR of its line end; the PRINT after it
  // still closes the label, and the next label reads clean.
  const std::string stream =
      ExampleSetup() + "CLS\r\nBITMAP 0,0,2,2,1,\x01\x02\x03\r\nPRINT 1,3\r\n" + SmallLabel();
  const Job job = Inspect(stream);
  ASSERT_EQ(job.labels.size(), 2u);
  EXPECT_TRUE(job.labels[0].printed);
  EXPECT_EQ(job.labels[0].copies, 3);
  EXPECT_TRUE(job.labels[1].printed);
  // The short bitmap costs one problem; neither the PRINT after it nor the second label adds
  // another.
  EXPECT_EQ(job.problems.size(), 1u) << Problems(job);

  // A user block without its line end before BITMAP: the bitmap is found.
  const Job run_in =
      Inspect(ExampleSetup() + "CLS\r\nSTART 1BITMAP 0,0,1,2,1,\x00\x00\r\nPRINT 1,1\r\n"s);
  ASSERT_EQ(run_in.labels.size(), 1u);
  ASSERT_EQ(run_in.labels[0].bitmaps.size(), 1u);
  EXPECT_EQ(run_in.labels[0].bitmaps[0].received, 2u);
  ASSERT_EQ(run_in.user_bytes.size(), 1u);
  // The user text ends exactly where the BITMAP word begins.
  EXPECT_EQ(run_in.user_bytes[0].text, "START 1");
}

// ---------------------------------------------------------------------------
// The resolution and the label's edges

// A label of SIZE with one blank bitmap of the given size.
std::string SizedLabel(const std::string &size, int width_bytes, int height) {
  // Set bits stay white, so 0xff bytes give a blank bitmap. The data is made to the claimed size,
  // which leaves the dimensions as the only thing that can be wrong.
  return "SIZE " + size + "\r\n" +
         Label("0,0," + std::to_string(width_bytes) + "," + std::to_string(height) + ",1,",
               std::string(static_cast<std::size_t>(width_bytes * height), '\xff'));
}

// Checks the resolution chosen from SIZE and the bitmap widths, and the limits beyond which a
// bitmap counts as too large for its label.
TEST(InspectStream, FindsTheResolutionAndReportsBitmapsLargerThanTheLabel) {
  struct Case {
    const char *name;
    std::string stream;
    // With 0 the parser has to work out the resolution itself.
    unsigned given;  // --dpi
    unsigned dpi;
    druvstream::DpiSource source;
    std::string problem;  // the one expected, if any
    std::size_t problems;
  };
  using druvstream::DpiSource;
  const std::string four_by_six_300 = SizedLabel("4.000,6.000", 150, 1800);
  // A bitmap of 150 bytes is 1200 dots, which is 4 inches at 300 dpi but too wide for the 812 dots
  // of 203 dpi. Some excess is allowed: 51 bytes are 408 dots on a label of 406, the last byte
  // being filled up, and 206 rows pass on 203, since a point is 1/72 inch or about 2.8 dots. At
  // 208 rows the bitmap is too long. An 80-dot bitmap would fit any of the resolutions and gets
  // the lowest, 203.
  const Case cases[] = {
      {"a bitmap a little narrower than its label", ExampleJob(), 0, 203, DpiSource::kInferred, "",
       0},
      {"2 in at 203 dpi", SizedLabel("2.000,1.000", 51, 203), 0, 203, DpiSource::kInferred, "", 0},
      {"4 x 6 in at 300 dpi", four_by_six_300, 0, 300, DpiSource::kInferred, "", 0},
      {"4 x 6 in at 600 dpi", SizedLabel("4.000,6.000", 300, 3600), 0, 600, DpiSource::kInferred,
       "", 0},
      {"millimetres at 300 dpi", SizedLabel("101.6 mm,152.4 mm", 150, 1800), 0, 300,
       DpiSource::kInferred, "", 0},
      {"a small bitmap on a large label", SizedLabel("4.000,6.000", 10, 10), 0, 203,
       DpiSource::kInferred, "", 0},
      {"a later small bitmap keeps the job's resolution",
       four_by_six_300 + SizedLabel("4.000,6.000", 10, 10), 0, 300, DpiSource::kInferred, "", 0},
      {"a page up to a point larger than SIZE", SizedLabel("2.000,1.000", 51, 206), 0, 203,
       DpiSource::kInferred, "", 0},
      {"wider than the label", SizedLabel("4.000,6.000", 160, 1800), 0, 300, DpiSource::kInferred,
       "BITMAP of 1280 x 1800 dots is wider than the label: 4.000 in = 1200 dots at 300 dpi", 1},
      {"longer than the label", SizedLabel("2.000,1.000", 51, 208), 0, 203, DpiSource::kInferred,
       "BITMAP of 408 x 208 dots is longer than the label: 1.000 in = 203 dots at 203 dpi", 1},
      {"--dpi wins", four_by_six_300, 203, 203, DpiSource::kGiven,
       "BITMAP of 1200 x 1800 dots is wider than the label: 4.000 in = 812 dots at 203 dpi", 2},
      {"no SIZE", Label("0,0,150,10,1,", std::string(1500, '\xff')), 0, 203, DpiSource::kDefault,
       "", 0},
      {"no bitmap", "SIZE 4.000,6.000\r\nCLS\r\nPRINT 1,1\r\n", 0, 203, DpiSource::kDefault, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is the receiver of labels to draw, not needed here; the second is the
    // resolution given by the user.
    druvstream::Parser parser(nullptr, c.given);
    parser.Feed(c.stream);
    parser.Finish();
    const Job &job = parser.job();
    EXPECT_EQ(job.dpi, c.dpi);
    EXPECT_EQ(job.dpi_source, c.source);
    for (const druvstream::Label &label : job.labels) {
      // The resolution belongs to the job, so a label whose own bitmap would suggest a lower one
      // must carry the same value.
      EXPECT_EQ(label.dpi, c.dpi) << "label " << label.number;
    }
    // With --dpi 203 the 1200 x 1800 bitmap exceeds both 812 and 1218 dots, which makes two
    // problems; the one about the width comes first.
    ASSERT_EQ(job.problems.size(), c.problems) << Problems(job);
    if (c.problems > 0) {
      EXPECT_EQ(job.problems[0].offset, At(c.stream, "BITMAP"));
      EXPECT_EQ(job.problems[0].message, c.problem);
    }
  }
}

// ---------------------------------------------------------------------------
// Bad input never crashes it

TEST(InspectStream, EveryTruncationIsReported) {
  // The stream has user text in three places and a CR LF inside its six data bytes, so the cuts
  // fall in many different states of the reader. It must be sound as a whole, or the checks below
  // would prove nothing.
  const std::string stream = "START\r\n" + ExampleSetup() +
                             "CLS\r\nIN\r\nBITMAP 1,2,2,3,1,\x00\x01\r\n\xff\x7f\r\n"
                             "REVERSE 0,0,9,9\r\nPRINT 1,2\r\nEND\r\n"s;
  ASSERT_TRUE(Inspect(stream).ok()) << Problems(Inspect(stream));
  // The complete stream is left out, having been checked just above. At n = 0 the stream is empty,
  // which is reported as having no label.
  for (std::size_t n = 0; n < stream.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    const Job job = Inspect(std::string_view(stream).substr(0, n));
    // Cut just before the last user block, the job is whole.
    EXPECT_EQ(job.ok(), n == At(stream, "END\r\n")) << Problems(job);
    for (const druvstream::Problem &p : job.problems) {
      // A problem may stand at the end of the shortened stream but not past it.
      EXPECT_LE(p.offset, n) << p.message;
    }
  }
}

TEST(InspectStream, HugeBitmapClaimsAreStreamedNotHeld) {
  struct Case {
    const char *name;
    std::string header;
    const char *message;
  };
  // 65536 x 32768 is 2^31, one more than a 32-bit int holds, so the product has to be formed in 64
  // bits. The largest claim, 2147483647 squared, still fits there. A width of 4294967296 does not
  // fit an int at all and is refused as a number.
  const Case cases[] = {
      {"2^31 bytes", "BITMAP 0,0,65536,32768,1,",
       "ends after 1048576 of the 2147483648 data bytes"},
      {"the largest claim", "BITMAP 0,0,2147483647,2147483647,1,",
       "of the 4611686014132420609 data bytes"},
      {"a width beyond any int", "BITMAP 0,0,4294967296,1,1,", "is not a whole number"},
      {"a negative height", "BITMAP 0,0,1,-1,1,", "negative width or height"},
  };
  // One mebibyte, 1048576 bytes, which is the count that the first expected message names.
  const std::string data(1 << 20, '\x55');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *size : {"SIZE 4.000,6.000\r\n", ""}) {
      std::size_t drawn = 0;
      // The callback only counts the pictures. The renderer is declared before the parser that
      // points to it, so it is destroyed after it.
      druvstream::LabelRenderer renderer(
          300, [&](const druvstream::Label &, const druvstream::Canvas &) { ++drawn; });
      druvstream::Parser parser(&renderer);
      parser.Feed(std::string(size) + "CLS\r\n" + c.header);
      parser.Feed(data);
      parser.Finish();
      const Job &job = parser.job();
      ASSERT_FALSE(job.ok());
      EXPECT_NE(Problems(job).find(c.message), std::string::npos) << Problems(job);
      // Without SIZE the picture would be as large as the claim: not drawn.
      if (*size) {
        // With SIZE the picture has the label's size, 1200 x 1800 dots at 300 dpi, whatever the
        // bitmap claims, so the unfinished label is still drawn.
        EXPECT_EQ(drawn, 1u);
      }
    }
  }
}

TEST(InspectStream, BinaryNoiseIsReportedNotFatal) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (bool fragments : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (fragments ? " with fragments" : ""));
      // A renderer is attached so that drawing, too, meets whatever sizes and positions the noise
      // happens to spell.
      druvstream::LabelRenderer renderer(
          203, [](const druvstream::Label &, const druvstream::Canvas &) {});
      druvstream::Parser parser(&renderer);
      const std::string noise = Noise(seed, 256 * 1024, fragments);
      parser.Feed(noise);
      parser.Finish();
      const Job &job = parser.job();
      EXPECT_FALSE(job.ok());
      // Noise can hold far more faults than are worth keeping; the lists stop at the limit while
      // reading goes on to the end, as the byte count below shows.
      EXPECT_LE(job.problems.size(), druvstream::kMaxRecords);
      EXPECT_LE(job.user_bytes.size(), druvstream::kMaxRecords);
      // Compared with the real size, because a last fragment may have carried the noise past 256
      // KiB.
      EXPECT_EQ(job.bytes, noise.size());
    }
  }
}

// ---------------------------------------------------------------------------
// Pictures

// At 8 dpi a 2 x 1 inch label is 16 x 8 dots.  This bitmap stands at 3,2,
// two bytes wide, so its last dots fall off the right edge; plain, it draws
//   ................
//   ................
//   ...####.........
//   ...........#....
//   ....#.#.#.#.....
// and three empty rows.
const std::string kPlacedBitmap =
    "BITMAP 3,2,2,3,1,"
    "\x0f\xff"
    "\xff\x7e"
    "\xaa\xfe\r\n";

// Runs druv-inspect --png on a stream of one label and reads the picture.
Picture DrawOne(const std::string &stream, std::vector<std::string> args,
                druvtest::RunResult *run = nullptr) {
  // The directory lasts only as long as this call, so the picture is read into memory before
  // returning. The closing "-" makes the tool read the stream from standard input.
  druvtest::TempDir dir;
  args.insert(args.end(), {"--png", dir.path(), "-"});
  const druvtest::RunResult result = RunInspect(args, stream);
  if (run) {
    *run = result;
  }
  // The stream must hold exactly one label; a second file, or none, is recorded as a failure and
  // gives an empty picture.
  if (dir.entries() != std::vector<std::string>{"label-001.png"}) {
    ADD_FAILURE() << "no single picture: " << result.out << result.err;
    return {};
  }
  return ReadPng(dir.file("label-001.png"));
}

// Bits count from the left and a clear bit is black. The second row of the bitmap, ff 7e, has
// clear bits 8 and 15; from x = 3 these are dots 11 and 18, and only dot 11 lies on the 16-dot
// label.
TEST(InspectPng, DrawsClearBitsAsBlackDotsWhereTheBitmapStands) {
  const std::string bitmap = "CLS\r\n" + kPlacedBitmap;
  struct Case {
    const char *name;
    std::string after_bitmap;
    std::vector<std::string> label;
  };
  // REVERSE 2,1,4,2 inverts dots 2 to 5 of rows 1 and 2. In row 2 the black dots 3 to 6 leave dot
  // 6 black, 3 to 5 turn white and dot 2 turns black. The second area is ten dots square, but only
  // its 2 x 2 corner is on the label.
  const Case cases[] = {
      {"plain",
       "",
       {
           "................",
           "................",
           "...####.........",
           "...........#....",
           "....#.#.#.#.....",
           "................",
           "................",
           "................",
       }},
      {"with REVERSE areas, one over the edge",
       "REVERSE 2,1,4,2\r\nREVERSE 14,6,10,10\r\n",
       {
           "................",
           "..####..........",
           "..#...#.........",
           "...........#....",
           "....#.#.#.#.....",
           "................",
           "..............##",
           "..............##",
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    druvtest::TempDir dir;
    const std::string stream = "SIZE 2.000,1.000\r\n" + bitmap + c.after_bitmap + "PRINT 1,1\r\n";
    const druvtest::RunResult run = RunInspect({"--png", dir.path(), "--dpi", "8", "-"}, stream);
    // Status 0 means no problem was found: the bitmap's size is held against the label, not the
    // place where it stands, and a REVERSE over the edge is accepted too.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(dir.entries(), std::vector<std::string>{"label-001.png"});
    const Picture picture = ReadPng(dir.file("label-001.png"));
    // The 16 x 8 dots of the label and one dot of outline on either side.
    EXPECT_EQ(picture.width, 18u);
    EXPECT_EQ(picture.height, 10u);
    EXPECT_EQ(picture.rows, Outlined(c.label));
  }
}

// The cases fix the order of the steps, because a different order would give different pictures
// when two settings are combined.
TEST(InspectPng, DrawsTheMirrorTheReferenceAndTheShiftAsThePrinterPrints) {
  // The printer draws from the reference point into an image of the label's
  // size, flips that image, then moves the print along the feed.
  struct Case {
    const char *name;
    std::string setup;
    std::string before_bitmap;
    std::string after_bitmap;
    std::vector<std::string> label;
  };
  const std::string empty(16, '.');
  // Mirroring sends dot x to 15 - x, so 3 to 6 become 9 to 12. After REFERENCE 2,0 the dots are 5
  // to 8 and become 7 to 10; moving after the flip would give 11 to 14. With REFERENCE 0,4 the
  // bitmap has rows 6, 7 and 8, row 8 is lost below the label, and SHIFT -3 brings only two rows
  // back, to 3 and 4.
  const Case cases[] = {
      {"mirrored: flipped left to right",
       "DIRECTION 1,1\r\n",
       "",
       "",
       {empty, empty, ".........####...", "....#...........", ".....#.#.#.#....", empty, empty,
        empty}},
      {"REFERENCE moves the origin of BITMAP and REVERSE alike",
       "REFERENCE 2,1\r\n",
       "",
       "REVERSE 0,0,1,1\r\n",
       {empty, "..#.............", empty, ".....####.......", ".............#..",
        "......#.#.#.#...", empty, empty}},
      {"SHIFT moves the print down the label",
       "SHIFT 2\r\n",
       "",
       "",
       {empty, empty, empty, empty, "...####.........", "...........#....", "....#.#.#.#.....",
        empty}},
      {"the mirror flips the image after the reference moved it",
       "REFERENCE 2,0\r\nDIRECTION 1,1\r\n",
       "",
       "",
       {empty, empty, ".......####.....", "..#.............", "...#.#.#.#......", empty, empty,
        empty}},
      {"the other direction turns the print half a turn",
       "DIRECTION 0,0\r\n",
       "",
       "",
       {empty, empty, empty, ".....#.#.#.#....", "....#...........", ".........####...", empty,
        empty}},
      {"the other direction mirrored flips it top to bottom",
       "DIRECTION 0,1\r\n",
       "",
       "",
       {empty, empty, empty, "....#.#.#.#.....", "...........#....", "...####.........", empty,
        empty}},
      {"what fell below the label stays lost when SHIFT moves the print up",
       "REFERENCE 0,4\r\nSHIFT -3\r\n",
       "",
       "",
       {empty, empty, empty, "...####.........", "...........#....", empty, empty, empty}},
      {"REVERSE is flipped with the print",
       "DIRECTION 1,1\r\n",
       "",
       "REVERSE 2,1,4,2\r\n",
       {empty, "..........####..", ".........#...#..", "....#...........", ".....#.#.#.#....",
        empty, empty, empty}},
      {"REVERSE before the bitmap",
       "",
       "REVERSE 0,0,2,2\r\n",
       "",
       {"##..............", "##..............", "...####.........", "...........#....",
        "....#.#.#.#.....", empty, empty, empty}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = "SIZE 2.000,1.000\r\n" + c.setup + "CLS\r\n" + c.before_bitmap +
                               kPlacedBitmap + c.after_bitmap + "PRINT 1,1\r\n";
    druvtest::RunResult run;
    // The rows are compared with the outline, so a print moved by one dot in any direction is
    // noticed.
    EXPECT_EQ(DrawOne(stream, {"--dpi", "8"}, &run).rows, Outlined(c.label));
    EXPECT_EQ(run.status, 0) << run.out;
  }
}

// Goes through the tool with no --dpi, so the printed size, the picture and the resolution stored
// in the PNG file must agree on what was found.
TEST(InspectPng, FindsTheResolutionFromSizeAndTheBitmapWidth) {
  // A 48 x 12 dot label in each case: at 203 dpi it would be a third
  // narrower, and the picture cut off.
  struct Case {
    const char *size;
    unsigned dpi;
    const char *before;  // in the label, before the bitmap
  };
  // 0.160 in at 300 dpi and 0.080 in at 600 dpi are both 48 dots; 4.1 mm at 300 dpi is 48.4,
  // rounded to 48. In the last case an empty bitmap comes first and must not settle the resolution
  // before the real one is seen.
  const Case cases[] = {
      {"SIZE 0.160,0.040", 300, ""},
      {"SIZE 4.1 mm,1.0 mm", 300, ""},
      {"SIZE 0.080,0.020", 600, ""},
      {"SIZE 0.160,0.040", 300, "BITMAP 0,0,0,0,1,\r\n"},
  };
  std::string data;
  std::vector<std::string> label;
  for (int y = 0; y < 12; ++y) {
    std::string row;
    for (int x = 0; x < 48; ++x) {
      // The slanted pattern gives away shifted or swapped rows, and the solid column at x = 47
      // would be missing if the picture were cut off on the right.
      row += (x + 2 * y) % 7 == 0 || x == 47 ? '#' : '.';
    }
    for (int b = 0; b < 6; ++b) {
      unsigned byte = 0;
      for (int bit = 0; bit < 8; ++bit) {
        // Packs the row with the leftmost dot in the top bit, and leaves the bit clear for black.
        // Row 0 is black at dots 0 and 7, so its first byte is 0x7e.
        byte |= row[b * 8 + bit] == '#' ? 0 : 0x80u >> bit;
      }
      data.push_back(static_cast<char>(byte));
    }
    label.push_back(row);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.size) + (*c.before ? " after an empty bitmap" : ""));
    const std::string stream = std::string(c.size) + "\r\nCLS\r\n" + c.before +
                               "BITMAP 0,0,6,12,1," + data + "\r\nPRINT 1,1\r\n";
    druvtest::TempDir dir;
    const druvtest::RunResult run = RunInspect({"--png", dir.path(), "-"}, stream);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("(48 x 12 dots at " + std::to_string(c.dpi) + " dpi)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Problems: none"), std::string::npos) << run.out;
    EXPECT_EQ(ReadPng(dir.file("label-001.png")).rows, Outlined(label));
    EXPECT_EQ(PngDpi(dir.file("label-001.png")), c.dpi);
  }

  // --dpi wins, and then the bitmap does not fit.
  druvtest::RunResult run;
  const Picture picture =
      DrawOne("SIZE 0.160,0.040\r\n" + Label("0,0,6,12,1,", data), {"--dpi", "203"}, &run);
  // Status 1 reports the problem, but the picture is still written, cut to the label.
  EXPECT_EQ(run.status, 1);
  // 0.160 in at 203 dpi is 32 dots, and the outline adds two.
  EXPECT_EQ(picture.width, 34u);
  EXPECT_NE(run.out.find("BITMAP of 48 x 12 dots is wider than the label: 0.160 in = 32 dots at "
                         "203 dpi"),
            std::string::npos)
      << run.out;
}

// Checks that a new SIZE applies from the next label on and holds for the labels after it, and
// that an unfinished label at the end of the stream is not dropped.
TEST(InspectPng, WritesOnePictureForEachLabelAtItsOwnSize) {
  // The second label is smaller; the third is cut off inside its bitmap and
  // is drawn as far as it came.
  const std::string stream = "SIZE 2.000,1.000\r\n" + SmallLabel() + "SIZE 1.000,0.500\r\n" +
                             SmallLabel() + "CLS\r\nBITMAP 0,0,1,4,1,\x00\x00"s;
  druvtest::TempDir dir;
  // The folder "new" does not exist yet, so the tool has to make it. The arguments also cover the
  // --dpi=8 spelling and the reading of standard input without a "-".
  const druvtest::RunResult run = RunInspect({"--png", dir.path() + "/new", "--dpi=8"}, stream);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  ASSERT_EQ(dir.entries(), std::vector<std::string>{"new"});
  const std::string out = dir.path() + "/new/";
  EXPECT_EQ(ReadPng(out + "label-001.png").width, 18u);
  EXPECT_EQ(ReadPng(out + "label-002.png").width, 10u);
  // One inch by half an inch at 8 dpi is 8 x 4 dots. Two of the four zero bytes arrived, giving
  // two black rows; the rows that never came stay white.
  EXPECT_EQ(ReadPng(out + "label-003.png").rows,
            Outlined({"########", "########", "........", "........"}));
}

// ---------------------------------------------------------------------------
// The tool

TEST(InspectTool, SummarisesTheExampleJob) {
  druvtest::TempDir dir;
  druvtest::WriteFile(dir.file("job.druv"), ExampleJob());
  const druvtest::RunResult run = RunInspect({dir.file("job.druv")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The byte count is computed from the job, so it follows changes to the example. The text must
  // open the output, whereas the lines below may stand anywhere in it.
  const std::string first =
      "DRUV job: " + std::to_string(ExampleJob().size()) + " bytes, 1 label, 2 to print\n";
  EXPECT_EQ(run.out.substr(0, first.size()), first);
  // The dots come from SIZE and the resolution found: 2.000 x 203 = 406 and 1.200 x 203 = 243.6,
  // rounded to 244.
  for (const char *line : {
           "  label size   2.000 x 1.200 in = 50.8 x 30.5 mm (406 x 244 dots at 203 dpi)\n",
           "  sensing      gap 0.120 in, offset 0.000 in\n",
           "  speed        4\n",
           "  density      8\n",
           "  ribbon       on\n",
           "  direction    1, not mirrored\n",
           "  reference    0,0 dots\n",
           "  offset       0.000 in\n",
           "  shift        0 dots\n",
           "  post-action  cut after every 2 labels (TEAR OFF, PEEL OFF, PARTIAL_CUTTER OFF)\n",
           "  label 1 (byte 189): bitmap 400 x 240 dots at 0,0; 2 copies; no REVERSE\n",
           "Problems: none\n",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin\n" << run.out;
  }
  // Standard input, named or not, reads the same.
  EXPECT_EQ(RunInspect({"-"}, ExampleJob()).out, run.out);
  EXPECT_EQ(RunInspect({}, ExampleJob()).out, run.out);
}

// The same fault is read from the plain and the JSON output, so the two must agree on its offset
// and on the exit status.
TEST(InspectTool, ListsProblemsWithOffsetsAndFailsOnThem) {
  const std::string stream =
      ExampleSetup() + "CLS\r\nBITMAP 0,0,2,2,1,\x01\x02\x03\r\nPRINT 1,1\r\n";
  const druvtest::RunResult text = RunInspect({"-"}, stream);
  EXPECT_EQ(text.status, 1);
  const std::string bitmap = std::to_string(At(stream, "BITMAP"));
  // The fault is the LF before PRINT. BITMAP stands at 194, its 17-byte header puts the data at
  // 211, and the fourth claimed byte is the CR at 214; the reader then wants CR at 215 and finds
  // LF.
  const std::string fault = std::to_string(At(stream, "PRINT") - 1);
  EXPECT_NE(text.out.find("Problems: 1\n  byte " + fault + ": BITMAP at byte " + bitmap +
                          " claims 2 x 2 = 4 data"),
            std::string::npos)
      << text.out;

  const druvtest::RunResult json = RunInspect({"--json"}, stream);
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"ok\": false"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"offset\": " + fault + ", \"message\": \"BITMAP at byte " + bitmap),
            std::string::npos)
      << json.out;
}

// Adds a control character and a REVERSE to the example, so that escaping and the list of areas
// are covered as well.
TEST(InspectTool, PrintsTheJobAsJson) {
  const std::string stream = "START \x01\r\n" + ExampleSetup() + "CLS\r\nBITMAP 0,0,50,240,1," +
                             ExampleBitmap() + "\r\nREVERSE 0,0,406,244\r\nPRINT 1,2\r\n";
  const druvtest::RunResult run = RunInspect({"--json", "-"}, stream);
  EXPECT_EQ(run.status, 0) << run.out;
  // The length of 9 counts the CR LF after the seven characters of the user's line, while the text
  // leaves it out. The byte 0x01 has to appear as an escape, because JSON allows no raw control
  // characters in strings.
  for (const char *part : {
           "\"ok\": true",
           "\"width\": {\"value\": 2, \"unit\": \"in\", \"inches\": 2, \"mm\": 50.8}",
           "\"sensing\": \"gap\"",
           "\"speed\": 4",
           "\"density\": 8",
           "\"ribbon\": true",
           "\"cutter\": \"2\"",
           "\"sets\": 1, \"copies\": 2",
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one part in two lines.
           "\"x\": 0, \"y\": 0, \"width_bytes\": 50, \"width\": 400, \"height\": 240, "
           "\"mode\": 1, \"claimed\": 12000, \"received\": 12000",
           "\"reverse\": [{\"x\": 0, \"y\": 0, \"width\": 406, \"height\": 244}]",
           "{\"offset\": 0, \"length\": 9, \"label\": 0, \"in_label\": false, "
           "\"text\": \"START \\u0001\"}",
           "\"problems\": []",
       }) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\nin\n" << run.out;
  }
}

TEST(InspectTool, JsonLengthsHaveThePrecisionOfTheJob) {
  struct Case {
    const char *name;
    std::string stream;
    std::vector<std::string> parts;
  };
  // The converted values are rounded: 0.12 in is 3.048 mm and is printed as 3.05, and 30.5 mm is
  // 1.2008 in and is printed as 1.201. The value in the job's own unit comes back as it was
  // written.
  const Case cases[] = {
      {"inches",
       "SIZE 4.000,6.000\r\nGAP 0.120,0.000\r\n" + Label("0,0,150,1,1,", std::string(150, '\xff')),
       {"\"length\": {\"value\": 6, \"unit\": \"in\", \"inches\": 6, \"mm\": 152.4}",
        "\"gap_height\": {\"value\": 0.12, \"unit\": \"in\", \"inches\": 0.12, \"mm\": 3.05}",
        "\"dpi\": 300", "\"dpi_from\": \"bitmaps\""}},
      {"millimetres",
       "SIZE 50.8 mm,30.5 mm\r\nOFFSET 1.3 mm\r\n" + SmallLabel(),
       {"\"length\": {\"value\": 30.5, \"unit\": \"mm\", \"inches\": 1.201, \"mm\": 30.5}",
        "\"offset\": {\"value\": 1.3, \"unit\": \"mm\", \"inches\": 0.051, \"mm\": 1.3}",
        "\"dpi\": 203"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const druvtest::RunResult run = RunInspect({"--json"}, c.stream);
    EXPECT_EQ(run.status, 0) << run.out;
    for (const std::string &part : c.parts) {
      EXPECT_NE(run.out.find(part), std::string::npos) << part << "\nin\n" << run.out;
    }
    // No number carries the noise of binary fractions.
    EXPECT_FALSE(std::regex_search(run.out, std::regex("[0-9]\\.[0-9]{4}"))) << run.out;
  }
}

// Status 2 sets a refused call apart from status 1, which means that the stream was read and has
// problems.
TEST(InspectTool, RefusesWhatItCannotDo) {
  druvtest::TempDir dir;
  // An ordinary file, used below as if it were a folder, so that the folder for the pictures
  // cannot be made.
  druvtest::WriteFile(dir.file("file"), "");
  const std::vector<std::vector<std::string>> cases = {
      {"--dpi", "0"},
      {"--dpi", "many"},
      {"--png"},
      {"--frobnicate"},
      {"a.druv", "b.druv"},
      {dir.file("missing.druv")},
      {"--png", dir.file("file") + "/sub", "-"},
  };
  // A readable label waits on standard input in each run, so the refusal comes from the arguments
  // and not from a lack of input.
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(args[0]);
    const druvtest::RunResult run = RunInspect(args, SmallLabel());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("druv-inspect: "), std::string::npos) << run.err;
  }
}

TEST(InspectTool, BadInputGivesProblemsNotACrash) {
  struct Case {
    const char *name;
    std::string stream;
  };
  const std::string job = ExampleJob();
  // 40 bytes end inside the SPEED line, and 5000 bytes end well inside the bitmap, whose data
  // starts at 214.
  const Case cases[] = {
      {"truncated in the setup", job.substr(0, 40)},
      {"truncated in the bitmap", job.substr(0, 5000)},
      {"a BITMAP claiming 2^31 bytes",
       "SIZE 4.000,6.000\r\nCLS\r\nBITMAP 0,0,65536,32768,1," + std::string(100000, '\x0f')},
      {"binary noise", Noise(7, 1 << 20, false)},
      {"noise with command pieces", Noise(8, 1 << 20, true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    druvtest::TempDir dir;
    // Each stream is read twice, once for the plain summary and once for JSON with pictures, so
    // that both outputs and the drawing have to cope with it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-"}, {"--json", "--png", dir.path(), "-"}}) {
      const druvtest::RunResult run = RunInspect(args, c.stream);
      // Exactly 1 is wanted: the input is reported as faulty, not passed with 0 or refused with 2.
      EXPECT_EQ(run.status, 1) << run.err;
    }
  }
}

// Covers a job far larger than a single read, and a summary that must still list the last label.
TEST(InspectTool, SummarisesAHundredLargeLabels) {
  // 4 x 6 inches at 300 dpi: 150 x 1800 bytes per label, 27 MB in all, read
  // from a file in pieces.
  druvtest::TempDir dir;
  std::string stream = "SIZE 4.000,6.000\r\nGAP 0.120,0.000\r\n";
  // The bitmap fills its label exactly, 150 x 8 = 1200 dots by 1800 rows, so at 300 dpi there is
  // no problem and the status must be 0.
  const std::string data(150 * 1800, '\xf0');
  for (int i = 0; i < 100; ++i) {
    stream += Label("0,0,150,1800,1,", data);
  }
  druvtest::WriteFile(dir.file("big.druv"), stream);
  stream.clear();
  const druvtest::RunResult run = RunInspect({"--dpi", "300", dir.file("big.druv")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("100 labels, 100 to print"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(1200 x 1800 dots at 300 dpi)"), std::string::npos) << run.out;
  // Shows that the list of labels is not shortened before the hundredth.
  EXPECT_NE(run.out.find("  label 100 (byte "), std::string::npos) << run.out;
}

}  // namespace
