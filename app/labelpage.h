// The printer's "Label" web page: the label mode and the tear offset, the
// two label settings PAPPL's own pages leave out, and the label sizes: those
// at hand beside the loaded label, and sizes saved under a name.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "labels.h"

namespace druvapp {

// Adds the page to a printer's web interface (for every printer the
// system creates or loads).
void AddLabelPage(pappl_printer_t *printer);

// A submitted mode keyword and tear offset text (millimetres) checked and
// turned into PAPPL's values; false with *error set to what the page shows.
bool ParseLabelForm(const char *mode, const char *offset_mm, pappl_label_mode_t *mode_value,
                    int *offset_hmm, std::string *error);

// A size to save from the form: its name ("Shelf 58 x 40"), width and
// length in the unit ("mm" or "in"); false with *error set to what the
// page shows (the field, the value's problem, what fits).
bool ParseSavedSize(const Model &model, const char *name, const char *width, const char *length,
                    const char *unit, std::string *keyword, std::string *error);

}  // namespace druvapp
