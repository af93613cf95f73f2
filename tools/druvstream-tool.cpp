// druv-inspect: reads a DRUV job from a file or standard input, checks it as
// the printer would read it, prints a summary or JSON and draws the labels.
//
// Exit status: 0 for a clean stream, 1 when it has problems (or a label is
// too large to draw), 2 when the tool could not do its work (usage,
// unreadable input, unwritable PNG).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "druv/raii.h"
#include "druvstream.h"

namespace {

using druvstream::Job;
using druvstream::Label;
using druvstream::Length;
using druvstream::Unit;

// Goes to stderr after a usage error and to stdout for --help.
constexpr char kUsage[] =
    "usage: druv-inspect [--json] [--png DIR] [--dpi N] [FILE | -]\n"
    "  Reads a DRUV job (standard input when FILE is - or missing), checks it\n"
    "  and prints a summary of its setup and labels.\n"
    "  --json     print the parsed job as JSON instead\n"
    "  --png DIR  draw every label into DIR/label-001.png, label-002.png, ...\n"
    "  --dpi N    dots per inch of the printer (default: 203, 300 or 600, as\n"
    "             the labels' SIZE and the width of their bitmaps show)\n";

// The defaults carry meaning: "-" selects standard input, and an empty png_dir means that nothing
// is drawn.
struct Options {
  std::string input = "-";
  std::string png_dir;
  unsigned dpi = 0;  // not given: the parser finds it
  bool json = false;
};

// ParseOptions and ReadStream report failure by returning false with a message in error; main adds
// the program name and turns it into exit status 2.
bool ParseOptions(int argc, char **argv, Options &options, std::string &error);
bool ReadStream(const std::string &path, druvstream::Parser &parser, std::string &error);
std::string Json(const Job &job);

}  // namespace

int main(int argc, char **argv) {
  try {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
      std::fprintf(stderr, "druv-inspect: %s\n%s", error.c_str(), kUsage);
      return 2;
    }
    // The directory is made before any input is read, so an unusable path ends the run before
    // standard input is consumed. One that already exists is no error.
    if (!options.png_dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(options.png_dir, ec);
      if (ec) {
        std::fprintf(stderr, "druv-inspect: %s: %s\n", options.png_dir.c_str(),
                     ec.message().c_str());
        return 2;
      }
    }

    // Declared ahead of the renderer because its callback holds a reference to this list and adds
    // to it while the stream is being parsed.
    std::vector<std::string> png_errors;
    druvstream::LabelRenderer renderer(
        options.dpi, [&](const Label &label, const druvstream::Canvas &canvas) {
          // The number is padded to at least three digits: 7 gives label-007.png and 1000 gives
          // label-1000.png. Even a 20-digit number needs just 31 bytes with the NUL.
          char name[40];
          std::snprintf(name, sizeof name, "label-%03zu.png", label.number);
          std::string message;
          // A failed write is noted and the run goes on, so later labels are still drawn and the
          // report is still printed; the exit status becomes 2 further down.
          if (!druvstream::WritePng(options.png_dir + "/" + name, canvas, label.dpi, &message)) {
            png_errors.push_back(message);
          }
        });
    // Without --png the parser gets no renderer and the callback above does not run. Otherwise it
    // keeps the renderer's address, so the renderer is declared first and outlives it.
    druvstream::Parser parser(options.png_dir.empty() ? nullptr : &renderer, options.dpi);
    if (!ReadStream(options.input, parser, error)) {
      std::fprintf(stderr, "druv-inspect: %s\n", error.c_str());
      return 2;
    }
    // Marks the end of the input, which the parser cannot tell from Feed alone. It comes after the
    // last piece and before the job is read for the report.
    parser.Finish();

    const Job &job = parser.job();
    const std::string report = options.json ? Json(job) : druvstream::Summary(job);
    std::fwrite(report.data(), 1, report.size(), stdout);
    for (const std::string &message : renderer.errors()) {
      std::fprintf(stderr, "druv-inspect: %s\n", message.c_str());
    }
    for (const std::string &message : png_errors) {
      std::fprintf(stderr, "druv-inspect: %s\n", message.c_str());
    }
    // Output to stdout may still be buffered, so a full disk or similar failure can first show
    // here. Flushing before the exit status is chosen lets it count.
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "druv-inspect: cannot write the report: %s\n", std::strerror(errno));
      return 2;
    }
    // An unwritten PNG outranks problems in the stream: a job with both exits with 2, not 1.
    if (!png_errors.empty()) {
      return 2;
    }
    // A label too large to draw comes from what the stream claims.
    return job.ok() && renderer.errors().empty() ? 0 : 1;
  } catch (const std::exception &e) {
    // Both handlers only print and then fall through to the final return 2, so an exception ends
    // like any other failure of the tool itself.
    std::fprintf(stderr, "druv-inspect: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "druv-inspect: unexpected failure\n");
  }
  return 2;
}

