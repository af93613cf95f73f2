/*
 * Turns label size names into sizes a printer offers and keeps two lists of them, saved and at
 * hand, as comma-separated text in the printer's store. A new list is cut by Fitting to what the
 * model takes, stored, and only then handed to PAPPL: saved sizes through the driver data, sizes
 * at hand through the ready media. Lists are compared as strings, so SavedSizeName first brings a
 * named size to one spelling. For a Set-Printer-Attributes request the work is split:
 * TakeReadySizes edits the request at once and returns the saving as a function to run later.
 */
#include "printers/saved-sizes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "printers/drivers.h"
#include "printers/printer-store.h"

namespace druvapp {
namespace {

constexpr const char *kSavedKey = "saved-sizes";
constexpr const char *kAtHandKey = "sizes-at-hand";

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Empty items are dropped, so "a,,b," gives "a" and "b", and an empty text gives an empty list.
// Nothing is trimmed or unescaped.
std::vector<std::string> Split(const std::string &text) {
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      list.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return list;
}

std::string Joined(const std::vector<std::string> &list) {
  std::string text;
  for (const std::string &item : list) {
    text += (text.empty() ? "" : ",") + item;
  }
  return text;
}

// The part of a PWG name between its class and its dimensions.
std::string NamePart(const std::string &keyword) {
  // The first and the last underscore bound the part: "om_shelf_58x40mm" gives "shelf", and
  // "om_a_b_58x40mm" gives "a_b", which IsNamedSize refuses. With fewer than two underscores the
  // result is empty.
  const std::size_t first = keyword.find('_');
  const std::size_t last = keyword.rfind('_');
  return first == std::string::npos || last <= first ? std::string()
                                                     : keyword.substr(first + 1, last - first - 1);
}

// A size of the model's list or one within its head's range.
bool SizeName(const Model &model, const std::string &keyword, int *width, int *length) {
  // The model's own entry wins over the numbers in the name. Width and length are written only
  // when the result is true.
  if (const LabelSize *size = FindSize(model, keyword)) {
    *width = size->width;
    *length = size->length;
    return true;
  }
  // A standard name such as "na_letter_8.5x11in" gets no further than the model's list; only
  // custom_ names and named sizes are parsed for their dimensions. pwgMediaForPWG may answer from
  // storage that the thread's next call reuses, so the numbers are copied out at once.
  const pwg_media_t *pwg = keyword.rfind("custom_", 0) == 0 || IsNamedSize(keyword)
                               ? pwgMediaForPWG(keyword.c_str())
                               : nullptr;
  if (!pwg) {
    return false;
  }
  *width = pwg->width;
  *length = pwg->length;
  return true;
}

// Only what still fits the model: a stored list is read back as it is
// trusted, no further.
std::vector<std::string> Fitting(const Model &model, std::vector<std::string> list,
                                 std::size_t limit) {
  // Order is kept and the first of two equal names stays. The limit counts the kept sizes, not
  // those looked at, so names that do not fit take no place from later ones.
  std::vector<std::string> kept;
  for (const std::string &keyword : list) {
    int width = 0;
    int length = 0;
    if (kept.size() < limit && SizeName(model, keyword, &width, &length) &&
        SizeProblem(model, InInches(keyword), width, length).empty() &&
        std::find(kept.begin(), kept.end(), keyword) == kept.end()) {
      kept.push_back(keyword);
    }
  }
  return kept;
}

const Model *PrinterModel(pappl_printer_t *printer) {
  const char *driver = printer ? papplPrinterGetDriverName(printer) : nullptr;
  return driver ? FindModel(driver) : nullptr;
}

// A PWG name as the app makes them: what the pages may show unescaped.
bool PlainKeyword(const std::string &keyword) {
  // Commas are outside the allowed set too, which lets Split cut the joined list without any
  // escaping.
  return !keyword.empty() && keyword.size() < 128 &&
         std::all_of(keyword.begin(), keyword.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
         });
}

// Reads one list from the store, leaving out names that are not plain. Whether a size still fits
// the model is not checked here; callers that hand the list to PAPPL pass it through Fitting.
std::vector<std::string> Stored(int printer_id, const char *key) {
  const StoredValues values = LoadPrinterValues(printer_id);
  const auto found = values.find(key);
  std::vector<std::string> list;
  for (const std::string &keyword :
       found == values.end() ? std::vector<std::string>{} : Split(found->second)) {
    if (PlainKeyword(keyword)) {
      list.push_back(keyword);
    }
  }
  return list;
}

// Makes the driver data's media list the model's sizes and the saved ones.
// PAPPL 1.3 makes media-supported and media-col-database only from the
// whole driver data, and remakes its other capabilities with them: the
// driver's own attributes (the vendor ones, their defaults) are carried
// over.
void ApplySavedSizes(pappl_printer_t *printer, const Model &model,
                     const std::vector<std::string> &saved) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  SetMediaNames(model, saved, &data);
  // This copy must be taken before the driver data is set, since that call replaces the
  // attributes. Each set papplPrinterGetDriverAttributes returns belongs to the caller, hence the
  // ippDelete on both paths.
  ipp_t *before = papplPrinterGetDriverAttributes(printer);
  if (!papplPrinterSetDriverData(printer, &data, nullptr)) {
    ippDelete(before);
    return;
  }
  ipp_t *extra = ippNew();
  ipp_t *made = papplPrinterGetDriverAttributes(printer);
  // Only attributes PAPPL did not just make itself are carried over. Copying the others as well
  // would bring back the old media lists beside the new ones.
  for (ipp_attribute_t *attr = ippFirstAttribute(before); attr; attr = ippNextAttribute(before)) {
    const char *name = ippGetName(attr);
    if (name && !ippFindAttribute(made, name, IPP_TAG_ZERO)) {
      ippCopyAttribute(extra, attr, 0);
    }
  }
  ippDelete(made);
  // The data is set a second time because the extra attributes can only be told apart once the
  // first call has made PAPPL's own.
  papplPrinterSetDriverData(printer, &data, extra);
  ippDelete(extra);
  ippDelete(before);
  // The whole driver data resets the ready media to the loaded label.
  RestoreSizesAtHand(printer);
}

}  // namespace

