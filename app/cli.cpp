/*
 * Rewrites and checks command-line words in place before they are acted on, and trims one IPP
 * request. The option helpers share one walk over the "-o" words, and replacement text is kept in
 * static deques because argv holds bare pointers into it. Renaming has to run before checking: the
 * darkness range is tested only under the "-configured" name, so a short "printer-darkness=101"
 * would not reach it.
 */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include <unistd.h>

#include "validate.h"
#include "vendor.h"

namespace druvapp {
namespace {

// The "=" is part of each match, so a name that already ends in "-configured" is not renamed
// again.
constexpr const char *kRenamed[][2] = {
    {"label-mode=", "label-mode-configured="},
    {"label-tear-offset=", "label-tear-offset-configured="},
    {"printer-darkness=", "printer-darkness-configured="},
};

bool SetsPrinter(const char *subcommand) {
  return std::strcmp(subcommand, "add") == 0 || std::strcmp(subcommand, "modify") == 0;
}

// Clears errno first because strtol reports overflow only there. The whole text must be a number:
// "5x" fails at the "x", and empty text is refused explicitly.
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
  // A printer default obeys the same rule as the job setting: "print-darkness-default" is checked
  // as "print-darkness", from -100 to 100.
  const std::string suffix = "-default";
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
  // Starts at 2, since argv[1] is the subcommand.
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "-o", 2) == 0 && argv[i][2] != '\0') {
      each(i, argv[i] + 2);
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      ++i;
      each(i, argv[i]);
    }
  }
}

// Strings put into argv live as long as the process.
char *Kept(std::string text) {
  // A deque, as push_back leaves earlier strings where they are and the pointers in argv stay
  // valid.
  static std::deque<std::string> kept;
  kept.push_back(std::move(text));
  return kept.back().data();
}

}  // namespace

// Replaces a bare command name with the executable's full path. A name with a slash stays, as does
// argv[0] when the link cannot be read.
void UseOwnPath(char *argv[]) {
  if (!argv[0] || std::strchr(argv[0], '/')) {
    return;
  }
  char path[4096];
  // readlink adds no terminator, so the returned length bounds the string.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    argv[0] = Kept(std::string(path, static_cast<std::size_t>(length)));
  }
}

// Turns "-n 3" into "-o copies=3" and "-n3" into "-ocopies=3", keeping the number of words.
// Everything after "--" is left alone.
void CopiesAsOption(int argc, char *argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      return;
    }
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      argv[i] = Kept("-o");
      argv[i + 1] = Kept(std::string("copies=") + argv[i + 1]);
      ++i;
    } else if (std::strncmp(argv[i], "-n", 2) == 0 && argv[i][2]) {
      argv[i] = Kept(std::string("-ocopies=") + (argv[i] + 2));
    } else if (argv[i][0] == '-' && argv[i][1] && !argv[i][2] &&
               std::strchr("dhjmotuv", argv[i][1])) {
      // Skipped so that a value spelled "-n", such as a title after "-t", is not rewritten.
      ++i;  // the value of another option
    }
  }
}

void DropRepeatedJobName(http_t *http, ipp_t *request) {
  // A response read by the same library has neither state nor operation.
  const http_state_t state = httpGetState(http);
  const int op = OperationOf(request);
  if ((state != HTTP_STATE_POST_RECV && state != HTTP_STATE_POST_SEND) ||
      (op != IPP_OP_PRINT_JOB && op != IPP_OP_CREATE_JOB)) {
    return;
  }
  ipp_attribute_t *named = nullptr;
  ipp_attribute_t *repeated = nullptr;
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
    const char *name = ippGetName(attr);
    if (!name || std::strcmp(name, "job-name") != 0) {
      continue;
    }
    if (ippGetGroupTag(attr) == IPP_TAG_OPERATION) {
      named = attr;
    } else if (ippGetGroupTag(attr) == IPP_TAG_JOB) {
      repeated = attr;
    }
  }
  // Deleted only after the walk, which would otherwise lose its place, and only when the operation
  // group also names the job.
  if (named && repeated) {
    ippDeleteAttribute(request, repeated);
  }
}

bool CheckSettingOptions(int argc, char *argv[]) {
  if (argc < 2 || (!SetsPrinter(argv[1]) && std::strcmp(argv[1], "submit") != 0)) {
    return true;
  }
  const bool submit = std::strcmp(argv[1], "submit") == 0;
  bool ok = true;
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
      // Carries on after a bad option, so one run reports them all.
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
  static std::deque<std::string> kept;
  if (argc < 2 || !SetsPrinter(argv[1])) {
    return;
  }
  ForEachOption(argc, argv, [argv](int i, const char *option) {
    for (const auto &[from, to] : kRenamed) {
      if (std::strncmp(option, from, std::strlen(from)) == 0) {
        // When the option is its own word, the "-o" sits in the word before; when joined, it must
        // be put back.
        kept.push_back(std::string(argv[i] == option ? "" : "-o") + to +
                       (option + std::strlen(from)));
        argv[i] = kept.back().data();
      }
    }
  });
}

}  // namespace druvapp