namespace {

// ---------------------------------------------------------------------------
// Command line and input

bool ParseOptions(int argc, char **argv, Options &options, std::string &error) {
  // A separate flag is needed because "-" is both the default input and a name the user may give:
  // "- job.bin" is refused as two inputs.
  bool have_input = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    // Both spellings are brought to one form, the bare name in arg and the rest in value, so the
    // checks below are written once.
    const bool takes_value = arg == "--png" || arg == "--dpi";
    if (takes_value) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      // Takes the next argument whatever it looks like and moves i past it, so it is not read
      // again as an option or input.
      value = argv[++i];
    } else if (arg.starts_with("--png=") || arg.starts_with("--dpi=")) {
      // Both names are five characters long, so the value starts after the "=" at 6: "--dpi=300"
      // splits into "--dpi" and "300".
      value = arg.substr(6);
      arg = arg.substr(0, 5);
    }
    if (arg == "--png") {
      // An empty png_dir means no drawing, so accepting an empty value would silently ignore the
      // option.
      if (value.empty()) {
        error = "--png needs a directory";
        return false;
      }
      options.png_dir = value;
    } else if (arg == "--dpi") {
      unsigned dpi = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
      // The end test refuses trailing characters, as in "300x", which from_chars would otherwise
      // accept as 300. Empty, signed and overflowing values fail through ec, and 0 is refused
      // because it means that no resolution was given.
      if (ec != std::errc() || end != value.data() + value.size() || dpi < 1 || dpi > 2400) {
        error = "--dpi takes a whole number from 1 to 2400, not \"" + std::string(value) + "\"";
        return false;
      }
      options.dpi = dpi;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-h" || arg == "--help") {
      // Leaves the program at once, so arguments after --help are not looked at, while an error in
      // an earlier one has already been reported.
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg.size() > 1 && arg.front() == '-') {
      error = "unknown option " + std::string(arg);
      return false;
    } else if (have_input) {
      error = "one input only";
      return false;
    } else {
      options.input = arg;
      have_input = true;
    }
  }
  return true;
}

// Feeds the parser piece by piece: the stream is never held whole.
bool ReadStream(const std::string &path, druvstream::Parser &parser, std::string &error) {
  // Holds just a file opened here and releases it on every return; stdin is borrowed and is never
  // handed to it.
  UniqueFile owned;
  std::FILE *in = stdin;
  if (path != "-") {
    // Binary mode matters because bitmap data may contain bytes that a text mode would translate
    // on some platforms.
    owned.reset(std::fopen(path.c_str(), "rb"));
    if (!owned) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    in = owned.get();
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0) {
      parser.Feed(std::span<const std::uint8_t>(buffer.data(), n));
    }
    // fread returns less than asked only at the end of the input or on an error, and ferror below
    // tells the two apart. An input of exactly 65536 bytes takes a second read that returns 0; an
    // empty one feeds nothing and succeeds.
    if (n < buffer.size()) {
      break;
    }
  }
  // Data read ahead of the error has already gone to the parser, so a caller that gets false
  // should not report the job as complete.
  if (std::ferror(in)) {
    error = (path == "-" ? std::string("standard input") : path) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// JSON

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed; without the cast a byte such as 0xe9 could be negative and print
    // as ffffffe9 instead of 00e9.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      // Bytes, not text: each one as the code point of the same number.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  char buffer[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same double,
  // with a point as decimal sign in any locale: 4.0 becomes 4 and 101.6 stays 101.6.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "null";
}

// Gives std::to_string a single signature, so that it can be passed to JsonOptional as a function.
std::string JsonInt(std::int64_t value) { return std::to_string(value); }

