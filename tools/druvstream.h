// Reader of DRUV byte streams: parses a job as the printer would, checks it,
// and hands each label's bitmap to a listener as it streams past.
//
// The parser is fed in pieces of any size and keeps no bitmap bytes itself;
// what it collects per label is a few numbers.  A listener that wants the
// picture (LabelRenderer) holds one label at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace druvstream {

enum class Unit { kInch, kMillimetre };

struct Length {
  double value = 0;
  Unit unit = Unit::kInch;

  double Inches() const { return unit == Unit::kInch ? value : value / 25.4; }
  double Millimetres() const { return unit == Unit::kInch ? value * 25.4 : value; }
  bool operator==(const Length &) const = default;
};

struct Problem {
  std::uint64_t offset = 0;  // byte of the stream where it shows
  std::string message;
  bool operator==(const Problem &) const = default;
};

// Bytes that are no command of the printer's: the user's own command blocks.
struct UserBytes {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // line end included
  std::string text;          // without the line end, cut at kUserTextLimit bytes
  std::size_t label = 0;     // the label they are in or follow; 0 before the first
  bool in_label = false;
  bool operator==(const UserBytes &) const = default;
};

struct Bitmap {
  std::uint64_t offset = 0;       // of the command
  std::uint64_t data_offset = 0;  // of the first data byte
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width_bytes = 0;
  std::int64_t height = 0;
  std::int64_t mode = 0;
  std::uint64_t received = 0;  // data bytes actually in the stream

  std::uint64_t claimed() const {
    return static_cast<std::uint64_t>(width_bytes) * static_cast<std::uint64_t>(height);
  }
  bool operator==(const Bitmap &) const = default;
};

struct Reverse {
  std::uint64_t offset = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Reverse &) const = default;
};

struct Label {
  std::size_t number = 0;       // 1 for the first label
  std::uint64_t offset = 0;     // of its CLS
  std::optional<Length> width;  // SIZE in force at its CLS
  std::optional<Length> length;
  // The rest of the setup in force at its CLS that moves or flips the print;
  // what the stream leaves unset counts as the printer's plain default.
  std::int64_t direction = 1;
  bool mirrored = false;
  std::int64_t reference_x = 0;  // dots
  std::int64_t reference_y = 0;
  std::int64_t shift = 0;  // dots along the feed
  // Dots per inch it is drawn at; 0 until a bitmap decides it.
  unsigned dpi = 0;
  std::vector<Bitmap> bitmaps;
  std::vector<Reverse> reverses;
  bool printed = false;   // ended by PRINT
  std::int64_t sets = 0;  // PRINT m,n
  std::int64_t copies = 0;
  bool operator==(const Label &) const = default;
};

enum class Sensing { kUnset, kGap, kBlackMark, kContinuous };

// The job setup as the stream leaves it; a command given twice keeps the last.
struct Setup {
  std::optional<Length> width;
  std::optional<Length> length;
  Sensing sensing = Sensing::kUnset;
  std::optional<Length> gap_height;  // GAP or BLINE
  std::optional<Length> gap_offset;
  std::optional<double> speed;
  std::optional<std::int64_t> density;
  std::optional<bool> ribbon;
  std::optional<std::int64_t> direction;
  std::optional<std::int64_t> mirror;
  std::optional<std::int64_t> reference_x;
  std::optional<std::int64_t> reference_y;
  std::optional<Length> offset;
  std::optional<std::int64_t> shift;
  // The post-action settings as written: "ON", "OFF" or a cut count.
  std::optional<std::string> tear;
  std::optional<std::string> peel;
  std::optional<std::string> cutter;
  std::optional<std::string> partial_cutter;
  bool operator==(const Setup &) const = default;
};

// Where the job's resolution comes from: the caller, the bitmaps against
// SIZE, or nothing (no label had both).
enum class DpiSource { kDefault, kGiven, kInferred };

struct Job {
  std::uint64_t bytes = 0;
  Setup setup;
  unsigned dpi = 0;  // the last label's (the highest any took); known at the end
  DpiSource dpi_source = DpiSource::kDefault;
  std::vector<Label> labels;
  std::vector<UserBytes> user_bytes;
  std::vector<Problem> problems;
  // Noise can hold millions of either; only the first ones are kept.
  std::uint64_t user_bytes_dropped = 0;
  std::uint64_t problems_dropped = 0;

  bool ok() const { return problems.empty() && problems_dropped == 0; }
  bool operator==(const Job &) const = default;
};

inline constexpr std::size_t kMaxLine = 4096;
inline constexpr std::size_t kUserTextLimit = 256;
inline constexpr std::size_t kMaxRecords = 1000;

// The resolutions printers of the language come in, and the one assumed
// when a job shows none.
inline constexpr unsigned kPrinterDpis[] = {203, 300, 600};
inline constexpr unsigned kDefaultDpi = 203;

