/*
 * Edits settings saved as attribute lines in a PPD file and keeps the text of the other lines.
 * PpdDocument::Parse splits the file into lines that hold their own line ends, the setters find
 * entries through ParseEntry and change that list, and Serialize joins it again. Line numbers from
 * Attributes go stale once lines are erased or inserted, so an insertion point is looked up after
 * the removals. On disk, ReplaceFile writes a temporary file, lets an optional check look at it,
 * and only then renames it over the old one.
 */
#include "ppdedit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "druv/cupsfile.h"
#include "druv/escape.h"

namespace ppdedit {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Folds ASCII letters only, so comparisons do not change with the locale as they could with
// tolower.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// False for an empty string, which SetCommand relies on: a specifier that is the bare keyword,
// without a number, is not one of its pieces.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name of an "Options" attribute, or empty when its value has no "=".
std::string_view OptionName(const SavedAttr &attr) {
  if (!EqualsNoCase(attr.specifier, kOptionsSpec)) {
    return {};
  }
  // The first "=" splits, so "A=B=C" has the name "A". The result points into attr.value and must
  // not outlive attr.
  const std::size_t eq = attr.value.find('=');
  return eq == std::string::npos ? std::string_view{} : std::string_view(attr.value).substr(0, eq);
}

// The value goes in unescaped, so it must hold no double quote: ParseEntry would end the value
// there when reading the line back.
std::string AttributeLine(std::string_view specifier, std::string_view value) {
  std::string line = "*";
  line += kMainKeyword;
  line += ' ';
  line += specifier;
  line += ": \"";
  line += value;
  line += '"';
  return line;
}

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// Gives "/etc" for "/etc/q.ppd", "/" for "/q.ppd" and "." for "q.ppd".
std::string DirectoryOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file with the new text, beside the file it replaces so that
// the rename stays within one file system.  Returns its path, or empty.
std::string WriteTempBeside(const std::string &target, std::string_view bytes, std::string *error) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) {
    *error = Errno("cannot read " + target);
    return {};
  }
  const std::string dir = DirectoryOf(target);
  // For "/etc/q.ppd" this makes "/etc/.q.ppd.XXXXXX". mkostemp overwrites the X's in place, so
  // from then on templ holds the real file name.
  std::string templ = dir + "/." + target.substr(target.rfind('/') + 1) + ".XXXXXX";
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot create a temporary file in " + dir);
    return {};
  }
  // The scheduler reads queue PPDs as its own user, so owner and group
  // matter as much as the mode.  Only root can give a file away; for anyone
  // else a failed chown leaves the file theirs, as any editor would.
  bool ok = fchmod(fd, st.st_mode & 07777) == 0;
  if (ok && (fchown(fd, st.st_uid, st.st_gid) != 0 && geteuid() == 0)) {
    ok = false;
  }
  // The data must be on disk before the caller renames the file; otherwise a crash could leave the
  // new name with incomplete contents.
  ok = ok && WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  if (!ok) {
    *error = Errno("cannot write the temporary file " + templ);
  }
  // Some file systems report a failed write only at close. The test of ok keeps the message of an
  // earlier failure from being overwritten.
  if (close(fd) != 0 && ok) {
    *error = Errno("cannot write the temporary file " + templ);
    ok = false;
  }
  if (!ok) {
    unlink(templ.c_str());
    return {};
  }
  return templ;
}

}  // namespace

// ---- Document --------------------------------------------------------------

bool PpdDocument::Parse(std::string_view bytes, PpdDocument *doc, std::string *error) {
  // These two bytes open a gzip file.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b) {
    *error = "compressed PPD files cannot be edited; decompress it first";
    return false;
  }
  if (bytes.substr(0, 11) != "*PPD-Adobe:") {
    *error = "not a PPD file (it does not begin with *PPD-Adobe:)";
    return false;
  }
  PpdDocument result;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    Line line;
    if (end == std::string_view::npos) {
      line.text = bytes.substr(start);
      start = bytes.size();
    } else {
      // A CR LF pair is one line end, and a lone CR or LF is one too. "a\r\nb" becomes "a" with
      // "\r\n" and "b" with an empty end, so Serialize returns the very bytes that were parsed.
      std::size_t eol_len =
          (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1;
      line.text = bytes.substr(start, end - start);
      line.eol = bytes.substr(end, eol_len);
      start = end + eol_len;
    }
    result.lines_.push_back(std::move(line));
  }
  // Lines we add follow the file's own line ends; cupstestppd warns about a
  // mix of them.
  for (const Line &line : result.lines_) {
    if (!line.eol.empty()) {
      result.eol_ = line.eol;
      break;
    }
  }
  *doc = std::move(result);
  return true;
}

