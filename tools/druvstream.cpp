/*
 * Reads a label printer's command stream in pieces of whatever size, checks it, and draws its
 * labels as pictures that can be written as PNG. The parser cuts the bytes into text lines and raw
 * bitmap data, sends command lines to handlers that change the job's setup or the open label, and
 * records problems with their byte offsets instead of stopping. Along the way it calls a listener:
 * label start, then bitmaps with their data and reverse areas, then label end. LabelRenderer takes
 * these calls and paints one canvas for each label; LabelRange passes on the calls of wanted
 * labels. Finish must come after the last piece, as it closes what is still open.
 */
#include "druvstream.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "druv/escape.h"
#include "druv/raii.h"

namespace druvstream {

namespace {

// ---------------------------------------------------------------------------
// Helpers

constexpr std::string_view kBitmapWord = "BITMAP ";
// Stands for no position in bitmap_at, where 0 is already taken by a BITMAP at the very start of a
// line.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// "BITMAP " and five numbers of any length the printer takes, with room for
// blanks; a longer run without its fifth comma is no BITMAP header.
constexpr std::size_t kMaxBitmapHeader = 96;

// How a line came to its end. kRunIntoBitmap is for text that stands in front of a BITMAP header
// and has no line end of its own.
enum class LineEnd { kCrLf, kCr, kLf, kEof, kRunIntoBitmap };

// Plain ASCII tests, so the result does not depend on the C locale, and bytes above 0x7F, which
// are negative where char is signed, are neither letters nor digits.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's bytes and is good for only as long as they are.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Arguments separated by commas; no text gives no arguments.
std::vector<std::string_view> SplitArgs(std::string_view s) {
  std::vector<std::string_view> args;
  if (Trim(s).empty()) {
    return args;
  }
  // Empty fields are kept, so the count of arguments follows the commas: "1,,2" gives three and
  // "1," gives two, the last one empty.
  for (;;) {
    const std::size_t comma = s.find(',');
    args.push_back(Trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) {
      return args;
    }
    s.remove_prefix(comma + 1);
  }
}

// Text fit for a message, in the escapes of druv/escape.h, cut after `limit`
// bytes.
std::string Shown(std::string_view s, std::size_t limit = 40) {
  // The cut comes before the escaping, so no escape is split; the text shown can be longer than
  // the limit.
  std::string out = druv::EscapeBytes(s.substr(0, limit));
  if (s.size() > limit) {
    out += "...";
  }
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  out += Shown(s);
  out += '"';
  return out;
}

// A whole number as %d writes it, in the range of an int.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so a plus is dropped first.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  const std::size_t digits = !s.empty() && s.front() == '-' ? 1 : 0;
  if (s.size() == digits ||
      !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits), s.end(), IsDigit)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // With a 32-bit int, 2147483648 is read without error and refused by the range check; what does
  // not even fit 64 bits shows in ec. Keeping to int leaves 64-bit room for later sums such as
  // reference point plus position.
  if (ec != std::errc() || end != s.data() + s.size() || value < INT_MIN || value > INT_MAX) {
    return std::nullopt;
  }
  return value;
}

// A decimal number: digits with an optional point and sign, no exponent.
std::optional<double> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  std::string_view body = s;
  if (!body.empty() && body.front() == '-') {
    body.remove_prefix(1);
  }
  std::size_t digits = 0;
  std::size_t points = 0;
  // std::from_chars would read "inf" and "nan" as numbers, so the characters are checked first.
  // ".5" and "5." pass; "." has no digit and is refused below.
  for (char c : body) {
    if (IsDigit(c)) {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || points > 1) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// "2.000" in inches or "50.8 mm".
std::optional<Length> ParseLength(std::string_view s) {
  Length length;
  // The blank before the unit is optional, as Trim takes it away: "50.8mm" and "50.8 mm" are the
  // same length.
  if (s.ends_with("mm")) {
    s = Trim(s.substr(0, s.size() - 2));
    length.unit = Unit::kMillimetre;
  }
  const std::optional<double> value = ParseDecimal(s);
  if (!value) {
    return std::nullopt;
  }
  length.value = *value;
  return length;
}

const char *UnitName(Unit unit) { return unit == Unit::kInch ? "inches" : "millimetres"; }

std::string Num(std::uint64_t n) { return std::to_string(n); }

// The texts are written to follow a subject such as "SIZE line". The switch has no default, so
// that a compiler can point out a LineEnd added without its text.
const char *EndText(LineEnd end) {
  switch (end) {
    case LineEnd::kCr:
      return "ends in CR without LF";
    case LineEnd::kLf:
      return "ends in LF without CR";
    case LineEnd::kEof:
      return "has no CR LF: the stream ends";
    case LineEnd::kRunIntoBitmap:
      return "has no CR LF and runs into the BITMAP after it";
    case LineEnd::kCrLf:
      break;
  }
  return "ends in CR LF";
}

// State::Set depends on this list: a key that it does not test for by name is handled there as
// PARTIAL_CUTTER, so a key added here needs its own branch in Set.
bool IsKnownSet(std::string_view key) {
  return key == "RIBBON" || key == "TEAR" || key == "PEEL" || key == "CUTTER" ||
         key == "PARTIAL_CUTTER";
}

// A line of the user's own: empty, or a word of letters, digits and
// underscores (the command's name) at its start, whatever follows.
bool IsUserCommand(std::string_view text) {
  if (text.empty()) {
    return true;
  }
  if (!IsLetter(text.front())) {
    return false;
  }
  // A line without blanks is one word, since substr then takes it whole. "FOO_1 x" passes and
  // "A-B" does not. A command name in lower case passes too, because FindHandler compares names
  // exactly.
  const std::string_view word = text.substr(0, text.find_first_of(" \t"));
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return IsLetter(c) || IsDigit(c) || c == '_'; });
}

// "GAP 0,0", the second line of continuous media.
bool IsGapZero(std::string_view text) {
  if (!text.starts_with("GAP ")) {
    return false;
  }
  const std::vector<std::string_view> args = SplitArgs(text.substr(4));
  // An optional without a value is not equal to 0, so arguments that are no whole numbers simply
  // make this false.
  return args.size() == 2 && ParseInt(args[0]) == 0 && ParseInt(args[1]) == 0;
}

// A label's SIZE in full, and a real one.
bool HasSize(const Label &label) {
  // Zero is ruled out because DecideDpi divides by the width. The callers also rely on this test
  // before they dereference width and length.
  return label.width && label.length && label.width->value > 0 && label.length->value > 0;
}

// The most dots a page of this SIZE can have at a resolution.  A raster
// page header gives its size in whole points, so the page itself may be up
// to a point larger than SIZE says; SIZE is written to 0.001 in or 0.1 mm,
// and the page's dots are rounded to whole ones.
double MaxDots(const Length &length, unsigned dpi) {
  // Half a step is the most that rounding takes off when SIZE is written. For 2.000 in at 203 dpi
  // the sum is (2 + 0.0139 + 0.0005) * 203 + 0.5 = 409.4, so 409 dots are let through where the
  // plain size gives 406.
  const double step = length.unit == Unit::kInch ? 0.001 : 0.1 / 25.4;
  return std::floor((length.Inches() + 1.0 / 72 + step / 2) * dpi + 0.5);
}

// Up to 7 dots of a row's last byte are padding and may lie past the edge.
bool FitsAcross(const Bitmap &bitmap, const Label &label, unsigned dpi) {
  // With a limit of 409 dots, 52 bytes still fit (416 - 7 = 409) and 53 do not (424 - 7 = 417).
  // HasSize must hold for the label, as its width is dereferenced.
  return static_cast<double>(bitmap.width_bytes) * 8 - 7 <= MaxDots(*label.width, dpi);
}

// Rows have no padding, so all of them count. As in FitsAcross, HasSize must hold.
bool FitsDown(const Bitmap &bitmap, const Label &label, unsigned dpi) {
  return static_cast<double>(bitmap.height) <= MaxDots(*label.length, dpi);
}

