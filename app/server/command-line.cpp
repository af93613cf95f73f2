/*
 * Checks the "-o" settings in argv and rewrites them in place for PAPPL. ForEachOption finds the
 * options; the check and the rename both hand their new text to KeptArgument and leave argv
 * pointing at it. Renaming has to come before checking, because the checks know the tear offset
 * and the printer's darkness only by their "-configured" names. A refused value is reported on
 * stderr and makes the check return false.
 */
#include "server/command-line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <cups/cups.h>

#include "pappl13/command-line.h"
#include "printers/vendor-attributes.h"

namespace druvapp {
namespace {

// The "=" is part of the match, so "label-mode-configured=cutter" is not taken for the short name
// and a second run changes nothing.
constexpr const char *kRenamed[][2] = {
    {"label-mode=", "label-mode-configured="},
    {"label-tear-offset=", "label-tear-offset-configured="},
    {"printer-darkness=", "printer-darkness-configured="},
};

bool SetsPrinter(const char *subcommand) {
  return std::strcmp(subcommand, "add") == 0 || std::strcmp(subcommand, "modify") == 0;
}

// The whole text must be the number: for 0 to 100, "50" passes, while "50%", an empty text and a
// number too large for long (errno is set) do not.
bool IntegerIn(const std::string &text, long min, long max) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && value >= min && value <= max;
}

// True when the setting takes the value, or is none the app knows.
bool ValueFits(std::string name, const std::string &value) {
  if (name == "printer-darkness-configured") {
    return IntegerIn(value, 0, 100);
  }
  name = std::string(WithoutSuffix(name));
  if (name == "print-darkness") {
    return IntegerIn(value, -100, 100);
  }
  const VendorAttribute *vendor = FindVendorAttribute(name);
  return !vendor || VendorValueValid(*vendor, value);
}

// The settings that are lengths, in hundredths of a millimetre on the
// wire, and their ranges; nullptr for any other.
struct LengthSetting {
  int min;
  int max;
};

std::optional<LengthSetting> LengthOf(std::string name) {
  name = std::string(WithoutSuffix(name));
  if (name == "label-tear-offset-configured") {
    return LengthSetting{-2540, 2540};
  }
  for (const char *length : {"druv-mark-height", "druv-mark-offset", "druv-vertical-adjust"}) {
    if (name == length) {
      // Each of the three names must have an entry in the vendor table, since its range is read
      // straight from there.
      const VendorAttribute *vendor = FindVendorAttribute(name);
      return LengthSetting{vendor->min, vendor->max};
    }
  }
  return std::nullopt;
}

// "3mm", "0.5cm", "0.1in", "300" (hundredths of a millimetre, as IPP
// counts) in hundredths of a millimetre; nullopt when it is no length.
std::optional<long> LengthHmm(const std::string &text) {
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan"; the limit of 1e7 keeps the scaled value within 2.54e10,
  // which a 64-bit long holds.
  if (text.empty() || end == text.c_str() || errno != 0 || !std::isfinite(value) ||
      std::fabs(value) > 1e7) {
    return std::nullopt;
  }
  // The unit is everything after the number, so "3 mm" leaves " mm" and is refused.
  const std::string unit = end;
  double scale = 0;
  if (unit.empty()) {
    // Bare numbers are whole hundredths of a millimetre.
    if (value != std::floor(value)) {
      return std::nullopt;
    }
    scale = 1;
  } else if (unit == "mm") {
    scale = 100;
  } else if (unit == "cm") {
    scale = 1000;
  } else if (unit == "in") {
    scale = 2540;
  } else {
    return std::nullopt;
  }
  // "0.1in" gives 254; a fraction goes to the nearest hundredth, so "0.127mm" (12.7) gives 13.
  return std::lround(value * scale);
}

std::string Millimetres(long hmm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(hmm) / 100.0);
  std::string value = text;
  // The two decimals are always there, so trimming zeros stops at the point at the latest: 1000
  // goes from "10.00" to "10." to "10", and -2540 becomes "-25.4".
  value.erase(value.find_last_not_of('0') + 1);
  if (value.back() == '.') {
    value.pop_back();
  }
  return value;
}

