// Why a printer is in trouble, in words a user can act on ("Connection
// refused", "Printer stopped reading"), for its printer-state-message.
// PAPPL 1.3 answers printer-state-message with a fixed word per state
// ("Idle.", "Printing.", "Stopped.") and has no call to set it, so the
// program puts this text into the answers itself (pappl13/answer-values.cpp).
#pragma once

#include <optional>
#include <string>

namespace druvapp {

// The printer (by PAPPL id and name) has trouble of this kind; it stays
// until ClearPrinterTrouble, when a job gets through again.
void SetPrinterTrouble(int printer_id, const std::string &name, const std::string &why);
void ClearPrinterTrouble(int printer_id);

// The trouble of the printer with this id, or of this name when the id is
// 0; nullopt when it has none.
std::optional<std::string> PrinterTroubleText(int printer_id, const std::string &name);

}  // namespace druvapp