std::string SavedSizeKeyword(const std::string &name, int width, int length, bool metric) {
  // Each run of other characters becomes one dash, with none at either end: "Shelf 58 x 40" gives
  // "shelf-58-x-40". The bytes of a non-ASCII letter count as other characters, so "Größe 5" gives
  // "gr-e-5".
  std::string part;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) && byte < 0x80) {
      part += static_cast<char>(std::tolower(byte));
    } else if (!part.empty() && part.back() != '-') {
      part += '-';
    }
  }
  while (!part.empty() && part.back() == '-') {
    part.pop_back();
  }
  // The length is measured after the conversion; a part of 40 characters still passes, one of 41
  // gives an empty result.
  if (part.empty() || part.size() > 40) {
    return {};
  }
  char keyword[128];
  if (!pwgFormatSizeName(keyword, sizeof keyword, metric ? "om" : "oe", part.c_str(), width, length,
                         metric ? "mm" : "in")) {
    return {};
  }
  return keyword;
}

bool IsNamedSize(const std::string &keyword) {
  if (keyword.rfind("custom_", 0) != 0 && keyword.rfind("om_", 0) != 0 &&
      keyword.rfind("oe_", 0) != 0) {
    return false;
  }
  const std::string part = NamePart(keyword);
  // For bare dimensions the name part repeats the last part: "custom_58x40mm_58x40mm" has
  // "58x40mm" in both places and is no named size.
  const std::string dims = keyword.substr(keyword.rfind('_') + 1);
  return !part.empty() && part != dims && part.rfind("min", 0) != 0 && part.rfind("max", 0) != 0 &&
         part.find('_') == std::string::npos && pwgMediaForPWG(keyword.c_str()) != nullptr;
}

