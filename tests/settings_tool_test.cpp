// druv-settings: what it writes into a PPD comes out of the filter's own
// option collection and decoding unchanged, and it leaves the file alone
// when it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cups_table.h"
#include "devmode.h"
#include "druv/common.h"
#include "job.h"
#include "libloader.h"
#include "test_util.h"

namespace {

using druvtest::ReadFile;
using druvtest::RunResult;
using druvtest::TempDir;
using druvtest::WriteFile;
using Bytes = std::vector<unsigned char>;

// The value ends in a slash, so a fixture's file name is appended to it directly.
const std::string kFixtures = std::string(DRUV_TEST_SOURCE_DIR) + "/fixtures/settings_tool/";

// Puts the tool's path first as argv[0], so callers pass only the subcommand and its operands. The
// PPD is always the first operand, right after the subcommand.
RunResult Tool(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {DRUV_SETTINGS_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return druvtest::Run(argv);
}

// The PPD the test's cupsGetPPD hands out: like the scheduler, a fresh
// temporary copy on every call, which the filter removes after opening.
std::string g_queue_ppd;

// Ignores the printer name and copies whatever file g_queue_ppd names, so that variable must be
// set before the filter's code asks for the PPD. The static string keeps the returned pointer
// valid until the next call, which overwrites it.
const char *CopyOfQueuePpd(const char *) {
  static std::string copy;
  // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/druvsettings.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    return nullptr;
  }
  // mkstemp is used only to reserve a unique name; WriteFile opens the file again by that name, so
  // the descriptor is not needed.
  close(fd);
  WriteFile(name, ReadFile(g_queue_ppd));
  copy = name;
  return copy.c_str();
}

// The printer-saved settings as the filter collects them from the PPD.
std::vector<std::pair<std::string, std::string>> CollectAsFilter(const std::string &ppd) {
  // Runs the filter's own GetPrinterOptions against a CUPS function table in which only cupsGetPPD
  // is replaced. The tests thus check what the filter would see, not merely what the tool wrote.
  CupsLibrary cups;
  druvtest::FillWithLinkedCups(&cups);
  // The replacement has to come after the table is filled, or the fill could put the library's own
  // function back.
  cups.cupsGetPPD = &CopyOfQueuePpd;
  g_queue_ppd = ppd;
  cups_option_t *options = nullptr;
  const int count = GetPrinterOptions(druv::FilterJobContext(), "labels", &options, &cups);
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < count; ++i) {
    // Name and value are copied into strings here because cupsFreeOptions releases the originals
    // before the list is returned.
    list.emplace_back(options[i].name, options[i].value);
  }
  cupsFreeOptions(count, options);
  FreeCupsLibrary(&cups);
  return list;
}

// The match is exact, case included, and the first hit wins. The result points into the caller's
// list, so it must not be used once that list is gone; null means the name is not there.
const std::string *Find(const std::vector<std::pair<std::string, std::string>> &list,
                        const std::string &name) {
  for (const auto &[n, v] : list) {
    if (n == name) {
      return &v;
    }
  }
  return nullptr;
}

// Every "*MivoAttrData" attribute of the file, as the CUPS library reads it.
std::vector<std::pair<std::string, std::string>> SavedAttributes(const std::string &ppd_path) {
  std::vector<std::pair<std::string, std::string>> attrs;
  ppd_file_t *ppd = ppdOpenFile(ppd_path.c_str());
  if (ppd == nullptr) {
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // by hand and an empty list goes back to the caller.
    ADD_FAILURE() << ppd_path << " does not open";
    return attrs;
  }
  for (ppd_attr_t *a = ppdFindAttr(ppd, "MivoAttrData", nullptr); a != nullptr;
       a = ppdFindNextAttr(ppd, "MivoAttrData", nullptr)) {
    // An attribute may have no value, and a std::string must not be built from a null pointer, so
    // that case is stored as an empty string.
    attrs.emplace_back(a->spec, a->value ? a->value : "");
  }
  ppdClose(ppd);
  return attrs;
}

