// The CUPS table bound to the libcups the printer application links: every
// entry the linked library's own function.  The filter never links this; it
// binds its library at run time and decides itself what a missing entry
// means.
#pragma once

#include "druv/libloader.h"

namespace druvapp {

// The one table of the process, filled on first use and only read after.
const CupsLibrary &LinkedCups();

}  // namespace druvapp