std::string SavedSizeName(const std::string &keyword) {
  if (!IsNamedSize(keyword)) {
    return {};
  }
  const pwg_media_t *pwg = pwgMediaForPWG(keyword.c_str());
  // The name is built anew from the parsed dimensions, not by swapping the class in the text. The
  // unit at the end picks the class: inches give "oe", millimetres "om".
  char name[128];
  const bool inches = InInches(keyword);
  if (!pwg || !pwgFormatSizeName(name, sizeof name, inches ? "oe" : "om", NamePart(keyword).c_str(),
                                 pwg->width, pwg->length, inches ? "in" : "mm")) {
    return {};
  }
  return name;
}

// Trailing zeros go, then a bare point: 5800 gives "58.00" and then "58 mm", 10160 in inches gives
// "4.000" and then "4 in". The point stops the loop, so the zeros of "100.00" before it stay.
// Callers cut the last three characters to drop the unit, so both units must keep a space and two
// letters.
std::string LengthText(int hmm, bool inches) {
  char text[32];
  if (inches) {
    std::snprintf(text, sizeof text, "%.3f", hmm / 2540.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f", hmm / 100.0);
  }
  std::string value = text;
  while (value.back() == '0') {
    value.pop_back();
  }
  if (value.back() == '.') {
    value.pop_back();
  }
  return value + (inches ? " in" : " mm");
}

std::string SavedSizeText(const std::string &keyword) {
  if (!IsNamedSize(keyword)) {
    return {};
  }
  std::string text = NamePart(keyword);
  std::replace(text.begin(), text.end(), '-', ' ');
  // IsNamedSize has made sure the name part is not empty, so there is a first character to raise.
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SizeText(const Model &model, const std::string &keyword) {
  if (const LabelSize *size = FindSize(model, keyword)) {
    return size->text;
  }
  if (std::string text = SavedSizeText(keyword); !text.empty()) {
    return text;
  }
  const pwg_media_t *pwg = pwgMediaForPWG(keyword.c_str());
  if (!pwg) {
    return keyword;
  }
  const bool inches = EndsWith(keyword, "in");
  std::string width = LengthText(pwg->width, inches);
  // The unit is cut from the width so that it stands once, after the length: "58 x 40 mm".
  width.resize(width.size() - 3);
  return width + " x " + LengthText(pwg->length, inches);
}

// The limits themselves are allowed. Width is checked first, so a label wrong both ways is
// reported for its width alone. Fitting uses the empty answer as its test, so a change here also
// changes which sizes are kept.
std::string SizeProblem(const Model &model, bool inches, int width, int length) {
  const auto range = [inches](int min, int max) {
    std::string from = LengthText(min, inches);
    from.resize(from.size() - 3);
    return from + " to " + LengthText(max, inches);
  };
  std::string size = LengthText(width, inches);
  size.resize(size.size() - 3);
  size = "the label is " + size + " x " + LengthText(length, inches);
  if (width < model.min_width || width > model.max_width) {
    return size + ", too " + (width > model.max_width ? "wide" : "narrow") +
           " for this printer: the width must be " + range(model.min_width, model.max_width);
  }
  if (length < model.min_length || length > model.max_length) {
    return size + ", too " + (length > model.max_length ? "long" : "short") +
           " for this printer: the length must be " + range(model.min_length, model.max_length);
  }
  return {};
}

bool InInches(const std::string &keyword) { return EndsWith(keyword, "in"); }

std::vector<std::string> SavedSizes(int printer_id) {
  std::vector<std::string> saved = Stored(printer_id, kSavedKey);
  saved.erase(std::remove_if(saved.begin(), saved.end(),
                             [](const std::string &keyword) { return !IsNamedSize(keyword); }),
              saved.end());
  return saved;
}

std::vector<std::string> SizesAtHand(int printer_id) { return Stored(printer_id, kAtHandKey); }

// The list given replaces the stored one, so a size missing from it is no longer offered. Sizes of
// the model's own list and names without a part of their own are passed over silently, without
// making the result false.
bool SetSavedSizes(pappl_printer_t *printer, const std::vector<std::string> &saved) {
  const Model *model = PrinterModel(printer);
  if (!model) {
    return false;
  }
  std::vector<std::string> named;
  for (const std::string &keyword : saved) {
    if (!FindSize(*model, keyword) && !SavedSizeName(keyword).empty()) {
      named.push_back(SavedSizeName(keyword));
    }
  }
  named = Fitting(*model, named, kMaxSavedSizes);
  // Stored before it is applied: when the write fails, the printer's attributes stay as they were
  // and still match the file.
  if (!StorePrinterValue(papplPrinterGetID(printer), kSavedKey, Joined(named))) {
    return false;
  }
  ApplySavedSizes(printer, *model, named);
  return true;
}

bool SetSizesAtHand(pappl_printer_t *printer, const std::vector<std::string> &at_hand) {
  const Model *model = PrinterModel(printer);
  if (!model) {
    return false;
  }
  if (!StorePrinterValue(papplPrinterGetID(printer), kAtHandKey,
                         Joined(Fitting(*model, at_hand, kMaxSizesAtHand)))) {
    return false;
  }
  RestoreSizesAtHand(printer);
  return true;
}

// Writes nothing to the store: a saved size that no longer fits the model is left out of the
// attributes but stays in the file. With no fitting size the driver data is not touched.
void RestoreSavedSizes(pappl_printer_t *printer) {
  const Model *model = PrinterModel(printer);
  const std::vector<std::string> saved =
      model ? Fitting(*model, SavedSizes(papplPrinterGetID(printer)), kMaxSavedSizes)
            : std::vector<std::string>{};
  if (!saved.empty()) {
    ApplySavedSizes(printer, *model, saved);
  }
}

void RestoreSizesAtHand(pappl_printer_t *printer) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  // The program's papplPrinterSetReadyMedia adds the sizes at hand.
  papplPrinterSetReadyMedia(printer, data.num_source, data.media_ready);
}

std::function<void()> TakeReadySizes(pappl_printer_t *printer, const Model &model, ipp_t *request) {
  if (!printer || ippGetOperation(request) != IPP_OP_SET_PRINTER_ATTRIBUTES) {
    return {};
  }
  // A named size of the user's, under whatever class it was given, is
  // saved under the printer's name for it, and the request carries that.
  std::vector<std::string> named;
  // Gives the name to use for one value, rewriting it in its holder when it is a named size
  // outside the model's list. Other values come back unchanged, and a value that is not a string
  // comes back empty, which Fitting later drops.
  const auto take = [&](ipp_t *holder, ipp_attribute_t *attr, int i) {
    const char *value = ippGetString(attr, i, nullptr);
    std::string keyword = value ? value : "";
    if (!FindSize(model, keyword) && !SavedSizeName(keyword).empty()) {
      keyword = SavedSizeName(keyword);
      named.push_back(keyword);
      ippSetString(holder, &attr, i, keyword.c_str());
    }
    return keyword;
  };
  std::vector<std::string> at_hand;
  bool ready_given = false;
  if (ipp_attribute_t *ready = ippFindAttribute(request, "media-ready", IPP_TAG_ZERO)) {
    ready_given = true;
    for (int i = 0; i < ippGetCount(ready); ++i) {
      const std::string keyword = take(request, ready, i);
      if (i > 0) {
        at_hand.push_back(keyword);
      }
    }
    // Values from index 1 on are removed after they were read: of three, two go and the loaded
    // label stays.
    if (ippGetCount(ready) > 1) {
      ippDeleteValues(request, &ready, 1, ippGetCount(ready) - 1);
    }
  }
  for (const char *name : {"media-col-ready", "media-col-default"}) {
    ipp_attribute_t *cols = ippFindAttribute(request, name, IPP_TAG_BEGIN_COLLECTION);
    for (int i = 0; cols && i < ippGetCount(cols); ++i) {
      ipp_t *col = ippGetCollection(cols, i);
      if (ipp_attribute_t *size = ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO)) {
        const std::string keyword = take(col, size, 0);
        // Further values of media-col-ready are sizes at hand, while media-col-default only has
        // its names rewritten and saved. A size given in both media-ready and media-col-ready
        // enters the list twice; Fitting keeps one.
        if (std::strcmp(name, "media-col-ready") == 0 && i > 0) {
          at_hand.push_back(keyword);
        }
      }
    }
    if (std::strcmp(name, "media-col-ready") == 0 && cols) {
      // Set even for a single value: a request naming just the loaded label stores an empty list
      // and so clears the sizes at hand.
      ready_given = true;
      if (ippGetCount(cols) > 1) {
        ippDeleteValues(request, &cols, 1, ippGetCount(cols) - 1);
      }
    }
  }
  if (ipp_attribute_t *media = ippFindAttribute(request, "media-default", IPP_TAG_ZERO)) {
    take(request, media, 0);
  }
  if (named.empty() && !ready_given) {
    return {};
  }
  // Saved before PAPPL looks for them among the printer's sizes.
  return [printer, table = &model, named = std::move(named), at_hand = std::move(at_hand),
          ready_given] {
    // The printer and the model are held by pointer, so both must still exist when this runs. The
    // saved sizes are read now, not when the request was trimmed, so sizes saved in between are
    // kept.
    const int id = papplPrinterGetID(printer);
    std::vector<std::string> saved = SavedSizes(id);
    const std::size_t before = saved.size();
    for (const std::string &keyword : named) {
      if (std::find(saved.begin(), saved.end(), keyword) == saved.end()) {
        // New names go to the end, so once 32 sizes are saved the earlier ones keep their places.
        saved.push_back(keyword);
      }
    }
    // A size already saved needs no second round, which would write the file and remake the driver
    // data for nothing.
    if (saved.size() != before) {
      SetSavedSizes(printer, saved);
    }
    if (ready_given) {
      // Unlike SetSizesAtHand, this changes only the store and does not set the ready media.
      StorePrinterValue(id, kAtHandKey, Joined(Fitting(*table, at_hand, kMaxSizesAtHand)));
    }
  };
}

