#include "pappl13/pappl13.h"

#include "jobs/document-passwords.h"
#include "jobs/documents.h"

#include <iterator>

namespace druvapp {

// What IPP Everywhere asks of every printer and PAPPL 1.3 leaves to the
// driver: one rendering intent, no preferred attributes, the back side of
// a raster sheet as is.
void AddEverywhereAttributes(ipp_t *attrs) {
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD),
               "print-rendering-intent-default", nullptr, "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD),
               "print-rendering-intent-supported", nullptr, "auto");
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD),
               "pwg-raster-document-sheet-back", nullptr, "normal");
  // PDF as IPP Everywhere asks for it, where it is printed: encrypted PDFs
  // with their document-password, page overrides of the turn, scaling and
  // label size (the app's own, PAPPL 1.3 has neither).
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "document-password-supported",
                PdfOffered() ? kMaxDocumentPassword : 0);
  if (PdfOffered()) {
    static const char *const kOverrides[] = {"document-number", "pages", "orientation-requested",
                                             "print-scaling",   "media", "media-col"};
    ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "overrides-supported",
                  static_cast<int>(std::size(kOverrides)), nullptr, kOverrides);
  }
}

// PAPPL 1.3.1 decides to make a new session key (the web forms' token)
// before it takes the key's lock, and a new system has none: the clients
// that first ask at once each make one, and the forms all but the last were
// given are refused as "Invalid form submission.".  Asked once before the
// system runs, the key is there (a new one is made a day later, the same
// race, then far less likely).
void PrimeSessionKey(pappl_system_t *system) {
  char key[65];
  papplSystemGetSessionKey(system, key, sizeof key);
}

}  // namespace druvapp
