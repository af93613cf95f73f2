#include "pappl13.h"

#include "documents.h"
#include "passwords.h"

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
  // with their document-password, page overrides of the turn and scaling
  // (the app's own, PAPPL 1.3 has neither).  A job's labels are of one
  // size: an override of the media is refused.
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "document-password-supported",
                PdfOffered() ? kMaxDocumentPassword : 0);
  if (PdfOffered()) {
    static const char *const kOverrides[] = {"document-number", "pages", "orientation-requested",
                                             "print-scaling"};
    ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "overrides-supported", 4,
                  nullptr, kOverrides);
  }
}

}  // namespace druvapp
