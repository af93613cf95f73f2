// The printer's "Label" web page: the label mode and the tear offset, the
// two label settings PAPPL's own pages leave out.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace druvapp {

// Adds the page to a printer's web interface (for every printer the
// system creates or loads).
void AddLabelPage(pappl_printer_t *printer);

// A submitted mode keyword and tear offset text (millimetres) checked and
// turned into PAPPL's values; false with *error set to what the page shows.
bool ParseLabelForm(const char *mode, const char *offset_mm, pappl_label_mode_t *mode_value,
                    int *offset_hmm, std::string *error);

}  // namespace druvapp
