// Per-printer settings that PAPPL's own state file does not keep (the
// default print speed, a darkness of 0, the user command blocks): one small
// file per printer in the application's state directory, written whole and
// renamed into place, so a crash never leaves half a file.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace druvapp {

// Where the files live; set once by the system callback before any printer
// exists.
void SetStoreDirectory(const std::string &directory);

// A printer's stored values, keyed by name.  Values are text; binary data
// (command blocks) is stored escaped by the caller.
using StoredValues = std::map<std::string, std::string>;

// Every stored value of the printer with this PAPPL id (empty when none).
StoredValues LoadPrinterValues(int printer_id);
// Sets (or, with nullopt, removes) one value and writes the file; false when
// it could not be written.  Safe to call from several threads.
bool StorePrinterValue(int printer_id, const std::string &name,
                       const std::optional<std::string> &value);
// Removes the printer's file (the printer was deleted); later stores for
// that id are refused until RememberPrinter, so that a save already under
// way cannot bring the file back.
void ForgetPrinter(int printer_id);
// A printer of this id exists (again): its values may be stored.
void RememberPrinter(int printer_id);

}  // namespace druvapp
