// The Commands page's text form of the command blocks, the form it reads
// back and the blocks' place in the printer's store.
#include "printers/command-block-store.h"
#include "printers/command-block-text.h"

#include <gtest/gtest.h>

#include <string>

#include "web/commands-page.h"
#include "web_store_double.h"

namespace {

using druvapp::CommandBlocks;
using namespace std::string_literals;

// Every byte value once, so that no value's escape is left untried.
std::string AllBytes() {
  std::string bytes;
  // The counter is an int because a char-sized one would wrap at its highest value and never reach
  // 256.
  for (int b = 0; b < 256; ++b) {
    bytes += static_cast<char>(b);
  }
  return bytes;
}

std::string Repeat(const std::string &text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// The values are as the form parser leaves them, with the URL encoding gone and the escapes still
// in place: a line end is the four characters \r\n here, which ParseCommandsForm turns into two
// bytes. StartLabel is present but empty, which is a valid block, whereas an absent field is
// refused.
std::map<std::string, std::string> FullForm() {
  return {{"StartJob", "SET COUNTER @1 1\\r\\n"},
          {"StartLabel", ""},
          {"EndLabel", "\\x1B!R"},
          {"EndJob", "EOJ\\r\\n"}};
}

TEST(CommandBlockText, EscapesOnlyWhatCannotBeShown) {
  // CR, LF and the backslash have two-character escapes; the other bytes outside printable ASCII
  // become \x and two capital hex digits, so a tab gives \x09. The s suffix on the third case
  // keeps its leading zero byte, where a plain literal would convert to an empty string.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"CLS\r\n", "CLS\\r\\n"},
      {"C:\\dir", "C:\\\\dir"},
      {"\0\x1b\x7f\x80\xff"s, "\\x00\\x1B\\x7F\\x80\\xFF"},
      {" ~\"<&>'", " ~\"<&>'"},
      {"\t\n\r", "\\x09\\n\\r"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(druvapp::EscapeCommandBlock(c.bytes), c.text);
  }
}

TEST(CommandBlockText, EveryByteComesBackFromBothForms) {
  const std::string bytes = AllBytes();
  for (const std::string &text :
       {druvapp::EscapeCommandBlock(bytes), druvapp::ShowCommandBlock(bytes)}) {
    std::string parsed;
    std::string error;
    ASSERT_TRUE(druvapp::ParseCommandBlock(text, &parsed, &error)) << error;
    EXPECT_EQ(parsed, bytes);
  }
  // Only the escaped form is held to printable ASCII, since the shown form adds real line feeds.
  // The range test works for either sign of char: a raw 0x80 is negative where char is signed and
  // misses the lower bound, and misses the upper one elsewhere.
  for (char c : druvapp::EscapeCommandBlock(bytes)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
  }
}

TEST(CommandBlockText, ShownBlockBreaksAfterEachLineEnd) {
  // The added break follows the escape of the line feed, even at the very end of the block, and a
  // lone LF gets one just as CR LF does.
  EXPECT_EQ(druvapp::ShowCommandBlock("A\r\nB\r\n"), "A\\r\\n\nB\\r\\n\n");
  EXPECT_EQ(druvapp::ShowCommandBlock("A\nB"), "A\\n\nB");
}

TEST(CommandBlockText, ReadsWhatABrowserSends) {
  // A raw line break in the text is layout and yields no byte; the escapes before it do. In the
  // first case each line is five characters and a real CR LF, and the two together give the six
  // bytes A CR LF B CR LF.
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"A\\r\\n\r\nB\\r\\n\r\n", "A\r\nB\r\n"},  // the box's lines as CR LF
      {"A\\n\nB\\n\rC", "A\nB\nC"},              // LF or CR alone
      {"\\x1b\\x1B\\x0a", "\x1b\x1b\n"},         // either case of hex digit
      {"caf\xc3\xa9\ttab", "caf\xc3\xa9\ttab"},  // typed bytes stand for themselves
      {"", ""},
  };
  for (const auto &c : cases) {
    // Starting from a non-empty value shows that an empty text sets the result to empty instead of
    // leaving it alone.
    std::string parsed = "untouched";
    std::string error;
    EXPECT_TRUE(druvapp::ParseCommandBlock(c.text, &parsed, &error)) << c.text << ": " << error;
    EXPECT_EQ(parsed, c.bytes) << c.text;
  }
}

