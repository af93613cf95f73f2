/*
 * Checks the exact bytes that the DRUV_Send functions write to standard output for a given DEVMODE
 * record. Most tests start from a fresh ExampleRecord, change a few fields, run one writer under
 * CaptureStdout and compare its text with literal lines. Table-driven cases cover number formats,
 * rounding and the fields that switch a line on or off; others cover the raw user blocks. The last
 * test runs the writers in job order with a bitmap between page start and page end, and compares
 * the whole stream with ExampleJob.
 */
#include "druv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "output.h"
#include "rastertodruv.h"
#include "test_util.h"

namespace {

using druvtest::ExampleRecord;
using Lines = std::vector<std::string>;

// Fills a user block and its length separately, so a test can claim more or fewer bytes than it
// stores. The block's bit in dmFields is left alone: the caller must set it, or the block is not
// sent.
void SetBlock(unsigned char (&block)[DM_CMD_SIZE], std::uint16_t &length, const std::string &bytes,
              std::uint16_t sent) {
  // The copy has no bound of its own, so bytes must hold at most DM_CMD_SIZE characters. The rest
  // of the block keeps its former content.
  std::memcpy(block, bytes.data(), bytes.size());
  length = sent;
}

// Takes the record by value, so the writer gets a pointer to a private copy and one record can
// serve several calls.
std::string JobStart(DEVMODE dm) {
  return druvtest::CaptureStdout([&] { DRUV_SendJobStart(FilterJob(), &dm); });
}

std::string PageStart(DEVMODE dm) {
  return druvtest::CaptureStdout([&] { DRUV_SendPageStart(FilterJob(), &dm); });
}

std::string PageEnd(DEVMODE dm) {
  return druvtest::CaptureStdout([&] { DRUV_SendPageEnd(FilterJob(), &dm); });
}

// Has the same signature as the other three helpers, which lets BlockCase::write point to
// whichever one a case needs.
std::string JobEnd(DEVMODE dm) {
  return druvtest::CaptureStdout([&] { DRUV_SendJobEnd(FilterJob(), &dm); });
}

// The lines of a stream that begin with one of the prefixes, in stream order.
Lines Select(const std::string &stream, const Lines &prefixes) {
  Lines selected;
  for (const std::string &line : druvtest::SplitLines(stream)) {
    for (const std::string &prefix : prefixes) {
      if (line.starts_with(prefix)) {
        selected.push_back(line);
        // Stops at the first matching prefix, so a line that fits two of them is still listed
        // once.
        break;
      }
    }
  }
  return selected;
}

// Both sensing commands are selected together, so a case that expects GAP also fails if a BLINE
// line appears, and the other way round.
const Lines kMedia = {"GAP ", "BLINE "};
// Selecting the four settings together checks their order as well as their values.
const Lines kPostActions = {"SET TEAR ", "SET PEEL ", "SET CUTTER ", "SET PARTIAL_CUTTER "};

// One row of the setup table: a change to the example record, the prefixes to look for, and the
// lines that must come out.
struct SetupCase {
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*tweak)(DEVMODE &);
  Lines prefixes;
  // Compared as a whole list in stream order; an empty list means that no line with these prefixes
  // may be written.
  Lines expected;
};