// A length setting's value as the server takes it, or a message that says
// what to give instead.
std::optional<std::string> CheckLength(const std::string &name, const std::string &value,
                                       const LengthSetting &range, std::string *message) {
  std::string shown = name;
  const std::size_t configured = shown.find("-configured");
  if (configured != std::string::npos) {
    shown.erase(configured, 11);
  }
  const std::optional<long> hmm = LengthHmm(value);
  if (!hmm) {
    *message = shown + " \"" + value +
               "\" is not a length: give millimetres (\"2mm\"), inches (\"0.1in\") or "
               "whole hundredths of a millimetre (\"200\")";
    return std::nullopt;
  }
  if (*hmm < range.min || *hmm > range.max) {
    *message = shown + " " + value + " (" + Millimetres(*hmm) +
               " mm) is out of range: it must be " + Millimetres(range.min) + " to " +
               Millimetres(range.max) + " mm";
    return std::nullopt;
  }
  return std::to_string(*hmm);
}

// Calls `each` with every "-o" option's text.
template <typename Each>
void ForEachOption(int argc, char *argv[], Each each) {
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "-o", 2) == 0 && argv[i][2] != '\0') {
      // The text starts two characters into the argument, so a callback that finds argv[i]
      // different from its text knows it must put "-o" back when it replaces the argument.
      each(i, argv[i] + 2);
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      // Stepping onto the value gives the callback the index to replace and keeps the value from
      // being read as an option itself.
      ++i;
      each(i, argv[i]);
    }
  }
}

}  // namespace

char *KeptArgument(std::string text) {
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid; a vector would move short strings and their text with them.
  static std::deque<std::string> kept;
  kept.push_back(std::move(text));
  return kept.back().data();
}

std::string OptionValue(int argc, char *argv[], const char *name) {
  std::string value;
  ForEachOption(argc, argv, [&](int, const char *text) {
    cups_option_t *options = nullptr;
    const int count = cupsParseOptions(text, 0, &options);
    if (const char *found = cupsGetOption(name, count, options)) {
      // Copied before cupsFreeOptions releases the text; a later "-o" with the same name
      // overwrites it, so the last one wins.
      value = found;
    }
    cupsFreeOptions(count, options);
  });
  return value;
}

bool CheckSettingOptions(int argc, char *argv[]) {
  if (argc < 2 || (!SetsPrinter(argv[1]) && std::strcmp(argv[1], "submit") != 0)) {
    return true;
  }
  if (!RefuseDeviceChange(argc, argv)) {
    return false;
  }
  const bool submit = std::strcmp(argv[1], "submit") == 0;
  // Kept across the options, so one run reports every refused setting instead of stopping at the
  // first.
  bool ok = true;
  ForEachOption(argc, argv, [&ok, submit, argv](int i, const char *option) {
    const char *equals = std::strchr(option, '=');
    if (!equals) {
      return;
    }
    const std::string name(option, equals);
    // A job cannot change these: PAPPL would drop them without a word.
    if (submit && name.rfind("label-", 0) == 0) {
      std::fprintf(stderr,
                   "druv-printer-app: %s is a printer setting, not a job's: set it with "
                   "\"modify\".\n",
                   name.c_str());
      ok = false;
      return;
    }
    // Lengths are settled here and never reach ValueFits: "-olabel-tear-offset-configured=3mm"
    // becomes "-olabel-tear-offset-configured=300".
    if (const std::optional<LengthSetting> length = LengthOf(name)) {
      std::string message;
      const std::optional<std::string> hmm = CheckLength(name, equals + 1, *length, &message);
      if (!hmm) {
        std::fprintf(stderr, "druv-printer-app: %s.\n", message.c_str());
        ok = false;
        return;
      }
      // The server takes hundredths of a millimetre.
      argv[i] = KeptArgument(std::string(argv[i] == option ? "" : "-o") + name + "=" + *hmm);
      return;
    }
    if (!ValueFits(name, equals + 1)) {
      std::fprintf(stderr, "druv-printer-app: Unsupported %s value \"%s\".\n", name.c_str(),
                   equals + 1);
      ok = false;
    }
  });
  return ok;
}

void RenameSettingOptions(int argc, char *argv[]) {
  if (argc < 2 || !SetsPrinter(argv[1])) {
    return;
  }
  ForEachOption(argc, argv, [argv](int i, const char *option) {
    for (const auto &[from, to] : kRenamed) {
      if (std::strncmp(option, from, std::strlen(from)) == 0) {
        argv[i] = KeptArgument(std::string(argv[i] == option ? "" : "-o") + to +
                               (option + std::strlen(from)));
      }
    }
  });
}

}  // namespace druvapp