TEST(CommandBlockText, RefusesMalformedTextWithAReason) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"ABC\\", "a \\ ends the text at character 4"},
      {"\\t", "unknown escape \\t at character 1"},
      {"\\x4", "\\x needs two hex digits at character 1"},
      {"\\xG0", "\\x needs two hex digits"},
      {"\\x", "\\x needs two hex digits"},
      {"SET TEAR ON\r\nCLS", "line 1 ends without \\r\\n"},  // Enter typed for a line end
      {"A\\r\\n\r\n\r\n", "line 2 ends without \\r\\n"},     // a blank line after it
      {"A\\r\r\nB", "line 1 ends without \\r\\n"},           // \r alone is no line end
  };
  for (const auto &c : cases) {
    std::string parsed = "untouched";
    std::string error;
    EXPECT_FALSE(druvapp::ParseCommandBlock(c.text, &parsed, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(parsed, "untouched");
  }
}

TEST(CommandsForm, ReadsAUrlEncodedBody) {
  using Fields = std::map<std::string, std::string>;
  // The first = splits name from value, so a=b=c gives b=c. A piece without = is a field with an
  // empty value, the later of two equal names wins, and empty pieces between & are skipped.
  const struct {
    std::string body;
    Fields fields;
  } cases[] = {
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"StartJob=%5Cx1B%0D%0Ab", {{"StartJob", "\\x1B\r\nb"}}},
      {"a=b=c&empty=&bare", {{"a", "b=c"}, {"empty", ""}, {"bare", ""}}},
      {"a=1&a=2&&", {{"a", "2"}}},
      {"", {}},
      {"a=%00%ff", {{"a", "\0\xff"s}}},
  };
  for (const auto &c : cases) {
    // The old entry must be gone after a successful parse, even of an empty body: the result
    // replaces the map and is not merged into it.
    Fields fields{{"old", "x"}};
    EXPECT_TRUE(druvapp::ParseFormBody(c.body, &fields)) << c.body;
    EXPECT_EQ(fields, c.fields) << c.body;
  }
  for (const std::string body : {"a=%4", "a=%G0", "a=%", "a=1&b=%zz"}) {
    // The last body has a good field before the bad one, so finding just the old entry shows that
    // a=1 was not let through either.
    Fields fields{{"old", "x"}};
    EXPECT_FALSE(druvapp::ParseFormBody(body, &fields)) << body;
    EXPECT_EQ(fields, (Fields{{"old", "x"}}));
  }
}

TEST(CommandsForm, ReadsAllFourBlocks) {
  CommandBlocks blocks;
  std::string error;
  ASSERT_TRUE(druvapp::ParseCommandsForm(FullForm(), &blocks, &error)) << error;
  EXPECT_EQ(blocks.start_job, "SET COUNTER @1 1\r\n");
  EXPECT_EQ(blocks.start_label, "");
  EXPECT_EQ(blocks.end_label, "\x1b!R");
  EXPECT_EQ(blocks.end_job, "EOJ\r\n");
}

TEST(CommandsForm, RefusalNamesTheBlockAndChangesNothing) {
  const CommandBlocks before{"a", "b", "c", "d"};
  const struct {
    const char *field;
    std::string value;  // empty: the field is left out
    std::string reason;
  } cases[] = {
      {"EndLabel", "", "End of each label: missing from the form"},
      {"EndJob", "\\q", "End of job: unknown escape \\q"},
      {"StartJob", std::string(1024, 'A'),
       "Start of job: 1024 bytes, more than the 1023 a block holds"},
      // The limit counts bytes, not the characters of their escapes.
      {"StartLabel", Repeat("\\x41", 1024), "Start of each label: 1024 bytes"},
  };
  for (const auto &c : cases) {
    auto form = FullForm();
    if (c.value.empty()) {
      form.erase(c.field);
    } else {
      form[c.field] = c.value;
    }
    CommandBlocks blocks = before;
    std::string error;
    EXPECT_FALSE(druvapp::ParseCommandsForm(form, &blocks, &error)) << c.field;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("nothing was changed"), std::string::npos) << error;
    EXPECT_EQ(blocks.start_job + blocks.start_label + blocks.end_label + blocks.end_job, "abcd");
  }
}

TEST(CommandsForm, TakesABlockOfExactlyTheLimit) {
  auto form = FullForm();
  // The text is four times as long as the block it decodes to, and zero bytes must neither end the
  // block nor be dropped.
  form["EndJob"] = Repeat("\\x00", druvapp::kMaxCommandBlock);
  CommandBlocks blocks;
  std::string error;
  ASSERT_TRUE(druvapp::ParseCommandsForm(form, &blocks, &error)) << error;
  EXPECT_EQ(blocks.end_job, std::string(druvapp::kMaxCommandBlock, '\0'));
}

