// A darkness between two of the printer's levels put on its level
// (pappl13/darkness-levels.cpp).
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// Puts every printer's darkness between two levels on its level's own
// percentage; before each whole save.
void PutDarknessOnLevels(pappl_system_t *system);

}  // namespace druvapp
