/*
 * Prepares and checks the "-o" options in argv, both through ForEachOption. RenameSettingOptions
 * swaps short setting names for PAPPL's long ones, and CheckSettingOptions tests the values and
 * reports bad ones on stderr. ValueFits tests the printer's darkness only under its "-configured"
 * name, so the renaming has to run first for "printer-darkness=101" to be caught.
 */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "vendor.h"

namespace druvapp {
namespace {

// The '=' is part of each name, so a prefix match is a match of the whole name: "label-mode=" does
// not catch an option already spelled "label-mode-configured=".
constexpr const char *kRenamed[][2] = {
    {"label-mode=", "label-mode-configured="},
    {"label-tear-offset=", "label-tear-offset-configured="},
    {"printer-darkness=", "printer-darkness-configured="},
};

bool SetsPrinter(const char *subcommand) {
  return std::strcmp(subcommand, "add") == 0 || std::strcmp(subcommand, "modify") == 0;
}

bool IntegerIn(const std::string &text, long min, long max) {
  char *end = nullptr;
  // strtol reports overflow only through errno, which it does not clear itself. The end test
  // refuses "12x"; the empty test is needed because "" also stops at a terminator, with value 0.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && value >= min && value <= max;
}

// True when the setting takes the value, or is none the app knows.
bool ValueFits(std::string name, const std::string &value) {
  if (name == "printer-darkness-configured") {
    return IntegerIn(value, 0, 100);
  }
  const std::string suffix = "-default";
  // A printer default takes the same values as the job option: "print-darkness-default" is checked
  // as "print-darkness". The size test leaves a bare "-default" as it is.
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  if (name == "print-darkness") {
    return IntegerIn(value, -100, 100);
  }
  const VendorAttribute *vendor = FindVendorAttribute(name);
  return !vendor || VendorValueValid(*vendor, value);
}

// Calls `each` with every "-o" option's text.
template <typename Each>
void ForEachOption(int argc, char *argv[], Each each) {
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "-o", 2) == 0 && argv[i][2] != '\0') {
      // The index is that of the argument holding the text, so a callback can replace it in argv.
      // For "-o NAME=VALUE" that is the second argument, which the ++i below also keeps from being
      // read as an option itself.
      each(i, argv[i] + 2);
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      ++i;
      each(i, argv[i]);
    }
  }
}

}  // namespace

bool CheckSettingOptions(int argc, char *argv[]) {
  if (argc < 2 || (!SetsPrinter(argv[1]) && std::strcmp(argv[1], "submit") != 0)) {
    return true;
  }
  const bool submit = std::strcmp(argv[1], "submit") == 0;
  bool ok = true;
  // Goes on after a bad option, so one run reports them all. An option without '=' has no value to
  // test and passes.
  ForEachOption(argc, argv, [&ok, submit](int, const char *option) {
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
    if (!ValueFits(name, equals + 1)) {
      std::fprintf(stderr, "druv-printer-app: Unsupported %s value \"%s\".\n", name.c_str(),
                   equals + 1);
      ok = false;
    }
  });
  return ok;
}

void RenameSettingOptions(int argc, char *argv[]) {
  // argv points into these strings. push_back on a deque leaves existing elements where they are;
  // a vector could move them and leave earlier argv entries dangling.
  static std::deque<std::string> kept;
  if (argc < 2 || !SetsPrinter(argv[1])) {
    return;
  }
  ForEachOption(argc, argv, [argv](int i, const char *option) {
    for (const auto &[from, to] : kRenamed) {
      if (std::strncmp(option, from, std::strlen(from)) == 0) {
        // Equal pointers mean the text is an argument of its own. Otherwise it was glued to "-o",
        // which has to be put back: "-olabel-mode=cutter" becomes
        // "-olabel-mode-configured=cutter".
        kept.push_back(std::string(argv[i] == option ? "" : "-o") + to +
                       (option + std::strlen(from)));
        argv[i] = kept.back().data();
      }
    }
  });
}

}  // namespace druvapp
