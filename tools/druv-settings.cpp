// druv-settings: shows and edits the printer-saved settings and user command
// blocks that the filter reads from a queue's PPD file.
//   druv-settings show PPD
//   druv-settings set PPD NAME=VALUE...
//   druv-settings unset PPD NAME...
//   druv-settings command PPD StartJob|StartLabel|EndLabel|EndJob
//                 (--file FILE | --text TEXT | --clear)
//   druv-settings job-commands PPD allow|refuse
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "druv/devmode.h"
#include "ppdedit.h"
#include "savedsettings.h"

namespace {

using ppdedit::PpdDocument;
using ppdedit::SavedSettings;

// The exit statuses: kUsage goes with a command line of the wrong form, kFailed with the other
// refusals and with any std::exception that reaches main.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: druv-settings show PPD\n"
    "       druv-settings set PPD NAME=VALUE...\n"
    "       druv-settings unset PPD NAME...\n"
    "       druv-settings command PPD StartJob|StartLabel|EndLabel|EndJob\n"
    "                     (--file FILE | --text TEXT | --clear)\n"
    "       druv-settings job-commands PPD allow|refuse\n"
    "The PPD file is replaced as a whole; the queue takes it with lpadmin -p QUEUE -P PPD.\n";

// Thrown for a refusal: the message is printed and the tool exits non-zero
// with the PPD untouched.
struct Refusal {
  // May end in a line feed, as the usage text does; main adds one when it is absent.
  std::string message;
  int status = kFailed;
};

// Unwinds to main, which prints the message and returns the status. Code after a call can rely on
// the refused condition being false, and [[noreturn]] lets Main end in a call without a return
// value.
[[noreturn]] void Refuse(std::string message, int status = kFailed) {
  throw Refusal{std::move(message), status};
}

std::string Join(const std::vector<std::string> &items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : separator);
    out += items[i];
  }
  return out;
}

// The command keyword that owns a name: the block itself or its length.
std::string OwningBlock(std::string_view name) {
  // The comparison is exact, case included. An empty result means that no block owns the name.
  for (const char *keyword : ppdedit::kCommandKeywords) {
    if (name == keyword || name == ppdedit::LengthName(keyword)) {
      return keyword;
    }
  }
  return {};
}

std::string UnknownNameMessage(std::string_view name) {
  std::string message = "\"" + std::string(name) + "\" is not a printer setting";
  // Close matches are offered alone; the full list of settings is the fallback when nothing comes
  // near.
  const std::vector<std::string> matches = ppdedit::CloseMatches(name);
  if (!matches.empty()) {
    return message + "; close matches: " + Join(matches, ", ");
  }
  // The blocks and their lengths have a command of their own.
  std::vector<std::string> names;
  for (const std::string &keyword : ppdedit::CatalogueKeywords()) {
    if (OwningBlock(keyword).empty()) {
      names.push_back(keyword);
    }
  }
  return message + "; the settings are: " + Join(names, ", ");
}

void RefuseBlockName(std::string_view name, std::string_view ppd, bool setting) {
  // Returns quietly for a name that no block owns. Otherwise the refusal spells out the command to
  // use instead, with the ending chosen by whether the caller was setting or removing.
  const std::string block = OwningBlock(name);
  if (!block.empty()) {
    Refuse(std::string(name) + " belongs to the " + block +
           " command block; use: druv-settings command " + std::string(ppd) + " " + block +
           (setting ? " --file FILE" : " --clear"));
  }
}

// One file in three forms: the bytes as read, which Save compares against; the document that the
// edits change; and the settings as collected from the file. Editing doc does not update saved,
// which goes on describing the file as it was loaded.
struct LoadedPpd {
  std::string bytes;
  PpdDocument doc;
  SavedSettings saved;
};

// Reads the file and makes sure the filter could read it too: an edit of a
// file that the CUPS library rejects would help nobody.
LoadedPpd Load(const std::string &path) {
  LoadedPpd ppd;
  std::string error;
  // The order matters: Parse needs the bytes from the first call, and || stops at the first
  // failure, so error holds the message of the step that failed. CollectSavedSettings works from
  // the path, not from the bytes already read.
  if (!ppdedit::ReadPpdFile(path, &ppd.bytes, &error) ||
      !PpdDocument::Parse(ppd.bytes, &ppd.doc, &error) ||
      !ppdedit::CollectSavedSettings(path, &ppd.saved, &error)) {
    // Adds the path where the message does not name it yet, so it is not printed twice.
    if (error.find(path) == std::string::npos) {
      error = path + ": " + error;
    }
    Refuse(error);
  }
  return ppd;
}