// An absent value becomes a bare null, so the key stays in the output; format has to return
// finished JSON, quotes included.
template <typename T, typename F>
std::string JsonOptional(const std::optional<T> &value, F &&format) {
  return value ? format(*value) : "null";
}

// A length as written, and in both units to the precision the job writes
// lengths in: 0.001 in, and 0.1 mm in a millimetre job or 0.01 mm (finer
// than 0.001 in) in an inch job.  So 6.000 in is 152.4 mm, never
// 152.39999999999998.
std::string JsonLength(const Length &length) {
  const auto rounded = [](double value, double scale) { return std::round(value * scale) / scale; };
  const bool inch = length.unit == Unit::kInch;
  // Only the converted figure is rounded; the one in the job's own unit passes through untouched.
  // 100 mm gives 3.93700..., times 1000 rounds to 3937, and so 3.937 in.
  const double inches = inch ? length.value : rounded(length.Inches(), 1000);
  const double mm = inch ? rounded(length.Millimetres(), 100) : length.value;
  return "{\"value\": " + JsonNumber(length.value) + ", \"unit\": \"" + (inch ? "in" : "mm") +
         "\", \"inches\": " + JsonNumber(inches) + ", \"mm\": " + JsonNumber(mm) + "}";
}

// The quotes are part of the returned text because null must stand without them.
const char *JsonSensing(druvstream::Sensing sensing) {
  switch (sensing) {
    case druvstream::Sensing::kUnset:
      break;
    case druvstream::Sensing::kGap:
      return "\"gap\"";
    case druvstream::Sensing::kBlackMark:
      return "\"black_mark\"";
    case druvstream::Sensing::kContinuous:
      return "\"continuous\"";
  }
  return "null";
}

// Writes every key even when nothing was set, so a reader can count on the same shape for each
// job. The block ends in a comma and therefore needs another member after it.
std::string JsonSetup(const druvstream::Setup &s) {
  const auto text = [](const std::string &v) { return JsonString(v); };
  std::string out = "  \"setup\": {\n";
  out += "    \"width\": " + JsonOptional(s.width, JsonLength) + ",\n";
  out += "    \"length\": " + JsonOptional(s.length, JsonLength) + ",\n";
  out += "    \"sensing\": " + std::string(JsonSensing(s.sensing)) + ",\n";
  out += "    \"gap_height\": " + JsonOptional(s.gap_height, JsonLength) + ",\n";
  out += "    \"gap_offset\": " + JsonOptional(s.gap_offset, JsonLength) + ",\n";
  out += "    \"speed\": " + JsonOptional(s.speed, JsonNumber) + ",\n";
  out += "    \"density\": " + JsonOptional(s.density, JsonInt) + ",\n";
  out += "    \"ribbon\": " +
         JsonOptional(s.ribbon, [](bool on) { return std::string(on ? "true" : "false"); }) + ",\n";
  out += "    \"direction\": " + JsonOptional(s.direction, JsonInt) + ",\n";
  out += "    \"mirror\": " + JsonOptional(s.mirror, JsonInt) + ",\n";
  // Tests reference_x alone and then reads both, so the pair must be set together.
  out += "    \"reference\": " +
         (s.reference_x ? "[" + JsonInt(*s.reference_x) + ", " + JsonInt(*s.reference_y) + "]"
                        : std::string("null")) +
         ",\n";
  out += "    \"offset\": " + JsonOptional(s.offset, JsonLength) + ",\n";
  out += "    \"shift\": " + JsonOptional(s.shift, JsonInt) + ",\n";
  out += "    \"tear\": " + JsonOptional(s.tear, text) + ",\n";
  out += "    \"peel\": " + JsonOptional(s.peel, text) + ",\n";
  out += "    \"cutter\": " + JsonOptional(s.cutter, text) + ",\n";
  out += "    \"partial_cutter\": " + JsonOptional(s.partial_cutter, text) + "\n";
  out += "  },\n";
  return out;
}

