/*
 * Serves a printer's Label page and turns its two forms into printer settings. LabelPage
 * authorizes the client, hands a POST to HandleLabelForm and then draws the page from what the
 * printer holds, so a refused form shows the stored values again. A hidden field marks the sizes
 * form, which goes to HandleSizesForm; otherwise the mode, tear offset and lengths are checked
 * first and then set in one call. The parse functions write their results only on success, or
 * leave the text that the page's banner shows. Lengths are millimetres in the browser and
 * hundredths of a millimetre from there on.
 */
#include "web/label-page.h"

#include <cups/cups.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "printers/models.h"
#include "printers/saved-sizes.h"
#include "printers/vendor-attributes.h"
#include "web/printer-pages.h"

namespace druvapp {
namespace {

// The keyword serves twice: it is the option's value in the page's select and what ParseLabelForm
// compares the submitted text with.
struct ModeChoice {
  const char *keyword;
  pappl_label_mode_t value;
  const char *label;
};

// A mode that is not in this table can neither be offered nor submitted. If the printer is set to
// such a mode, no option is marked selected and the browser shows the first one, which the next
// save would then store.
constexpr ModeChoice kModes[] = {
    {"tear-off", PAPPL_LABEL_MODE_TEAR_OFF, "Tear Off"},
    {"peel-off", PAPPL_LABEL_MODE_PEEL_OFF, "Peel Off"},
    {"cutter", PAPPL_LABEL_MODE_CUTTER, "Cut"},
    {"rewind", PAPPL_LABEL_MODE_REWIND, "Stop at Print Line"},
};

// The tear offset's range, hundredths of a millimetre.
constexpr int kOffsetLimit = 2540;

// The length settings, in mm on this page (IPP counts 1/100 mm).
struct LengthField {
  // Both the form field's name and the vendor setting's name; LengthDefault adds "-default" to it
  // to find the printer's value.
  const char *name;
  // Also opens the message when ParseLengthField refuses the field's value.
  const char *label;
  const char *help;
};

// A row here gives the page a field, lets ParseLengthField accept the name and makes
// IsLabelPageLength true. It needs a vendor attribute of the same name, which supplies the range:
// without one the field is not drawn and its value is refused.
constexpr LengthField kLengths[] = {
    {"druv-mark-height", "Gap or Mark Height", "the gap between labels or the black mark's height"},
    {"druv-mark-offset", "Gap or Mark Offset", "where the black mark starts"},
    {"druv-vertical-adjust", "Vertical Adjustment", "moves the print down (up when negative)"},
};

std::string Millimetres(int hmm) {
  char text[32];
  // %g drops trailing zeros, so 250 reads "2.5" and -300 reads "-3". It keeps six significant
  // digits, enough for hundredths up to 9999.99 mm.
  std::snprintf(text, sizeof text, "%g", hmm / 100.0);
  return text;
}

// The printer's current value of a length setting, 1/100 mm.
int LengthDefault(pappl_printer_t *printer, const char *name) {
  // The fallback when the printer holds no value: the setting's own default, or 0 for a name that
  // is no vendor setting.
  const VendorAttribute *attr = FindVendorAttribute(name);
  int value = attr ? attr->default_value : 0;
  ipp_t *attrs = papplPrinterGetDriverAttributes(printer);
  if (ipp_attribute_t *found =
          ippFindAttribute(attrs, (std::string(name) + "-default").c_str(), IPP_TAG_INTEGER)) {
    value = ippGetInteger(found, 0);
  }
  // The attributes are this function's to free, and `found` points into them, so the value is read
  // out first.
  ippDelete(attrs);
  return value;
}

// The sizes the printer offers, each by its readable name with the name
// clients and the command line use beside it: which are at hand beside
// the loaded label, the saved ones to remove, and a new one to save.
void SendSizesForm(pappl_client_t *client, pappl_printer_t *printer,
                   const pappl_pr_driver_data_t &data) {
  // SizeText and the list of built-in sizes need the model, so a printer with an unknown driver
  // gets no sizes section.
  const Model *model = FindModel(papplPrinterGetDriverName(printer));
  if (!model) {
    return;
  }
  const int id = papplPrinterGetID(printer);
  const std::vector<std::string> saved = SavedSizes(id);
  const std::vector<std::string> at_hand = SizesAtHand(id);
  // The first source is taken as the loaded label, here and in HandleSizesForm.
  const std::string loaded = data.media_ready[0].size_name;
  papplClientHTMLPuts(client, "        <h2 class=\"title\">Label Sizes</h2>\n        <p>");
  papplClientHTMLPrintf(client,
                        "Phones and other clients offer the loaded label (%s) and the sizes "
                        "marked at hand here. A saved size is offered to every client.",
                        SizeText(*model, loaded).c_str());
  papplClientHTMLPuts(client, "</p>\n");
  // Posts to the same address as the form above it; the hidden field "form" with the value "sizes"
  // is what HandleLabelForm tells the two apart by.
  papplClientHTMLStartForm(client, papplClientGetURI(client), false);
  papplClientHTMLPuts(client,
                      "          <input type=\"hidden\" name=\"form\" value=\"sizes\">\n"
                      "          <table class=\"list\">\n            <thead><tr><th>At Hand</th>"
                      "<th>Size</th><th>Name for clients</th><th></th></tr></thead>\n"
                      "            <tbody>\n");
  // Draws one size as a table row. The keyword is part of the box names ("at-hand-" and "remove-"
  // before it), and HandleSizesForm builds the same names to look the boxes up, so both places
  // must change together.
  auto row = [&](const std::string &keyword, bool is_saved) {
    const bool marked = std::find(at_hand.begin(), at_hand.end(), keyword) != at_hand.end();
    // The loaded label is offered to clients whether it is marked or not, so its box is disabled.
    papplClientHTMLPrintf(client,
                          "              <tr><td><input type=\"checkbox\" id=\"at-hand-%s\" "
                          "name=\"at-hand-%s\"%s%s></td><td><label for=\"at-hand-%s\">",
                          keyword.c_str(), keyword.c_str(), marked ? " checked" : "",
                          keyword == loaded ? " disabled" : "", keyword.c_str());
    papplClientHTMLEscape(client, SizeText(*model, keyword).c_str(), 0);
    papplClientHTMLPrintf(client, "%s</label></td><td><code>%s</code></td><td>",
                          keyword == loaded ? " (loaded)" : "", keyword.c_str());
    // Only saved sizes get a Remove box; HandleSizesForm looks for one on the saved sizes alone.
    if (is_saved) {
      papplClientHTMLPrintf(client,
                            "<input type=\"checkbox\" id=\"remove-%s\" name=\"remove-%s\"> "
                            "<label for=\"remove-%s\">Remove</label>",
                            keyword.c_str(), keyword.c_str(), keyword.c_str());
    }
    papplClientHTMLPuts(client, "</td></tr>\n");
  };
  for (const std::string &keyword : saved) {
    row(keyword, true);
  }
  for (const LabelSize &size : model->sizes) {
    row(size.pwg_name, false);
  }
  // The limits in these inputs only guide the browser. ParseSavedSize checks the submitted texts
  // again and decides.
  papplClientHTMLPrintf(
      client,
      "            </tbody>\n          </table>\n"
      "          <table class=\"form\">\n            <tbody>\n"
      "              <tr><th><label for=\"size-name\">Save a Size:</label></th><td><input "
      "type=\"text\" id=\"size-name\" name=\"size-name\" maxlength=\"40\" "
      "placeholder=\"Shelf 58 x 40\"> <input type=\"number\" name=\"size-width\" "
      "aria-label=\"Width\" min=\"0\" step=\"0.01\" placeholder=\"width\"> x <input "
      "type=\"number\" name=\"size-length\" aria-label=\"Length\" min=\"0\" step=\"0.01\" "
      "placeholder=\"length\"> <select name=\"size-unit\" aria-label=\"Unit\"><option "
      "value=\"mm\">mm</option><option value=\"in\">in</option></select> widths %s to %s"
      "</td></tr>\n"
      "              <tr><th></th><td><input type=\"submit\" value=\"%s\"></td></tr>\n"
      "            </tbody>\n          </table>\n        </form>\n",
      LengthText(model->min_width).c_str(), LengthText(model->max_width).c_str(),
      papplClientGetLocString(client, "Save Changes"));
}

// Reads the driver data after any POST was handled, so the page shows the settings as they are
// now.
void SendLabelPage(pappl_client_t *client, pappl_printer_t *printer, const std::string &status) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  papplClientHTMLPrinterHeader(client, printer, papplClientGetLocString(client, "Label"), 0,
                               nullptr, nullptr);
  // The message can quote what the user typed (ParseLengthField does), so it is escaped.
  if (!status.empty()) {
    papplClientHTMLPuts(client, "<div class=\"banner\">");
    papplClientHTMLEscape(client, status.c_str(), 0);
    papplClientHTMLPuts(client, "</div>\n");
  }
  papplClientHTMLStartForm(client, papplClientGetURI(client), false);
  papplClientHTMLPuts(client,
                      "          <table class=\"form\">\n            <tbody>\n"
                      "              <tr><th><label for=\"label-mode\">Label Mode:</label></th>"
                      "<td><select id=\"label-mode\" name=\"label-mode\">");
  for (const ModeChoice &mode : kModes) {
    papplClientHTMLPrintf(client, "<option value=\"%s\"%s>%s</option>", mode.keyword,
                          data.mode_configured == mode.value ? " selected" : "",
                          papplClientGetLocString(client, mode.label));
  }
  // The stored hundredths become millimetres with two places: -150 shows as "-1.50". The bounds
  // 25.4 in this text are kOffsetLimit, 2540 hundredths, and must follow it if it changes.
  papplClientHTMLPrintf(
      client,
      "</select></td></tr>\n"
      "              <tr><th><label for=\"label-tear-offset\">Tear Offset (mm):</label></th>"
      "<td><input type=\"number\" id=\"label-tear-offset\" name=\"label-tear-offset\" "
      "min=\"-25.4\" max=\"25.4\" step=\"0.01\" value=\"%.2f\"> from -25.4 to 25.4, "
      "where the label stops for tearing or peeling</td></tr>\n",
      data.tear_offset_configured / 100.0);
  for (const LengthField &field : kLengths) {
    const VendorAttribute *attr = FindVendorAttribute(field.name);
    if (!attr) {
      continue;
    }
    const std::string min = Millimetres(attr->min), max = Millimetres(attr->max);
    papplClientHTMLPrintf(client,
                          "              <tr><th><label for=\"%s\">%s (mm):</label></th><td>"
                          "<input type=\"number\" id=\"%s\" name=\"%s\" min=\"%s\" "
                          "max=\"%s\" step=\"0.01\" value=\"%s\"> from %s to %s, %s</td></tr>\n",
                          field.name, field.label, field.name, field.name, min.c_str(), max.c_str(),
                          Millimetres(LengthDefault(printer, field.name)).c_str(), min.c_str(),
                          max.c_str(), field.help);
  }
  papplClientHTMLPrintf(client,
                        "              <tr><th></th><td><input type=\"submit\" value=\"%s\">"
                        "</td></tr>\n            </tbody>\n          </table>\n        </form>\n",
                        papplClientGetLocString(client, "Save Changes"));
  // Comes after the first form has been closed, since HTML forms cannot be nested.
  SendSizesForm(client, printer, data);
  papplClientHTMLPrinterFooter(client);
}

// The sizes form: the sizes at hand, saved sizes removed, a new one saved.
std::string HandleSizesForm(pappl_printer_t *printer, int num_form, cups_option_t *form) {
  // Works in two stages: it first builds both lists and checks them, then writes. A return before
  // the writes leaves the printer as it was.
  const Model *model = FindModel(papplPrinterGetDriverName(printer));
  if (!model) {
    return "Not saved: the printer's model is unknown.";
  }
  const int id = papplPrinterGetID(printer);
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  std::vector<std::string> saved;
  for (const std::string &keyword : SavedSizes(id)) {
    // A browser sends a checkbox only when it is checked, so the field's presence is the answer
    // and its value does not matter.
    if (!cupsGetOption(("remove-" + keyword).c_str(), num_form, form)) {
      saved.push_back(keyword);
    } else if (keyword == data.media_ready[0].size_name ||
               keyword == data.media_default.size_name) {
      // The default size is held back like the loaded one: removing either would leave the printer
      // set to a size that is off its list.
      return "Not saved: " + SizeText(*model, keyword) +
             " is the loaded label; load another label before removing it.";
    }
  }
  const char *name = cupsGetOption("size-name", num_form, form);
  const char *width = cupsGetOption("size-width", num_form, form);
  const char *length = cupsGetOption("size-length", num_form, form);
  // With name, width and length all empty there is nothing to save and the boxes alone count. The
  // unit is not looked at, since the select sends one even on an untouched form.
  if ((!name || !*name) && ((width && *width) || (length && *length))) {
    return "Not saved: a size to save needs a name, as in \"Shelf 58 x 40\".";
  }
  if (name && *name) {
    std::string keyword;
    std::string error;
    if (!ParseSavedSize(*model, name, width, length, cupsGetOption("size-unit", num_form, form),
                        &keyword, &error)) {
      return "Not saved: " + error;
    }
    // Saving a size that is already in the list is no error and adds no second entry.
    if (std::find(saved.begin(), saved.end(), keyword) == saved.end()) {
      saved.push_back(keyword);
    }
  }
  // Counted after the removals and the addition, so on a full list one submission can remove a
  // size and save another.
  if (saved.size() > static_cast<std::size_t>(kMaxSavedSizes)) {
    return "Not saved: a printer keeps at most " + std::to_string(kMaxSavedSizes) +
           " saved sizes; remove one first.";
  }
  // Gathered from the new list, so a size removed in this submission loses its mark too. A size
  // saved just now had no box on the submitted page and starts unmarked.
  std::vector<std::string> at_hand;
  auto mark = [&](const std::string &keyword) {
    if (cupsGetOption(("at-hand-" + keyword).c_str(), num_form, form)) {
      at_hand.push_back(keyword);
    }
  };
  for (const std::string &keyword : saved) {
    mark(keyword);
  }
  for (const LabelSize &size : model->sizes) {
    mark(size.pwg_name);
  }
  if (at_hand.size() > static_cast<std::size_t>(kMaxSizesAtHand)) {
    return "Not saved: at most " + std::to_string(kMaxSizesAtHand) +
           " sizes can be at hand beside the loaded label.";
  }
  // The saved sizes go in first, so the marks name sizes the printer already has; if that fails,
  // the marks are not written.
  if (!SetSavedSizes(printer, saved) || !SetSizesAtHand(printer, at_hand)) {
    return "Not saved: the printer's settings could not be written.";
  }
  return "Changes saved.";
}

std::string HandleLabelForm(pappl_client_t *client, pappl_printer_t *printer) {
  cups_option_t *form = nullptr;
  const int num_form = papplClientGetForm(client, &form);
  std::string status;
  // This and the other values point into `form`, so they are used up before it is freed at the
  // end.
  const char *which = cupsGetOption("form", num_form, form);
  pappl_label_mode_t mode = PAPPL_LABEL_MODE_TEAR_OFF;
  int offset = 0;
  // The form's token is checked before any field is acted on, for both forms.
  if (!papplClientIsValidForm(client, num_form, form)) {
    status = "Invalid form submission.";
  } else if (which && std::strcmp(which, "sizes") == 0) {
    status = HandleSizesForm(printer, num_form, form);
  } else if (!ParseLabelForm(cupsGetOption("label-mode", num_form, form),
                             cupsGetOption("label-tear-offset", num_form, form), &mode, &offset,
                             &status)) {
    status = "Not saved. " + status;
  } else {
    // The lengths as IPP counts them; a field the form left out stays.
    int num_vendor = 0;
    // Grown by cupsAddOption and freed below in each case, also when a later length is refused
    // after earlier ones were added.
    cups_option_t *vendor = nullptr;
    for (const LengthField &field : kLengths) {
      // A missing field is skipped, but an empty one is present and ParseLengthField refuses it.
      const char *value = cupsGetOption(field.name, num_form, form);
      int hmm = 0;
      if (!value) {
        continue;
      }
      // The status is now set, which also keeps the mode and tear offset from being stored: one
      // bad length refuses the whole form.
      if (!ParseLengthField(field.name, value, &hmm, &status)) {
        status = "Not saved. " + status;
        break;
      }
      num_vendor = cupsAddOption(field.name, std::to_string(hmm).c_str(), num_vendor, &vendor);
    }
    if (status.empty()) {
      // Starts from the current data and changes two members, so the driver's other settings go
      // back as they were.
      pappl_pr_driver_data_t data;
      papplPrinterGetDriverData(printer, &data);
      data.mode_configured = mode;
      data.tear_offset_configured = offset;
      // The lengths travel as integer text in hundredths: "2.5" from the form arrives here as
      // "250".
      status = papplPrinterSetDriverDefaults(printer, &data, num_vendor, vendor)
                   ? "Changes saved."
                   : "Not saved: the printer refused the settings.";
    }
    cupsFreeOptions(num_vendor, vendor);
  }
  cupsFreeOptions(num_form, form);
  return status;
}

bool LabelPage(pappl_client_t *client, void *data) {
  pappl_printer_t *printer = PagePrinter(client, data);
  if (!printer) {
    return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
  }
  // The same rule as PAPPL's own settings pages.
  if (!papplClientHTMLAuthorize(client)) {
    // The login answer has been sent already, so nothing more may be written to the client.
    return true;
  }
  std::string status;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    status = HandleLabelForm(client, printer);
  }
  SendLabelPage(client, printer, status);
  return true;
}

}  // namespace

