// The defaults PAPPL 1.3.1's state file does not keep, kept in the
// printer's own store (pappl13/saved-defaults.cpp).
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// Puts them back on a printer just made or loaded.
void RestoreDefaults(pappl_printer_t *printer);

// Keeps every printer's in its store; before each whole save.
void StoreDefaults(pappl_system_t *system);

}  // namespace druvapp