// Writes the edited text when it differs, after the filter's own reading of
// the new file has passed expect().
bool Save(const std::string &path, const LoadedPpd &ppd,
          const std::function<std::string(const SavedSettings &)> &expect) {
  const std::string text = ppd.doc.Serialize();
  // Whole texts are compared, so an edit that leaves the same bytes counts as no change. The false
  // result keeps the callers from printing that something was saved or removed.
  if (text == ppd.bytes) {
    std::printf("nothing to change in %s\n", path.c_str());
    return false;
  }
  std::string error;
  if (!ppdedit::CheckWritable(path, &error)) {
    Refuse(error + "; nothing was changed");
  }
  // Judges the file it is given by name, not the document in memory, so a fault in writing the
  // text out is caught as well as one in the edit. expect returns an empty string when content and
  // otherwise a short phrase, which is passed on through why.
  const auto check = [&](const std::string &temp, std::string *why) {
    SavedSettings saved;
    if (!ppdedit::CollectSavedSettings(temp, &saved, why)) {
      return false;
    }
    const std::string problem = expect(saved);
    if (!problem.empty()) {
      *why = "the edited file would not read back as intended (" + problem + ")";
      return false;
    }
    return true;
  };
  // A refusal from check arrives here as a failed replacement, with its reason in error.
  if (!ppdedit::ReplaceFile(path, text, check, &error)) {
    Refuse(error + "; " + path + " was left unchanged");
  }
  return true;
}

// ---- show ------------------------------------------------------------------

// Escaped bytes, broken after each line feed and before the display line
// grows too long, each line indented.
void PrintBlock(const std::vector<unsigned char> &bytes) {
  std::string line;
  for (const unsigned char c : bytes) {
    // Escaping one byte at a time means that an escape sequence is never split between two display
    // lines.
    const std::string piece = ppdedit::EscapeBytes(std::span<const unsigned char>(&c, 1));
    // The limit counts escaped characters without the indent. With 70 held and a piece of 4, 74 is
    // over 72, so the 70 are printed first and the piece starts the next line.
    if (line.size() + piece.size() > 72) {
      std::printf("    %s\n", line.c_str());
      line.clear();
    }
    line += piece;
    // Tests the byte itself, not its escaped form; the escape for the line feed has already been
    // added and ends the printed line.
    if (c == '\n') {
      std::printf("    %s\n", line.c_str());
      line.clear();
    }
  }
  // Prints what is left when the block does not end in a line feed.
  if (!line.empty()) {
    std::printf("    %s\n", line.c_str());
  }
}

int Show(const std::string &path) {
  const LoadedPpd ppd = Load(path);
  // The command blocks and the kept keywords are both shown decoded further down, so both are left
  // out of the plain list of settings. The length settings are not in this list and so are not
  // filtered out with them.
  std::vector<std::string> blocks(std::begin(ppdedit::kCommandKeywords),
                                  std::end(ppdedit::kCommandKeywords));
  blocks.insert(blocks.end(), std::begin(ppdedit::kKeptKeywords), std::end(ppdedit::kKeptKeywords));
  const auto is_block = [&](std::string_view name) {
    for (const std::string &b : blocks) {
      // Case is ignored here, unlike in OwningBlock, so a block saved under another capitalisation
      // is not listed as a plain setting.
      if (ppdedit::EqualsNoCase(b, name)) {
        return true;
      }
    }
    return false;
  };

  std::printf("Saved settings:\n");
  bool any = false;
  for (const auto &[name, value] : ppd.saved.options) {
    if (is_block(name)) {
      continue;
    }
    any = true;
    std::printf("  %s=%s%s\n", name.c_str(), value.c_str(),
                ppdedit::IsCatalogueKeyword(name) ? "" : "  (not a setting the filter knows)");
  }
  if (!any) {
    std::printf("  none\n");
  }
  for (const std::string &value : ppd.saved.passed_over) {
    std::printf("  note: the filter passes over \"%s\": longer than %zu characters\n",
                value.c_str(), ppdedit::kMaxValueLength);
  }

  std::printf("Printer commands from jobs: %s\n",
              ppd.saved.job_commands ? "taken (*DRUVJobCommands: True)" : "ignored");
  std::printf("Command blocks:\n");
  any = false;
  for (const std::string &keyword : blocks) {
    const std::string *text = ppd.saved.Find(keyword);
    if (text == nullptr) {
      continue;
    }
    any = true;
    // The stored text is encoded, so the size shown and the comparison below both use the decoded
    // bytes.
    const std::vector<unsigned char> bytes = ppdedit::DecodeBlock(*text);
    std::printf("  %s, %zu bytes:\n", keyword.c_str(), bytes.size());
    PrintBlock(bytes);
    // The length check applies to command blocks; a kept keyword that is not one is shown without
    // it.
    if (!ppdedit::IsCommandKeyword(keyword)) {
      continue;
    }
    const std::string length_name = ppdedit::LengthName(keyword);
    const std::string *length = ppd.saved.Find(length_name);
    if (length == nullptr) {
      std::printf("    note: there is no %s setting, so the filter sends none of it\n",
                  length_name.c_str());
    } else if (*length != std::to_string(bytes.size())) {
      std::printf("    note: %s is %s, so the filter sends that many bytes, not %zu\n",
                  length_name.c_str(), length->c_str(), bytes.size());
    }
  }
  if (!any) {
    std::printf("  none\n");
  }
  return 0;
}

