// Typing documents sent without a format: PAPPL knows PDF, PNG, JPEG and
// the rasters by their first bytes, and asks the app about the rest.  A
// DRUV job (what the filter or a label program sends) is the printer's own
// format: it goes to the printer as it is.  A raster PAPPL does not know
// by its first bytes is spooled as the app's own raster type.
#include <string_view>

#include "jobs/documents.h"
#include "pappl13/raster-job.h"

namespace druvapp {
namespace {

bool LineStartsWith(std::string_view text, std::size_t at, std::string_view word) {
  return text.substr(at, word.size()) == word;
}

const char *TypeDocument(const unsigned char *header, size_t size, void *) {
  if (const char *raster = SpooledRasterType(header, size)) {
    return raster;
  }
  return LooksLikeDruvStream(std::string_view(reinterpret_cast<const char *>(header), size))
             ? "application/vnd.druv"
             : nullptr;
}

}  // namespace

bool LooksLikeDruvStream(std::string_view header) {
  // The job setup comes first (after the user's own start block, if any):
  // a label size, then its gap or black mark.
  bool size = false;
  bool sensing = false;
  for (std::size_t at = 0; at < header.size(); at = header.find('\n', at) + 1) {
    if (LineStartsWith(header, at, "SIZE ") && at + 5 < header.size() && header[at + 5] >= '0' &&
        header[at + 5] <= '9') {
      size = true;
    } else if (size &&
               (LineStartsWith(header, at, "GAP ") || LineStartsWith(header, at, "BLINE "))) {
      sensing = true;
    }
    if (header.find('\n', at) == std::string_view::npos) {
      break;
    }
  }
  return size && sensing;
}

void AddDocumentTyping(pappl_system_t *system) {
  papplSystemSetMIMECallback(system, TypeDocument, nullptr);
}

}  // namespace druvapp