// Counts occurrences of the needle, moving on one character after each hit. That equals the number
// of lines only for a needle that stands at most once in a line; "aa" in "aaa" counts as 2.
std::size_t CountLinesContaining(const std::string &text, const std::string &needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A copy of a fixture in a private directory, so that the directory holds
// nothing else and leftovers show.
struct PpdCopy {
  // Has to be declared before path: members are initialised in the order of declaration, and path
  // is made from dir.
  TempDir dir;
  std::string path;
  // The bytes last written by the constructor or by Put. Tests compare the file with them after a
  // refusal or after undoing an edit.
  std::string original;
  explicit PpdCopy(const std::string &fixture = "label.ppd") : path(dir.file("queue.ppd")) {
    original = ReadFile(kFixtures + fixture);
    WriteFile(path, original);
  }
  void Put(const std::string &bytes) {
    original = bytes;
    WriteFile(path, bytes);
  }
};

// The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would never
// end. The block starts with a zero byte, so anything that treats it as a C string sees it as
// empty.
Bytes AllByteValues() {
  Bytes block;
  for (int b = 0; b < 256; ++b) {
    block.push_back(static_cast<unsigned char>(b));
  }
  return block;
}

// Gives 3, 10, 17 and so on. As 7 and 256 have no common factor, the sequence repeats only after
// 256 bytes, so a lost piece or two swapped neighbours change the result.
Bytes Pattern(std::size_t size) {
  Bytes block(size);
  for (std::size_t i = 0; i < size; ++i) {
    block[i] = static_cast<unsigned char>((i * 7 + 3) % 256);
  }
  return block;
}

// Built from a range and not from a C string, so zero bytes inside the block are kept.
std::string ToText(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- Round trip ------------------------------------------------------------

TEST(SettingsTool, BlocksComeBackFromTheFiltersCollectionAndDecoding) {
  // Sizes that end the Base64 text with every kind of final group, the
  // largest block, and every byte value.
  const std::vector<std::pair<std::string, Bytes>> blocks = {
      {"StartJob", AllByteValues()},
      {"StartLabel", Pattern(1023)},
      {"EndLabel", Pattern(1)},
      {"EndJob", Pattern(2)},
  };
  // All four blocks go into the same PPD, so each one must also survive the runs that save the
  // others. Divided by 3, the sizes 256, 1023, 1 and 2 leave 1, 0, 1 and 2 bytes, which covers
  // each way Base64 can end.
  PpdCopy ppd;
  TempDir data;
  for (const auto &[keyword, block] : blocks) {
    const std::string file = data.file(keyword + ".bin");
    WriteFile(file, ToText(block));
    const RunResult r = Tool({"command", ppd.path, keyword, "--file", file});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  const auto list = CollectAsFilter(ppd.path);
  for (const auto &[keyword, block] : blocks) {
    SCOPED_TRACE(keyword);
    const std::string *text = Find(list, keyword);
    ASSERT_NE(text, nullptr);
    unsigned char decoded[DM_CMD_SIZE];
    // Filled with a value other than zero, so that the zero expected after the block can only have
    // been written by Decode.
    std::memset(decoded, 0xAA, sizeof decoded);
    Decode(text->c_str(), decoded);
    // Compared over the block's known size, since the data may hold zero bytes and its end cannot
    // be found by looking for one.
    EXPECT_EQ(Bytes(decoded, decoded + block.size()), block);
    // Unpadded text: nothing decodes past the block but the terminator.
    EXPECT_EQ(decoded[std::min(block.size(), DM_CMD_SIZE - 1)], 0);
    // The length is saved as a setting of its own, in decimal: for StartLabel the filter must find
    // LenStartLabel with the text "1023".
    const std::string *length = Find(list, "Len" + keyword);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(*length, std::to_string(block.size()));
  }

  // The filter reads at most 80 characters of any attribute value.
  for (const auto &[specifier, value] : SavedAttributes(ppd.path)) {
    EXPECT_LE(value.size(), 80u) << specifier;
  }
}

// 1023 bytes make 1364 Base64 characters, and with at most 80 characters to a value they need at
// least 18 attributes. The 13-byte text that follows fits into one, so any piece left over from
// the first run shows in the count.
TEST(SettingsTool, ANewBlockReplacesEveryPieceOfTheOld) {
  PpdCopy ppd;
  TempDir data;
  WriteFile(data.file("big"), ToText(Pattern(1023)));
  ASSERT_EQ(Tool({"command", ppd.path, "StartLabel", "--file", data.file("big")}).status, 0);
  ASSERT_EQ(Tool({"command", ppd.path, "StartLabel", "--text", "SOUND 1,100\r\n"}).status, 0);

  const std::string text = ReadFile(ppd.path);
  // The needle stops before the piece number and so matches every piece. The length is saved under
  // the specifier Options and is counted by the next check.
  EXPECT_EQ(CountLinesContaining(text, "*MivoAttrData StartLabel"), 1u) << text;
  EXPECT_EQ(CountLinesContaining(text, "LenStartLabel="), 1u) << text;
  const auto list = CollectAsFilter(ppd.path);
  ASSERT_NE(Find(list, "StartLabel"), nullptr);
  unsigned char decoded[DM_CMD_SIZE];
  Decode(Find(list, "StartLabel")->c_str(), decoded);
  // The buffer was not cleared beforehand, so this comparison also depends on Decode ending the
  // block with a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded)), "SOUND 1,100\r\n");
  EXPECT_EQ(*Find(list, "LenStartLabel"), "13");
}

TEST(SettingsTool, HandWrittenPiecesInAnyOrderAndCaseAreReplaced) {
  // The fixture has StartJob pieces 1, 0 and 5 (the last in lower case) and
  // a length; the filter now joins only piece 0.
  PpdCopy ppd("with-saved.ppd");
  ASSERT_EQ(Tool({"command", ppd.path, "StartJob", "--text", "HELLO"}).status, 0);

  std::vector<std::string> specs;
  for (const auto &[specifier, value] : SavedAttributes(ppd.path)) {
    // Calling rfind with position 0 asks only whether the text starts with the prefix. Both
    // spellings are tested because the fixture holds one piece in lower case.
    if (specifier.rfind("StartJob", 0) == 0 || specifier.rfind("startjob", 0) == 0) {
      specs.push_back(specifier);
    }
  }
  EXPECT_EQ(specs, std::vector<std::string>{"StartJob0"});
  const auto list = CollectAsFilter(ppd.path);
  unsigned char decoded[DM_CMD_SIZE];
  Decode(Find(list, "StartJob")->c_str(), decoded);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded)), "HELLO");
  EXPECT_EQ(*Find(list, "LenStartJob"), "5");
}