TEST(DruvJobStart, WritesEachSetupLineInItsFormat) {
  const SetupCase cases[] = {
      // Label size.
      {"size in inches", [](DEVMODE &) {}, {"SIZE "}, {"SIZE 2.000,1.200"}},
      {"size in millimetres",
       [](DEVMODE &dm) { dm.dmMetric = 1; },
       {"SIZE "},
       {"SIZE 50.8 mm,30.5 mm"}},
      {"millimetres multiply, then divide, in double",
       [](DEVMODE &dm) {
         // 162 * 25.4 / 72 is 57.15 and 234 * 25.4 / 72 is 82.55, both decimal ties at one digit.
         // The tiny error of the double result decides the last digit, here up to 57.2 and down to
         // 82.5, so another order of operations or a narrower type could change the output.
         dm.dmMetric = 1;
         dm.dmPaperWidth = 162.0f;
         dm.dmPaperLength = 234.0f;
       },
       {"SIZE "},
       {"SIZE 57.2 mm,82.5 mm"}},
      {"any non-zero unit is millimetres",
       [](DEVMODE &dm) { dm.dmMetric = 7; },
       {"SIZE "},
       {"SIZE 50.8 mm,30.5 mm"}},

      // Media sensing.
      {"gap in inches", [](DEVMODE &) {}, kMedia, {"GAP 0.120,0.000"}},
      {"gap in millimetres", [](DEVMODE &dm) { dm.dmMetric = 1; }, kMedia, {"GAP 3.0 mm,0.0 mm"}},
      {"gap divides in 32-bit floats",
       [](DEVMODE &dm) { dm.dmGapHeight = 8.46f; },
       kMedia,
       {"GAP 0.117,0.000"}},
      {"black mark in inches",
       [](DEVMODE &dm) {
         // For this media type the second number carries the offset: 3.6 / 72 = 0.050, after the
         // height of 0.120.
         dm.dmMediaType = 1;
         dm.dmGapOffset = 3.6f;
       },
       kMedia,
       {"BLINE 0.120,0.050"}},
      {"black mark in millimetres",
       [](DEVMODE &dm) {
         dm.dmMediaType = 1;
         dm.dmMetric = 1;
         // 3.6 * 25.4 / 72 = 1.27, printed with one decimal as 1.3.
         dm.dmGapOffset = 3.6f;
       },
       kMedia,
       {"BLINE 3.0 mm,1.3 mm"}},
      {"continuous media in inches",
       [](DEVMODE &dm) {
         dm.dmMediaType = 2;
         // The offset is set to show that it is ignored here: both GAP lines are fixed text.
         dm.dmGapOffset = 5.0f;
       },
       kMedia,
       {"GAP 2,0", "GAP 0,0"}},
      {"continuous media in millimetres",
       [](DEVMODE &dm) {
         dm.dmMediaType = 2;
         // The unit changes nothing for this media type; the two lines carry no "mm".
         dm.dmMetric = 1;
       },
       kMedia,
       {"GAP 2,0", "GAP 0,0"}},
      {"unknown media type", [](DEVMODE &dm) { dm.dmMediaType = 3; }, kMedia, {}},

      // Speed and darkness depend on their bits.
      {"whole speed", [](DEVMODE &) {}, {"SPEED "}, {"SPEED 4"}},
      {"speed with tenths", [](DEVMODE &dm) { dm.dmPrintSpeed = 15; }, {"SPEED "}, {"SPEED 1.5"}},
      {"speed below one", [](DEVMODE &dm) { dm.dmPrintSpeed = 5; }, {"SPEED "}, {"SPEED 0.5"}},
      {"speed without its bit", [](DEVMODE &dm) { dm.dmFields &= ~DM_PRINTSPEED; }, {"SPEED "}, {}},
      {"darkness", [](DEVMODE &) {}, {"DENSITY "}, {"DENSITY 8"}},
      {"darkness without its bit",
       [](DEVMODE &dm) { dm.dmFields &= ~DM_DARKNESS; },
       {"DENSITY "},
       {}},

      // Ribbon.
      {"transfer media", [](DEVMODE &) {}, {"SET RIBBON"}, {"SET RIBBON ON"}},
      {"direct thermal",
       [](DEVMODE &dm) { dm.dmMediaMethod = 1; },
       {"SET RIBBON"},
       {"SET RIBBON OFF"}},
      {"normal media method", [](DEVMODE &dm) { dm.dmMediaMethod = 0; }, {"SET RIBBON"}, {}},
      {"unknown media method", [](DEVMODE &dm) { dm.dmMediaMethod = 3; }, {"SET RIBBON"}, {}},

      // Direction.
      {"mirror set",
       [](DEVMODE &dm) {
         // The second DIRECTION number becomes 1 only with both the bit and the value set; the
         // next case sets the value alone and expects 0.
         dm.dmFields |= DM_MIRRORIMAGE;
         dm.dmMirrorImage = 1;
       },
       {"DIRECTION "},
       {"DIRECTION 1,1"}},
      {"mirror without its bit",
       [](DEVMODE &dm) { dm.dmMirrorImage = 1; },
       {"DIRECTION "},
       {"DIRECTION 1,0"}},

      // Reference point: double arithmetic, exact halves to even.
      {"reference halves go to even",
       [](DEVMODE &dm) {
         // 108 * 203 / 72 = 304.5 goes down to 304, while 36 * 203 / 72 = 101.5 goes up to 102.
         // Rounding halves away from zero would give 305 for the first.
         dm.dmAdjustHorizontal = 108.0f;
         dm.dmAdjustVertical = 36.0f;
       },
       {"REFERENCE "},
       {"REFERENCE 304,102"}},
      {"reference uses each axis' resolution",
       [](DEVMODE &dm) {
         // Only the horizontal resolution changes: 36 * 300 / 72 = 150 across, while down stays at
         // 101.5, rounded to 102.
         dm.dmPrintQuality = 300;
         dm.dmAdjustHorizontal = 36.0f;
         dm.dmAdjustVertical = 36.0f;
       },
       {"REFERENCE "},
       {"REFERENCE 150,102"}},
      {"reference computes in double",
       [](DEVMODE &dm) {
         dm.dmPrintQuality = 300;
         // The float nearest to 72.12 lies slightly above it, so in double 72.12f * 300 / 72 is
         // just over 300.5 and rounds to 301. In 32-bit floats the excess is lost and the tie
         // would go to 300.
         dm.dmAdjustHorizontal = 72.12f;
       },
       {"REFERENCE "},
       {"REFERENCE 301,0"}},

      // Feed offset.
      {"offset in inches",
       [](DEVMODE &dm) { dm.dmFeedOffset = 7.2f; },
       {"OFFSET "},
       {"OFFSET 0.100"}},
      {"offset divides in 32-bit floats",
       [](DEVMODE &dm) { dm.dmFeedOffset = 8.46f; },
       {"OFFSET "},
       {"OFFSET 0.117"}},
      {"offset in millimetres",
       [](DEVMODE &dm) {
         dm.dmMetric = 1;
         // 7.2 * 25.4 / 72 = 2.54, printed as 2.5.
         dm.dmFeedOffset = 7.2f;
       },
       {"OFFSET "},
       {"OFFSET 2.5 mm"}},
      {"small negative offset keeps its sign",
       [](DEVMODE &dm) { dm.dmFeedOffset = -0.01f; },
       {"OFFSET "},
       {"OFFSET -0.000"}},
      {"small negative offset in millimetres",
       [](DEVMODE &dm) {
         dm.dmMetric = 1;
         // About -0.0035 mm: the digits round to zero but the minus sign stays in the text.
         dm.dmFeedOffset = -0.01f;
       },
       {"OFFSET "},
       {"OFFSET -0.0 mm"}},

      // Vertical shift: always dots of the vertical resolution.
      {"small negative shift keeps its sign",
       [](DEVMODE &dm) { dm.dmVerticalOffset = -0.1f; },
       {"SHIFT "},
       {"SHIFT -0"}},
      {"shift half goes to even",
       [](DEVMODE &dm) { dm.dmVerticalOffset = 108.0f; },
       {"SHIFT "},
       {"SHIFT 304"}},
      {"shift computes in double",
       [](DEVMODE &dm) {
         // The same value as in the reference case, this time scaled by dmYResolution, so it too
         // must give 301 and not 300.
         dm.dmYResolution = 300;
         dm.dmVerticalOffset = 72.12f;
       },
       {"SHIFT "},
       {"SHIFT 301"}},
      {"shift in dots in millimetre mode",
       [](DEVMODE &dm) {
         dm.dmMetric = 1;
         dm.dmYResolution = 300;
         // -36 * 300 / 72 = -150 dots; the metric flag has no effect on this line.
         dm.dmVerticalOffset = -36.0f;
       },
       {"SHIFT "},
       {"SHIFT -150"}},

      // Post actions: the settings switched off first, the one switched on last.
      {"no post action",
       [](DEVMODE &dm) { dm.dmPostAction = 0; },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET CUTTER OFF", "SET PARTIAL_CUTTER OFF"}},
      {"tear off ignores the cut count",
       [](DEVMODE &dm) {
         // The cut count would matter only to the cutter settings. TEAR moves from the front of
         // the list to its end because it is the one switched on.
         dm.dmPostAction = 1;
         dm.dmOccurrence = 2;
       },
       kPostActions,
       {"SET PEEL OFF", "SET CUTTER OFF", "SET PARTIAL_CUTTER OFF", "SET TEAR ON"}},
      {"peel off",
       [](DEVMODE &dm) { dm.dmPostAction = 2; },
       kPostActions,
       {"SET TEAR OFF", "SET CUTTER OFF", "SET PARTIAL_CUTTER OFF", "SET PEEL ON"}},
      {"cut at the specified interval",
       [](DEVMODE &) {},
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET PARTIAL_CUTTER OFF", "SET CUTTER 2"}},
      {"cut once per job",
       [](DEVMODE &dm) {
         // Copies times pages: 3 * 4 = 12, so the cut falls after the job's last label.
         dm.dmOccurrence = 2;
         dm.dmCopies = 3;
         dm.dmDocPages = 4;
       },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET PARTIAL_CUTTER OFF", "SET CUTTER 12"}},
      {"cut count of the largest job",
       [](DEVMODE &dm) {
         // 65535 * 65535 = 4294836225 fits in 32 unsigned bits but not in a signed 32-bit int, so
         // both the product and its format must be unsigned or wider.
         dm.dmOccurrence = 2;
         dm.dmCopies = 65535;
         dm.dmDocPages = 65535;
       },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET PARTIAL_CUTTER OFF", "SET CUTTER 4294836225"}},
      {"cut after the copies",
       [](DEVMODE &dm) {
         // This occurrence counts the copies alone and leaves dmDocPages out of the product.
         dm.dmOccurrence = 1;
         dm.dmCopies = 3;
       },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET PARTIAL_CUTTER OFF", "SET CUTTER 3"}},
      {"cut every label",
       [](DEVMODE &dm) { dm.dmOccurrence = 0; },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET PARTIAL_CUTTER OFF", "SET CUTTER 1"}},
      {"unknown occurrence cuts every label",
       [](DEVMODE &dm) { dm.dmOccurrence = 4; },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET PARTIAL_CUTTER OFF", "SET CUTTER 1"}},
      {"partial cut every label",
       [](DEVMODE &dm) {
         // The partial cutter takes its count by the same rules as the full one; only the setting
         // that carries it differs.
         dm.dmPostAction = 4;
         dm.dmOccurrence = 0;
       },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET CUTTER OFF", "SET PARTIAL_CUTTER 1"}},
      {"partial cut at the specified interval",
       [](DEVMODE &dm) {
         dm.dmPostAction = 4;
         dm.dmCutInterval = 5;
       },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET CUTTER OFF", "SET PARTIAL_CUTTER 5"}},
      {"unknown post action",
       [](DEVMODE &dm) { dm.dmPostAction = 5; },
       kPostActions,
       {"SET TEAR OFF", "SET PEEL OFF", "SET CUTTER OFF", "SET PARTIAL_CUTTER OFF"}},
  };
  for (const SetupCase &c : cases) {
    // A fresh record for each case keeps one tweak from leaking into the next.
    DEVMODE dm = ExampleRecord();
    c.tweak(dm);
    EXPECT_EQ(Select(JobStart(dm), c.prefixes), c.expected) << c.name;
  }
}

TEST(DruvJobStart, RecordWithoutOptionsGivesTheBareSetupInOrder) {
  // Zeroed fields and no option bits: speed and density lack their bits and media method 0 writes
  // no ribbon line, so these three lines are absent. Post action 0 still switches its four
  // settings off.
  DEVMODE dm{};
  dm.dmFields = DM_FROMPPD;
  dm.dmPaperWidth = 144.0f;
  dm.dmPaperLength = 86.4f;
  dm.dmGapHeight = 8.64f;
  dm.dmCopies = 1;
  dm.dmPrintQuality = 300;
  dm.dmYResolution = 300;
  EXPECT_EQ(druvtest::SplitLines(JobStart(dm)),
            (Lines{"SIZE 2.000,1.200", "GAP 0.120,0.000", "DIRECTION 1,0", "REFERENCE 0,0",
                   "OFFSET 0.000", "SHIFT 0", "SET TEAR OFF", "SET PEEL OFF", "SET CUTTER OFF",
                   "SET PARTIAL_CUTTER OFF"}));
}

TEST(DruvJobStart, StartJobBlockComesFirstAndRaw) {
  DEVMODE dm = ExampleRecord();
  dm.dmFields |= DM_CMDSTARTJOB;
  // The explicit size of 3 keeps the embedded zero byte; without it the string would end after the
  // tilde.
  SetBlock(dm.dmCmdStartJob, dm.dmCmdStartJobLength, std::string("~\0X", 3), 3);
  const std::string out = JobStart(dm);
  // "SIZE 2.000,1.200" is 16 characters plus CR and LF, hence 18 after the 3 raw bytes. No line
  // end may stand between them.
  EXPECT_EQ(out.substr(0, 3 + 18), std::string("~\0X", 3) + "SIZE 2.000,1.200\r\n");
}

TEST(DruvJobStart, EveryLineEndsInCarriageReturnLineFeed) {
  DEVMODE dm = ExampleRecord();
  const std::string out = JobStart(dm);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.ends_with("\r\n"));
  // The check above sees just the last line; this loop finds a bare line feed inside the stream.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      EXPECT_EQ(out[i - 1], '\r') << "at byte " << i;
    }
  }
}

struct FramingCase {
  const char *name;
  void (*tweak)(DEVMODE &);
  Lines expected;
};

TEST(DruvPageEnd, WritesReverseAndPrintLines) {
  const FramingCase cases[] = {
      {"copies printed by one line", [](DEVMODE &) {}, {"PRINT 1,2"}},
      {"three copies without collation", [](DEVMODE &dm) { dm.dmCopies = 3; }, {"PRINT 1,3"}},
      {"collated labels print once",
       [](DEVMODE &dm) {
         // With collation the PRINT count is 1 whatever dmCopies says; the case before shows 3 for
         // the same copies.
         dm.dmCopies = 3;
         dm.dmCollate = 1;
       },
       {"PRINT 1,1"}},
      {"any non-zero collation",
       [](DEVMODE &dm) {
         dm.dmCopies = 3;
         dm.dmCollate = 2;
       },
       {"PRINT 1,1"}},
      {"negative image at 203 dpi",
       [](DEVMODE &dm) {
         // The area is the label in dots: 144 * 203 / 72 = 406 wide and 86.4 * 203 / 72 = 243.6,
         // rounded to 244, high. REVERSE must come before PRINT.
         dm.dmFields |= DM_NEGATIVEIMAGE;
         dm.dmNegativeImage = 1;
       },
       {"REVERSE 0,0,406,244", "PRINT 1,2"}},
      {"negative image at 300 dpi",
       [](DEVMODE &dm) {
         dm.dmFields |= DM_NEGATIVEIMAGE;
         dm.dmNegativeImage = 1;
         dm.dmPrintQuality = 300;
         dm.dmYResolution = 300;
       },
       {"REVERSE 0,0,600,360", "PRINT 1,2"}},
      {"negative image uses each axis' resolution",
       [](DEVMODE &dm) {
         dm.dmFields |= DM_NEGATIVEIMAGE;
         dm.dmNegativeImage = 1;
         // Width follows dmPrintQuality (406 at 203) and height follows dmYResolution (360 at
         // 300).
         dm.dmYResolution = 300;
       },
       {"REVERSE 0,0,406,360", "PRINT 1,2"}},
      {"reverse computes in 32-bit floats",
       [](DEVMODE &dm) {
         dm.dmFields |= DM_NEGATIVEIMAGE;
         dm.dmNegativeImage = 1;
         dm.dmPrintQuality = 300;
         dm.dmYResolution = 300;
         // Here the product is exactly 300.5 in 32-bit floats and goes to the even 300, unlike
         // REFERENCE and SHIFT, which give 301 for this value. Moving the calculation to double
         // would break this case.
         dm.dmPaperWidth = 72.12f;
       },
       {"REVERSE 0,0,300,360", "PRINT 1,2"}},
      {"reverse length computes in 32-bit floats",
       [](DEVMODE &dm) {
         dm.dmFields |= DM_NEGATIVEIMAGE;
         dm.dmNegativeImage = 1;
         dm.dmPrintQuality = 300;
         dm.dmYResolution = 300;
         dm.dmPaperLength = 72.12f;
       },
       {"REVERSE 0,0,600,300", "PRINT 1,2"}},
      {"negative image without its bit",
       [](DEVMODE &dm) { dm.dmNegativeImage = 1; },
       {"PRINT 1,2"}},
      {"negative image bit with the value off",
       [](DEVMODE &dm) { dm.dmFields |= DM_NEGATIVEIMAGE; },
       {"PRINT 1,2"}},
  };
  for (const FramingCase &c : cases) {
    DEVMODE dm = ExampleRecord();
    c.tweak(dm);
    EXPECT_EQ(druvtest::SplitLines(PageEnd(dm)), c.expected) << c.name;
  }
}

TEST(DruvPageStart, WritesClearCommand) { EXPECT_EQ(PageStart(ExampleRecord()), "CLS\r\n"); }

TEST(DruvJobEnd, WritesNothingWithoutEndJobBlock) { EXPECT_EQ(JobEnd(ExampleRecord()), ""); }

// Where each user block goes: the stream of its writer with the block "<>".
struct BlockCase {
  const char *name;
  std::uint32_t selector;
  // Pointers to members let a single loop body fill and clear whichever block the case names.
  unsigned char (DEVMODE::*data)[DM_CMD_SIZE];
  std::uint16_t DEVMODE::*length;
  std::string (*write)(DEVMODE);
  std::string expected;
};

TEST(DruvUserCommand, EachBlockStandsInItsPlace) {
  const BlockCase cases[] = {
      {"StartJob before the size", DM_CMDSTARTJOB, &DEVMODE::dmCmdStartJob,
       &DEVMODE::dmCmdStartJobLength, JobStart, "<>SIZE 2.000,1.200\r\n"},
      {"StartLabel after the clear", DM_CMDSTARTLABEL, &DEVMODE::dmCmdStartLabel,
       &DEVMODE::dmCmdStartLabelLength, PageStart, "CLS\r\n<>"},
      {"EndLabel after the print", DM_CMDENDLABEL, &DEVMODE::dmCmdEndLabel,
       &DEVMODE::dmCmdEndLabelLength, PageEnd, "PRINT 1,2\r\n<>"},
      {"EndJob alone at the end", DM_CMDENDJOB, &DEVMODE::dmCmdEndJob, &DEVMODE::dmCmdEndJobLength,
       JobEnd, "<>"},
  };
  for (const BlockCase &c : cases) {
    DEVMODE dm = ExampleRecord();
    dm.dmFields |= c.selector;
    SetBlock(dm.*c.data, dm.*c.length, "<>", 2);
    // Just the start of the stream is compared, since a writer such as job start goes on with
    // further lines after the block.
    EXPECT_EQ(c.write(dm).substr(0, c.expected.size()), c.expected) << c.name;

    // A set bit with length 0, or a length without the bit, sends nothing.
    DEVMODE empty = dm;
    empty.*c.length = 0;
    DEVMODE unset = dm;
    // Bytes and length stay in place, so only the cleared bit can keep the block out.
    unset.dmFields &= ~c.selector;
    EXPECT_EQ(c.write(empty).find("<>"), std::string::npos) << c.name;
    EXPECT_EQ(c.write(unset).find("<>"), std::string::npos) << c.name;
  }
}

// Separates what the block holds, what its length field claims, and what must reach the output.
struct RawCase {
  const char *name;
  std::string buffer;
  std::uint16_t length;
  std::string sent;
};

TEST(DruvUserCommand, SendsExactlyTheLengthUnchanged) {
  const std::string full(DM_CMD_SIZE, 'z');
  // The length field alone decides how much is sent: zero bytes do not end the text, and a claim
  // of 2000 is limited to DM_CMD_SIZE.
  const RawCase cases[] = {
      {"no line end added", "AB", 2, "AB"},
      {"CR, LF and zero bytes kept", std::string("X\r\n\0Y", 5), 5, std::string("X\r\n\0Y", 5)},
      {"length past the decoded text", std::string("AB\0CD", 5), 5, std::string("AB\0CD", 5)},
      {"length shorter than the text", "ABCDEF", 3, "ABC"},
      {"whole block", full, DM_CMD_SIZE, full},
      {"length beyond the block is cut to the block", full, 2000, full},
  };
  for (const RawCase &c : cases) {
    DEVMODE dm = ExampleRecord();
    dm.dmFields |= DM_CMDSTARTLABEL;
    SetBlock(dm.dmCmdStartLabel, dm.dmCmdStartLabelLength, c.buffer, c.length);
    EXPECT_EQ(druvtest::CaptureStdout([&] {
                // The call must also return 1, even when the length had to be cut.
                EXPECT_EQ(
                    DRUV_SendUserCommand(FilterJob(), &dm, static_cast<int>(DM_CMDSTARTLABEL)), 1);
              }),
              c.sent)
        << c.name;
  }
}

TEST(DruvUserCommand, OtherSelectorsWriteNothing) {
  DEVMODE dm = ExampleRecord();
  // The four blocks are filled and enabled, so silence can come only from the selector.
  dm.dmFields |= DM_CMDSTARTJOB | DM_CMDSTARTLABEL | DM_CMDENDLABEL | DM_CMDENDJOB;
  SetBlock(dm.dmCmdStartJob, dm.dmCmdStartJobLength, "a", 1);
  SetBlock(dm.dmCmdStartLabel, dm.dmCmdStartLabelLength, "b", 1);
  SetBlock(dm.dmCmdEndLabel, dm.dmCmdEndLabelLength, "c", 1);
  SetBlock(dm.dmCmdEndJob, dm.dmCmdEndJobLength, "d", 1);
  // The selector must equal one block's constant. Two constants combined, or -1 with all bits set,
  // would match if the writer tested single bits.
  const int selectors[] = {0, static_cast<int>(DM_NEGATIVEIMAGE),
                           static_cast<int>(DM_CMDSTARTJOB | DM_CMDENDJOB), -1};
  for (int selector : selectors) {
    EXPECT_EQ(druvtest::CaptureStdout([&] { DRUV_SendUserCommand(FilterJob(), &dm, selector); }),
              "")
        << "selector " << selector;
  }
}

TEST(DruvWriter, ExampleJobByteForByte) {
  DEVMODE dm = ExampleRecord();
  // 50 bytes per row times 240 rows, matching the sizes in the BITMAP command below.
  std::string bitmap(50 * 240, '\0');
  for (std::size_t i = 0; i < bitmap.size(); ++i) {
    // The cast keeps the low 8 bits. As 37 is odd, each run of 256 bytes holds every byte value
    // once, including zero, CR, LF and the percent sign, so text handling of the data would show
    // up.
    bitmap[i] = static_cast<char>(i * 37 + 11);
  }
  // Framing by the writer, the BITMAP command as the job loop sends it.
  const std::string out = druvtest::CaptureStdout([&] {
    DRUV_SendJobStart(FilterJob(), &dm);
    DRUV_SendPageStart(FilterJob(), &dm);
    // The command ends in a comma with no line end, because the raw data must follow at once; CR
    // LF comes only after the last data byte.
    printer_printf(FilterJob(), "BITMAP %d,%d,%d,%d,%d,", 0, 0, 50, 240, 1);
    // Sent by length and not through a format, since the data contains zero bytes and percent
    // signs.
    printer_write(FilterJob(), bitmap.data(), bitmap.size());
    printer_printf(FilterJob(), "\r\n");
    DRUV_SendPageEnd(FilterJob(), &dm);
    DRUV_SendJobEnd(FilterJob(), &dm);
  });
  const std::string expected = druvtest::ExampleJob(bitmap);
  EXPECT_EQ(out, expected);
}

}  // namespace
