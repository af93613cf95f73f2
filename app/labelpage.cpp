/*
 * Shows and saves a printer's label mode and tear offset on one web page. LabelPage finds the
 * printer, checks authorization, lets HandleLabelForm deal with a POST, and then draws the page
 * with the resulting status. ParseLabelForm checks the submitted text before anything is stored.
 * The settings live in PAPPL's driver data, which is read afresh for each save and each drawing.
 */
#include "labelpage.h"

#include <cups/cups.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "printerpage.h"

namespace druvapp {
namespace {

// Links a form keyword to PAPPL's value and to the text shown, which is looked up in the client's
// language.
struct ModeChoice {
  const char *keyword;
  pappl_label_mode_t value;
  const char *label;
};

// Both the menu and ParseLabelForm use this table, so a mode added here is offered and accepted at
// once.
constexpr ModeChoice kModes[] = {
    {"tear-off", PAPPL_LABEL_MODE_TEAR_OFF, "Tear Off"},
    {"peel-off", PAPPL_LABEL_MODE_PEEL_OFF, "Peel Off"},
    {"cutter", PAPPL_LABEL_MODE_CUTTER, "Cut"},
    {"rewind", PAPPL_LABEL_MODE_REWIND, "Stop at Print Line"},
};

// The tear offset's range, hundredths of a millimetre.
constexpr int kOffsetLimit = 2540;

void SendLabelPage(pappl_client_t *client, pappl_printer_t *printer, const std::string &status) {
  pappl_pr_driver_data_t data;
  // Read after any save, so the form shows what the printer now holds; after a refused form it
  // shows the stored values, not the submitted ones.
  papplPrinterGetDriverData(printer, &data);
  papplClientHTMLPrinterHeader(client, printer, papplClientGetLocString(client, "Label"), 0,
                               nullptr, nullptr);
  if (!status.empty()) {
    papplClientHTMLPuts(client, "<div class=\"banner\">");
    papplClientHTMLEscape(client, status.c_str(), 0);
    papplClientHTMLPuts(client, "</div>\n");
  }
  // Also writes the hidden session token that papplClientIsValidForm looks for in HandleLabelForm.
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
  papplClientHTMLPrintf(
      client,
      "</select></td></tr>\n"
      "              <tr><th><label for=\"label-tear-offset\">Tear Offset (mm):</label></th>"
      "<td><input type=\"number\" id=\"label-tear-offset\" name=\"label-tear-offset\" "
      "min=\"-25.4\" max=\"25.4\" step=\"0.01\" value=\"%.2f\"> from -25.4 to 25.4, "
      "where the label stops for tearing or peeling</td></tr>\n"
      "              <tr><th></th><td><input type=\"submit\" value=\"%s\"></td></tr>\n"
      "            </tbody>\n          </table>\n        </form>\n",
      data.tear_offset_configured / 100.0, papplClientGetLocString(client, "Save Changes"));
  papplClientHTMLPrinterFooter(client);
}

std::string HandleLabelForm(pappl_client_t *client, pappl_printer_t *printer) {
  cups_option_t *form = nullptr;
  const int num_form = papplClientGetForm(client, &form);
  std::string status;
  pappl_label_mode_t mode = PAPPL_LABEL_MODE_TEAR_OFF;
  int offset = 0;
  // Comes before the values are parsed, so a form without this session's token changes nothing.
  if (!papplClientIsValidForm(client, num_form, form)) {
    status = "Invalid form submission.";
  } else if (!ParseLabelForm(cupsGetOption("label-mode", num_form, form),
                             cupsGetOption("label-tear-offset", num_form, form), &mode, &offset,
                             &status)) {
    status = "Not saved. " + status;
  } else {
    pappl_pr_driver_data_t data;
    // The whole record is fetched and written back, so the settings not on this page keep their
    // values.
    papplPrinterGetDriverData(printer, &data);
    data.mode_configured = mode;
    data.tear_offset_configured = offset;
    status = papplPrinterSetDriverDefaults(printer, &data, 0, nullptr)
                 ? "Changes saved."
                 : "Not saved: the printer refused the settings.";
  }
  // The strings from cupsGetOption belong to the form, so it is freed only after they were parsed.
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
    // PAPPL has already answered the client with its login page or an error; a second response
    // must not follow.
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

// The two values are written only when both fields pass; on failure just *error is set. A field
// missing from the form arrives as nullptr and is refused.
bool ParseLabelForm(const char *mode, const char *offset_mm, pappl_label_mode_t *mode_value,
                    int *offset_hmm, std::string *error) {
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
  // Rounded before the range check: "-3.5" gives -350, and "25.404" gives 2540, which is still
  // accepted.
  const long hmm = std::lround(mm * 100.0);
  // The null test comes first because end is then null too. Text without a number leaves end at
  // the start, "3mm" leaves a tail, and strtod itself would accept "inf" and "nan".
  if (!offset_mm || end == offset_mm || *end != '\0' || !std::isfinite(mm) || hmm < -kOffsetLimit ||
      hmm > kOffsetLimit) {
    *error = "The tear offset must be a number of millimetres from -25.4 to 25.4.";
    return false;
  }
  *mode_value = chosen->value;
  *offset_hmm = static_cast<int>(hmm);
  return true;
}

void AddLabelPage(pappl_printer_t *printer) {
  AddPrinterPage(printer, "label", "Label", LabelPage, kSettingsPageLink);
}

}  // namespace druvapp