bool ParseLabelForm(const char *mode, const char *offset_mm, pappl_label_mode_t *mode_value,
                    int *offset_hmm, std::string *error) {
  // Stays null for a missing or unknown keyword, which refuses the form.
  const ModeChoice *chosen = nullptr;
  for (const ModeChoice &choice : kModes) {
    if (mode && std::strcmp(mode, choice.keyword) == 0) {
      chosen = &choice;
    }
  }
  if (!chosen) {
    *error = "Unsupported label mode.";
    return false;
  }
  char *end = nullptr;
  const double mm = offset_mm ? std::strtod(offset_mm, &end) : 0.0;
  // Rounded before the range check, so 25.404 becomes 2540 and passes, while 25.406 becomes 2541
  // and is refused.
  const long hmm = std::lround(mm * 100.0);
  // An offset with no number in it leaves `end` at its start, and text after the number, as in
  // "3mm", leaves `end` short of the terminator.
  if (!offset_mm || end == offset_mm || *end != '\0' || !std::isfinite(mm) || hmm < -kOffsetLimit ||
      hmm > kOffsetLimit) {
    *error = "The tear offset must be a number of millimetres from -25.4 to 25.4.";
    return false;
  }
  *mode_value = chosen->value;
  *offset_hmm = static_cast<int>(hmm);
  return true;
}