// The store double is shared by the whole process, so it is reset on both sides of a test: neither
// stored values nor a write still set to fail can reach the next one.
class CommandStore : public ::testing::Test {
 protected:
  void SetUp() override { druvtest::ResetStore(); }
  void TearDown() override { druvtest::ResetStore(); }
};

TEST_F(CommandStore, BlocksComeBackByteForByte) {
  const std::string all = AllBytes();
  // The last block holds the bytes 0 to 9 and so starts with a zero byte, which a store of C
  // strings would cut to nothing without the escapes.
  const CommandBlocks saved{all, "CLS\r\n", "", all.substr(0, 10)};
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(7, saved));
  std::string warning = "untouched";
  const CommandBlocks loaded = druvapp::LoadCommandBlocksById(7, &warning);
  EXPECT_EQ(loaded.start_job, saved.start_job);
  EXPECT_EQ(loaded.start_label, saved.start_label);
  EXPECT_EQ(loaded.end_label, saved.end_label);
  EXPECT_EQ(loaded.end_job, saved.end_job);
  EXPECT_EQ(warning, "");
  // Other printers keep their own blocks.
  EXPECT_EQ(druvapp::LoadCommandBlocksById(8).start_job, "");
}

TEST_F(CommandStore, StoresEscapedTextUnderTheSharedNames) {
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(1, {"A\r\n", "", "\x1b", "\\"}));
  const druvapp::StoredValues expected{
      {"cmd.start_job", "A\\r\\n"}, {"cmd.end_label", "\\x1B"}, {"cmd.end_job", "\\\\"}};
  EXPECT_EQ(druvapp::LoadPrinterValues(1), expected);  // an empty block leaves no value
  // Saving empty blocks over filled ones has to remove the stored values, not leave the old text
  // behind.
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(1, {"", "", "", ""}));
  EXPECT_TRUE(druvapp::LoadPrinterValues(1).empty());
}

TEST_F(CommandStore, OverLongBlockStoresNothing) {
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(1, {"old", "", "", ""}));
  // The first block is valid and the last is one byte too long, so a save that kept what came
  // before the bad block would leave "new" here.
  EXPECT_FALSE(druvapp::SaveCommandBlocksById(1, {"new", "", "", std::string(1024, 'x')}));
  EXPECT_EQ(druvapp::LoadCommandBlocksById(1).start_job, "old");
  EXPECT_EQ(druvapp::LoadCommandBlocksById(1).end_job, "");
}

TEST_F(CommandStore, FailedWritePutsBackTheBlocksWrittenBeforeIt) {
  druvapp::StorePrinterValue(1, "other", "kept");
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(1, {"j1", "", "e1", "x1"}));
  const druvapp::StoredValues before = druvapp::LoadPrinterValues(1);
  // Two writes succeed and the third fails, after which writes work again and the old values can
  // be restored. The label start had no value before, so undoing it means removing l2; comparing
  // the whole map shows that, and that the unrelated value stays.
  druvtest::FailOneStoreWrite(2);  // the third block's write fails
  EXPECT_FALSE(druvapp::SaveCommandBlocksById(1, {"j2", "l2", "e2", "x2"}));
  EXPECT_EQ(druvapp::LoadPrinterValues(1), before);
}

TEST_F(CommandStore, UnreadableStoredBlocksAreReported) {
  // These values go straight into the store, past the checks of SaveCommandBlocksById. Each
  // unreadable block loads as empty, the good one still loads, and the one warning string carries
  // both reasons.
  druvapp::StorePrinterValue(3, "cmd.start_job", "bad \\q escape");
  druvapp::StorePrinterValue(3, "cmd.end_job", std::string(1030, 'y'));
  druvapp::StorePrinterValue(3, "cmd.end_label", "fine");
  std::string warning;
  const CommandBlocks loaded = druvapp::LoadCommandBlocksById(3, &warning);
  EXPECT_EQ(loaded.start_job, "");
  EXPECT_EQ(loaded.end_job, "");
  EXPECT_EQ(loaded.end_label, "fine");
  EXPECT_NE(warning.find("Start of job dropped: unknown escape \\q"), std::string::npos) << warning;
  EXPECT_NE(warning.find("End of job dropped: 1030 bytes"), std::string::npos) << warning;
}

}  // namespace