// dpi, width and length are taken from the label itself, not from the job's setup, so they may
// differ between labels.
std::string JsonLabel(const Label &l) {
  std::string out =
      "    {\"number\": " + std::to_string(l.number) + ", \"offset\": " + std::to_string(l.offset) +
      ", \"printed\": " + (l.printed ? "true" : "false") + ", \"sets\": " + JsonInt(l.sets) +
      ", \"copies\": " + JsonInt(l.copies) + ", \"dpi\": " + std::to_string(l.dpi) +
      ",\n     \"width\": " + JsonOptional(l.width, JsonLength) +
      ", \"length\": " + JsonOptional(l.length, JsonLength) + ",\n     \"bitmaps\": [";
  for (std::size_t j = 0; j < l.bitmaps.size(); ++j) {
    const druvstream::Bitmap &b = l.bitmaps[j];
    // The separator goes before each element but the first, which leaves no trailing comma and
    // turns an empty list into [].
    out += std::string(j == 0 ? "" : ", ") + "{\"offset\": " + std::to_string(b.offset) +
           ", \"data_offset\": " + std::to_string(b.data_offset) + ", \"x\": " + JsonInt(b.x) +
           ", \"y\": " + JsonInt(b.y) + ", \"width_bytes\": " + JsonInt(b.width_bytes) +
           ", \"width\": " + JsonInt(b.width_bytes * 8) + ", \"height\": " + JsonInt(b.height) +
           ", \"mode\": " + JsonInt(b.mode) + ", \"claimed\": " + std::to_string(b.claimed()) +
           ", \"received\": " + std::to_string(b.received) + "}";
  }
  out += "],\n     \"reverse\": [";
  for (std::size_t j = 0; j < l.reverses.size(); ++j) {
    const druvstream::Reverse &r = l.reverses[j];
    out += std::string(j == 0 ? "" : ", ") + "{\"x\": " + JsonInt(r.x) +
           ", \"y\": " + JsonInt(r.y) + ", \"width\": " + JsonInt(r.width) +
           ", \"height\": " + JsonInt(r.height) + "}";
  }
  return out + "]}";
}

// A list of records, one a line; an empty one on the line of its name.
template <typename T, typename F>
std::string JsonList(const char *name, const std::vector<T> &items, F &&item) {
  std::string out = "  \"" + std::string(name) + "\": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "\n" : ",\n") + item(items[i]);
  }
  // Closes with a comma in both cases, so the caller must write another member after the list.
  return out + (items.empty() ? "],\n" : "\n  ],\n");
}

// The stored text is written in full, without the 60-byte cut of the summary. length is a field of
// its own and need not equal the size of text.
std::string JsonUserBytes(const druvstream::UserBytes &u) {
  return "    {\"offset\": " + std::to_string(u.offset) +
         ", \"length\": " + std::to_string(u.length) + ", \"label\": " + std::to_string(u.label) +
         ", \"in_label\": " + (u.in_label ? "true" : "false") +
         ", \"text\": " + JsonString(u.text) + "}";
}

std::string JsonProblem(const druvstream::Problem &p) {
  return "    {\"offset\": " + std::to_string(p.offset) +
         ", \"message\": " + JsonString(p.message) + "}";
}

// Names the origin of the resolution; one inferred by the parser is reported as "bitmaps".
const char *DpiFrom(druvstream::DpiSource source) {
  switch (source) {
    case druvstream::DpiSource::kGiven:
      return "given";
    case druvstream::DpiSource::kInferred:
      return "bitmaps";
    case druvstream::DpiSource::kDefault:
      break;
  }
  return "default";
}

// JsonSetup and JsonList end in a comma, so the order matters: a plain member has to come last,
// here problems_not_listed, written without one. The two not_listed counts tell a reader how many
// entries the lists before them leave out.
std::string Json(const Job &job) {
  std::string out = "{\n";
  out += "  \"bytes\": " + std::to_string(job.bytes) + ",\n";
  out += "  \"ok\": " + std::string(job.ok() ? "true" : "false") + ",\n";
  out += "  \"dpi\": " + std::to_string(job.dpi) + ",\n";
  out += "  \"dpi_from\": \"" + std::string(DpiFrom(job.dpi_source)) + "\",\n";
  out += JsonSetup(job.setup);
  out += JsonList("labels", job.labels, JsonLabel);
  out += JsonList("user_bytes", job.user_bytes, JsonUserBytes);
  out += "  \"user_bytes_not_listed\": " + std::to_string(job.user_bytes_dropped) + ",\n";
  out += JsonList("problems", job.problems, JsonProblem);
  out += "  \"problems_not_listed\": " + std::to_string(job.problems_dropped) + "\n";
  out += "}\n";
  return out;
}

}  // namespace