std::string PpdDocument::Serialize() const {
  std::string out;
  for (const Line &line : lines_) {
    out += line.text;
    out += line.eol;
  }
  return out;
}

// Moves on by line_count, which ParseEntry sets to at least 1 even when it returns false. The loop
// therefore always advances, and lines inside a multi-line value are not taken for entries of
// their own.
std::vector<SavedAttr> PpdDocument::Attributes() const {
  std::vector<SavedAttr> attrs;
  std::size_t i = 0;
  while (i < lines_.size()) {
    SavedAttr attr;
    std::string main;
    if (ParseEntry(i, &attr, &main) && EqualsNoCase(main, kMainKeyword)) {
      attrs.push_back(attr);
    }
    i += attr.line_count;
  }
  return attrs;
}

// Reads the entry that starts at line i: *Foo Bar/Text: "x" gives main "Foo", specifier "Bar" and
// value "x", with the text after the slash dropped. Comments, lines without a leading "*" and
// lines without a colon return false and count as one line.
bool PpdDocument::ParseEntry(std::size_t i, SavedAttr *attr, std::string *main) const {
  attr->first_line = i;
  attr->line_count = 1;
  const std::string_view text = lines_[i].text;
  if (text.size() < 2 || text[0] != '*' || text[1] == '%') {
    return false;
  }
  std::size_t k = 1;
  while (k < text.size() && !IsBlank(text[k]) && text[k] != ':') {
    ++k;
  }
  const std::size_t colon = text.find(':', k);
  if (colon == std::string_view::npos) {
    return false;
  }
  *main = text.substr(1, k - 1);
  std::string_view specifier = Trim(text.substr(k, colon - k));
  attr->specifier = specifier.substr(0, specifier.find('/'));
  std::size_t v = colon + 1;
  while (v < text.size() && IsBlank(text[v])) {
    ++v;
  }
  if (v < text.size() && text[v] == '"') {
    ReadQuotedValue(i, v, attr);
  } else {
    attr->value = Trim(text.substr(v));
  }
  return true;
}

void PpdDocument::ReadQuotedValue(std::size_t i, std::size_t quote, SavedAttr *attr) const {
  // A quoted value runs on to the next double quote, over line ends if need
  // be; whatever lines it covers belong to this entry.
  const std::string_view text = lines_[i].text;
  const std::size_t close = text.find('"', quote + 1);
  if (close != std::string_view::npos) {
    attr->value = text.substr(quote + 1, close - quote - 1);
    return;
  }
  attr->value = text.substr(quote + 1);
  std::size_t j = i + 1;
  for (; j < lines_.size(); ++j) {
    attr->value += lines_[j - 1].eol;
    const std::size_t q = lines_[j].text.find('"');
    if (q != std::string::npos) {
      attr->value += lines_[j].text.substr(0, q);
      break;
    }
    attr->value += lines_[j].text;
  }
  // Without a closing quote j runs to lines_.size(); min brings it back to the last line, and the
  // entry covers the rest of the file.
  std::size_t span = std::min(j, lines_.size() - 1) - i + 1;
  // The "*End" line closes a multi-line value, so it has to be removed together with it and not be
  // left behind alone.
  if (i + span < lines_.size() && lines_[i + span].text == "*End") {
    ++span;
  }
  attr->line_count = span;
}

// Erases the saved attributes that drop accepts and returns the first line of the earliest one, or
// npos if there was none. Nothing before that line has moved, so the number is still a valid place
// to insert at.
template <typename Pred>
std::size_t PpdDocument::RemoveAttributes(Pred drop) {
  const std::vector<SavedAttr> attrs = Attributes();
  std::size_t first = std::string::npos;
  // From the back, so that the line numbers of the earlier ones stay valid.
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (drop(*it)) {
      const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(it->first_line);
      lines_.erase(begin, begin + static_cast<std::ptrdiff_t>(it->line_count));
      first = it->first_line;
    }
  }
  return first;
}

std::size_t PpdDocument::InsertionPoint() const {
  // Beside the other saved settings, or else at the end, but before the
  // closing comments ("*% End of ...") that PPD compilers write.
  const std::vector<SavedAttr> attrs = Attributes();
  if (attrs.empty()) {
    std::size_t at = lines_.size();
    while (at > 0 && (lines_[at - 1].text.empty() || lines_[at - 1].text.starts_with("*%"))) {
      --at;
    }
    // If only comments and empty lines were found, the end is used, so that nothing is put ahead
    // of the first line.
    return at == 0 ? lines_.size() : at;
  }
  return attrs.back().first_line + attrs.back().line_count;
}

