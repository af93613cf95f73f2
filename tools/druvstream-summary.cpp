// druv-inspect's summary of a parsed job, in the library so that other
// programs show a job in the same words.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "druv/escape.h"
#include "druvstream.h"

namespace druvstream {
namespace {

// Both limits apply to the text report alone: AddUserBytes lists at most 50 entries and quotes at
// most 60 bytes of each.
constexpr std::size_t kShownUserBytes = 50;
constexpr std::size_t kShownText = 60;

// ---------------------------------------------------------------------------
// Text helpers

__attribute__((format(printf, 2, 3))) void Add(std::string &out, const char *format, ...) {
  // The text is formatted twice, once to measure it and once into the string, so a line has no
  // fixed maximum length. The arguments must not point into out, because the resize may move its
  // buffer.
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy, taken before it.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // An empty result or a formatting error (negative n) leaves out unchanged.
  if (n > 0) {
    const std::size_t start = out.size();
    // vsnprintf writes a closing NUL that n does not count, so room for it is added and cut off
    // afterwards: "25.4 mm" gives n = 7, grows the string by 8 and leaves it 7 longer.
    out.resize(start + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + start, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(start + static_cast<std::size_t>(n));
  }
  va_end(again);
}

std::string InUnit(const Length &length) {
  std::string text;
  if (length.unit == Unit::kInch) {
    Add(text, "%.3f in", length.value);
  } else {
    Add(text, "%.1f mm", length.value);
  }
  return text;
}

std::string PostAction(const Setup &setup) {
  // A job that gives none of the four options reads "not set"; one that gives them all as OFF goes
  // on and reads "none" with the OFF list.
  if (!setup.tear && !setup.peel && !setup.cutter && !setup.partial_cutter) {
    return "not set";
  }
  std::string on;
  std::string off;
  // An option whose value is not exactly "OFF" joins the active actions. count is true for the two
  // cutter options, whose value is then worded as a number of labels: cutter "3" with peel "OFF"
  // ends as "cut after every 3 labels (PEEL OFF)".
  auto note = [&](const char *name, const std::optional<std::string> &value, bool count) {
    if (!value) {
      return;
    }
    std::string &list = *value == "OFF" ? off : on;
    if (!list.empty()) {
      list += ", ";
    }
    list += name;
    if (count && *value != "OFF") {
      list += " after every " + *value + (*value == "1" ? " label" : " labels");
    }
  };
  note("tear off", setup.tear, false);
  note("peel off", setup.peel, false);
  note("cut", setup.cutter, true);
  note("partial cut", setup.partial_cutter, true);
  // The off entries in the printer's own words, so "tear off" stays clear.
  std::string offs;
  auto off_word = [&](const char *word, const std::optional<std::string> &value) {
    if (value && *value == "OFF") {
      offs += std::string(offs.empty() ? "" : ", ") + word + " OFF";
    }
  };
  off_word("TEAR", setup.tear);
  off_word("PEEL", setup.peel);
  off_word("CUTTER", setup.cutter);
  off_word("PARTIAL_CUTTER", setup.partial_cutter);
  std::string text = on.empty() ? "none" : on;
  if (!offs.empty()) {
    text += " (" + offs + ")";
  }
  return text;
}

// An unprinted label, or a count below 1, adds nothing; otherwise 2 sets of 3 copies give 6. The
// early return also keeps negative counts away from the unsigned casts.
std::uint64_t Prints(const Label &label) {
  if (!label.printed || label.sets < 1 || label.copies < 1) {
    return 0;
  }
  return static_cast<std::uint64_t>(label.sets) * static_cast<std::uint64_t>(label.copies);
}

// ---------------------------------------------------------------------------
// Summary

void AddHeadline(std::string &out, const Job &job) {
  // This total is independent of the label count: a label without PRINT is still counted as a
  // label but contributes 0 here.
  std::uint64_t prints = 0;
  for (const Label &label : job.labels) {
    prints += Prints(label);
  }
  Add(out, "DRUV job: %llu bytes, %zu label%s, %llu to print\n",
      static_cast<unsigned long long>(job.bytes), job.labels.size(),
      job.labels.size() == 1 ? "" : "s", static_cast<unsigned long long>(prints));
}

void AddLabelSize(std::string &out, const Setup &s, unsigned dpi) {
  // Both sides are needed, so a job that gives only one of them is reported as not set.
  if (!s.width || !s.length) {
    out += "  label size   not set\n";
    return;
  }
  // In the unit the job wrote first, then in the other one.
  std::string inches;
  std::string mm;
  Add(inches, "%.3f x %.3f in", s.width->Inches(), s.length->Inches());
  Add(mm, "%.1f x %.1f mm", s.width->Millimetres(), s.length->Millimetres());
  // The unit of the width decides the order for the whole line. Dots come from inches either way:
  // 4 x 6 in at 203 dpi reads "4.000 x 6.000 in = 101.6 x 152.4 mm (812 x 1218 dots at 203 dpi)".
  const bool metric = s.width->unit == Unit::kMillimetre;
  Add(out, "  label size   %s = %s (%.0f x %.0f dots at %u dpi)\n", (metric ? mm : inches).c_str(),
      (metric ? inches : mm).c_str(), s.width->Inches() * dpi, s.length->Inches() * dpi, dpi);
}

void AddSensing(std::string &out, const Setup &s) {
  switch (s.sensing) {
    case Sensing::kUnset:
      out += "  sensing      not set\n";
      break;
    case Sensing::kContinuous:
      out += "  sensing      continuous media\n";
      break;
    case Sensing::kGap:
    case Sensing::kBlackMark:
      // Height and offset are read without a test, so a Setup with gap or black mark sensing must
      // have both set.
      Add(out, "  sensing      %s %s, offset %s\n",
          s.sensing == Sensing::kGap ? "gap" : "black mark", InUnit(*s.gap_height).c_str(),
          InUnit(*s.gap_offset).c_str());
      break;
  }
}

// One "  name  value" line, or "not set".
void AddNumber(std::string &out, const char *name, const std::optional<std::int64_t> &value,
               const char *unit = "") {
  // The name is padded to 12 columns so that the value lines up with the lines whose spacing is
  // written out by hand.
  if (value) {
    Add(out, "  %-12s %lld%s\n", name, static_cast<long long>(*value), unit);
  } else {
    Add(out, "  %-12s not set\n", name);
  }
}

void AddSetup(std::string &out, const Setup &s, unsigned dpi) {
  out += "Job setup\n";
  AddLabelSize(out, s, dpi);
  AddSensing(out, s);
  // %g drops trailing zeros: 4.0 prints as 4, while 1.5 stays 1.5.
  if (s.speed) {
    Add(out, "  speed        %g\n", *s.speed);
  } else {
    out += "  speed        not set\n";
  }
  AddNumber(out, "density", s.density);
  // The outer test asks whether ribbon was given and the inner one reads it, so an explicit off is
  // not mistaken for "not set".
  Add(out, "  ribbon       %s\n", !s.ribbon ? "not set" : *s.ribbon ? "on" : "off");
  // mirror is reported only beside a direction, and a missing mirror counts as 0, "not mirrored".
  if (s.direction) {
    Add(out, "  direction    %lld, %s\n", static_cast<long long>(*s.direction),
        s.mirror.value_or(0) != 0 ? "mirrored" : "not mirrored");
  } else {
    out += "  direction    not set\n";
  }
  // reference_x stands for the pair: reference_y is read on the strength of it, so the two must be
  // set together.
  if (s.reference_x) {
    Add(out, "  reference    %lld,%lld dots\n", static_cast<long long>(*s.reference_x),
        static_cast<long long>(*s.reference_y));
  } else {
    out += "  reference    not set\n";
  }
  // The temporary string from InUnit lives until the end of the statement, so its c_str() is still
  // valid inside Add.
  Add(out, "  offset       %s\n", s.offset ? InUnit(*s.offset).c_str() : "not set");
  AddNumber(out, "shift", s.shift, " dots");
  Add(out, "  post-action  %s\n", PostAction(s).c_str());
}

void AddLabel(std::string &out, const Label &label) {
  Add(out, "  label %zu (byte %llu): ", label.number,
      static_cast<unsigned long long>(label.offset));
  if (label.bitmaps.empty()) {
    out += "no bitmap";
  }
  for (std::size_t i = 0; i < label.bitmaps.size(); ++i) {
    const Bitmap &b = label.bitmaps[i];
    // A byte of width is eight dots, so a bitmap 100 bytes wide shows as 800 dots.
    Add(out, "%s %lld x %lld dots at %lld,%lld", i == 0 ? "bitmap" : " +",
        static_cast<long long>(b.width_bytes) * 8, static_cast<long long>(b.height),
        static_cast<long long>(b.x), static_cast<long long>(b.y));
    if (b.received < b.claimed()) {
      Add(out, " (only %llu of %llu bytes)", static_cast<unsigned long long>(b.received),
          static_cast<unsigned long long>(b.claimed()));
    }
  }
  // Counts are shown for printed labels only. One set reads "3 copies"; any other number of sets
  // reads like "2 sets of 3".
  if (!label.printed) {
    out += "; not printed (no PRINT)";
  } else if (label.sets == 1) {
    Add(out, "; %lld cop%s", static_cast<long long>(label.copies), label.copies == 1 ? "y" : "ies");
  } else {
    Add(out, "; %lld sets of %lld", static_cast<long long>(label.sets),
        static_cast<long long>(label.copies));
  }
  if (label.reverses.empty()) {
    out += "; no REVERSE";
  }
  for (const Reverse &r : label.reverses) {
    Add(out, "; REVERSE %lld,%lld,%lld,%lld", static_cast<long long>(r.x),
        static_cast<long long>(r.y), static_cast<long long>(r.width),
        static_cast<long long>(r.height));
  }
  out += "\n";
}

void AddLabels(std::string &out, const Job &job) {
  out += "Labels\n";
  if (job.labels.empty()) {
    out += "  none\n";
  }
  for (const Label &label : job.labels) {
    AddLabel(out, label);
  }
}

void AddUserBytes(std::string &out, const Job &job) {
  out += "User bytes\n";
  if (job.user_bytes.empty()) {
    out += "  none\n";
  }
  for (std::size_t i = 0; i < job.user_bytes.size() && i < kShownUserBytes; ++i) {
    const UserBytes &u = job.user_bytes[i];
    // in_label is tested first because label is a number in both cases: the label that holds the
    // bytes, or the one they follow, with 0 for none yet.
    std::string where = u.in_label     ? "in label " + std::to_string(u.label)
                        : u.label == 0 ? "before the first label"
                                       : "after label " + std::to_string(u.label);
    // The cut is made on the raw bytes before escaping, so no escape is split, though the quoted
    // text may come out longer than 60 characters.
    const std::string shown = druv::EscapeBytes(std::string_view(u.text).substr(0, kShownText)) +
                              (u.text.size() > kShownText ? "..." : "");
    Add(out, "  byte %llu, %s: %llu bytes \"%s\"\n", static_cast<unsigned long long>(u.offset),
        where.c_str(), static_cast<unsigned long long>(u.length), shown.c_str());
  }
  // Adds the entries that were never stored to those stored but not shown: 64 stored and 10
  // dropped give 14 + 10 = 24. The size test keeps the unsigned subtraction from wrapping when
  // fewer than 50 are stored.
  const std::uint64_t more_user =
      job.user_bytes_dropped +
      (job.user_bytes.size() > kShownUserBytes ? job.user_bytes.size() - kShownUserBytes : 0);
  if (more_user > 0) {
    Add(out, "  ... and %llu more\n", static_cast<unsigned long long>(more_user));
  }
}

void AddProblems(std::string &out, const Job &job) {
  if (job.ok()) {
    out += "Problems: none\n";
    return;
  }
  // The total covers kept and dropped problems; the kept ones are then listed without a limit.
  Add(out, "Problems: %llu\n",
      static_cast<unsigned long long>(job.problems.size()) + job.problems_dropped);
  for (const Problem &p : job.problems) {
    Add(out, "  byte %llu: %s\n", static_cast<unsigned long long>(p.offset), p.message.c_str());
  }
  if (job.problems_dropped > 0) {
    Add(out, "  ... and %llu more\n", static_cast<unsigned long long>(job.problems_dropped));
  }
}

}  // namespace

// The job should be finished before this is called, since each section reads its final fields. The
// helpers append to one string, so their order here is the order of the report.
std::string Summary(const Job &job) {
  std::string out;
  AddHeadline(out, job);
  AddSetup(out, job.setup, job.dpi);
  AddLabels(out, job);
  AddUserBytes(out, job);
  AddProblems(out, job);
  return out;
}

// Uses the same headline and setup helpers as Summary, which keeps the wording of the two
// identical.
std::string SetupSummary(const Job &job) {
  std::string out;
  AddHeadline(out, job);
  AddSetup(out, job.setup, job.dpi);
  return out;
}

}  // namespace druvstream
