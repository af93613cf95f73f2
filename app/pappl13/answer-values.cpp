// Answers PAPPL 1.3.1 gets wrong, mended as libcups adds their attributes:
// the program's own ippAddInteger, ippAddString, ippAddStrings and ippDelete
// stand in front of libcups' (as pappl13/request-read.cpp's ippRead does).
// Six faults in one file: a file each would need a dispatcher in front of
// each of these functions and the answer's printer shared among them, more
// code than most of the fixes.  The tests are in tests/app/.
//
// The fault (languages): printer-strings-languages-supported goes into the
// printer's own attributes, not the answer, with every
// Get-Printer-Attributes that asks for it while a strings file is
// published: the printer gains a copy per request, and every later answer
// carries them all.
// The fix: the attribute goes into a set of attributes once, later copies
// are dropped; ippDelete forgets a set that is freed, so that a new one at
// the same address gets it again.
// The test: Answers.TenThousandGetPrinterAttributesStayTheSameSize.
// Upstream: fixed in 1.4.6, 8a0713f.
//
// The fault (sheets): no job-media-sheets or job-media-sheets-completed.
// The fix: a label is a sheet of label stock, so each answer with the job's
// impressions gets its sheets beside them.
// The test: UserTest.CopiesOfAThreePagePdfInTheirOrderAndCounted.
// Upstream: no upstream fix known.
//
// The fault (speed and darkness): print-speed-default never answered,
// though PAPPL keeps it, and print-darkness-supported with twice the
// printer's levels.
// The fix: the answer's darkness is followed by the speed, and the levels
// are the printer's.
// The tests: SizesTest.SettingsTakeLengthsAndSayWhatFits,
// SizesTest.EachPrinterOfAGetPrintersAnswerHasItsSpeed.
// Upstream: no upstream fix known.
//
// The fault (URI security): uri-security-supported kept among the printer's
// fixed attributes, with a value for both schemes, while
// printer-uri-supported is made per client (no ipps: URI on the loopback
// or without TLS); the two must pair up value for value.
// The fix: the answer's security values are made from the URIs as they are
// added.
// The test: Conformance.PassesCupsIppTests (all three files).
// Upstream: no upstream fix known.
//
// The fault (printer id): printer-id 0 in the attributes of a printer added
// while the server runs (the id is chosen after they are made): the
// command line's delete and default, which look the id up, fail for it
// until a restart.
// The fix: the attribute made with 0 is noted as it is added, and given the
// printer's id once the printer exists (NumberNewPrinter).
// The test: UserTest.CommandLineDoesWhatItsManualSays.
// Upstream: no upstream fix known.
//
// The fault (state message): printer-state-message is PAPPL's fixed word
// for the state.
// The fix: while a printer is in trouble the answer carries the reason
// instead (printers/printer-trouble.h), for the printer the attributes are
// of: the "printer-id" already in the answer's group, else the printer the
// request names.
// The tests: FaultyPrinter.Refuses, FaultyPrinter.StopsReading.
// Upstream: no upstream fix known.
#include "pappl13/answer-values.h"

#include <cups/cups.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "printers/printer-trouble.h"

namespace {

constexpr const char *kLanguages = "printer-strings-languages-supported";

std::mutex g_lock;
std::unordered_set<const ipp_t *> g_holding;  // sets that have the attribute
std::atomic<bool> g_any{false};

// Each printer's default speed, by id and name (NoteSpeedDefault).
std::map<std::pair<int, std::string>, int> g_speeds;

// The printer named by the request this client thread is answering.
thread_local std::string t_request_printer;

// The printer-id of 0 this thread added last to a printer's attributes.
thread_local ipp_t *t_unnumbered_set = nullptr;
thread_local ipp_attribute_t *t_unnumbered = nullptr;

constexpr const char *kStateMessage = "printer-state-message";

// The printer-id of the answer's last group so far (0 when none).
int LastPrinterId(ipp_t *ipp) {
  int id = 0;
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
    const char *name = ippGetName(a);
    if (!name) {
      id = 0;  // a new group starts
    } else if (ippGetValueTag(a) == IPP_TAG_INTEGER && std::strcmp(name, "printer-id") == 0) {
      id = ippGetInteger(a, 0);
    }
  }
  return id;
}

