// A printer's defaults checked however PAPPL stores them
// (pappl13/driver-defaults.cpp, linked into the program only).
#pragma once

#include "server/requests.h"

namespace druvapp {

// The refusal of this thread's last store of a printer's defaults; nullptr
// when it was stored.  For the page whose form asked (pappl13/page-strings.cpp).
const DefaultRefusal *RefusedDefault();

}  // namespace druvapp
