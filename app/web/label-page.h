// The printer's "Label" web page: the label mode, the tear offset and the
// lengths of the gap or mark and the vertical adjustment in millimetres, the
// two label settings PAPPL's own pages leave out, and the label sizes: those
// at hand beside the loaded label, and sizes saved under a name.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "printers/models.h"

namespace druvapp {

// Adds the page to a printer's web interface (for every printer the
// system creates or loads).
void AddLabelPage(pappl_printer_t *printer);

// A submitted mode keyword and tear offset text (millimetres) checked and
// turned into PAPPL's values; false with *error set to what the page shows.
bool ParseLabelForm(const char *mode, const char *offset_mm, pappl_label_mode_t *mode_value,
                    int *offset_hmm, std::string *error);

// A length field of the page in millimetres ("2.5") for one of the length
// settings (druv-mark-height, druv-mark-offset, druv-vertical-adjust), in
// their IPP unit, hundredths of a millimetre; false with *error naming the
// field, the unit and the range.
bool ParseLengthField(const char *name, const char *mm, int *hmm, std::string *error);

// Whether a vendor setting is one of the lengths the page takes in
// millimetres, which PAPPL's printing defaults page shows and takes in
// 1/100 mm only (pappl13/defaults-page-lengths.cpp leaves them out there).
bool IsLabelPageLength(const char *name);

// A size to save from the form: its name ("Shelf 58 x 40"), width and
// length in the unit ("mm" or "in"); false with *error set to what the
// page shows (the field, the value's problem, what fits).
bool ParseSavedSize(const Model &model, const char *name, const char *width, const char *length,
                    const char *unit, std::string *keyword, std::string *error);

}  // namespace druvapp
