// PAPPL 1.3.1's web pages take their words from the strings published at
// the start, and say too little of what the app knows.  Three faults in
// one file: all three are mended in the program's own papplLocGetString,
// PAPPL's lookup of those words.
//
// The fault (saved sizes): a size saved later has no name there, and the
// pages showed only its dimensions.
// The fix: the lookup gives a saved size's own name
// ("media.om_shelf-58-x-40_58x40mm" reads "Shelf 58 x 40").
// The test: SizesTest.PagesOfferSizesByReadableNames.
// Upstream: no upstream fix known.
//
// The fault (refused default): the printing defaults form says "Bad
// printer defaults." for a default it could not store, naming nothing.
// The fix: the lookup gives the field by the form's own label, its value
// and what fits (pappl13/driver-defaults.h).
// The test: SizesTest.SettingsTakeLengthsAndSayWhatFits.
// Upstream: no upstream fix known.
//
// The fault (offline): the status line shows an offline printer as
// "Offline" without why.
// The fix: the lookup gives after "Offline" the printer's trouble
// ("Connection refused", printers/printer-trouble.h).  Which printer's
// trouble: the one whose reasons this thread asked for last, through the
// program's own papplPrinterGetReasons, as PAPPL's pages show a printer's
// state and reasons right after asking for them.
// The test: SizesTest.AnOfflinePrinterSaysWhy.
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "pappl13/driver-defaults.h"
#include "printers/printer-trouble.h"
#include "printers/saved-sizes.h"

namespace {

// The printer whose reasons this thread asked for last.
thread_local int t_reasons_of = 0;

}  // namespace

extern "C" pappl_preason_t papplPrinterGetReasons(pappl_printer_t *printer) {
  using GetFunction = pappl_preason_t (*)(pappl_printer_t *);
  static const auto real =
      reinterpret_cast<GetFunction>(dlsym(RTLD_NEXT, "papplPrinterGetReasons"));
  t_reasons_of = printer ? papplPrinterGetID(printer) : 0;
  return real(printer);
}

extern "C" const char *papplLocGetString(pappl_loc_t *loc, const char *key) {
  using GetFunction = const char *(*)(pappl_loc_t *, const char *);
  static const auto real = reinterpret_cast<GetFunction>(dlsym(RTLD_NEXT, "papplLocGetString"));
  const char *found = real(loc, key);
  if (!key || !found) {
    return found;
  }
  std::string text;
  if (const druvapp::DefaultRefusal *refused = druvapp::RefusedDefault();
      refused && std::strcmp(key, "Bad printer defaults.") == 0) {
    // The form's own label of the field, then its value and what fits.
    text = std::string("Not saved: ") + real(loc, refused->field.c_str()) + " \"" + refused->value +
           "\" is not supported" + refused->allowed + ".";
  } else if (std::strcmp(found, key) == 0 && std::strncmp(key, "media.", 6) == 0) {
    text = druvapp::SavedSizeText(key + 6);
  } else if (std::strncmp(key, "printer-state-reasons.", 22) == 0) {
    // The reasons a page shows beside the state, in a sentence of the
    // page's own ("Offline." would end it twice); why a printer is offline,
    // as its printer-state-message says.
    text = found;
    if (!text.empty() && text.back() == '.') {
      text.pop_back();
    }
    const auto trouble = t_reasons_of && std::strcmp(key + 22, "offline") == 0
                             ? druvapp::PrinterTroubleText(t_reasons_of, "")
                             : std::nullopt;
    if (trouble) {
      text += " (" + *trouble + ")";
    }
  }
  if (text.empty()) {
    return found;
  }
  // Kept for the process, as PAPPL's own strings are: a set of names.
  static std::mutex mutex;
  static auto &kept = *new std::set<std::string>;
  const std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() >= 512 && kept.find(text) == kept.end()) {
    return found;  // troubles' texts of too many kinds: not kept for ever
  }
  return kept.insert(text).first->c_str();
}