bool ParseLengthField(const char *name, const char *mm, int *hmm, std::string *error) {
  const LengthField *field = nullptr;
  for (const LengthField &length : kLengths) {
    if (name && std::strcmp(name, length.name) == 0) {
      field = &length;
    }
  }
  // A vendor setting that is not in kLengths counts as unknown here, even if it exists.
  const VendorAttribute *attr = field ? FindVendorAttribute(field->name) : nullptr;
  if (!attr) {
    *error = "Unknown length setting.";
    return false;
  }
  char *end = nullptr;
  const double value = mm ? std::strtod(mm, &end) : 0.0;
  const double hundredths = value * 100.0;
  // Here the range is checked before rounding, so a value a little above the maximum is refused
  // rather than rounded down to it. The check also keeps the later conversion to int in range.
  if (!mm || end == mm || *end != '\0' || !std::isfinite(value) || hundredths < attr->min ||
      hundredths > attr->max) {
    *error = std::string(field->label) + " \"" + (mm ? mm : "") +
             "\" must be a number of millimetres from " + Millimetres(attr->min) + " to " +
             Millimetres(attr->max) + ".";
    return false;
  }
  *hmm = static_cast<int>(std::lround(hundredths));
  return true;
}

bool ParseSavedSize(const Model &model, const char *name, const char *width, const char *length,
                    const char *unit, std::string *keyword, std::string *error) {
  // A missing unit means millimetres; other texts than "mm" and "in" are refused.
  const bool inches = unit && std::strcmp(unit, "in") == 0;
  if (unit && !inches && std::strcmp(unit, "mm") != 0) {
    *error = "The unit must be mm or in.";
    return false;
  }
  const char *unit_name = inches ? "inches" : "millimetres";
  int hmm[2] = {0, 0};
  const char *texts[2] = {width, length};
  const char *fields[2] = {"width", "length"};
  for (int i = 0; i < 2; ++i) {
    char *end = nullptr;
    const double value = texts[i] ? std::strtod(texts[i], &end) : 0.0;
    // The upper bound keeps the conversion below within an int: 10000 inches are 25400000
    // hundredths of a millimetre. What fits the printer is left to SizeProblem.
    if (!texts[i] || end == texts[i] || *end != '\0' || !std::isfinite(value) || value <= 0 ||
        value > 10000) {
      *error = std::string("The ") + fields[i] + " must be a number of " + unit_name + ".";
      return false;
    }
    // 58 mm become 5800, and 2.25 inches become 5715.
    hmm[i] = static_cast<int>(std::lround(value * (inches ? 2540.0 : 100.0)));
  }
  if (const std::string problem = SizeProblem(model, inches, hmm[0], hmm[1]); !problem.empty()) {
    *error = problem + ".";
    // SizeProblem's text gets a capital to stand as a sentence. It is not empty here, so front()
    // is valid; the cast is needed because toupper takes no negative char values.
    error->front() = static_cast<char>(std::toupper(static_cast<unsigned char>(error->front())));
    return false;
  }
  *keyword = SavedSizeKeyword(name ? name : "", hmm[0], hmm[1], !inches);
  // An empty keyword is how SavedSizeKeyword refuses a name; a null name was passed on as an empty
  // one.
  if (keyword->empty()) {
    *error = "The name must hold a letter or a digit, as in \"Shelf 58 x 40\" (at most 40).";
    return false;
  }
  return true;
}

bool IsLabelPageLength(const char *name) {
  // A null name is answered with false before strcmp could read it.
  return name &&
         std::any_of(std::begin(kLengths), std::end(kLengths), [name](const LengthField &field) {
           return std::strcmp(name, field.name) == 0;
         });
}

void AddLabelPage(pappl_printer_t *printer) {
  AddPrinterPage(printer, "label", "Label", LabelPage, kSettingsPageLink);
}

}  // namespace druvapp