// ---- Settings --------------------------------------------------------------

TEST(SettingsTool, SettingTwiceLeavesOneAttribute) {
  // Each inner list holds the settings for one run of the tool; the runs of a case are made one
  // after the other on the same PPD.
  struct Case {
    const char *fixture;
    std::vector<std::vector<std::string>> runs;
  };
  // Separate runs; one run naming it twice; a file that already carries the
  // name twice, once in another case, which the filter's list merges.
  const Case cases[] = {
      {"label.ppd", {{"Darkness=8"}, {"Darkness=12"}}},
      {"label.ppd", {{"Darkness=8", "PrintSpeed=4", "Darkness=12"}}},
      {"with-saved.ppd", {{"Darkness=12"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    PpdCopy ppd(c.fixture);
    for (const auto &run : c.runs) {
      std::vector<std::string> args = {"set", ppd.path};
      args.insert(args.end(), run.begin(), run.end());
      const RunResult r = Tool(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Counted in the file itself and in both spellings, because the filter's list merges
    // duplicates and would hide a second attribute.
    std::size_t darkness = 0;
    for (const auto &[specifier, value] : SavedAttributes(ppd.path)) {
      if (specifier == "Options" &&
          (value.rfind("Darkness=", 0) == 0 || value.rfind("darkness=", 0) == 0)) {
        ++darkness;
      }
    }
    EXPECT_EQ(darkness, 1u);
    const auto list = CollectAsFilter(ppd.path);
    ASSERT_NE(Find(list, "Darkness"), nullptr);
    EXPECT_EQ(*Find(list, "Darkness"), "12");
  }
}

TEST(SettingsTool, UnsetAndClearLeaveNoTrace) {
  std::string crlf = ReadFile(kFixtures + "label.ppd");
  // The search goes on two characters further, past the inserted CR and the LF that moved by one.
  // Starting at at + 1 would find the same LF again and never finish.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.replace(at, 1, "\r\n");
  }
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no saved settings", ReadFile(kFixtures + "label.ppd")},
      {"saved settings in the middle", ReadFile(kFixtures + "with-saved.ppd")},
      {"CR LF line ends", crlf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PpdCopy ppd;
    ppd.Put(c.bytes);
    TempDir data;
    WriteFile(data.file("big"), ToText(Pattern(1023)));
    // The names added here must not occur in a case's starting bytes: unset and --clear would
    // remove those lines too, and the file could not return to its first state.
    ASSERT_EQ(Tool({"set", ppd.path, "MediaMethod=Transfer", "Resolution=300dpi"}).status, 0);
    ASSERT_EQ(Tool({"command", ppd.path, "StartLabel", "--file", data.file("big")}).status, 0);
    ASSERT_EQ(Tool({"command", ppd.path, "EndJob", "--text", "EOJ\r\n"}).status, 0);
    // Makes sure the edits did change the file; otherwise the comparison after the undo would
    // prove nothing.
    ASSERT_NE(ReadFile(ppd.path), c.bytes);
    if (c.bytes == crlf) {
      // Added lines follow the file's own line ends.
      const std::string text = ReadFile(ppd.path);
      // Every CR LF pair contains one LF, so equal counts mean that no line ends in a bare LF.
      EXPECT_EQ(CountLinesContaining(text, "\n"), CountLinesContaining(text, "\r\n"));
    }

    ASSERT_EQ(Tool({"unset", ppd.path, "MediaMethod", "Resolution"}).status, 0);
    ASSERT_EQ(Tool({"command", ppd.path, "StartLabel", "--clear"}).status, 0);
    ASSERT_EQ(Tool({"command", ppd.path, "EndJob", "--clear"}).status, 0);
    EXPECT_EQ(ReadFile(ppd.path), c.bytes);
    // Nothing but the PPD may be left in its directory, so a temporary file that the tool forgot
    // there would fail the test.
    EXPECT_EQ(ppd.dir.entries(), std::vector<std::string>{"queue.ppd"});
  }
}

TEST(SettingsTool, OtherLinesStayByteForByte) {
  // The fixture has trailing blanks, a tab, Latin-1 bytes, and a quoted
  // value over two lines whose second line looks like a saved setting.
  PpdCopy ppd("with-saved.ppd");
  ASSERT_EQ(Tool({"set", ppd.path, "Darkness=12", "PrintSpeed=5"}).status, 0);
  ASSERT_EQ(Tool({"command", ppd.path, "StartJob", "--text", "X"}).status, 0);
  ASSERT_EQ(Tool({"unset", ppd.path, "Gadget"}).status, 0);

  // Drops the lines that start with the attribute's name in either of two spellings and keeps the
  // others with their line ends, so a changed blank or line end still shows as a difference.
  const auto without_saved = [](const std::string &text) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // Without a further line end, npos is passed on as the length and substr takes the rest of
      // the text, so a last line without LF is kept as well.
      const std::string line = text.substr(start, end == std::string::npos ? end : end - start + 1);
      if (line.rfind("*MivoAttrData", 0) != 0 && line.rfind("*mivoattrdata", 0) != 0) {
        kept += line;
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return kept;
  };
  const std::string edited = ReadFile(ppd.path);
  EXPECT_EQ(without_saved(edited), without_saved(ppd.original));
  // This line starts like a saved setting, so without_saved drops it from both texts and cannot
  // tell whether it survived. It is therefore looked for separately.
  EXPECT_NE(edited.find("*MivoAttrData Options: Darkness=1 is part of this note\"\n*End\n"),
            std::string::npos);
}

TEST(SettingsTool, CupstestppdStillPasses) {
  if (druvtest::Run({"/bin/sh", "-c", "command -v cupstestppd"}).status != 0) {
    GTEST_SKIP() << "cupstestppd is not installed";
  }
  // The filter is not installed where cupstestppd looks for it.
  const auto passes = [](const std::string &path) {
    // The path is handed to the shell as $0 and not pasted into the command, so it needs no
    // quoting of its own.
    const RunResult r = druvtest::Run({"/bin/sh", "-c", "cupstestppd -I filters \"$0\"", path});
    // Success gives an empty string and a failure the program's output, so comparing with ""
    // prints the complaint in the test's log.
    return r.status == 0 ? std::string() : r.out + r.err;
  };
  std::vector<std::string> sources = {kFixtures + "label.ppd", kFixtures + "with-saved.ppd"};
#ifdef DRUV_MODEL_PPD
  // One of the shipped models, as a queue would have it.
  sources.push_back(DRUV_MODEL_PPD);
#endif
  for (const std::string &source : sources) {
    SCOPED_TRACE(source);
    PpdCopy ppd;
    ppd.Put(ReadFile(source));
    // Checked before any edit as well, so that a failure further down can be put down to what the
    // tool added.
    ASSERT_EQ(passes(ppd.path), "");
    TempDir data;
    WriteFile(data.file("big"), ToText(Pattern(1023)));
    for (const char *keyword : {"StartJob", "StartLabel", "EndLabel", "EndJob"}) {
      ASSERT_EQ(Tool({"command", ppd.path, keyword, "--file", data.file("big")}).status, 0);
    }
    ASSERT_EQ(Tool({"set", ppd.path, "Darkness=12", "MediaMethod=Transfer", "FunctionCharacter=~"})
                  .status,
              0);
    EXPECT_EQ(passes(ppd.path), "");
  }
}

// ---- Files -----------------------------------------------------------------

TEST(SettingsTool, KeepsTheModeAndEditsThroughASymlink) {
  PpdCopy ppd;
  ASSERT_EQ(chmod(ppd.path.c_str(), 0640), 0);
  const std::string link = ppd.dir.file("link.ppd");
  // The target is relative and resolves against the link's own directory, where queue.ppd lies.
  ASSERT_EQ(symlink("queue.ppd", link.c_str()), 0);

  ASSERT_EQ(Tool({"set", link, "Darkness=12"}).status, 0);
  struct stat st {};
  // lstat looks at the link itself and stat would follow it. A tool that replaced the link with a
  // regular file would be caught here.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(ppd.path.c_str(), &st), 0);
  // The mask covers the permission bits together with set-user-ID, set-group-ID and sticky, but
  // leaves out the file type.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(ReadFile(ppd.path).find("Darkness=12"), std::string::npos);
  EXPECT_EQ(ppd.dir.entries(), (std::vector<std::string>{"link.ppd", "queue.ppd"}));
}

// ---- Refusals --------------------------------------------------------------

TEST(SettingsTool, RefusesBadInputAndLeavesThePpdAlone) {
  TempDir data;
  WriteFile(data.file("too-long"), std::string(1024, 'A'));
  // Exactly the largest size allowed, so the StartPage case that uses it can only be refused for
  // its keyword, not for its length.
  WriteFile(data.file("full"), std::string(1023, 'A'));
  struct Case {
    std::vector<std::string> args;  // PPD is put in second place
    const char *message;
  };
  // Each message is a fragment that must occur somewhere in the error text. In the case for the
  // 80-character limit, "VerticalOffset=" takes 15 characters and the 66 digits bring the value to
  // 81, one too many.
  const Case cases[] = {
      {{"set", "Darknes=3"}, "\"Darknes\" is not a printer setting; close matches: Darkness"},
      {{"set", "darkness=3"}, "close matches: Darkness"},
      {{"set", "AdjustHorizantal=5"}, "close matches: AdjustHoriaontal"},
      // Values the filter would refuse, hold or misread, in its words.
      {{"set", "Darkness=99"}, "Darkness \"99\" is not one of 4, 8, 12"},
      {{"set", "PostAction=Explode"}, "PostAction \"Explode\" is not one of None, TearOff"},
      {{"set", "MarkHeight=abc"}, "MarkHeight \"abc\" has no number in it"},
      {{"set", "MarkHeight=5000"}, "MarkHeight \"5000\" is outside 0..72 points"},
      {{"set", "AdjustHorizontal=300"}, "AdjustHoriaontal \"300\" is outside 0..288 points"},
      {{"set", "Darkness=12", "Orientation=9"}, "Orientation \"9\" is outside 1..4"},
      {{"job-commands", "maybe"}, "allow or refuse"},
      {{"set", "Gadget=on"}, "\"Gadget\" is not a printer setting"},
      // Nothing is saved when any one argument is refused.
      {{"set", "PrintSpeed=4", "Gadget=on"}, "\"Gadget\" is not a printer setting"},
      {{"set", "Darkness=1\"2"}, "double quote"},
      {{"set", "Darkness=1\n2"}, "line break"},
      {{"set", "Darkness="}, "unset"},
      {{"set", "VerticalOffset=" + std::string(66, '1')}, "at most 80"},
      {{"set", "LenStartLabel=5"}, "command"},
      {{"set", "StartLabel=QUJD"}, "command"},
      {{"unset", "Gadgets"}, "\"Gadgets\" is not a printer setting"},
      {{"unset", "LenEndJob"}, "--clear"},
      {{"command", "StartLabel", "--file", data.file("too-long")}, "1024 bytes; at most 1023"},
      {{"command", "StartLabel", "--text", ""}, "empty"},
      {{"command", "StartLabel", "--file", data.file("missing")}, "missing"},
      {{"command", "StartPage", "--file", data.file("full")}, "not a command block"},
      {{"command", "StartLabel"}, "exactly one of"},
      {{"command", "StartLabel", "--text", "A", "--clear"}, "exactly one of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    PpdCopy ppd;
    std::vector<std::string> args = c.args;
    // Turns {"set", "Darkness=99"} into set, the PPD's path, Darkness=99, so the table needs no
    // path that exists only while the test runs.
    args.insert(args.begin() + 1, ppd.path);
    const RunResult r = Tool(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("druv-settings: ", 0), 0u) << r.err;
    EXPECT_EQ(ReadFile(ppd.path), ppd.original);
    EXPECT_EQ(ppd.dir.entries(), std::vector<std::string>{"queue.ppd"});
  }
}

TEST(SettingsTool, RefusesAMissingOrForeignFile) {
  TempDir dir;
  WriteFile(dir.file("notes.txt"), "not a queue description\n");
  const std::string missing = dir.file("missing.ppd");
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{"show", missing}, "No such file or directory"},
      {{"set", missing, "Darkness=12"}, "No such file or directory"},
      {{"command", missing, "EndJob", "--text", "EOJ\r\n"}, "No such file or directory"},
      {{"set", dir.file("notes.txt"), "Darkness=12"}, "not a PPD file"},
      {{"set", dir.path(), "Darkness=12"}, "not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = Tool(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The cases share one directory because none may change it. The check also shows that a
    // refused set or command does not create missing.ppd.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(ReadFile(dir.file("notes.txt")), "not a queue description\n");
  }
}

TEST(SettingsTool, RefusesAReadOnlyPpd) {
  // No write bits: refused for root as well, who could write it anyway.
  PpdCopy ppd;
  ASSERT_EQ(chmod(ppd.path.c_str(), 0444), 0);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"set", ppd.path, "Darkness=12"},
        std::vector<std::string>{"command", ppd.path, "StartLabel", "--text", "A\r\n"}}) {
    const RunResult r = Tool(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(ppd.path), ppd.original);
  struct stat st {};
  ASSERT_EQ(stat(ppd.path.c_str(), &st), 0);
  // The tool must not lift the write protection, not even for the time of the attempt and then
  // leave it off.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(ppd.dir.entries(), std::vector<std::string>{"queue.ppd"});
  // Showing needs no write access.
  EXPECT_EQ(Tool({"show", ppd.path}).status, 0);
}

// Root writes into any directory: under root the tool runs as "nobody",
// which owns the PPD and its directory as the test's own user would.
TEST(SettingsTool, RefusesAPpdInADirectoryItCannotWrite) {
  PpdCopy ppd;
  std::vector<std::string> args = {"set", ppd.path, "Darkness=12"};
  if (geteuid() == 0) {
    // Must stay the same number as in the --reuid and --regid arguments below; otherwise the tool
    // would not run as the owner of the PPD.
    constexpr uid_t kNobody = 65534;
    if (access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "root writes into any directory, and setpriv is missing";
    }
    ASSERT_EQ(chown(ppd.dir.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(ppd.path.c_str(), kNobody, kNobody), 0);
    // The tool's path comes after setpriv's options as the command to run. Tool() cannot be used
    // here, since it would put the binary in front of setpriv.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", DRUV_SETTINGS_BINARY});
  } else {
    args.insert(args.begin(), DRUV_SETTINGS_BINARY);
  }
  // Only the directory loses its write permission. The PPD keeps its own mode, so the refusal has
  // to come from the directory.
  ASSERT_EQ(chmod(ppd.dir.path().c_str(), 0555), 0);
  const RunResult r = druvtest::Run(args);
  // Restored before anything is checked and with no ASSERT in between, so that an early return
  // cannot leave a directory whose contents its owner is unable to remove.
  chmod(ppd.dir.path().c_str(), 0755);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not writable"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(ppd.path), ppd.original);
}

// ---- Second spelling and job commands ---------------------------------------

TEST(SettingsTool, TheSecondSpellingIsSavedUnderTheCataloguesOwn) {
  PpdCopy ppd;
  // A line as written by hand, under the second spelling. The set that follows must replace it:
  // the filter's list may then hold only the catalogue's name, with 20 and not 3.
  ppd.Put(ppd.original + "*MivoAttrData Options: \"AdjustHorizontal=3\"\n");
  const RunResult r = Tool({"set", ppd.path, "AdjustHorizontal=20"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto list = CollectAsFilter(ppd.path);
  ASSERT_NE(Find(list, "AdjustHoriaontal"), nullptr);
  EXPECT_EQ(*Find(list, "AdjustHoriaontal"), "20");
  EXPECT_EQ(Find(list, "AdjustHorizontal"), nullptr);

  // Unset takes the second spelling too, and must remove the line although it was saved under the
  // other name.
  ASSERT_EQ(Tool({"unset", ppd.path, "AdjustHorizontal"}).status, 0);
  EXPECT_EQ(Find(CollectAsFilter(ppd.path), "AdjustHoriaontal"), nullptr);
}

// The attribute the filter reads, as libcups reads it.
bool AllowsJobCommands(const std::string &path) {
  ppd_file_t *ppd = ppdOpenFile(path.c_str());
  if (ppd == nullptr) {
    ADD_FAILURE() << path << " does not open";
    return false;
  }
  CupsLibrary cups;
  druvtest::FillWithLinkedCups(&cups);
  // The PPD was opened with the linked CUPS library and the table is filled from the same one, so
  // the structure can be handed to the filter's code. It is closed only after the answer is in.
  const bool allowed = JobCommandsAllowed(&cups, ppd);
  FreeCupsLibrary(&cups);
  ppdClose(ppd);
  return allowed;
}

TEST(SettingsTool, JobCommandsAreAllowedAndRefusedWithOneLine) {
  PpdCopy ppd;
  ASSERT_FALSE(AllowsJobCommands(ppd.path));
  EXPECT_NE(Tool({"show", ppd.path}).out.find("Printer commands from jobs: ignored"),
            std::string::npos);

  ASSERT_EQ(Tool({"job-commands", ppd.path, "allow"}).status, 0);
  ASSERT_EQ(Tool({"job-commands", ppd.path, "allow"}).status, 0);  // nothing to change
  EXPECT_TRUE(AllowsJobCommands(ppd.path));
  EXPECT_EQ(CountLinesContaining(ReadFile(ppd.path), "*DRUVJobCommands"), 1u);
  EXPECT_NE(Tool({"show", ppd.path}).out.find("Printer commands from jobs: taken"),
            std::string::npos);

  ASSERT_EQ(Tool({"job-commands", ppd.path, "refuse"}).status, 0);
  EXPECT_FALSE(AllowsJobCommands(ppd.path));
  // Refusing takes the line out again and does not write one that says no, so the file is back to
  // its first bytes.
  EXPECT_EQ(ReadFile(ppd.path), ppd.original);
  EXPECT_EQ(ppd.dir.entries(), std::vector<std::string>{"queue.ppd"});
}

// ---- Show ------------------------------------------------------------------

TEST(SettingsTool, ShowListsSettingsAndEscapedBlocks) {
  PpdCopy ppd("with-saved.ppd");
  ASSERT_EQ(Tool({"set", ppd.path, "Darkness=12"}).status, 0);
  // The size is given explicitly: A, CR, LF, 0x01, a backslash and 0xFF are 6 bytes. The listing
  // is expected to escape each byte that is not plain text and to start a new line after the
  // escaped LF.
  ASSERT_EQ(
      Tool({"command", ppd.path, "EndLabel", "--text", std::string("A\r\n\x01\\\xff", 6)}).status,
      0);
  const RunResult r = Tool({"show", ppd.path});
  ASSERT_EQ(r.status, 0) << r.err;
  // The leading blanks and the line feed at the end are part of each text, so a longer value or a
  // note after it would not match unless it is expected.
  for (const char *expected : {
           "  Darkness=12\n",
           "  PrintSpeed=3\n",
           "  Gadget=on  (not a setting the filter knows)\n",
           "  EndLabel, 6 bytes:\n    A\\r\\n\n    \\x01\\\\\\xFF\n",
           // The hand-written StartJob pieces: only piece 0 counts.
           "  StartJob, 3 bytes:\n    ABC\n",
       }) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\nin:\n" << r.out;
  }

  // A length that disagrees with the block, and a value too long for the
  // filter, are pointed out.
  ppd.Put(ReadFile(kFixtures + "label.ppd") +
          "*MivoAttrData Options: \"LenStartJob=2\"\n*MivoAttrData StartJob0: \"StartJob=QUJD\"\n"
          "*MivoAttrData Options: \"VerticalOffset=" +
          std::string(66, '1') + "\"\n");
  // The saved text QUJD decodes to ABC, 3 bytes against a recorded length of 2. The other added
  // value is 81 characters long, one more than the filter reads.
  const RunResult notes = Tool({"show", ppd.path});
  EXPECT_NE(notes.out.find("LenStartJob is 2"), std::string::npos) << notes.out;
  EXPECT_NE(notes.out.find("passes over \"VerticalOffset=111"), std::string::npos) << notes.out;
  // The two leading blanks tell an entry of the settings list from the note that names the same
  // value: it must be reported as passed over and not be listed as in force.
  EXPECT_EQ(notes.out.find("  VerticalOffset="), std::string::npos) << notes.out;
}

}  // namespace