// Whether the answer's last group (the printer being answered, in a
// Get-Printers answer one group per printer) already has the attribute.
bool LastGroupHas(ipp_t *ipp, const char *wanted) {
  bool has = false;
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
    const char *name = ippGetName(a);
    has = name ? has || std::strcmp(name, wanted) == 0 : false;
  }
  return has;
}

using AddStringsFunction = ipp_attribute_t *(*)(ipp_t *, ipp_tag_t, ipp_tag_t, const char *, int,
                                                const char *, const char *const *);

// libcups' own ippAddStrings, behind the program's.
AddStringsFunction RealAddStrings() {
  static const auto real = reinterpret_cast<AddStringsFunction>(dlsym(RTLD_NEXT, "ippAddStrings"));
  return real;
}

// The answer's uri-security-supported made to pair with the URIs just
// added, in the same (last) group.
void MatchUriSecurity(ipp_t *ipp, int count, const char *const *uris) {
  ipp_attribute_t *security = nullptr;
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
    const char *name = ippGetName(a);
    if (!name) {
      security = nullptr;
    } else if (std::strcmp(name, "uri-security-supported") == 0) {
      security = a;
    }
  }
  if (!security || count < 1) {
    return;
  }
  ippDeleteAttribute(ipp, security);
  std::vector<const char *> values;
  for (int i = 0; i < count; ++i) {
    values.push_back(uris[i] && std::strncmp(uris[i], "ipps:", 5) == 0 ? "tls" : "none");
  }
  RealAddStrings()(ipp, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "uri-security-supported",
                   count, nullptr, values.data());
}

}  // namespace

namespace druvapp {

void NoteRequestPrinter(ipp_t *request) {
  t_request_printer.clear();
  // The default speed comes with the darkness (see ippAddInteger).
  ipp_attribute_t *asked = ippGetOperation(request) == IPP_OP_GET_PRINTER_ATTRIBUTES
                               ? ippFindAttribute(request, "requested-attributes", IPP_TAG_KEYWORD)
                               : nullptr;
  if (asked && ippContainsString(asked, "print-speed-default") &&
      !ippContainsString(asked, "printer-darkness-configured")) {
    ippSetString(request, &asked, ippGetCount(asked), "printer-darkness-configured");
  }
  ipp_attribute_t *uri = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
  const char *text = uri ? ippGetString(uri, 0, nullptr) : nullptr;
  if (!text) {
    return;
  }
  char scheme[32];
  char user[64];
  char host[256];
  char resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, text, scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return;
  }
  const std::string path = resource;
  const std::string prefix = "/ipp/print/";
  if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos) {
    t_request_printer = path.substr(prefix.size());
  }
}

void NoteSpeedDefault(pappl_printer_t *printer, int speed) {
  const std::lock_guard hold(g_lock);
  const int id = papplPrinterGetID(printer);
  for (auto it = g_speeds.begin(); it != g_speeds.end();) {
    it = it->first.first == id ? g_speeds.erase(it) : std::next(it);
  }
  if (speed >= 0) {
    g_speeds[{id, papplPrinterGetName(printer)}] = speed;
  }
}

void NumberNewPrinter(pappl_printer_t *printer) {
  if (t_unnumbered && ippGetInteger(t_unnumbered, 0) == 0) {
    ippSetInteger(t_unnumbered_set, &t_unnumbered, 0, papplPrinterGetID(printer));
  }
  t_unnumbered_set = nullptr;
  t_unnumbered = nullptr;
}

}  // namespace druvapp

