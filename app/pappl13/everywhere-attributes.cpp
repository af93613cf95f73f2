// The fault: PAPPL 1.3.1 leaves part of what IPP Everywhere asks of every
// printer to the driver: print-rendering-intent-default and -supported,
// preferred-attributes-supported and pwg-raster-document-sheet-back are
// missing from its answers, and ipptool's IPP Everywhere test fails on
// them.
//
// The fix: every driver's attributes get them (one rendering intent, no
// preferred attributes, the back side of a raster sheet as is), and with
// them PDF's document-password-supported and overrides-supported where PDF
// is printed (the app's own: PAPPL 1.3 has neither).
//
// The test: Conformance.PassesCupsIppTests (its IPP Everywhere case) fails
// without it.
//
// Upstream: no upstream fix known.
#include "pappl13/pappl13.h"

#include "jobs/document-passwords.h"
#include "jobs/documents.h"

#include <iterator>

namespace druvapp {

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
  // label size.
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "document-password-supported",
                PdfOffered() ? kMaxDocumentPassword : 0);
  if (PdfOffered()) {
    static const char *const kOverrides[] = {"document-number", "pages", "orientation-requested",
                                             "print-scaling",   "media", "media-col"};
    ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "overrides-supported",
                  static_cast<int>(std::size(kOverrides)), nullptr, kOverrides);
  }
}

}  // namespace druvapp
