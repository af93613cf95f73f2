// The app's own pages in a printer's web interface: where each is added and
// how its callback finds the printer again.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// A page of the printer's settings: linked in its navigation and among
// PAPPL's own settings pages.
constexpr pappl_loptions_t kSettingsPageLink =
    static_cast<pappl_loptions_t>(PAPPL_LOPTIONS_NAVIGATION | PAPPL_LOPTIONS_CONFIGURATION);

// Adds the page at the printer's sub_path with a link named label; the
// callback gets the printer's id as its data (PagePrinter).
void AddPrinterPage(pappl_printer_t *printer, const char *sub_path, const char *label,
                    pappl_resource_cb_t callback, pappl_loptions_t link_options);

// The printer of a page added by AddPrinterPage, looked up by id on every
// request: nullptr once it was deleted, never a freed printer.
pappl_printer_t *PagePrinter(pappl_client_t *client, void *data);

}  // namespace druvapp
