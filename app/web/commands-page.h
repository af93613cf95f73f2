// The printer's user command blocks and the web page that edits them.
// Blocks are raw bytes sent exactly where the filter sends the PPD's saved
// blocks; no job attribute can set them.
#pragma once

#include <pappl/pappl.h>

#include "printers/command-blocks.h"

namespace druvapp {

// The printer's blocks, as stored.
CommandBlocks LoadCommandBlocks(pappl_printer_t *printer);
// Stores them; false when a block is too long or the store cannot be
// written.
bool SaveCommandBlocks(pappl_printer_t *printer, const CommandBlocks &blocks);

// Adds the "Commands" page to a printer's web interface (called for every
// printer the system creates or loads).
void AddCommandsPage(pappl_printer_t *printer);

}  // namespace druvapp