// What the parser tells as it goes.  Labels arrive complete at LabelEnd;
// bitmap bytes arrive in the pieces they were fed in.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void LabelStart(const Label &label) { (void)label; }
  // label is null for a BITMAP outside any label.
  virtual void BitmapStart(const Label *label, const Bitmap &bitmap) {
    (void)label;
    (void)bitmap;
  }
  // bytes are the bitmap's data from byte `at` of its data on.
  virtual void BitmapData(const Bitmap &bitmap, std::uint64_t at,
                          std::span<const std::uint8_t> bytes) {
    (void)bitmap;
    (void)at;
    (void)bytes;
  }
  virtual void ReverseArea(const Label &label, const Reverse &reverse) {
    (void)label;
    (void)reverse;
  }
  // Also for a label that the stream leaves open.
  virtual void LabelEnd(const Label &label) { (void)label; }
};

// With dpi 0 the parser finds each label's resolution itself: the one of
// kPrinterDpis nearest to what the width of its first bitmap with data and
// its SIZE say, and not below an earlier label's.  A bitmap wider or longer than its
// label at the label's resolution is a problem.
class Parser {
 public:
  explicit Parser(Listener *listener = nullptr, unsigned dpi = 0);
  ~Parser();
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;

  void Feed(std::span<const std::uint8_t> bytes);
  void Feed(std::string_view bytes);
  // The end of the stream: reports what it leaves unfinished.
  void Finish();
  const Job &job() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Parses a whole stream held in memory.
Job Inspect(std::string_view bytes);

// A label's picture, one bit per dot.
class Canvas {
 public:
  Canvas(std::size_t width, std::size_t height);
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  bool Black(std::size_t x, std::size_t y) const;
  // Draws the clear bits of one bitmap byte, its top bit at dot (x, y), as
  // black dots; the set bits leave the label as it is.  Dots off the label
  // are dropped.
  void DrawByte(std::int64_t x, std::int64_t y, std::uint8_t byte);
  void Invert(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height);

 private:
  std::size_t width_;
  std::size_t height_;
  std::size_t stride_;
  std::vector<std::uint8_t> bits_;  // 1 = black, leftmost dot in the top bit
};

// Bigger labels than this are not drawn: a SIZE or BITMAP claim from a
// broken stream must not decide how much memory we take.
inline constexpr std::size_t kMaxCanvasSide = 32768;
inline constexpr std::size_t kMaxCanvasDots = std::size_t{1} << 28;

// Draws each label as the printer prints it and hands it over at its end:
// at dpi dots per inch, or with dpi 0 at the resolution the parser found
// for the label.
class LabelRenderer : public Listener {
 public:
  using Sink = std::function<void(const Label &, const Canvas &)>;
  LabelRenderer(unsigned dpi, Sink sink);

  void LabelStart(const Label &label) override;
  void BitmapStart(const Label *label, const Bitmap &bitmap) override;
  void BitmapData(const Bitmap &bitmap, std::uint64_t at,
                  std::span<const std::uint8_t> bytes) override;
  void ReverseArea(const Label &label, const Reverse &reverse) override;
  void LabelEnd(const Label &label) override;

  // Labels that could not be drawn, one message each.
  const std::vector<std::string> &errors() const { return errors_; }

 private:
  void Make(const Label &label, const Bitmap *first);
  void Draw(std::int64_t x, std::int64_t y, std::uint8_t byte);
  void InvertArea(const Reverse &reverse);

  unsigned dpi_;
  Sink sink_;
  std::optional<Canvas> canvas_;
  bool tried_ = false;    // the current label's canvas was already decided
  bool drawing_ = false;  // the current bitmap belongs to the canvas
  // The current label's placement (see Draw).
  std::int64_t origin_x_ = 0;
  std::int64_t origin_y_ = 0;
  std::int64_t shift_ = 0;
  bool flip_x_ = false;
  bool flip_y_ = false;
  std::vector<Reverse> pending_;  // REVERSE before the canvas exists
  std::vector<std::string> errors_;
};

// Writes a canvas as a PNG with a one-dot outline around the label (so the
// image is two dots wider and higher than the label): white, black dots, and
// the outline in red.  The resolution goes into the file as well.
bool WritePng(const std::string &path, const Canvas &canvas, unsigned dpi, std::string *error);
// The same picture as WritePng, as the bytes of a PNG file.
bool EncodePng(const Canvas &canvas, unsigned dpi, std::string *png, std::string *error);

// Passes on to another listener only the labels numbered first to last
// (1-based), so that one label of a long job is drawn without the others.
class LabelRange : public Listener {
 public:
  LabelRange(Listener *inner, std::size_t first, std::size_t last)
      : inner_(inner), first_(first), last_(last) {}
  void LabelStart(const Label &label) override;
  void BitmapStart(const Label *label, const Bitmap &bitmap) override;
  void BitmapData(const Bitmap &bitmap, std::uint64_t at,
                  std::span<const std::uint8_t> bytes) override;
  void ReverseArea(const Label &label, const Reverse &reverse) override;
  void LabelEnd(const Label &label) override;

 private:
  bool Wanted(const Label &label) const { return label.number >= first_ && label.number <= last_; }
  Listener *inner_;
  std::size_t first_;
  std::size_t last_;
  bool bitmap_ = false;  // the current bitmap is passed on
};

// druv-inspect's summary of a job, word for word.
std::string Summary(const Job &job);
// Its first lines only: the headline and the job setup.
std::string SetupSummary(const Job &job);

}  // namespace druvstream
