// The seam for PAPPL 1.3.1 (Debian's): app/pappl13/ holds the app's fixes of
// its faults, one file per fault.  Each file opens with the fault, the fix,
// the test (tests/app/) that fails when that fix alone is taken out and
// the upstream release that fixes it, where one does; the README's table
// "PAPPL 1.3.1's faults and the seam's files" is their index, with the
// parts the app took over in its own rooms.  When PAPPL is upgraded, review
// each of them.  This header declares the seam's small functions.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// printer-location.cpp: notes the request's printer-location,
// -organization and -organizational-unit; called as each request is read.
void NoteDescriptionValues(ipp_t *request);

// everywhere-attributes.cpp: adds what IPP Everywhere asks of every
// printer and PAPPL leaves to the driver.
void AddEverywhereAttributes(ipp_t *attrs);

// session-key.cpp: makes the system's session key before any client asks
// for it.
void PrimeSessionKey(pappl_system_t *system);

}  // namespace druvapp
