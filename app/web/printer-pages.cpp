/*
 * Registers a page under a printer's path and finds the printer again when the page is requested,
 * carrying its id inside the callback's data pointer.
 */
#include "web/printer-pages.h"

#include <cstdint>

namespace druvapp {

void AddPrinterPage(pappl_printer_t *printer, const char *sub_path, const char *label,
                    pappl_resource_cb_t callback, pappl_loptions_t link_options) {
  char path[1024];
  papplPrinterGetPath(printer, sub_path, path, sizeof(path));
  // Widened through intptr_t, as an int may be narrower than a pointer; PagePrinter reverses both
  // casts.
  void *printer_id =
      reinterpret_cast<void *>(static_cast<std::intptr_t>(papplPrinterGetID(printer)));
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", callback,
                                 printer_id);
  papplPrinterAddLink(printer, label, path, link_options);
}

pappl_printer_t *PagePrinter(pappl_client_t *client, void *data) {
  const int printer_id = static_cast<int>(reinterpret_cast<std::intptr_t>(data));
  return papplSystemFindPrinter(papplClientGetSystem(client), nullptr, printer_id, nullptr);
}

}  // namespace druvapp
