// The answers' values PAPPL 1.3.1 gets wrong (answer-values.cpp says which
// and why): what the program's stand-ins need to know of printers.
#pragma once

#include <cups/ipp.h>
#include <pappl/pappl.h>

namespace druvapp {

// Notes, for this client thread, the printer a request names, so that the
// answer's printer-state-message can be that printer's.
void NoteRequestPrinter(ipp_t *request);

// A printer just made, from PAPPL's callback for it: its printer-id
// attribute gets the printer's id.
void NumberNewPrinter(pappl_printer_t *printer);

// The printer's default speed now (hundredths of a millimetre a second),
// for the answers PAPPL leaves it out of; a negative speed forgets the
// printer.
void NoteSpeedDefault(pappl_printer_t *printer, int speed);

}  // namespace druvapp