// ---- set and unset ---------------------------------------------------------

// The filter's judgement of each value, against the file's own choices and
// labels: a value it would refuse or hold is refused here in its words.
void RefuseBadValues(const std::string &path,
                     const std::vector<std::pair<std::string, std::string>> &settings) {
  for (const auto &[name, value] : settings) {
    std::string problem;
    std::string error;
    // Two kinds of failure are kept apart: a false result means that no judgement could be made
    // and error says why, while a filled problem means that the value was judged and found wrong.
    // The path is the PPD as it stands on disk, before any of the new values are in it.
    if (!ppdedit::JudgeSetting(path, name, value, &problem, &error)) {
      Refuse(error);
    }
    if (!problem.empty()) {
      Refuse(problem + "; nothing was changed");
    }
  }
}

// One NAME=VALUE argument, checked for what needs no PPD; the name in the
// catalogue's own spelling.
std::pair<std::string, std::string> ParseSetting(const std::string &arg, const std::string &path) {
  // Splits at the first equals sign, so the value may contain more of them: A=B=C gives the name A
  // and the value B=C. Nothing is trimmed.
  const std::size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    Refuse("expected NAME=VALUE, not \"" + arg + "\"", kUsage);
  }
  const std::string name = arg.substr(0, eq);
  const std::string value = arg.substr(eq + 1);
  // Comes before the catalogue test, because a block name found in the catalogue would pass there
  // as an ordinary setting.
  RefuseBlockName(name, path, true);
  if (!ppdedit::IsCatalogueKeyword(name)) {
    Refuse(UnknownNameMessage(name));
  }
  if (value.empty()) {
    Refuse("give " + name + " a value, or remove it with: druv-settings unset " + path + " " +
           name);
  }
  const std::string why = ppdedit::CheckQuotable(value);
  if (!why.empty()) {
    Refuse("the value of " + name + " " + why);
  }
  // The limit covers the whole argument, not just the value: a name of 10 characters with a value
  // of 5 counts as 16 with the equals sign.
  if (arg.size() > ppdedit::kMaxValueLength) {
    Refuse(name + "=...: the filter reads at most " + std::to_string(ppdedit::kMaxValueLength) +
           " characters of NAME=VALUE, this one has " + std::to_string(arg.size()));
  }
  // From here on the name has the catalogue's spelling, and Set uses that same spelling to store
  // the value and to look it up again.
  return {ppdedit::CatalogueSpelling(name), value};
}

int Set(const std::string &path, const std::vector<std::string> &args) {
  if (args.empty()) {
    Refuse(std::string("set needs at least one NAME=VALUE\n") + kUsageText, kUsage);
  }
  // Every argument is parsed before the PPD is loaded, so a mistake in a later one is reported
  // before anything is edited.
  std::vector<std::pair<std::string, std::string>> settings;
  for (const std::string &arg : args) {
    settings.push_back(ParseSetting(arg, path));
  }

  LoadedPpd ppd = Load(path);
  // All values are judged before the first SetOption, and the first bad one refuses the whole
  // command, the good ones included.
  RefuseBadValues(path, settings);
  for (const auto &[name, value] : settings) {
    ppd.doc.SetOption(name, value);
    // One spelling per setting: the other would compete with it.
    for (const std::string &other : ppdedit::OtherSpellings(name)) {
      ppd.doc.UnsetOption(other);
    }
  }
  // A name given twice ends with its last value.
  std::map<std::string, std::string> final_values(settings.begin(), settings.end());
  // Building the map from the list keeps the first value of a repeated name, so this loop writes
  // the later ones over it. For X=1 X=2 the check must expect 2, since the edits above ran in
  // argument order.
  for (const auto &[name, value] : settings) {
    final_values[name] = value;
  }
  // Runs on the settings read back from the new file and asks for each name's final value,
  // character for character.
  const bool saved = Save(path, ppd, [&](const SavedSettings &read) -> std::string {
    for (const auto &[name, value] : final_values) {
      const std::string *found = read.Find(name);
      if (found == nullptr || *found != value) {
        return name + " is not " + value;
      }
    }
    return {};
  });
  if (saved) {
    // Goes through the arguments, not the map, so a name given twice is reported twice.
    for (const auto &[name, value] : settings) {
      std::printf("saved %s=%s\n", name.c_str(), value.c_str());
    }
  }
  return 0;
}