std::string InUnit(const Length &length) {
  char text[64];
  std::snprintf(text, sizeof text, length.unit == Unit::kInch ? "%.3f in" : "%.1f mm",
                length.value);
  return text;
}

// "2.000 in = 406 dots at 203 dpi"
std::string InDots(const Length &length, unsigned dpi) {
  char text[64];
  // Rounded in the same way as the canvas size in LabelRenderer::Make, so that message and picture
  // agree at the same resolution.
  std::snprintf(text, sizeof text, " = %.0f dots at %u dpi", std::nearbyint(length.Inches() * dpi),
                dpi);
  return InUnit(length) + text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser

struct Parser::State {
  // What the next byte is taken for: part of a line, bitmap data, or the CR and then the LF that
  // must close the data. The last two modes are what makes a wrong byte count show.
  enum class Mode { kLine, kBitmapData, kBitmapCr, kBitmapLf };

  // A null listener is replaced by quiet, so the calls need no null check. The pointer may then
  // lead into this object itself, which therefore must not be copied or moved.
  State(Listener *l, unsigned dpi) : listener(l ? l : &quiet), given_dpi(dpi) {
    if (dpi != 0) {
      job.dpi = dpi;
      job.dpi_source = DpiSource::kGiven;
    }
  }

  Listener quiet;
  Listener *listener;
  unsigned given_dpi;  // 0: each label's is found from its bitmap
  Job job;
  // Set by Finish; after that, Feed and Finish do nothing.
  bool finished = false;
  Mode mode = Mode::kLine;
  std::uint64_t pos = 0;  // offset of the next byte

  // The line being read.
  std::string line;  // its first kMaxLine bytes
  std::uint64_t line_start = 0;
  // Counts the line's bytes without its end, also those past kMaxLine that are not kept in line.
  std::uint64_t line_length = 0;
  // A CR has been read, but whether an LF follows is not known yet: the next byte may come in a
  // later Feed or not at all.
  bool pending_cr = false;
  std::size_t bitmap_at = kNone;  // where "BITMAP " stands in it
  int bitmap_commas = 0;
  bool bad_bitmap = false;  // a BITMAP header that could not be read, already reported
  bool spill = false;       // the line follows a bitmap whose byte count was wrong
  std::uint64_t lines = 0;

  // The bitmap being streamed.
  Bitmap bitmap;
  // Whether a label was open when this bitmap's header was read.
  bool bitmap_in_label = false;
  // Data bytes still to come; kept here because a bitmap can be spread over many Feed calls.
  std::uint64_t remaining = 0;

  // Labels.
  bool in_label = false;
  Label label;
  // Labels started so far, which also numbers them; last_label is the number of the last one
  // ended, 0 before that.
  std::size_t label_count = 0;
  std::size_t last_label = 0;

  // SIZE, GAP, BLINE and OFFSET share one unit: the first one sets it.
  std::optional<Unit> unit;
  // The command that set the unit, named in the message when a later one differs. It is a string
  // of its own because a command's name is a view into the line buffer, which is cleared after
  // each line.
  std::string unit_command;
  std::uint64_t unit_offset = 0;
  // "GAP 2,0" counts as inches unless "GAP 0,0" follows (continuous media).
  std::optional<std::uint64_t> pending_gap;

  void Feed(std::span<const std::uint8_t> bytes);
  void Byte(std::uint8_t c);
  void LineByte(std::uint8_t c);
  void EndLine(LineEnd end);
  void ResetLine();
  void Line(std::string_view text, std::uint64_t offset, std::uint64_t length, bool too_long,
            LineEnd end);
  // A command line, split.
  struct CommandLine {
    // The views point into the line being read, which ResetLine clears once the handler has
    // returned. What a handler wants to keep it must copy.
    std::string_view name;
    std::string_view args;  // the text after the name
    std::vector<std::string_view> a;
    std::uint64_t offset;
  };
  using Handler = void (State::*)(const CommandLine &);
  // Null means that the line is no command of the printer; Line then decides whether it is the
  // user's or garbage.
  static const Handler *FindHandler(std::string_view name, std::string_view args);
  void OnSize(const CommandLine &c);
  bool ContinuousGap(const CommandLine &c);
  void OnGap(const CommandLine &c);
  void OnSpeed(const CommandLine &c);
  void OnDensity(const CommandLine &c);
  void OnSet(const CommandLine &c);
  void OnDirection(const CommandLine &c);
  void OnReference(const CommandLine &c);
  void OnOffset(const CommandLine &c);
  void OnShift(const CommandLine &c);
  void OnCls(const CommandLine &c);
  void OnBitmap(const CommandLine &c);
  void OnReverse(const CommandLine &c);
  void OnPrint(const CommandLine &c);
  void BitmapHeader();
  void BitmapMismatch();
  void EndBitmapData();
  void StartLabel(std::uint64_t offset);
  void DecideDpi(const Bitmap &bitmap);
  void CheckFit(const Bitmap &bitmap);
  void EndLabel();
  void Finish();

  void Report(std::uint64_t offset, std::string message);
  void AddUserBytes(std::uint64_t offset, std::uint64_t length, std::string_view text);
  void NoteUnit(Unit u, std::string_view command, std::uint64_t offset);
  void FlushPendingGap();
  std::string Where() const;
  bool Count(std::string_view name, const std::vector<std::string_view> &args, std::size_t low,
             std::size_t high, std::uint64_t offset);
  std::optional<std::int64_t> Int(std::string_view name, std::string_view arg,
                                  std::uint64_t offset);
  std::optional<Length> Len(std::string_view name, std::string_view arg, std::uint64_t offset);
  bool LengthPair(std::string_view name, const std::vector<std::string_view> &args,
                  std::uint64_t offset, std::optional<Length> &first,
                  std::optional<Length> &second);
  void Set(std::string_view args, std::uint64_t offset);
};

Parser::Parser(Listener *listener, unsigned dpi) : state_(std::make_unique<State>(listener, dpi)) {}

// Defined here, where State is a complete type, because unique_ptr must see the whole type to
// delete it.
Parser::~Parser() = default;

void Parser::Feed(std::span<const std::uint8_t> bytes) { state_->Feed(bytes); }

void Parser::Feed(std::string_view bytes) {
  state_->Feed({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
}

void Parser::Finish() { state_->Finish(); }

// Not final before Finish: an open label is not yet in the job, and the problems found at the
// stream's end are missing. The reference is good for as long as the parser lives.
const Job &Parser::job() const { return state_->job; }

// The job is returned by value, since the one that job() refers to dies with the parser.
Job Inspect(std::string_view bytes) {
  Parser parser;
  parser.Feed(bytes);
  parser.Finish();
  return parser.job();
}

// The pieces may be cut anywhere, even between CR and LF or inside a header, because everything
// half read is kept in State. Bitmap data is taken in runs, everything else byte by byte.
void Parser::State::Feed(std::span<const std::uint8_t> bytes) {
  if (finished) {
    return;
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (mode == Mode::kBitmapData) {
      // Bitmap bytes pass straight through to the listener, never stored.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size() - i));
      // received is the offset of this run within the bitmap, so it is raised after the call. A
      // bitmap of 100 bytes fed as 60 and 40 gives calls at 0 and at 60.
      listener->BitmapData(bitmap, bitmap.received, bytes.subspan(i, n));
      bitmap.received += n;
      remaining -= n;
      pos += n;
      i += n;
      if (remaining == 0) {
        EndBitmapData();
        mode = Mode::kBitmapCr;
      }
      continue;
    }
    Byte(bytes[i]);
    ++i;
  }
  job.bytes = pos;
}

// Takes one byte outside bitmap data. Where the CR LF after a bitmap is due, a byte that does not
// match is reported and then read as the first one of a new line, so it is not lost.
void Parser::State::Byte(std::uint8_t c) {
  switch (mode) {
    case Mode::kBitmapCr:
      if (c == '\r') {
        ++pos;
        mode = Mode::kBitmapLf;
        return;
      }
      BitmapMismatch();
      break;
    case Mode::kBitmapLf:
      if (c == '\n') {
        ++pos;
        mode = Mode::kLine;
        // ResetLine last ran at the end of the header, so line_start still points in front of the
        // data and has to be moved past it.
        line_start = pos;
        return;
      }
      BitmapMismatch();
      break;
    case Mode::kLine:
    case Mode::kBitmapData:
      break;
  }
  LineByte(c);
}

// Adds a byte to the line or ends the line with it. pos has to be past the byte before EndLine or
// BitmapHeader is called, since both take pos as the offset where the next thing begins. The byte
// after a lone CR is not counted until that CR's line has been ended.
void Parser::State::LineByte(std::uint8_t c) {
  if (pending_cr) {
    pending_cr = false;
    if (c == '\n') {
      ++pos;
      EndLine(LineEnd::kCrLf);
      return;
    }
    // c already belongs to the next line, so it goes on through the tests below, where it may
    // itself be a CR.
    EndLine(LineEnd::kCr);
  }
  if (c == '\r') {
    pending_cr = true;
    ++pos;
    return;
  }
  if (c == '\n') {
    ++pos;
    EndLine(LineEnd::kLf);
    return;
  }
  ++pos;
  ++line_length;
  // Longer lines are counted but not stored, which bounds the memory and lets EndLine see that the
  // line is too long. A BITMAP header is not looked for past this point.
  if (line.size() >= kMaxLine) {
    return;
  }
  line.push_back(static_cast<char>(c));

  // A BITMAP header is complete at its fifth comma; its data follows at
  // once, with no line end in between.  It may also stand after user bytes
  // that lack their own line end.
  if (c == ' ' && bitmap_at == kNone && line.ends_with(kBitmapWord)) {
    // Commas in front of the word belong to other text and do not count. In "X 1,2BITMAP
    // 0,0,50,400,0," the position is 5 and the header ends at the fifth comma after it.
    bitmap_at = line.size() - kBitmapWord.size();
    bitmap_commas = 0;
  } else if (c == ',' && bitmap_at != kNone && ++bitmap_commas == 5) {
    BitmapHeader();
    return;
  }
  if (bitmap_at != kNone && line.size() - bitmap_at > kMaxBitmapHeader) {
    // At the start of a line the word is surely the command. In the middle it may be part of some
    // text, so there the search is just given up and a later "BITMAP " can start a new one.
    if (bitmap_at == 0 && !bad_bitmap) {
      Report(line_start, "BITMAP without five numbers each followed by a comma: " + Quoted(line) +
                             "; its data cannot be found");
      // Keeps EndLine from handing on the line, which would report it a second time.
      bad_bitmap = true;
    }
    bitmap_at = kNone;
  }
}

// pos must already be past the old line, as the new one is taken to start there. pending_cr is not
// touched: those who end a line at a CR clear it themselves.
void Parser::State::ResetLine() {
  line.clear();
  line_start = pos;
  line_length = 0;
  bitmap_at = kNone;
  bitmap_commas = 0;
  bad_bitmap = false;
}

void Parser::State::EndLine(LineEnd end) {
  const std::uint64_t start = line_start;
  // line stops growing at kMaxLine while line_length counts on, so the two differ just when bytes
  // were left out.
  const bool too_long = line_length > line.size();
  // A CR that ends a line alone belongs to it; the byte after it does not.
  const std::uint64_t length = pos - start;
  if (!bad_bitmap) {
    Line(line, start, length, too_long, end);
  }
  ResetLine();
}

// Judges one whole line, in this order: leftover of a bitmap, too long, command, user's line,
// garbage. EndLine calls it for normal lines, and BitmapHeader for text in front of a header.
// length includes the bytes of the line end.
void Parser::State::Line(std::string_view text, std::uint64_t offset, std::uint64_t length,
                         bool too_long, LineEnd end) {
  ++lines;
  // "GAP 2,0" waits for the line right after it. Settling it before this line's handler runs keeps
  // the units in stream order; otherwise a SIZE in millimetres here would be noted first and the
  // earlier GAP would count as the one that differs.
  if (pending_gap && !IsGapZero(text)) {
    FlushPendingGap();
  }
  // The mark holds for one line, so it is cleared whatever that line turns out to be.
  const bool after_spill = std::exchange(spill, false);
  // The name ends at the first blank; a line without one is all name, and args is empty.
  const std::string_view name = text.substr(0, text.find(' '));
  const std::string_view args = text.substr(name.size());
  const Handler *handler = too_long ? nullptr : FindHandler(name, args);
  const bool command = handler != nullptr;

  if (after_spill && !command) {
    // The rest of a bitmap whose byte count was wrong: already reported.
    return;
  }
  if (too_long) {
    Report(offset, Num(length) + " bytes without a line end " + Where() +
                       ": no command is that long (starts " + Quoted(text) + ")");
    return;
  }
  if (command) {
    if (end != LineEnd::kCrLf) {
      // A command with a wrong line end is reported but still carried out. The offset is that of
      // the line end, not of the line.
      Report(offset + text.size(), std::string(name) + " line " + EndText(end));
    }
    (this->*(*handler))({name, args, SplitArgs(args), offset});
    return;
  }
  if (IsUserCommand(text)) {
    if (end != LineEnd::kCrLf) {
      Report(offset + text.size(), "user bytes " + Quoted(text) + " " + EndText(end));
    }
    AddUserBytes(offset, length, text);
    return;
  }
  Report(offset, "garbage " + Where() + ": " + Num(length) + " bytes that are no command (" +
                     Quoted(text) + ")");
}

// The printer's commands, each with its handler; every other line is the
// user's.  SET is one of them only with a key the printer knows.
const Parser::State::Handler *Parser::State::FindHandler(std::string_view name,
                                                         std::string_view args) {
  struct Entry {
    std::string_view name;
    Handler handler;
  };
  // Names must match in full and in upper case. The table is static, so a pointer into it stays
  // good after the return. GAP and BLINE share a handler that tells them apart by name.
  static constexpr Entry kCommands[] = {
      {"SIZE", &State::OnSize},
      {"GAP", &State::OnGap},
      {"BLINE", &State::OnGap},
      {"SPEED", &State::OnSpeed},
      {"DENSITY", &State::OnDensity},
      {"SET", &State::OnSet},
      {"DIRECTION", &State::OnDirection},
      {"REFERENCE", &State::OnReference},
      {"OFFSET", &State::OnOffset},
      {"SHIFT", &State::OnShift},
      {"CLS", &State::OnCls},
      {"BITMAP", &State::OnBitmap},
      {"REVERSE", &State::OnReverse},
      {"PRINT", &State::OnPrint},
  };
  // With an unknown key the line is not taken as a command; its first word is made of letters, so
  // Line then records it as the user's.
  if (name == "SET") {
    args = Trim(args);
    if (!IsKnownSet(args.substr(0, args.find(' ')))) {
      return nullptr;
    }
  }
  for (const Entry &entry : kCommands) {
    if (entry.name == name) {
      return &entry.handler;
    }
  }
  return nullptr;
}

// A pair that cannot be read leaves the earlier SIZE in force. An open label keeps its size in
// either case, as StartLabel has copied it.
void Parser::State::OnSize(const CommandLine &c) {
  std::optional<Length> width;
  std::optional<Length> length;
  if (LengthPair(c.name, c.a, c.offset, width, length)) {
    job.setup.width = width;
    job.setup.length = length;
  }
}

// The continuous-media pair "GAP 2,0", "GAP 0,0" is the same in either unit
// system; true when the line is one of the two.
bool Parser::State::ContinuousGap(const CommandLine &c) {
  // Only bare whole numbers can form the pair; "GAP 2 mm,0 mm" or "GAP 2.0,0" goes on to
  // LengthPair in OnGap.
  if (c.name != "GAP" || c.a.size() != 2 || !ParseInt(c.a[0]) || !ParseInt(c.a[1])) {
    return false;
  }
  const std::int64_t height = *ParseInt(c.a[0]);
  const std::int64_t gap_offset = *ParseInt(c.a[1]);
  if (height == 0 && gap_offset == 0) {
    // Dropping the waiting "GAP 2,0" without a NoteUnit call is what leaves the pair free of a
    // unit.
    pending_gap.reset();
    job.setup.sensing = Sensing::kContinuous;
    job.setup.gap_height.reset();
    job.setup.gap_offset.reset();
    return true;
  }
  if (height == 2 && gap_offset == 0) {
    // Treated as a gap of 2 inches for now. The unit is not noted yet, because the next line may
    // still turn this into continuous media.
    pending_gap = c.offset;
    job.setup.sensing = Sensing::kGap;
    job.setup.gap_height = Length{2, Unit::kInch};
    job.setup.gap_offset = Length{0, Unit::kInch};
    return true;
  }
  return false;
}

// The continuous pair is tried first, since LengthPair would note inches for its bare numbers and
// report a clash with a SIZE in millimetres.
void Parser::State::OnGap(const CommandLine &c) {
  if (ContinuousGap(c)) {
    return;
  }
  std::optional<Length> height;
  std::optional<Length> gap_offset;
  if (LengthPair(c.name, c.a, c.offset, height, gap_offset)) {
    job.setup.sensing = c.name == "GAP" ? Sensing::kGap : Sensing::kBlackMark;
    job.setup.gap_height = height;
    job.setup.gap_offset = gap_offset;
  }
}

// Read as a decimal, so fractions are allowed; zero and less are refused, and the earlier speed
// stays.
void Parser::State::OnSpeed(const CommandLine &c) {
  if (!Count(c.name, c.a, 1, 1, c.offset)) {
    return;
  }
  if (const std::optional<double> speed = ParseDecimal(c.a[0]); speed && *speed > 0) {
    job.setup.speed = speed;
  } else {
    Report(c.offset, "SPEED " + Quoted(c.a[0]) + " is not a speed");
  }
}

void Parser::State::OnDensity(const CommandLine &c) {
  if (Count(c.name, c.a, 1, 1, c.offset)) {
    if (auto v = Int(c.name, c.a[0], c.offset)) {
      job.setup.density = v;
    }
  }
}

void Parser::State::OnSet(const CommandLine &c) { Set(c.args, c.offset); }

// Both numbers are switches: the print direction and the mirror image.
void Parser::State::OnDirection(const CommandLine &c) {
  if (!Count(c.name, c.a, 1, 2, c.offset)) {
    return;
  }
  auto direction = Int(c.name, c.a[0], c.offset);
  // A missing second number counts as 0, so "DIRECTION 1" also turns off a mirror flag set
  // earlier. The two are stored together or not at all.
  auto mirror = c.a.size() > 1 ? Int(c.name, c.a[1], c.offset) : std::optional<std::int64_t>(0);
  if (!direction || !mirror) {
    return;
  }
  if ((*direction != 0 && *direction != 1) || (*mirror != 0 && *mirror != 1)) {
    Report(c.offset, "DIRECTION " + Quoted(Trim(c.args)) + ": each number is 0 or 1");
    return;
  }
  job.setup.direction = direction;
  job.setup.mirror = mirror;
}

void Parser::State::OnReference(const CommandLine &c) {
  if (Count(c.name, c.a, 2, 2, c.offset)) {
    auto x = Int(c.name, c.a[0], c.offset);
    auto y = Int(c.name, c.a[1], c.offset);
    if (x && y) {
      job.setup.reference_x = x;
      job.setup.reference_y = y;
    }
  }
}

void Parser::State::OnOffset(const CommandLine &c) {
  if (Count(c.name, c.a, 1, 1, c.offset)) {
    if (auto v = Len(c.name, c.a[0], c.offset)) {
      // LengthPair does this for the commands with two lengths; with a single length the handler
      // has to do it.
      NoteUnit(v->unit, c.name, c.offset);
      job.setup.offset = v;
    }
  }
}

void Parser::State::OnShift(const CommandLine &c) {
  if (Count(c.name, c.a, 1, 1, c.offset)) {
    if (auto v = Int(c.name, c.a[0], c.offset)) {
      job.setup.shift = v;
    }
  }
}

void Parser::State::OnCls(const CommandLine &c) {
  // Reported, but the label is started all the same; otherwise what follows would be reported as
  // outside a label.
  if (!c.a.empty()) {
    Report(c.offset, "CLS takes no arguments, has " + Quoted(Trim(c.args)));
  }
  StartLabel(c.offset);
}

// A header that was complete would have started the data already.
void Parser::State::OnBitmap(const CommandLine &c) {
  // Reached when the line ends with fewer than five commas. A header that runs on too long is
  // caught in LineByte, and one with bad numbers in BitmapHeader.
  Report(c.offset,
         "BITMAP line ends before its data: it needs five numbers, each followed "
         "by a comma (" +
             Quoted(Trim(c.args)) + ")");
}

void Parser::State::OnReverse(const CommandLine &c) {
  if (!in_label) {
    Report(c.offset, "REVERSE outside a label: no CLS before it");
  }
  // Checked even when no label is open, so that bad arguments are reported as well.
  if (!Count(c.name, c.a, 4, 4, c.offset)) {
    return;
  }
  auto x = Int(c.name, c.a[0], c.offset);
  auto y = Int(c.name, c.a[1], c.offset);
  auto w = Int(c.name, c.a[2], c.offset);
  auto h = Int(c.name, c.a[3], c.offset);
  if (x && y && w && h && in_label) {
    label.reverses.push_back({c.offset, *x, *y, *w, *h});
    // The listener gets the element in the vector, which a later push_back may move, so a listener
    // that needs it longer must copy it.
    listener->ReverseArea(label, label.reverses.back());
  }
}

// Ends the open label even if the arguments are bad, so that one mistake does not run two labels
// together. "PRINT 2" gives 2 sets and 1 copy; "PRINT x,3" gives 0 sets, for unknown, and 3
// copies.
void Parser::State::OnPrint(const CommandLine &c) {
  std::optional<std::int64_t> sets;
  std::optional<std::int64_t> copies;
  if (Count(c.name, c.a, 1, 2, c.offset)) {
    sets = Int(c.name, c.a[0], c.offset);
    copies = c.a.size() > 1 ? Int(c.name, c.a[1], c.offset) : std::optional<std::int64_t>(1);
    if ((sets && *sets < 1) || (copies && *copies < 1)) {
      Report(c.offset, "PRINT " + Quoted(Trim(c.args)) + " prints no label");
    }
  }
  if (!in_label) {
    Report(c.offset, "PRINT without a CLS before it: a label starts with CLS");
    return;
  }
  label.printed = true;
  label.sets = sets.value_or(0);
  label.copies = copies.value_or(0);
  EndLabel();
}

// The key is one that IsKnownSet accepts, or FindHandler would not have chosen this handler.
void Parser::State::Set(std::string_view args, std::uint64_t offset) {
  args = Trim(args);
  const std::string_view key = args.substr(0, args.find(' '));
  const std::string_view value = Trim(args.substr(key.size()));
  const bool on_off = value == "ON" || value == "OFF";
  if (key == "RIBBON" || key == "TEAR" || key == "PEEL") {
    if (!on_off) {
      Report(offset, "SET " + std::string(key) + " takes ON or OFF, not " + Quoted(value));
      return;
    }
    if (key == "RIBBON") {
      job.setup.ribbon = value == "ON";
    } else {
      (key == "TEAR" ? job.setup.tear : job.setup.peel) = std::string(value);
    }
    return;
  }
  const std::optional<std::int64_t> count = ParseInt(value);
  // The cutter keys are left here. "OFF" and "3" pass, "0" and "ON" do not. The value is kept as
  // text because it can be either a word or a number.
  if (value != "OFF" && !(count && *count >= 1)) {
    Report(offset, "SET " + std::string(key) + " takes OFF or a cut count, not " + Quoted(value));
    return;
  }
  (key == "CUTTER" ? job.setup.cutter : job.setup.partial_cutter) = std::string(value);
}

// Called when the fifth comma has just been added to the line. If the five numbers are good it
// closes the text in front, sets up the bitmap and switches to data mode: "BITMAP 0,0,50,400,0,"
// is followed by 50 * 400 = 20000 data bytes. If not, the parser stays in the line.
void Parser::State::BitmapHeader() {
  std::string_view head = std::string_view(line).substr(bitmap_at + kBitmapWord.size());
  head.remove_suffix(1);  // the fifth comma
  const std::vector<std::string_view> args = SplitArgs(head);
  std::int64_t v[5] = {};
  std::string why;
  for (std::size_t i = 0; i < 5 && why.empty(); ++i) {
    const std::optional<std::int64_t> n = i < args.size() ? ParseInt(args[i]) : std::nullopt;
    if (!n) {
      why = Quoted(i < args.size() ? args[i] : "") + " is not a whole number";
    } else {
      v[i] = *n;
    }
  }
  // A negative size gives no byte count to skip by, so the header is refused. A negative position
  // is reported further down, but the bitmap is still read.
  if (why.empty() && (v[2] < 0 || v[3] < 0)) {
    why = "a negative width or height";
  }
  if (!why.empty()) {
    // In the middle of a line the word may be plain text, so a failed header there is not a
    // problem in itself, and the line is read on.
    if (bitmap_at == 0) {
      Report(line_start, "BITMAP " + Quoted(head) + ": " + why + "; its data cannot be found");
      bad_bitmap = true;
    }
    bitmap_at = kNone;
    return;
  }

  const std::uint64_t offset = line_start + bitmap_at;
  if (bitmap_at > 0) {
    // This must come before ResetLine clears the text, and before in_label is looked at, since the
    // text can itself be a command: in "CLSBITMAP 0,0,..." the CLS opens the label that the bitmap
    // belongs to.
    Line(std::string_view(line).substr(0, bitmap_at), line_start, bitmap_at, false,
         LineEnd::kRunIntoBitmap);
  }
  ResetLine();
  // A readable header shows that the parser is back in step with the stream, so the next line is
  // judged as usual.
  spill = false;

  bitmap = Bitmap{};
  bitmap.offset = offset;
  bitmap.data_offset = pos;
  bitmap.x = v[0];
  bitmap.y = v[1];
  bitmap.width_bytes = v[2];
  bitmap.height = v[3];
  bitmap.mode = v[4];
  bitmap_in_label = in_label;
  if (!in_label) {
    Report(offset, "BITMAP outside a label " + Where() + ": no CLS before it");
  }
  if (bitmap.x < 0 || bitmap.y < 0) {
    Report(offset, "BITMAP at a negative position " + std::to_string(bitmap.x) + "," +
                       std::to_string(bitmap.y));
  }
  if (in_label) {
    // The order matters: CheckFit needs the resolution that DecideDpi settles, and a listener may
    // size its canvas by it as soon as BitmapStart is called.
    DecideDpi(bitmap);
    CheckFit(bitmap);
    // The label stores a copy made before the data; EndBitmapData later fills in how many bytes
    // came.
    label.bitmaps.push_back(bitmap);
  }
  listener->BitmapStart(in_label ? &label : nullptr, bitmap);
  remaining = bitmap.claimed();
  // Without data the CR LF is due right after the fifth comma.
  mode = remaining > 0 ? Mode::kBitmapData : Mode::kBitmapCr;
}

// Brings the label's copy of the bitmap up to date, at the end of the data or when the stream
// breaks off in it. No command is read in between, so the last bitmap in the label is the one
// meant.
void Parser::State::EndBitmapData() {
  if (bitmap_in_label && in_label && !label.bitmaps.empty()) {
    label.bitmaps.back().received = bitmap.received;
  }
}

void Parser::State::BitmapMismatch() {
  // The report points to where the CR LF should have stood, not to the header.
  const std::uint64_t expected = bitmap.data_offset + bitmap.claimed();
  Report(expected, "BITMAP at byte " + Num(bitmap.offset) + " claims " +
                       std::to_string(bitmap.width_bytes) + " x " + std::to_string(bitmap.height) +
                       " = " + Num(bitmap.claimed()) +
                       " data bytes, but no CR LF follows them: the byte count does not "
                       "match the data");
  // Reading goes on as a line from the byte at hand. Leftover data would look like garbage, so
  // spill keeps that first line from being reported again; a command in its place is still carried
  // out.
  mode = Mode::kLine;
  line_start = pos;
  spill = true;
}

// Copies the setup as it stands at CLS, so a SIZE or DIRECTION that comes later applies from the
// next label on. A label that is still open is ended first and stays in the job.
void Parser::State::StartLabel(std::uint64_t offset) {
  if (in_label) {
    Report(offset, "label " + Num(label.number) + " (byte " + Num(label.offset) +
                       ") is not ended by PRINT before the next CLS");
    EndLabel();
  }
  label = Label{};
  label.number = ++label_count;
  label.offset = offset;
  label.width = job.setup.width;
  label.length = job.setup.length;
  label.direction = job.setup.direction.value_or(1);
  label.mirrored = job.setup.mirror.value_or(0) == 1;
  label.reference_x = job.setup.reference_x.value_or(0);
  label.reference_y = job.setup.reference_y.value_or(0);
  label.shift = job.setup.shift.value_or(0);
  // 0 if no resolution was given; DecideDpi or EndLabel then fills it in.
  label.dpi = given_dpi;
  in_label = true;
  listener->LabelStart(label);
}

void Parser::State::EndLabel() {
  if (label.dpi == 0) {
    // No bitmap told: the job's so far, else the usual one.
    label.dpi = job.dpi != 0 ? job.dpi : kDefaultDpi;
  }
  in_label = false;
  last_label = label.number;
  // The label is moved into the job before the call, so LabelEnd sees the stored one with its
  // resolution settled. That reference can break when the next label is added.
  job.labels.push_back(std::move(label));
  label = Label{};
  listener->LabelEnd(job.labels.back());
}

// A label's first bitmap with data decides its resolution: the printer
// resolution nearest to what the bitmap's width and SIZE say.  One printer
// prints the whole job, and a bitmap narrower than its label is no sign of
// a lower resolution, so no label goes below an earlier one's.  A bitmap
// wider than the label at the chosen resolution is left for CheckFit.
void Parser::State::DecideDpi(const Bitmap &bitmap) {
  // A bitmap without data would give an estimate of 0 or say nothing about the label, so the
  // choice is left to a later one.
  if (label.dpi != 0 || !HasSize(label) || bitmap.claimed() == 0) {
    return;
  }
  // Dots across divided by inches across: 51 bytes on a label 2.000 in wide give 51 * 8 / 2 = 204
  // dots per inch.
  const double estimate = static_cast<double>(bitmap.width_bytes) * 8 / label.width->Inches();
  unsigned nearest = 0;
  for (unsigned dpi : kPrinterDpis) {
    // The distance is measured as a ratio. Between 200 and 300 an estimate of 250 would go to 300,
    // since 300 / 250 = 1.2 is less than 250 / 200 = 1.25, though both are 50 away.
    if (nearest == 0 ||
        std::fabs(std::log(estimate / dpi)) < std::fabs(std::log(estimate / nearest))) {
      nearest = dpi;
    }
  }
  label.dpi = std::max(nearest, job.dpi);
  job.dpi = label.dpi;
  job.dpi_source = DpiSource::kInferred;
}

// The printer drops what lies past the label's edges: a bitmap larger than
// the label cannot print whole.
void Parser::State::CheckFit(const Bitmap &bitmap) {
  if (label.dpi == 0 || !HasSize(label)) {
    return;
  }
  const std::string size = "BITMAP of " + std::to_string(bitmap.width_bytes * 8) + " x " +
                           std::to_string(bitmap.height) + " dots is ";
  // Across and down are tested apart, so one bitmap can bring two reports. At 203 dpi a bitmap 55
  // bytes wide counts as 433 dots, more than the 409 that a label of 2.000 in allows.
  if (!FitsAcross(bitmap, label, label.dpi)) {
    Report(bitmap.offset, size + "wider than the label: " + InDots(*label.width, label.dpi));
  }
  if (!FitsDown(bitmap, label, label.dpi)) {
    Report(bitmap.offset, size + "longer than the label: " + InDots(*label.length, label.dpi));
  }
}

// Closes the open line or bitmap first, then a waiting GAP, then the open label, and last fills in
// the job's defaults. The line goes first because it can still be a command without a line end,
// such as a PRINT that ends the label.
void Parser::State::Finish() {
  if (finished) {
    return;
  }
  switch (mode) {
    case Mode::kLine:
      if (pending_cr) {
        pending_cr = false;
        EndLine(LineEnd::kCr);
      } else if (line_length > 0) {
        EndLine(LineEnd::kEof);
      }
      break;
    case Mode::kBitmapData:
      // Lets the label's copy show how many bytes really came.
      EndBitmapData();
      Report(pos, "the stream ends after " + Num(bitmap.received) + " of the " +
                      Num(bitmap.claimed()) + " data bytes that BITMAP at byte " +
                      Num(bitmap.offset) + " claims");
      break;
    case Mode::kBitmapCr:
    case Mode::kBitmapLf:
      Report(pos, "the stream ends before the CR LF after the data of BITMAP at byte " +
                      Num(bitmap.offset));
      break;
  }
  finished = true;
  // Has to follow the switch, as the last line may itself be the "GAP 2,0" that waits.
  FlushPendingGap();
  if (in_label) {
    Report(pos, "label " + Num(label.number) + " (byte " + Num(label.offset) +
                    ") is not ended by PRINT: the stream ends");
    EndLabel();
  }
  if (label_count == 0) {
    Report(pos, "no label in the stream: none starts with CLS");
  }
  // Still 0 when no resolution was given and no bitmap could tell one.
  if (job.dpi == 0) {
    job.dpi = kDefaultDpi;
  }
  job.bytes = pos;
}

// Past kMaxRecords the problems are just counted, so a badly broken stream cannot fill the memory.
void Parser::State::Report(std::uint64_t offset, std::string message) {
  if (job.problems.size() < kMaxRecords) {
    job.problems.push_back({offset, std::move(message)});
  } else {
    ++job.problems_dropped;
  }
}

void Parser::State::AddUserBytes(std::uint64_t offset, std::uint64_t length,
                                 std::string_view text) {
  if (job.user_bytes.size() >= kMaxRecords) {
    ++job.user_bytes_dropped;
    return;
  }
  UserBytes user;
  user.offset = offset;
  user.length = length;
  user.text = std::string(text.substr(0, kUserTextLimit));
  // Outside a label the bytes are filed under the label ended last, or 0 before the first;
  // in_label tells this apart from bytes inside it. The text is cut to kUserTextLimit, while
  // length stays the full one.
  user.label = in_label ? label.number : last_label;
  user.in_label = in_label;
  job.user_bytes.push_back(std::move(user));
}

// The first unit stays for the whole job. Later commands in the other unit are reported against it
// and do not replace it.
void Parser::State::NoteUnit(Unit u, std::string_view command, std::uint64_t offset) {
  if (!unit) {
    unit = u;
    unit_command = command;
    unit_offset = offset;
  } else if (*unit != u) {
    Report(offset, std::string(command) + " in " + UnitName(u) + ", but " + unit_command +
                       " at byte " + Num(unit_offset) + " is in " + UnitName(*unit) +
                       ": SIZE, GAP, BLINE and OFFSET must use one unit system");
  }
}

void Parser::State::FlushPendingGap() {
  if (pending_gap) {
    const std::uint64_t offset = *pending_gap;
    pending_gap.reset();
    // The offset is that of the GAP line itself, not of the line whose arrival settled it.
    NoteUnit(Unit::kInch, "GAP", offset);
  }
}

std::string Parser::State::Where() const {
  if (in_label) {
    return "in label " + Num(label.number);
  }
  if (last_label == 0) {
    return "before the first label";
  }
  return "after label " + Num(last_label);
}

// low and high are both allowed. The message names just these two, so it reads right only when
// they are equal or next to each other.
bool Parser::State::Count(std::string_view name, const std::vector<std::string_view> &args,
                          std::size_t low, std::size_t high, std::uint64_t offset) {
  if (args.size() >= low && args.size() <= high) {
    return true;
  }
  std::string want = Num(low);
  if (high != low) {
    want += " or " + Num(high);
  }
  Report(offset, std::string(name) + " takes " + want + " arguments, has " + Num(args.size()));
  return false;
}

// Int and Len report a bad argument themselves, so a handler just has to test the result and must
// not report it again.
std::optional<std::int64_t> Parser::State::Int(std::string_view name, std::string_view arg,
                                               std::uint64_t offset) {
  std::optional<std::int64_t> value = ParseInt(arg);
  if (!value) {
    Report(offset, std::string(name) + ": " + Quoted(arg) + " is not a whole number");
  }
  return value;
}

std::optional<Length> Parser::State::Len(std::string_view name, std::string_view arg,
                                         std::uint64_t offset) {
  std::optional<Length> value = ParseLength(arg);
  if (!value) {
    Report(offset, std::string(name) + ": " + Quoted(arg) + " is not a length");
  }
  return value;
}

bool Parser::State::LengthPair(std::string_view name, const std::vector<std::string_view> &args,
                               std::uint64_t offset, std::optional<Length> &first,
                               std::optional<Length> &second) {
  if (!Count(name, args, 2, 2, offset)) {
    return false;
  }
  // Both are read before either is tested, so two bad lengths give two reports. On failure first
  // and second may still hold a value; the callers use them only when the result is true.
  first = Len(name, args[0], offset);
  second = Len(name, args[1], offset);
  if (!first || !second) {
    return false;
  }
  if (first->unit != second->unit) {
    Report(offset, std::string(name) + " mixes inches and millimetres");
    return false;
  }
  // One call is enough, as both lengths have the same unit by now.
  NoteUnit(first->unit, name, offset);
  return true;
}

// ---------------------------------------------------------------------------
// Canvas and renderer

Canvas::Canvas(std::size_t width, std::size_t height)
    : width_(width), height_(height), stride_((width + 7) / 8), bits_(stride_ * height, 0) {}

// A row takes stride_ bytes, the leftmost dot is the highest bit, and a set bit is black: dot 10
// is bit 0x20 of byte 1. The position is not checked and must lie on the canvas.
bool Canvas::Black(std::size_t x, std::size_t y) const {
  return (bits_[y * stride_ + x / 8] & (0x80u >> (x % 8))) != 0;
}

// Puts down eight dots with the leftmost at x, which may be negative. In the printer's byte a 0
// bit is black, so it is inverted first; black is then added with OR, and white dots leave what is
// already there.
void Canvas::DrawByte(std::int64_t x, std::int64_t y, std::uint8_t byte) {
  const auto black = static_cast<std::uint8_t>(~byte);
  const auto width = static_cast<std::int64_t>(width_);
  if (black == 0 || y < 0 || y >= static_cast<std::int64_t>(height_) || x >= width || x <= -8) {
    return;
  }
  std::uint8_t *row = bits_.data() + static_cast<std::size_t>(y) * stride_;
  if (x >= 0 && x + 8 <= width) {
    // All eight dots on the label: one or two bytes of the row.
    const auto shift = static_cast<unsigned>(x % 8);
    // At x = 10 an all-black byte is split by shift 2: 0x3F goes into byte 1 of the row and 0xC0
    // into byte 2.
    row[x / 8] |= static_cast<std::uint8_t>(black >> shift);
    // With shift 0 there is nothing left over, and byte x / 8 + 1 could lie past the end of the
    // row.
    if (shift != 0) {
      row[x / 8 + 1] |= static_cast<std::uint8_t>(black << (8 - shift));
    }
    return;
  }
  // The byte hangs over the left or right edge, so its dots are tested one at a time.
  for (int bit = 0; bit < 8; ++bit) {
    const std::int64_t dx = x + bit;
    if ((black & (0x80u >> bit)) && dx >= 0 && dx < width) {
      row[dx / 8] |= static_cast<std::uint8_t>(0x80u >> (dx % 8));
    }
  }
}

// The area is cut to the canvas; an empty or negative size leaves the loops with nothing to do.
void Canvas::Invert(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + width, static_cast<std::int64_t>(width_));
  const std::int64_t y1 = std::min<std::int64_t>(y + height, static_cast<std::int64_t>(height_));
  for (std::int64_t dy = y0; dy < y1; ++dy) {
    std::uint8_t *row = bits_.data() + static_cast<std::size_t>(dy) * stride_;
    for (std::int64_t dx = x0; dx < x1; ++dx) {
      // XOR turns black to white and back, so dots covered by two areas end up as they were.
      row[dx / 8] ^= static_cast<std::uint8_t>(0x80u >> (dx % 8));
    }
  }
}

LabelRenderer::LabelRenderer(unsigned dpi, Sink sink) : dpi_(dpi), sink_(std::move(sink)) {}

// How the printer places a label's dots, and so how the picture is drawn.
// The picture is the label with its print upright as DIRECTION 1,0 prints it.
// - Positions count from the reference point: a dot at x,y of a BITMAP or
//   REVERSE lands at REFERENCE x + x, y + y of the label's image.  The image
//   is as large as the label; what lies outside it is lost.
// - DIRECTION's mirror flag (d,1) flips the finished image left to right;
//   the other print direction (0,m) turns it half a turn.
// - SHIFT n then moves the whole print n dots along the feed, down the
//   picture when positive; what moves past the label's edge is not printed.
void LabelRenderer::LabelStart(const Label &label) {
  canvas_.reset();
  tried_ = false;
  drawing_ = false;
  pending_.clear();
  // Kept in members because BitmapData is not told which label its bytes belong to.
  origin_x_ = label.reference_x;
  origin_y_ = label.reference_y;
  shift_ = label.shift;
  // Half a turn is a flip in both directions, and a mirror flag on top cancels its left-right
  // part. So 1,0 flips nothing, 1,1 only x, 0,0 both, and 0,1 only y.
  flip_y_ = label.direction == 0;
  flip_x_ = label.mirrored != flip_y_;
}

// The canvas is made at the label's first bitmap with data, once the parser
// has decided its resolution; without SIZE it is as large as that bitmap
// reaches.
void LabelRenderer::Make(const Label &label, const Bitmap *first) {
  // Set before anything can fail, so that a label too large to draw is reported once and not again
  // at its next bitmap.
  tried_ = true;
  const unsigned dpi = dpi_ != 0 ? dpi_ : label.dpi != 0 ? label.dpi : kDefaultDpi;
  double width = 0;
  double height = 0;
  if (label.width && label.length) {
    width = label.width->Inches() * dpi;
    height = label.length->Inches() * dpi;
  } else if (first) {
    // With REFERENCE x 10, a bitmap at x 5 and 20 bytes wide reaches 10 + 5 + 160 = 175 dots. One
    // that lies wholly left of the edge gives 0.
    width = std::max(0.0, static_cast<double>(origin_x_ + first->x) +
                              static_cast<double>(first->width_bytes) * 8);
    height = std::max(
        0.0, static_cast<double>(origin_y_ + first->y) + static_cast<double>(first->height));
  }
  const double w = std::nearbyint(width);
  const double h = std::nearbyint(height);
  // Written as a negated condition so that NaN, which fails all comparisons, is refused too. The
  // test is done in double, before the casts, where a huge size cannot overflow.
  if (!(w >= 0 && h >= 0 && w <= static_cast<double>(kMaxCanvasSide) &&
        h <= static_cast<double>(kMaxCanvasSide) && w * h <= static_cast<double>(kMaxCanvasDots))) {
    char message[160];
    std::snprintf(message, sizeof message, "label %zu: %.0f x %.0f dots is too large to draw",
                  label.number, width, height);
    errors_.push_back(message);
    return;
  }
  canvas_.emplace(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  // These areas came before the first bitmap with data; applying them now, before anything is
  // drawn, keeps the stream's order.
  for (const Reverse &reverse : pending_) {
    InvertArea(reverse);
  }
  pending_.clear();
}

void LabelRenderer::BitmapStart(const Label *label, const Bitmap &bitmap) {
  drawing_ = false;
  if (!label) {
    return;
  }
  // A bitmap without data must not fix the canvas size; that is left to the first one that has
  // some.
  if (bitmap.claimed() == 0) {
    return;
  }
  if (!tried_) {
    Make(*label, &bitmap);
  }
  // Stays false when the label was too large to draw, and BitmapData then ignores the bytes.
  drawing_ = canvas_.has_value();
}

void LabelRenderer::BitmapData(const Bitmap &bitmap, std::uint64_t at,
                               std::span<const std::uint8_t> bytes) {
  if (!drawing_ || bitmap.width_bytes <= 0) {
    return;
  }
  const auto width_bytes = static_cast<std::uint64_t>(bitmap.width_bytes);
  const std::int64_t x = origin_x_ + bitmap.x;
  // A run of data can start in the middle of a row: with 50 bytes to a row, offset 120 is row 2,
  // column 20. The test above keeps these divisions from dividing by zero.
  std::uint64_t row = at / width_bytes;
  std::uint64_t col = at % width_bytes;
  for (std::uint8_t byte : bytes) {
    const std::int64_t y = origin_y_ + bitmap.y + static_cast<std::int64_t>(row);
    // Rows go downwards, so nothing after this one can be on the label. Rows above the top edge
    // are skipped in Draw instead, as later ones may still reach the label.
    if (y >= static_cast<std::int64_t>(canvas_->height())) {
      drawing_ = false;  // the rest lies below the label
      return;
    }
    Draw(x + static_cast<std::int64_t>(col * 8), y, byte);
    if (++col == width_bytes) {
      col = 0;
      ++row;
    }
  }
}

namespace {

// Swaps the halves, then pairs, then single bits, so that the leftmost dot becomes the rightmost:
// 0x13 turns into 0x31, 0xC4 and at last 0xC8.
std::uint8_t Reversed(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
  b = static_cast<std::uint8_t>((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
  return static_cast<std::uint8_t>((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
}

}  // namespace

// One bitmap byte at x,y of the label's image (see LabelStart).
void LabelRenderer::Draw(std::int64_t x, std::int64_t y, std::uint8_t byte) {
  const auto width = static_cast<std::int64_t>(canvas_->width());
  const auto height = static_cast<std::int64_t>(canvas_->height());
  if (y < 0 || y >= height || x >= width || x <= -8 || byte == 0xFF) {
    return;
  }
  if (x < 0 || x + 8 > width) {
    // Dots past the image's edges stay white, wherever a flip takes them.
    for (int bit = 0; bit < 8; ++bit) {
      if (x + bit < 0 || x + bit >= width) {
        byte |= static_cast<std::uint8_t>(0x80u >> bit);
      }
    }
  }
  if (flip_x_) {
    byte = Reversed(byte);
    // The new x is where the flipped byte's left dot lands. On an image 406 dots wide, a byte at 0
    // goes to 398 and covers 398 to 405; one at 400 goes to -2, and its two dots past the edge are
    // white by then.
    x = width - 8 - x;
  }
  if (flip_y_) {
    y = height - 1 - y;
  }
  // The shift comes after the cut to the image and the flips, so it moves the finished print and
  // brings in no dot from outside the image. DrawByte drops what leaves the canvas.
  canvas_->DrawByte(x, y + shift_, byte);
}

// Takes the same steps in the same order as Draw, so that an area and the dots under it land
// together: cut to the image, flip, then shift.
void LabelRenderer::InvertArea(const Reverse &reverse) {
  const auto width = static_cast<std::int64_t>(canvas_->width());
  const auto height = static_cast<std::int64_t>(canvas_->height());
  std::int64_t x0 = std::max<std::int64_t>(origin_x_ + reverse.x, 0);
  std::int64_t y0 = std::max<std::int64_t>(origin_y_ + reverse.y, 0);
  std::int64_t x1 = std::min<std::int64_t>(origin_x_ + reverse.x + reverse.width, width);
  std::int64_t y1 = std::min<std::int64_t>(origin_y_ + reverse.y + reverse.height, height);
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  if (flip_x_) {
    // The ranges leave out their end, so 10 to 30 on a width of 400 becomes 370 to 390. The pair
    // is worked out in full before x0 is overwritten.
    std::tie(x0, x1) = std::pair(width - x1, width - x0);
  }
  if (flip_y_) {
    std::tie(y0, y1) = std::pair(height - y1, height - y0);
  }
  canvas_->Invert(x0, y0 + shift_, x1 - x0, y1 - y0);
}

void LabelRenderer::ReverseArea(const Label &label, const Reverse &reverse) {
  (void)label;
  // With a canvas the area inverts what has been drawn so far. Without one it waits for Make, or
  // is dropped if the label could not be drawn.
  if (canvas_) {
    InvertArea(reverse);
  } else if (!tried_) {
    pending_.push_back(reverse);
  }
}

void LabelRenderer::LabelEnd(const Label &label) {
  // A label without bitmap data has no canvas yet and gets a white one of its SIZE here, with any
  // waiting areas inverted.
  if (!tried_) {
    Make(label, nullptr);
  }
  if (canvas_) {
    // The canvas is destroyed right after this call, so a sink that needs the picture later must
    // copy it.
    sink_(label, *canvas_);
  }
  canvas_.reset();
  tried_ = false;
  drawing_ = false;
  pending_.clear();
}

// ---------------------------------------------------------------------------
// PNG output

namespace {

// libpng reports errors by longjmp; the message goes into the buffer that
// the write struct carries as its error pointer.
constexpr std::size_t kPngMessageSize = 200;

// libpng relies on its error function not to return, so this jumps back to the setjmp in Encode.
// The buffer must hold kPngMessageSize bytes; a longer message is cut.
void PngError(png_structp png, png_const_charp message) {
  char *buffer = static_cast<char *>(png_get_error_ptr(png));
  std::snprintf(buffer, kPngMessageSize, "%s", message);
  png_longjmp(png, 1);
}

// Given to libpng so that warnings are dropped and not printed to stderr, as its default does.
void PngWarning(png_structp, png_const_charp) {}

// Owns the two libpng structs. Either can be null if it could not be made, so both must be tested
// before use. The object has to live outside Encode, whose longjmp would skip its destructor.
class PngWriteStruct {
 public:
  explicit PngWriteStruct(char *message)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, message, PngError, PngWarning)) {
    if (png_) {
      info_ = png_create_info_struct(png_);
    }
  }
  ~PngWriteStruct() { png_destroy_write_struct(&png_, info_ ? &info_ : nullptr); }
  PngWriteStruct(const PngWriteStruct &) = delete;
  PngWriteStruct &operator=(const PngWriteStruct &) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// These are indexes into the palette in WriteImage, which must keep the same order.
enum : png_byte { kWhite = 0, kBlack = 1, kOutline = 2 };

// The picture has a one-dot outline around the canvas, so row needs room for width + 2 entries and
// y counts picture rows. For a canvas 3 dots high, rows 0 and 4 are outline and rows 1 to 3 show
// canvas rows 0 to 2.
void FillRow(const Canvas &canvas, std::size_t y, png_bytep row) {
  const std::size_t width = canvas.width() + 2;
  if (y == 0 || y == canvas.height() + 1) {
    std::fill(row, row + width, kOutline);
    return;
  }
  row[0] = kOutline;
  row[width - 1] = kOutline;
  for (std::size_t x = 0; x < canvas.width(); ++x) {
    row[x + 1] = canvas.Black(x, y - 1) ? kBlack : kWhite;
  }
}

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string *>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char *>(data), length);
}

// Needed because libpng uses its own flush function when given none, and that one would treat the
// string as a FILE.
void FlushNothing(png_structp) {}

// Into the file, or with no file into *memory.
void WriteImage(png_structp png, png_infop info, std::FILE *file, std::string *memory,
                const Canvas &canvas, unsigned dpi, png_bytep row) {
  const auto width = static_cast<png_uint_32>(canvas.width() + 2);
  const auto height = static_cast<png_uint_32>(canvas.height() + 2);
  if (file) {
    png_init_io(png, file);
  } else {
    png_set_write_fn(png, memory, AppendPng, FlushNothing);
  }
  png_set_IHDR(png, info, width, height, 2, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[3] = {{255, 255, 255}, {0, 0, 0}, {208, 32, 32}};
  png_set_PLTE(png, info, palette, 3);
  // PNG stores whole dots per metre: 203 dpi gives 203 / 0.0254 = 7992.
  const auto per_metre = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
  png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
  // Labels are large flat areas: the fastest compression packs them well.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // FillRow writes one byte for each dot; this makes libpng pack them four to a byte for the bit
  // depth of 2.
  png_set_packing(png);
  for (std::size_t y = 0; y < height; ++y) {
    FillRow(canvas, y, row);
    png_write_row(png, row);
  }
  png_write_end(png, info);
}

// Only plain values live in this frame, so the longjmp skips no destructor.
bool Encode(png_structp png, png_infop info, std::FILE *file, std::string *memory,
            const Canvas &canvas, unsigned dpi, png_bytep row) {
  // Returns 0 on the first pass and 1 when PngError jumps back here. This frame must still be
  // running when that happens, so the writing is done in a call made from here.
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  WriteImage(png, info, file, memory, canvas, dpi, row);
  return true;
}

}  // namespace

bool WritePng(const std::string &path, const Canvas &canvas, unsigned dpi, std::string *error) {
  // Preset for the case that a struct cannot be made and PngError has not been called; PngError
  // overwrites it.
  char message[kPngMessageSize] = "cannot set up libpng";
  UniqueFile file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  PngWriteStruct png(message);
  // Made outside Encode, so that the memory is freed normally after a longjmp too.
  std::vector<png_byte> row(canvas.width() + 2);
  if (!png.png() || !png.info() ||
      !Encode(png.png(), png.info(), file.get(), nullptr, canvas, dpi, row.data())) {
    *error = path + ": " + message;
    return false;
  }
  // Buffered bytes may be written only at the close, so a full disk can show up here first.
  // release gives up ownership, so the file is not closed a second time.
  if (std::fclose(file.release()) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Replaces what png_bytes held. After a failure it may contain part of a picture, so it is of use
// only when the result is true.
bool EncodePng(const Canvas &canvas, unsigned dpi, std::string *png_bytes, std::string *error) {
  char message[kPngMessageSize] = "cannot set up libpng";
  PngWriteStruct png(message);
  std::vector<png_byte> row(canvas.width() + 2);
  png_bytes->clear();
  if (!png.png() || !png.info() ||
      !Encode(png.png(), png.info(), nullptr, png_bytes, canvas, dpi, row.data())) {
    *error = message;
    return false;
  }
  return true;
}

void LabelRange::LabelStart(const Label &label) {
  if (Wanted(label)) {
    inner_->LabelStart(label);
  }
}

void LabelRange::BitmapStart(const Label *label, const Bitmap &bitmap) {
  // Remembered because BitmapData is not given the label. A bitmap outside all labels has a null
  // label and is not passed on.
  bitmap_ = label && Wanted(*label);
  if (bitmap_) {
    inner_->BitmapStart(label, bitmap);
  }
}

void LabelRange::BitmapData(const Bitmap &bitmap, std::uint64_t at,
                            std::span<const std::uint8_t> bytes) {
  if (bitmap_) {
    inner_->BitmapData(bitmap, at, bytes);
  }
}

void LabelRange::ReverseArea(const Label &label, const Reverse &reverse) {
  if (Wanted(label)) {
    inner_->ReverseArea(label, reverse);
  }
}

void LabelRange::LabelEnd(const Label &label) {
  bitmap_ = false;
  if (Wanted(label)) {
    inner_->LabelEnd(label);
  }
}

}  // namespace druvstream
