// The fault: PAPPL 1.3.1's printer page carries out its buttons' forms
// (pause, resume, hold and release new jobs, print a test page, identify,
// make default) without asking whether the client may, though the same
// actions through IPP need a login; its other settings pages ask PAPPL's
// way, whose web login accepts any password and which offers no password
// login once an authentication callback is installed.
//
// The fix: the app puts a page of its own at each of those paths before
// PAPPL adds its own (PAPPL keeps the first), checks the client there by
// the app's rule (server/auth.h), and then serves PAPPL's page.  PAPPL
// exports its page functions without declaring them: they are looked up
// here by name.
//
// The tests: Rights.ARemoteClientCannotPauseHoldOrPrintATestPageWithoutALogin
// (guard_test.cpp), RightsTable.EveryPageAsTheReadmeSays (rights_test.cpp).
//
// Upstream: the password check is fixed in 1.4.8, f4d0039; for the
// unchecked buttons no upstream fix is known.
#include "pappl13/web-pages.h"

#include <dlfcn.h>

#include <string>

namespace druvapp {
namespace {

// A page of PAPPL's by its path and PAPPL's function for it.
struct PapplPage {
  std::string_view path;
  const char *function;
};

// A printer's pages below its path, then the system's (Add Printer is the
// app's own page, web/add-printer-page.h).
constexpr PapplPage kPages[] = {
    {"", "_papplPrinterWebHome"},
    {"cancelall", "_papplPrinterWebCancelAllJobs"},
    {"config", "_papplPrinterWebConfig"},
    {"delete", "_papplPrinterWebDelete"},
    {"jobs", "_papplPrinterWebJobs"},
    {"media", "_papplPrinterWebMedia"},
    {"printing", "_papplPrinterWebDefaults"},
    {"/config", "_papplSystemWebConfig"},
    {"/security", "_papplSystemWebSecurity"},
};
constexpr std::string_view kDefaultsPage = "printing";

using PageFunction = void (*)(pappl_client_t *, void *);

// This thread serves PAPPL's printing defaults page.
thread_local bool t_defaults_page = false;

}  // namespace

bool ServePapplPage(pappl_client_t *client, std::string_view path, void *object) {
  const PapplPage *page = nullptr;
  for (const PapplPage &known : kPages) {
    page = known.path == path ? &known : page;
  }
  const auto function =
      page ? reinterpret_cast<PageFunction>(dlsym(RTLD_DEFAULT, page->function)) : nullptr;
  if (!function) {
    papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "PAPPL's page %s is missing.",
                   page ? page->function : std::string(path).c_str());
    return papplClientRespond(client, HTTP_STATUS_SERVER_ERROR, nullptr, nullptr, 0, 0);
  }
  t_defaults_page = path == kDefaultsPage;
  function(client, object);
  t_defaults_page = false;
  return true;
}

bool ServingPapplDefaultsPage() { return t_defaults_page; }

}  // namespace druvapp