int Unset(const std::string &path, const std::vector<std::string> &names) {
  if (names.empty()) {
    Refuse(std::string("unset needs at least one NAME\n") + kUsageText, kUsage);
  }
  for (const std::string &name : names) {
    // An equals sign suggests that the set form was meant, so it is refused as a usage error.
    if (name.empty() || name.find('=') != std::string::npos) {
      Refuse("unset takes names without values, not \"" + name + "\"", kUsage);
    }
    RefuseBlockName(name, path, false);
  }

  LoadedPpd ppd = Load(path);
  std::vector<std::string> removed;
  for (const std::string &name : names) {
    bool any = false;
    for (const std::string &spelling : ppdedit::OtherSpellings(name)) {
      // The call stands on the left of || so that it runs for every spelling; with any first, the
      // loop would stop removing after its first success.
      any = ppd.doc.UnsetOption(spelling) || any;
    }
    // The name as given is removed here, again with the call first so that an earlier success does
    // not skip it.
    if (ppd.doc.UnsetOption(name) || any) {
      removed.push_back(name);
    } else if (!ppdedit::IsCatalogueKeyword(name)) {
      // An unknown name is refused only after nothing was found under it, so a stray setting that
      // the filter does not know can still be removed. The document was changed in memory alone,
      // so the file keeps its old content.
      Refuse(UnknownNameMessage(name));
    } else {
      // A known setting that is absent is just a note: the other names are still processed and the
      // exit status stays 0.
      std::fprintf(stderr, "druv-settings: %s was not set\n", name.c_str());
    }
  }
  const bool saved = Save(path, ppd, [&](const SavedSettings &read) -> std::string {
    for (const std::string &name : names) {
      // Checks all the names asked for, including those that were not set to begin with.
      if (read.Find(ppdedit::CatalogueSpelling(name)) != nullptr) {
        return name + " is still set";
      }
    }
    return {};
  });
  if (saved) {
    for (const std::string &name : removed) {
      std::printf("removed %s\n", name.c_str());
    }
  }
  return 0;
}

// ---- command ---------------------------------------------------------------

