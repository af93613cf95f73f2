// The command blocks' place in the printer's store: each block kept as its
// escaped text under its own name.  Nothing here needs PAPPL, so the
// storing can be tested on its own.
#pragma once

#include <string>

#include "printers/command-blocks.h"

namespace druvapp {

// The blocks of the printer with this id, from the store.  A stored block
// that cannot be read or is longer than a block holds is dropped and
// reported in `warning` (empty when all is well).
CommandBlocks LoadCommandBlocksById(int printer_id, std::string *warning = nullptr);

// Stores the four blocks; false when one is too long (nothing is stored
// then) or the store cannot be written (the blocks stored before the
// failure are put back as they were).
bool SaveCommandBlocksById(int printer_id, const CommandBlocks &blocks);

}  // namespace druvapp