extern "C" ipp_attribute_t *ippAddInteger(ipp_t *ipp, ipp_tag_t group, ipp_tag_t value_tag,
                                          const char *name, int value) {
  using Function = ipp_attribute_t *(*)(ipp_t *, ipp_tag_t, ipp_tag_t, const char *, int);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippAddInteger"));
  if (group == IPP_TAG_PRINTER && name && std::strcmp(name, "print-darkness-supported") == 0) {
    // PAPPL counts the levels twice, once for each side of 0 of the job's
    // -100..100: the printer has no more levels than it has.
    value = (value + 1) / 2;
  }
  ipp_attribute_t *added = real(ipp, group, value_tag, name, value);
  if (added && group == IPP_TAG_PRINTER && name &&
      std::strcmp(name, "printer-darkness-configured") == 0) {
    // The answer's darkness is followed by the default speed PAPPL leaves
    // out (the printer's lock is held: the value kept beside it is used).
    const std::lock_guard hold(g_lock);
    const int id = LastPrinterId(ipp);
    for (const auto &[printer, speed] : g_speeds) {
      if ((id > 0 ? printer.first == id : printer.second == t_request_printer) && speed > 0 &&
          !LastGroupHas(ipp, "print-speed-default")) {
        real(ipp, group, IPP_TAG_INTEGER, "print-speed-default", speed);
        break;
      }
    }
  }
  if (group == IPP_TAG_PRINTER && name && std::strcmp(name, "printer-id") == 0) {
    // Each printer made adds its id before it is complete.
    t_unnumbered_set = value == 0 ? ipp : nullptr;
    t_unnumbered = value == 0 ? added : nullptr;
  }
  if (added && group == IPP_TAG_JOB && value_tag == IPP_TAG_INTEGER && name) {
    const char *sheets = std::strcmp(name, "job-impressions") == 0 ? "job-media-sheets"
                         : std::strcmp(name, "job-impressions-completed") == 0
                             ? "job-media-sheets-completed"
                             : nullptr;
    if (sheets) {
      real(ipp, group, value_tag, sheets, value);
    }
  }
  return added;
}

extern "C" ipp_attribute_t *ippAddString(ipp_t *ipp, ipp_tag_t group, ipp_tag_t value_tag,
                                         const char *name, const char *language,
                                         const char *value) {
  using Function =
      ipp_attribute_t *(*)(ipp_t *, ipp_tag_t, ipp_tag_t, const char *, const char *, const char *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippAddString"));
  if (ipp && name && group == IPP_TAG_PRINTER && std::strcmp(name, kStateMessage) == 0) {
    if (const auto why = druvapp::PrinterTroubleText(LastPrinterId(ipp), t_request_printer)) {
      // Not the constant form: the text is copied into the answer.
      const auto tag = static_cast<ipp_tag_t>(value_tag & ~IPP_TAG_CUPS_CONST);
      return real(ipp, group, tag, name, language, why->c_str());
    }
  }
  return real(ipp, group, value_tag, name, language, value);
}

extern "C" ipp_attribute_t *ippAddStrings(ipp_t *ipp, ipp_tag_t group, ipp_tag_t value_tag,
                                          const char *name, int num_values, const char *language,
                                          const char *const *values) {
  const auto real = RealAddStrings();
  if (ipp && name && group == IPP_TAG_PRINTER && std::strcmp(name, kLanguages) == 0) {
    const std::lock_guard hold(g_lock);
    if (!g_holding.insert(ipp).second) {
      return nullptr;  // PAPPL does not look at it
    }
    g_any = true;
  }
  ipp_attribute_t *added = real(ipp, group, value_tag, name, num_values, language, values);
  if (added && name && group == IPP_TAG_PRINTER &&
      std::strcmp(name, "printer-uri-supported") == 0) {
    MatchUriSecurity(ipp, num_values, values);
  }
  return added;
}

extern "C" void ippDelete(ipp_t *ipp) {
  using Function = void (*)(ipp_t *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippDelete"));
  if (ipp && g_any.load(std::memory_order_relaxed)) {
    const std::lock_guard hold(g_lock);
    g_holding.erase(ipp);
  }
  real(ipp);
}
