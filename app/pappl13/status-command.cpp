// PAPPL 1.3.1's "status" does not say what its manual says.  Three faults in
// one file: all three are mended around PAPPL's own "status" command.
//
// The fault (printer): "status -d NAME" shows the server's state alone,
// nothing of the printer.
// The fix: the printer's state, its reasons beyond "none" and its message
// follow PAPPL's line.
// The test: UserTest.CommandLineDoesWhatItsManualSays fails without it.
// Upstream: no upstream fix known.
//
// The fault (line): its line glues the reasons to the date ("since Mon, 04
// Jan 2027 04:03:01 GMToffline-report.") and gives 1970 while no printer
// has changed its state.
// The fix: the line, caught as PAPPL writes it
// (server/command-line-query.cpp's WithExactSizes), parts the reasons from
// the date as words, and a time before the server's start (its
// system-up-time) becomes that start.
// The test: StatusLine.PartsReasonsFromTheDateAndGivesTimesThatExist fails
// without it.
// Upstream: no upstream fix known.
//
// The fault (exit status): without a server it says "Server is not
// running." and ends with 0, so a script cannot tell.
// The fix: the command ends with 1.
// The test: UserTest.StatusShowsTheWebAddressAndFailsWithoutAServer fails
// without it.
// Upstream: no upstream fix known.
#include "pappl13/command-line.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "server/command-line-query.h"

namespace druvapp {
namespace {

std::string Text(ipp_attribute_t *attr) {
  char text[1024] = "";
  if (attr) {
    ippAttributeString(attr, text, sizeof text);
  }
  return text;
}

void ShowPrinterState(http_t *http, const std::string &name) {
  ipp_t *printer = AskPrinter(http, name);
  ipp_attribute_t *state = ippFindAttribute(printer, "printer-state", IPP_TAG_ENUM);
  if (!state) {
    std::printf("%s: %s\n", name.c_str(), cupsLastErrorString());
    ippDelete(printer);
    return;
  }
  std::string line = name + ": " + ippEnumString("printer-state", ippGetInteger(state, 0));
  const std::string reasons =
      Text(ippFindAttribute(printer, "printer-state-reasons", IPP_TAG_ZERO));
  if (!reasons.empty() && reasons != "none") {
    line += " (" + reasons + ")";
  }
  const std::string message =
      Text(ippFindAttribute(printer, "printer-state-message", IPP_TAG_ZERO));
  if (!message.empty()) {
    line += ", " + message;
  }
  std::printf("%s\n", line.c_str());
  ippDelete(printer);
}

}  // namespace

std::string StatusLine(const std::string &line, time_t started) {
  const std::string head = "Running, ";
  const std::size_t since = line.find(" since ");
  const std::size_t gmt = line.find(" GMT", since == std::string::npos ? 0 : since);
  if (line.rfind(head, 0) != 0 || since == std::string::npos || gmt == std::string::npos ||
      line.back() != '.') {
    return line;
  }
  const std::string state = line.substr(head.size(), since - head.size());
  const std::string date = line.substr(since + 7, gmt + 4 - since - 7);
  std::string reasons = line.substr(gmt + 4, line.size() - 1 - (gmt + 4));
  // Before any printer changed its state the time is 0: the server's start
  // is when it took its state.
  time_t when = httpGetDateTime(date.c_str());
  if (when < started) {
    when = started;
  }
  std::string out = head + state;
  if (when > 0) {
    char text[256];
    out += std::string(" since ") + httpGetDateString2(when, text, sizeof text);
  }
  // The reasons as words, apart from the date.
  for (const char *report : {"-report", "-warning", "-error"}) {
    for (std::size_t at; (at = reasons.find(report)) != std::string::npos;) {
      reasons.erase(at, std::strlen(report));
    }
  }
  std::replace(reasons.begin(), reasons.end(), '-', ' ');
  return out + (reasons.empty() ? "" : ": " + reasons) + ".";
}

time_t ServerStarted(http_t *http) {
  ipp_t *request = SystemRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "system-up-time");
  ipp_t *response = cupsDoRequest(http, request, "/ipp/system");
  ipp_attribute_t *up = ippFindAttribute(response, "system-up-time", IPP_TAG_INTEGER);
  const time_t started = up ? time(nullptr) - ippGetInteger(up, 0) : 0;
  ippDelete(response);
  return started;
}

int FinishStatus(http_t *http, const std::string &printer, int status) {
  if (!http) {
    return 1;
  }
  if (!printer.empty()) {
    ShowPrinterState(http, printer);
  }
  return status;
}

}  // namespace druvapp