void PpdDocument::InsertLines(std::size_t at, const std::vector<std::string> &texts) {
  if (texts.empty()) {
    return;
  }
  // Only the last line can lack a line end. Without this one the first added text would run on in
  // the same line.
  if (at == lines_.size() && !lines_.empty() && lines_.back().eol.empty()) {
    lines_.back().eol = eol_;
  }
  std::vector<Line> added;
  for (const std::string &text : texts) {
    added.push_back(Line{text, eol_});
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
}

bool PpdDocument::SetOption(std::string_view name, std::string_view value) {
  const std::string wanted = OptionValue(name, value);
  const std::vector<SavedAttr> attrs = Attributes();
  std::vector<const SavedAttr *> same;
  for (const SavedAttr &attr : attrs) {
    if (EqualsNoCase(OptionName(attr), name)) {
      same.push_back(&attr);
    }
  }
  // A single one-line entry with the wanted value stays untouched, so its spacing and the file's
  // bytes do not change.
  if (same.size() == 1 && same[0]->line_count == 1 && same[0]->value == wanted) {
    return false;
  }
  if (same.empty()) {
    InsertLines(InsertionPoint(), {AttributeLine(kOptionsSpec, wanted)});
    return true;
  }
  // The first one keeps its place and takes the new value; the later ones,
  // which the filter would let win, go.
  const std::size_t keep = same[0]->first_line;
  // The new single line takes the line end of the entry's last line, so an entry that closed the
  // file without one still does. keep stays valid through the removal below, because the entries
  // removed there all come after it.
  const std::string eol = lines_[keep + same[0]->line_count - 1].eol;
  RemoveAttributes([&](const SavedAttr &attr) {
    return attr.first_line != keep && EqualsNoCase(OptionName(attr), name);
  });
  const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(keep);
  // Drops the continuation lines of a multi-line entry: with a line_count of 3 these are keep + 1
  // and keep + 2, with 1 there are none.
  lines_.erase(begin + 1, begin + static_cast<std::ptrdiff_t>(same[0]->line_count));
  lines_[keep] = Line{AttributeLine(kOptionsSpec, wanted), eol};
  return true;
}

bool PpdDocument::UnsetOption(std::string_view name) {
  return RemoveAttributes([&](const SavedAttr &attr) {
           return EqualsNoCase(OptionName(attr), name);
         }) != std::string::npos;
}

// An empty block only removes the command. Setting the same block again erases and reinserts equal
// lines, so the result comes from comparing the whole text and not from whether something was
// removed.
bool PpdDocument::SetCommand(std::string_view keyword, std::span<const unsigned char> block) {
  const std::string before = Serialize();
  const std::string length_name = LengthName(keyword);
  // Every trace of the block goes: its pieces under any number, and
  // "Options" settings of the block or its length, which the pieces would
  // override or contradict.
  std::size_t at = RemoveAttributes([&](const SavedAttr &attr) {
    // For the keyword "Cmd" this takes "Cmd0" and "Cmd12" but leaves "CmdX1", which belongs to
    // another name. The prefix test comes first because substr needs the specifier to be at least
    // that long.
    if (StartsWithNoCase(attr.specifier, keyword) &&
        AllDigits(std::string_view(attr.specifier).substr(keyword.size()))) {
      return true;
    }
    const std::string_view name = OptionName(attr);
    return EqualsNoCase(name, keyword) || EqualsNoCase(name, length_name);
  });
  if (!block.empty()) {
    // New lines go where the earliest removed one stood, and a block set for the first time goes
    // beside the other settings.
    if (at == std::string::npos) {
      at = InsertionPoint();
    }
    // The length counts the block's raw bytes, not its Base64 characters. The pieces follow,
    // numbered from 0 in the order in which they must be joined.
    std::vector<std::string> texts;
    texts.push_back(
        AttributeLine(kOptionsSpec, OptionValue(length_name, std::to_string(block.size()))));
    const std::vector<std::string> pieces = CommandPieces(keyword, EncodeBase64(block));
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      texts.push_back(AttributeLine(std::string(keyword) + std::to_string(n), pieces[n]));
    }
    InsertLines(at, texts);
  }
  return Serialize() != before;
}