std::vector<unsigned char> ReadBlockFile(const std::string &file) {
  std::string bytes;
  // A dash stands for standard input. Either way the bytes are passed on unchanged, line endings
  // included.
  if (file == "-") {
    if (!ppdedit::ReadAll(0, &bytes)) {
      Refuse(std::string("cannot read standard input: ") + std::strerror(errno));
    }
  } else {
    std::string error;
    if (!ppdedit::ReadPpdFile(file, &bytes, &error)) {
      Refuse(error);
    }
  }
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

int Command(const std::string &path, const std::vector<std::string> &args) {
  if (args.empty()) {
    Refuse(std::string("command needs a block name\n") + kUsageText, kUsage);
  }
  const std::string keyword = args[0];
  if (!ppdedit::IsCommandKeyword(keyword)) {
    Refuse("\"" + keyword + "\" is not a command block; the blocks are: " +
               Join({std::begin(ppdedit::kCommandKeywords), std::end(ppdedit::kCommandKeywords)},
                    ", "),
           kUsage);
  }
  std::vector<unsigned char> block;
  bool clear = false;
  // The exact argument counts make the options exclude each other: the block name and --clear are
  // 2, the block name with an option and its value are 3. A mix or a leftover argument falls
  // through to the usage refusal.
  if (args.size() == 2 && args[1] == "--clear") {
    clear = true;
  } else if (args.size() == 3 && args[1] == "--text") {
    // The text is stored byte for byte, with no escapes interpreted: CLS\r\n typed as seven
    // characters is saved as seven bytes, with backslashes and not a CR LF.
    block.assign(args[2].begin(), args[2].end());
  } else if (args.size() == 3 && args[1] == "--file") {
    block = ReadBlockFile(args[2]);
  } else {
    Refuse(std::string("command needs exactly one of --file FILE, --text TEXT, --clear\n") +
               kUsageText,
           kUsage);
  }
  // --clear is carried out by passing an empty block to SetCommand, so an empty file or text has
  // to be stopped here or it would be taken as a request to remove the block.
  if (!clear && block.empty()) {
    Refuse("the " + keyword + " block is empty; remove a block with: druv-settings command " +
           path + " " + keyword + " --clear");
  }
  if (block.size() > ppdedit::kMaxBlockBytes) {
    Refuse("the " + keyword + " block has " + std::to_string(block.size()) + " bytes; at most " +
           std::to_string(ppdedit::kMaxBlockBytes) + " fit");
  }

  LoadedPpd ppd = Load(path);
  // The block is empty here exactly when --clear was given. The check below then wants the block
  // and its length setting both gone; otherwise it wants both present and in agreement.
  ppd.doc.SetCommand(keyword, block);
  const std::string length_name = ppdedit::LengthName(keyword);
  const bool saved = Save(path, ppd, [&](const SavedSettings &read) -> std::string {
    const std::string *text = read.Find(keyword);
    const std::string *length = read.Find(length_name);
    if (clear) {
      // Either one left behind fails the check, since a block and its length belong together.
      return text || length ? keyword + " is still there" : "";
    }
    // Compares decoded bytes, so the check does not depend on how the encoded text was laid out in
    // the file.
    if (text == nullptr || ppdedit::DecodeBlock(*text) != block) {
      return keyword + " does not decode to the block";
    }
    // The length counts the raw bytes of the block, not its encoded text, which is longer.
    if (length == nullptr || *length != std::to_string(block.size())) {
      return length_name + " is not " + std::to_string(block.size());
    }
    return {};
  });
  if (saved && clear) {
    std::printf("removed the %s block\n", keyword.c_str());
  } else if (saved) {
    // Encodes the block once more just to count the pieces for the message.
    const std::size_t pieces = ppdedit::CommandPieces(keyword, ppdedit::EncodeBase64(block)).size();
    std::printf("saved the %s block: %zu bytes in %zu piece%s\n", keyword.c_str(), block.size(),
                pieces, pieces == 1 ? "" : "s");
  }
  // DRUV commands end in CR LF; a block without one runs into whatever the
  // filter writes next.
  if (!clear && (block.size() < 2 || block[block.size() - 2] != '\r' || block.back() != '\n')) {
    // This is a note and not a refusal: the block stays as given and the exit status is 0. It also
    // appears when Save found nothing to change.
    std::fprintf(stderr, "druv-settings: note: the %s block does not end with CR LF\n",
                 keyword.c_str());
  }
  return 0;
}

// ---- job-commands ----------------------------------------------------------

int JobCommands(const std::string &path, const std::vector<std::string> &args) {
  if (args.size() != 1 || (args[0] != "allow" && args[0] != "refuse")) {
    Refuse(std::string("job-commands takes allow or refuse\n") + kUsageText, kUsage);
  }
  const bool allow = args[0] == "allow";
  LoadedPpd ppd = Load(path);
  ppd.doc.SetJobCommands(allow);
  const bool saved = Save(path, ppd, [&](const SavedSettings &read) -> std::string {
    // Compares with the value asked for, so the same check serves both allow and refuse.
    return read.job_commands == allow ? "" : std::string("*") + kJobCommandsAttr + " is not set";
  });
  if (saved) {
    std::printf("%s\n", allow ? "jobs may now send printer commands of their own"
                              : "jobs may no longer send printer commands of their own");
  }
  return 0;
}

int Main(const std::vector<std::string> &args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  if (args.size() < 2) {
    // Guarantees a verb and a path, which the indexing and the begin() + 2 below rely on.
    Refuse(kUsageText, kUsage);
  }
  const std::string &verb = args[0];
  const std::string &path = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  // show takes nothing after the path; with extra arguments it matches no verb and ends in the
  // usage refusal at the bottom.
  if (verb == "show" && rest.empty()) {
    return Show(path);
  }
  if (verb == "set") {
    return Set(path, rest);
  }
  if (verb == "unset") {
    return Unset(path, rest);
  }
  if (verb == "command") {
    return Command(path, rest);
  }
  if (verb == "job-commands") {
    return JobCommands(path, rest);
  }
  Refuse(kUsageText, kUsage);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    // The program name is skipped, so args[0] is the verb.
    return Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Refusal &refusal) {
    std::fprintf(stderr, "druv-settings: %s%s", refusal.message.c_str(),
                 refusal.message.ends_with('\n') ? "" : "\n");
    return refusal.status;
  } catch (const std::exception &e) {
    // Catches what the tool did not raise itself, such as a failed allocation, so that it also
    // ends in a message and a non-zero status.
    std::fprintf(stderr, "druv-settings: %s\n", e.what());
    return kFailed;
  }
}