void SavedNamesInJob(const std::vector<std::string> &saved, ipp_t *request) {
  const auto rename = [&saved](ipp_t *holder, ipp_attribute_t *attr) {
    const char *value = attr ? ippGetString(attr, 0, nullptr) : nullptr;
    const std::string keyword = value ? SavedSizeName(value) : std::string();
    // Only a name in the saved list is rewritten; a named size this printer has not saved stays as
    // the client sent it.
    if (!keyword.empty() && std::find(saved.begin(), saved.end(), keyword) != saved.end()) {
      ippSetString(holder, &attr, 0, keyword.c_str());
    }
  };
  rename(request, ippFindAttribute(request, "media", IPP_TAG_ZERO));
  ipp_attribute_t *col = ippFindAttribute(request, "media-col", IPP_TAG_BEGIN_COLLECTION);
  if (ipp_t *media = col ? ippGetCollection(col, 0) : nullptr) {
    rename(media, ippFindAttribute(media, "media-size-name", IPP_TAG_ZERO));
  }
}

std::vector<pappl_media_col_t> ReadyWithSizesAtHand(pappl_printer_t *printer, int num_ready,
                                                    const pappl_media_col_t *ready) {
  std::vector<pappl_media_col_t> all(ready, ready + num_ready);
  const Model *model = PrinterModel(printer);
  // With other than one ready medium there is no single loaded label to add to, and the list goes
  // back as it came.
  if (!model || num_ready != 1) {
    return all;
  }
  for (const std::string &keyword :
       Fitting(*model, SizesAtHand(papplPrinterGetID(printer)), kMaxSizesAtHand)) {
    int width = 0;
    int length = 0;
    // The loaded label may also be marked at hand; it is already first in the list and must not
    // appear twice.
    if (keyword == ready[0].size_name || !SizeName(*model, keyword, &width, &length)) {
      continue;
    }
    // Starting from a copy keeps the loaded label's source, type and margins; only the name and
    // the dimensions differ. With kMaxSizesAtHand one below PAPPL_MAX_SOURCE, the whole list fits
    // PAPPL's limit.
    pappl_media_col_t media = ready[0];
    papplCopyString(media.size_name, keyword.c_str(), sizeof media.size_name);
    media.size_width = width;
    media.size_length = length;
    all.push_back(media);
  }
  return all;
}

}  // namespace druvapp