// Removes each existing entry and then adds at most one at the insertion point. An entry that
// stood elsewhere is thereby moved, which counts as a change.
bool PpdDocument::SetJobCommands(bool allow) {
  const std::string before = Serialize();
  for (std::size_t i = 0; i < lines_.size();) {
    SavedAttr attr;
    std::string main;
    if (ParseEntry(i, &attr, &main) && main == kJobCommandsAttr) {
      const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(i);
      lines_.erase(begin, begin + static_cast<std::ptrdiff_t>(attr.line_count));
      // The erase has moved the next line to index i, so i must not advance.
      continue;
    }
    i += attr.line_count;
  }
  if (allow) {
    InsertLines(InsertionPoint(), {std::string("*") + kJobCommandsAttr + ": True"});
  }
  return Serialize() != before;
}

// ---- Values ----------------------------------------------------------------

std::string EncodeBase64(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to the exact unpadded length: 1 byte takes 2 characters, 2 take 3, 3 take 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, filled up with zero bits and written without "=" padding: the
    // single byte 0x4D gives "TQ", the bytes 1 and 2 give "AQI".
    const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) {
      out += kAlphabet[(v >> 6) & 63];
    }
  }
  return out;
}

std::string OptionValue(std::string_view name, std::string_view value) {
  std::string text(name);
  text += '=';
  text += value;
  return text;
}

// Each piece repeats the "keyword=" prefix and fits in kMaxValueLength with it. If room is 100,
// 250 characters make pieces of 100, 100 and 50. The prefix must be shorter than kMaxValueLength,
// since the loop advances by room.
std::vector<std::string> CommandPieces(std::string_view keyword, std::string_view base64) {
  const std::string prefix = std::string(keyword) + "=";
  const std::size_t room = kMaxValueLength - prefix.size();
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < base64.size(); at += room) {
    pieces.push_back(prefix + std::string(base64.substr(at, room)));
  }
  return pieces;
}

std::string LengthName(std::string_view keyword) { return "Len" + std::string(keyword); }

std::string EscapeBytes(std::span<const unsigned char> bytes) {
  return druv::EscapeBytes(
      std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// Returns the reason for the first character that a value cannot hold, or an empty string if there
// is none. Tabs pass.
std::string CheckQuotable(std::string_view value) {
  for (const char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below 0x20 as
    // control characters; the cast lets UTF-8 text through.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      return "contains a double quote, which a PPD value cannot hold";
    }
    if (c == '\r' || c == '\n') {
      return "contains a line break";
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return "contains a control character";
    }
  }
  return {};
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// ---- Files -----------------------------------------------------------------

bool ReadPpdFile(const std::string &path, std::string *bytes, std::string *error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open " + path);
    return false;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the check applies to the very file that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  const bool read = ReadAll(fd, bytes);
  if (!read) {
    *error = Errno("cannot read " + path);
  }
  close(fd);
  return read;
}

bool ReadAll(int fd, std::string *bytes) {
  bytes->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal arrived before any data did; the read is simply tried again. On a real error bytes
    // keeps what was read so far.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    bytes->append(buf, static_cast<std::size_t>(n));
  }
}

bool CheckWritable(const std::string &path, std::string *error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = Errno("cannot open " + path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  // Root may write anything, so a file without write bits would be replaced
  // silently; take the missing bits as "leave this file alone" instead.
  if ((st.st_mode & 0222) == 0) {
    *error = path + " is read-only";
    return false;
  }
  // Goes beyond the mode bits: it also fails on a read-only file system, even for root.
  if (access(path.c_str(), W_OK) != 0) {
    *error = Errno(path + " is not writable");
    return false;
  }
  return true;
}

bool ReplaceFile(const std::string &path, std::string_view bytes, const TempCheck &check,
                 std::string *error) {
  char resolved[PATH_MAX];
  // Follows symbolic links, so that the rename replaces the file a link points to and not the link
  // itself.
  if (realpath(path.c_str(), resolved) == nullptr) {
    *error = Errno("cannot open " + path);
    return false;
  }
  const std::string target = resolved;
  const std::string dir = DirectoryOf(target);
  // A rename changes the directory, so write permission on the file alone is not enough.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *error = Errno("cannot replace " + path + ": the directory " + dir + " is not writable");
    return false;
  }
  const std::string temp = WriteTempBeside(target, bytes, error);
  if (temp.empty()) {
    return false;
  }
  // The check sees the complete new file under its temporary name while the old one is still in
  // place; if it refuses, the target stays as it was.
  if (check && !check(temp, error)) {
    unlink(temp.c_str());
    return false;
  }
  // Replaces the name in one step: whoever opens the path gets either the whole old file or the
  // whole new one.
  if (rename(temp.c_str(), target.c_str()) != 0) {
    *error = Errno("cannot replace " + path);
    unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk only with the directory.
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a failure to open or sync the directory does not
  // make the call fail.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

}  // namespace ppdedit
