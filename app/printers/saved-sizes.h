// The label sizes a printer offers beyond its model's: sizes saved under a
// name of the user's ("Shelf 58 x 40", offered as
// "om_shelf-58-x-40_58x40mm"), and the sizes marked at hand beside the
// loaded label, which media-ready and media-col-ready report after it (a
// phone offers only those).  Both are kept in the printer's store.
#pragma once

#include <pappl/pappl.h>

#include <functional>
#include <string>
#include <vector>

#include "printers/models.h"

namespace druvapp {

// At most this many saved sizes and sizes at hand per printer.
inline constexpr int kMaxSavedSizes = 32;
inline constexpr int kMaxSizesAtHand = PAPPL_MAX_SOURCE - 1;

// The PWG name of a size saved as `name` ("Shelf 58 x 40", 5800 x 4000
// hundredths of a millimetre, metric): "om_shelf-58-x-40_58x40mm", a size
// of the printer's own (PAPPL's pages leave custom_ names out); empty when
// the name has no letter or digit.
std::string SavedSizeKeyword(const std::string &name, int width, int length, bool metric);

// True for a size name with a name of its own ("custom_shelf_58x40mm",
// "om_shelf_58x40mm"), not the bare dimensions ("custom_58x40mm_58x40mm")
// nor the range's ends; the model's sizes are such names too, and are
// looked for first.
bool IsNamedSize(const std::string &keyword);
// The printer's name for a named size given in any class
// ("custom_shelf_58x40mm" -> "om_shelf_58x40mm"); empty for any other.
std::string SavedSizeName(const std::string &keyword);

// A saved size's readable name ("Shelf 58 x 40"); empty for any other.
std::string SavedSizeText(const std::string &keyword);

// A size's readable name: the model's ("4.00 x 6.00 in"), a saved size's
// own ("Shelf 58 x 40"), else its dimensions ("58 x 40 mm").
std::string SizeText(const Model &model, const std::string &keyword);

// A length in hundredths of a millimetre as the user reads it: "58 mm",
// "12.7 mm"; with inches beside it when the size is in inches.
std::string LengthText(int hmm, bool inches = false);

// What is wrong with a label size for this model, in words a user can act
// on: "the label is 9 x 1 in, too wide for this printer: the width must be
// 0.5 to 4.25 in" (inches when the size is given in inches); empty when it
// fits.
std::string SizeProblem(const Model &model, bool inches, int width, int length);
// True for a PWG size name in inches ("..._4x6in").
bool InInches(const std::string &keyword);

// The printer's saved sizes and sizes at hand, as stored (PWG names).
std::vector<std::string> SavedSizes(int printer_id);
std::vector<std::string> SizesAtHand(int printer_id);

// Stores the lists and puts them in the printer's attributes (media-supported
// and media-col-database; media-ready and media-col-ready); false when they
// could not be stored.
bool SetSavedSizes(pappl_printer_t *printer, const std::vector<std::string> &saved);
bool SetSizesAtHand(pappl_printer_t *printer, const std::vector<std::string> &at_hand);

// Puts the stored lists in a printer's attributes: its saved sizes as it is
// created, its sizes at hand once the state gave its loaded label.
void RestoreSavedSizes(pappl_printer_t *printer);
void RestoreSizesAtHand(pappl_printer_t *printer);

// A Set-Printer-Attributes request that passed every check: the values of
// media-ready and media-col-ready after the first (the loaded label) become
// the sizes at hand, named custom sizes among them and in media-default are
// saved, and the request keeps the loaded label for PAPPL.
// The request is trimmed at once; the saving is the function returned (none
// when there is nothing to save), which the caller runs once the client is
// known to be allowed to change the printer.
std::function<void()> TakeReadySizes(pappl_printer_t *printer, const Model &model, ipp_t *request);

// A job's media or media-col naming a saved size in another class
// ("custom_shelf_58x40mm") gets the printer's name for it, which PAPPL
// knows.
void SavedNamesInJob(const std::vector<std::string> &saved, ipp_t *request);

// The ready media PAPPL sets (the loaded label of the one roll) with the
// sizes at hand after it, as further ready media of that roll.
std::vector<pappl_media_col_t> ReadyWithSizesAtHand(pappl_printer_t *printer, int num_ready,
                                                    const pappl_media_col_t *ready);

}  // namespace druvapp
