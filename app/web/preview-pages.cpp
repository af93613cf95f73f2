// The Preview pages: the printer's held and recent jobs with their labels,
// one job's page, its pictures, and the upload form.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "druv/raii.h"
#include "jobs/convert-document.h"
#include "jobs/job-attributes.h"
#include "jobs/job-callbacks.h"
#include "printers/models.h"
#include "printers/saved-sizes.h"
#include "server/auth.h"
#include "web/preview-private.h"
#include "web/previews.h"
#include "web/printer-pages.h"

namespace druvapp {
namespace {

// Counts held and other jobs together: SendPage takes this many from the printer and only then
// sorts them into the two groups.
constexpr int kListedJobs = 20;

// Must be sent with papplClientHTMLPuts: the percent signs in it would be read as formats by
// papplClientHTMLPrintf.
const char *const kStyle =
    "<style>.preview-job{border-top:1px solid #ccc;padding:8px 0}"
    ".preview-others .preview-actions form{margin:0}"
    ".preview-labels img{max-width:100%;height:auto;margin:4px;vertical-align:top}"
    ".preview-summary{font-size:90%;background:#f4f4f4;padding:6px;overflow:auto}"
    ".preview-problems{color:#a00}.preview-error{color:#a00;font-weight:bold}"
    ".preview-actions form{display:inline;margin-right:8px}</style>\n";

// For text that comes from a job, a file or a message. An empty text passes a length of 0, which
// PAPPL takes as "up to the terminator", so still nothing is written.
void Escaped(pappl_client_t *client, const std::string &text) {
  papplClientHTMLEscape(client, text.c_str(), text.size());
}

// Turns each three bytes into a 24-bit number and writes it as four digits of six bits. A short
// last group is filled with zero bits and padded with "=": "Man" gives "TWFu", and "M" alone gives
// "TQ==".
std::string Base64(const std::string &bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each group of three bytes, a started group counting whole: 4 bytes need (4
  // + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The step through uint8_t matters where char is signed: a byte of 0x80 or more would
    // otherwise widen to a negative number and set the bits of its neighbours.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// How many pieces one label prints: sets times copies, or 0 when it is not printed or either
// number is below 1.
std::uint64_t Prints(const druvstream::Label &label) {
  if (!label.printed || label.sets < 1 || label.copies < 1) {
    return 0;
  }
  // Both numbers are widened before the multiplication, so the product cannot overflow an int.
  return static_cast<std::uint64_t>(label.sets) * static_cast<std::uint64_t>(label.copies);
}

// "3 labels × 2 copies", or the labels and what they print in all.
std::string Counts(const druvstream::Job &job) {
  const std::size_t labels = job.labels.size();
  std::uint64_t total = 0;
  bool same = true;
  // Compares each label with the first. Three labels of 2 copies give "3 labels × 2 copies"; two
  // labels of 2 and 3 copies give "2 labels, 5 to print".
  for (const druvstream::Label &label : job.labels) {
    total += Prints(label);
    same = same && Prints(label) == Prints(job.labels.front());
  }
  std::string text = std::to_string(labels) + (labels == 1 ? " label" : " labels");
  // The test for labels comes first because an empty job has no front(); it reads "0 labels, 0 to
  // print".
  if (labels > 0 && same) {
    const std::uint64_t copies = Prints(job.labels.front());
    return text + " \u00d7 " + std::to_string(copies) + (copies == 1 ? " copy" : " copies");
  }
  return text + ", " + std::to_string(total) + " to print";
}

// The problems druv-inspect reports, then the setup in its words, then the
// pictures (src: a URL per label number) and the count of the rest.
void ShowLabels(pappl_client_t *client, const druvstream::Job &job, unsigned dpi,
                const std::vector<std::pair<std::size_t, std::string>> &sources) {
  // The number shown includes the problems the job counted but did not keep, so it can be larger
  // than the list below it.
  if (!job.ok()) {
    // (PAPPL's printf knows no length modifiers: numbers go as text.)
    const std::string count = std::to_string(job.problems.size() + job.problems_dropped);
    papplClientHTMLPuts(
        client, ("<div class=\"preview-problems\"><p>Problems: " + count + "</p><ul>\n").c_str());
    for (const druvstream::Problem &p : job.problems) {
      papplClientHTMLPuts(client, ("<li>byte " + std::to_string(p.offset) + ": ").c_str());
      Escaped(client, p.message);
      papplClientHTMLPuts(client, "</li>\n");
    }
    papplClientHTMLPuts(client, "</ul></div>\n");
  }
  papplClientHTMLPuts(client, "<pre class=\"preview-summary\">");
  Escaped(client, druvstream::SetupSummary(job));
  papplClientHTMLPuts(client, "</pre>\n<div class=\"preview-labels\">");
  for (const auto &[number, src] : sources) {
    // Label numbers start at 1, so a source must carry a number from 1 to the count of labels.
    // Both callers take theirs from the same job.
    const druvstream::Label &label = job.labels[number - 1];
    const double inches = label.width ? label.width->Inches() : 0;
    const std::string name = "Label " + std::to_string(number);
    papplClientHTMLPrintf(client, "<img src=\"%s\" alt=\"%s\" title=\"%s\"", src.c_str(),
                          name.c_str(), name.c_str());
    // Shows the label at its printed width whatever the picture's pixel count: a label 2 inches
    // wide gets "width:2.000in". The style sheet's max-width still shrinks it in a narrow window.
    // Without a known width the picture keeps its own size.
    if (inches > 0 && dpi > 0) {
      papplClientHTMLPrintf(client, " style=\"width:%.3fin\"", inches);
    }
    papplClientHTMLPuts(client, ">");
  }
  papplClientHTMLPuts(client, "</div>\n");
  // The callers pass at most kShownLabels pictures, so a long job says here how many labels it has
  // in all.
  if (job.labels.size() > sources.size()) {
    papplClientHTMLPuts(client, ("<p class=\"preview-more\">" + std::to_string(job.labels.size()) +
                                 " labels in all; the first " + std::to_string(sources.size()) +
                                 " are shown.</p>\n")
                                    .c_str());
  }
}

// The word is both shown to the user and put in the data-state attribute of the job's element. A
// state outside the list falls through to "unknown".
const char *StateText(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "printing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "printed";
  }
  return "unknown";
}

// Each button is a small form of its own. Its hidden job-id and action fields are what DoAction
// reads; the form is not multipart, so IsUpload sends it past the upload reader.
// papplClientHTMLStartForm adds the token that HandlePost checks.
void ActionButton(pappl_client_t *client, const std::string &action_url, int job_id,
                  const char *action, const char *label) {
  papplClientHTMLStartForm(client, action_url.c_str(), false);
  papplClientHTMLPrintf(client,
                        "<input type=\"hidden\" name=\"job-id\" value=\"%d\">"
                        "<input type=\"hidden\" name=\"action\" value=\"%s\">"
                        "<input type=\"submit\" name=\"%s\" value=\"%s\"></form>",
                        job_id, action, action, label);
}

void ActionButtons(pappl_client_t *client, pappl_job_t *job, const std::string &action_url) {
  const int id = papplJobGetID(job);
  const ipp_jstate_t state = papplJobGetState(job);
  papplClientHTMLPuts(client, "<div class=\"preview-actions\">");
  if (state == IPP_JSTATE_HELD) {
    ActionButton(client, action_url, id, "release-job", "Print");
  }
  // The IPP job states are numbered in order, with canceled, aborted and completed last, so a
  // smaller value means the job has not ended. A held job passes both tests and gets both buttons.
  if (state < IPP_JSTATE_CANCELED) {
    ActionButton(client, action_url, id, "cancel-job", "Cancel");
  }
  papplClientHTMLPuts(client, "</div>\n");
}

// A job in full: its name, owner and state, Print and Cancel, then what it
// prints and its pictures, so that the buttons never sit below a long job.
void ShowJob(pappl_client_t *client, pappl_printer_t *printer, pappl_job_t *job,
             const std::string &action_url) {
  const int id = papplJobGetID(job);
  const ipp_jstate_t state = papplJobGetState(job);
  // The shared pointer keeps the entry alive until the page part is written, even if the preview
  // is given up elsewhere meanwhile.
  std::shared_ptr<PreviewEntry> entry = PreviewOf(job, true);
  papplClientHTMLPrintf(client, "<div class=\"preview-job\" id=\"job-%d\" data-state=\"%s\">\n", id,
                        StateText(state));
  papplClientHTMLPrintf(client, "<h2 class=\"title\"><a href=\"%s\">Job %d</a>: ",
                        PreviewPath(printer, id, 0).c_str(), id);
  // PAPPL may have no name for a job, and a std::string cannot be made from null; the same goes
  // for the owner below.
  Escaped(client, papplJobGetName(job) ? papplJobGetName(job) : "");
  papplClientHTMLPuts(client, "</h2>\n<p>Owner: ");
  Escaped(client, papplJobGetUsername(job) ? papplJobGetUsername(job) : "");
  papplClientHTMLPrintf(client, " &middot; %s", StateText(state));
  // Without an entry the job still gets its buttons and a closed div, so the page stays well
  // formed.
  if (!entry) {
    papplClientHTMLPuts(client, "</p>\n");
    ActionButtons(client, job, action_url);
    papplClientHTMLPuts(client, "<p>No preview: only held jobs are previewed.</p>\n</div>\n");
    return;
  }
  // Held to the end of the function, since the job, the error and the dropped mark are read from
  // the entry all the way down.
  std::lock_guard lock(entry->mutex);
  // A dropped entry shows neither counts, pictures nor its error, only the job's head and buttons.
  const bool shown = !entry->druv.empty() && !entry->dropped;
  if (shown) {
    papplClientHTMLPrintf(client, " &middot; <span class=\"preview-counts\">%s</span>",
                          Counts(entry->job).c_str());
  }
  papplClientHTMLPuts(client, "</p>\n");
  ActionButtons(client, job, action_url);
  if (shown) {
    std::vector<std::pair<std::size_t, std::string>> sources;
    // Only addresses are written here. The browser fetches each picture with a request of its own,
    // which comes back through PreviewPages to SendPicture.
    for (std::size_t n = 1; n <= entry->job.labels.size() && n <= kShownLabels; ++n) {
      sources.emplace_back(n, PreviewPath(printer, id, n));
    }
    ShowLabels(client, entry->job, DpiOf(printer), sources);
  }
  // An error does not replace the pictures: an entry that has labels and an error shows both.
  if (!entry->error.empty() && !entry->dropped) {
    papplClientHTMLPuts(client, "<p class=\"preview-error\">");
    Escaped(client, entry->error);
    papplClientHTMLPuts(client, "</p>\n");
  }
  papplClientHTMLPuts(client, "</div>\n");
}

// The jobs that are not held, one line each: nothing of them is previewed.
void ShowOtherJobs(pappl_client_t *client, pappl_printer_t *printer,
                   const std::vector<pappl_job_t *> &jobs, const std::string &action_url) {
  papplClientHTMLPuts(client,
                      "<h2 class=\"title\">Other jobs</h2>\n<p>Only held jobs are previewed.</p>\n"
                      "<table class=\"list preview-others\"><thead><tr><th>Job</th><th>Name</th>"
                      "<th>Owner</th><th>State</th><th></th></tr></thead><tbody>\n");
  for (pappl_job_t *job : jobs) {
    const int id = papplJobGetID(job);
    const ipp_jstate_t state = papplJobGetState(job);
    papplClientHTMLPrintf(client,
                          "<tr id=\"job-%d\" data-state=\"%s\"><td><a href=\"%s\">%d</a></td><td>",
                          id, StateText(state), PreviewPath(printer, id, 0).c_str(), id);
    Escaped(client, papplJobGetName(job) ? papplJobGetName(job) : "");
    papplClientHTMLPuts(client, "</td><td>");
    Escaped(client, papplJobGetUsername(job) ? papplJobGetUsername(job) : "");
    papplClientHTMLPrintf(client, "</td><td>%s</td><td>", StateText(state));
    // A job that has ended has no action left and its last cell stays empty.
    if (state < IPP_JSTATE_CANCELED) {
      ActionButtons(client, job, action_url);
    }
    papplClientHTMLPuts(client, "</td></tr>\n");
  }
  papplClientHTMLPuts(client, "</tbody></table>\n");
}

// ---- Upload form ---------------------------------------------------------

void UploadForm(pappl_client_t *client, pappl_printer_t *printer) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  papplClientHTMLPuts(client, "<h2 class=\"title\">Preview a file</h2>\n");
  // The last argument makes the form multipart, which a file field needs and which IsUpload
  // recognizes.
  papplClientHTMLStartForm(client, PreviewPath(printer, 0, 0).c_str(), true);
  papplClientHTMLPuts(
      client,
      "<table class=\"form\"><tbody>\n"
      "<tr><th><label for=\"document\">File:</label></th><td><input type=\"file\" "
      "id=\"document\" name=\"document\"> (PDF, PNG, JPEG, PWG raster or DRUV, at most 2 MB)"
      "</td></tr>\n"
      "<tr><th><label for=\"document-format\">Format:</label></th><td><select "
      "id=\"document-format\" name=\"document-format\"><option value=\"auto\">From the file"
      "</option><option value=\"application/pdf\">PDF</option><option value=\"image/png\">PNG"
      "</option><option value=\"image/jpeg\">JPEG</option><option value=\"image/pwg-raster\">"
      "PWG raster</option><option value=\"application/vnd.druv\">DRUV</option></select>"
      "</td></tr>\n<tr><th><label for=\"media\">Label:</label></th><td><select id=\"media\" "
      "name=\"media\">");
  // The sizes by their readable names; the custom range's ends are no
  // sizes of their own.
  const Model *model = FindModel(papplPrinterGetDriverName(printer));
  for (int i = 0; i < data.num_media; ++i) {
    // SizeText needs the model, so without one the list stays empty; ShowUpload refuses the upload
    // in that case anyway.
    if (!model || std::strncmp(data.media[i], "roll_", 5) == 0) {
      continue;
    }
    // The value is the size's PWG name, which UploadOptions looks up again with pwgMediaForPWG.
    papplClientHTMLPrintf(
        client, "<option value=\"%s\"%s>", data.media[i],
        std::strcmp(data.media[i], data.media_default.size_name) == 0 ? " selected" : "");
    papplClientHTMLEscape(client, SizeText(*model, data.media[i]).c_str(), 0);
    papplClientHTMLPuts(client, "</option>");
  }
  papplClientHTMLPuts(
      client,
      "</select></td></tr>\n"
      "<tr><th><label for=\"copies\">Copies:</label></th><td><input type=\"number\" "
      "id=\"copies\" name=\"copies\" min=\"1\" max=\"9999\" value=\"1\"></td></tr>\n"
      "<tr><th><label for=\"druv-mirror-image\">Mirror Image:</label></th><td><select "
      "id=\"druv-mirror-image\" name=\"druv-mirror-image\"><option value=\"\">Printer Default"
      "</option><option value=\"true\">On</option><option value=\"false\">Off</option></select>"
      "</td></tr>\n"
      "<tr><th><label for=\"media-left-offset\">Left Offset (mm):</label></th><td><input "
      "type=\"number\" id=\"media-left-offset\" name=\"media-left-offset\" min=\"0\" "
      "step=\"0.01\" value=\"0\"></td></tr>\n"
      "<tr><th><label for=\"media-top-offset\">Top Offset (mm):</label></th><td><input "
      "type=\"number\" id=\"media-top-offset\" name=\"media-top-offset\" min=\"0\" "
      "step=\"0.01\" value=\"0\"></td></tr>\n"
      "<tr><th></th><td><input type=\"submit\" id=\"preview-submit\" value=\"Show Labels\"> "
      "Nothing is printed.</td></tr>\n</tbody></table></form>\n");
}

// The print options a job of this printer with the form's values would get.
bool UploadOptions(pappl_printer_t *printer, bool picture, int num_form, cups_option_t *form,
                   pappl_pr_options_t *o, std::string *error) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  // The zeroes matter for the vendor list: cupsAddOption below needs a count of 0 and a null
  // pointer to start from. The caller frees that list, also when this function fails.
  std::memset(o, 0, sizeof *o);
  // Starts from the default label, so a different size changes only the name, width and length and
  // keeps the rest of the default's media settings.
  o->media = data.media_default;
  const char *media = cupsGetOption("media", num_form, form);
  if (media && std::strcmp(media, o->media.size_name) != 0) {
    pwg_media_t *pwg = pwgMediaForPWG(media);
    if (!pwg) {
      *error = "Unknown label size";
      return false;
    }
    // Copied because the record belongs to CUPS, and the raster header below makes another lookup.
    papplCopyString(o->media.size_name, pwg->pwg, sizeof o->media.size_name);
    o->media.size_width = pwg->width;
    o->media.size_length = pwg->length;
  }
  auto number = [&](const char *name, int fallback) {
    const char *value = cupsGetOption(name, num_form, form);
    // atoi gives 0 for text without a number, so copies of "two" are refused by the check for less
    // than 1 below, while an empty field takes the fallback.
    return value && *value ? std::atoi(value) : fallback;
  };
  // The offsets in millimetres, as every length on the pages.
  auto millimetres = [&](const char *name, int fallback) {
    const char *value = cupsGetOption(name, num_form, form);
    if (!value || !*value) {
      return fallback;
    }
    const double mm = std::strtod(value, nullptr);
    // Checked for infinity and NaN first, then held between 0 and 1000 mm and turned into
    // hundredths: "2.5" gives 250, "-3" gives 0 and "5000" gives 100000.
    return std::isfinite(mm) ? static_cast<int>(std::lround(std::clamp(mm, 0.0, 1000.0) * 100))
                             : fallback;
  };
  // The fallbacks are the default label's own offsets, already in hundredths, and are used as they
  // are.
  o->media.left_offset = millimetres("media-left-offset", o->media.left_offset);
  o->media.top_offset = millimetres("media-top-offset", o->media.top_offset);
  o->copies = number("copies", 1);
  // From here on the options come from the printer's defaults, since the upload form does not ask
  // for them.
  o->printer_resolution[0] = data.x_default;
  o->printer_resolution[1] = data.y_default;
  o->print_scaling = data.scaling_default;
  // As a job that names no orientation: a picture is turned to fit.
  o->orientation_requested = picture ? IPP_ORIENT_NONE : data.orient_default;
  o->print_color_mode = data.color_default;
  o->print_darkness = data.darkness_default;
  o->darkness_configured = data.darkness_configured;
  o->print_speed = data.speed_default;
  o->print_quality = data.quality_default;
  // "Printer Default" is submitted as an empty value, and then no option is added, so the preview
  // takes what the printer is set to.
  if (const char *mirror = cupsGetOption("druv-mirror-image", num_form, form); mirror && *mirror) {
    o->num_vendor = cupsAddOption("druv-mirror-image", mirror, o->num_vendor, &o->vendor);
  }
  // The copies are tested first, and the same test picks the message when the condition fails. The
  // raster header is filled for a one-sided page in 8-bit grey at the default resolution.
  if (o->copies < 1 || !cupsRasterInitPWGHeader(&o->header, pwgMediaForPWG(o->media.size_name),
                                                "sgray_8", o->printer_resolution[0],
                                                o->printer_resolution[1], "one-sided", "normal")) {
    *error = o->copies < 1 ? "Copies must be 1 or more" : "Unknown label size";
    return false;
  }
  return true;
}

// A file in the spool directory that is gone once closed.
UniqueFile SpoolFile() {
  std::string path = SpoolDirectory() + "/druv-preview-XXXXXX";
  // mkostemp writes the chosen name over the X's in `path`, which is why the string is not const.
  // O_CLOEXEC keeps the file from programs this process starts.
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return UniqueFile();
  }
  // Once the name is gone the file lives only through its descriptor, so it vanishes when closed,
  // and also if the process dies.
  unlink(path.c_str());
  // Opened for both writing and reading: ShowUpload lets the converter fill it and then reads it
  // back.
  return UniqueFile(fdopen(fd, "w+"));
}

// Converts and shows an uploaded file; nothing reaches the printer.
void ShowUpload(pappl_client_t *client, pappl_printer_t *printer, int num_form,
                cups_option_t *form) {
  const char *path = cupsGetOption("document", num_form, form);
  const char *mime = cupsGetOption("document-format", num_form, form);
  std::string error;
  DocumentFormat format = DocumentFormat::kUnknown;
  if (path && *path) {
    // "From the file", or no format at all, looks into the file itself; a format the user picked
    // is taken as given.
    format = !mime || std::strcmp(mime, "auto") == 0 ? SniffFormat(path) : FormatOfMimeType(mime);
  }
  // Zeroed here so that freeing the vendor list at the end is valid even when the chain below
  // stops before UploadOptions runs.
  pappl_pr_options_t options{};
  LabelSettings settings;
  UniqueFile out;
  const Model *model = FindModel(papplPrinterGetDriverName(printer));
  // Collated, as a job that does not say otherwise.
  settings.collate = true;
  // Set by ConvertDocument and only reported when the inspection found no error of its own.
  bool cut = false;
  papplClientHTMLPuts(client, "<div class=\"preview-upload\" id=\"upload\">\n");
  papplClientHTMLPrintf(client, "<h2 class=\"title\">Preview of the %s file</h2>\n",
                        FormatName(format));
  // One chain from here: each step runs only if those before it succeeded, and the first failure
  // leaves its message in `error`, which is shown below. The order is needed, as the settings are
  // built from the options and the conversion uses both.
  if (!path || !*path) {
    error = "Choose a file to preview.";
  } else if (!model) {
    error = "Unknown printer model";
  } else if (UploadOptions(printer,
                           format == DocumentFormat::kPng || format == DocumentFormat::kJpeg,
                           num_form, form, &options, &error) &&
             SettingsForPrinter(printer, &options, options.copies, &settings, &error) &&
             (out = SpoolFile()) &&
             ConvertDocument(path, format, settings, options, *model, out.get(), &error, &cut)) {
    // The converter left the position at the end of what it wrote; the inspection must read from
    // the start.
    std::rewind(out.get());
    PreviewResult result = InspectStream(out.get(), DpiOf(printer), kShownLabels);
    std::vector<std::pair<std::size_t, std::string>> sources;
    for (const auto &[number, png] : result.pictures) {
      // The pictures travel inside the page as data URLs. An upload is no job, so there is no
      // address from which the browser could fetch them later.
      sources.emplace_back(number, "data:image/png;base64," + Base64(png));
    }
    papplClientHTMLPrintf(client,
                          "<p>Nothing was printed. <span class=\"preview-counts\">%s</span></p>\n",
                          Counts(result.job).c_str());
    ShowLabels(client, result.job, DpiOf(printer), sources);
    // An error from the inspection goes before the note about a cut; with neither, the string is
    // empty and nothing is shown.
    error = result.error.empty() && cut ? CutNote() : result.error;
  } else if (error.empty()) {
    // SpoolFile gives no message of its own, so a chain that stopped with an empty error is taken
    // as its failure.
    error = "Unable to make a spool file for the preview";
  }
  if (!error.empty()) {
    papplClientHTMLPuts(client, "<p class=\"preview-error\">");
    Escaped(client, error);
    papplClientHTMLPuts(client, "</p>\n");
  }
  papplClientHTMLPuts(client, "</div>\n");
  cupsFreeOptions(options.num_vendor, options.vendor);
}

// ---- Upload body ------------------------------------------------------------

// The file of an upload may be 2 MB; the form's other fields are a few
// hundred bytes, and the body's framing about as much again.
constexpr std::size_t kMaxUploadFile = std::size_t{2} << 20;
// Leaves 64 KiB for the other fields and the framing: 2097152 + 65536 = 2162688 bytes. ReadUpload
// checks the whole body against this and the file part against kMaxUploadFile.
constexpr std::size_t kMaxUploadBody = kMaxUploadFile + (std::size_t{64} << 10);
constexpr const char *kUploadTooLarge = "The file is too large to preview: at most 2 MB.";

// The uploaded files, gone with the page, and the upload's turn.
struct UploadFiles {
  // Names of the temporary files ReadUpload made; the destructor removes them.
  std::vector<std::string> paths;
  // Empty for an action's POST, which needs no turn. SendPage gives it back early, before the
  // files themselves are removed.
  std::optional<PreviewTurn> turn;
  UploadFiles() = default;
  // A copy would remove the files a second time, or while the other one still needs them.
  UploadFiles(const UploadFiles &) = delete;
  UploadFiles &operator=(const UploadFiles &) = delete;
  ~UploadFiles() {
    for (const std::string &path : paths) {
      unlink(path.c_str());
    }
  }
};

// A value of a part's Content-Disposition ("name", "filename"), or false.
bool DispositionValue(std::string_view headers, std::string_view key, std::string *value) {
  // The leading space keeps a search for name=" from matching the end of filename=".
  const std::string wanted = " " + std::string(key) + "=\"";
  std::size_t at = headers.find(wanted);
  while (at != std::string_view::npos && at > 0 && headers[at - 1] != ';' && headers[at] != ' ') {
    at = headers.find(wanted, at + 1);
  }
  if (at == std::string_view::npos) {
    return false;
  }
  const std::size_t start = at + wanted.size();
  const std::size_t end = headers.find('"', start);
  // A value whose closing quote is missing counts as no value, and so does a missing key.
  if (end == std::string_view::npos) {
    return false;
  }
  *value = std::string(headers.substr(start, end - start));
  return true;
}

// Reads a multipart upload itself: PAPPL's form reader stops at 2 MB of
// body, which cuts a file of nearly 2 MB with its form, and then finds no
// file at all.  Here the limit is the file's own.  "" or why the form is
// refused; *num_form and *form hold its fields, files by their paths.
std::string ReadUpload(pappl_client_t *client, UploadFiles &files, int *num_form,
                       cups_option_t **form) {
  http_t *http = papplClientGetHTTP(client);
  // The header is present at this point, since IsUpload has found the multipart type in it.
  const std::string type = httpGetField(http, HTTP_FIELD_CONTENT_TYPE);
  const std::size_t at = type.find("boundary=");
  if (at == std::string::npos) {
    return "Invalid form data.";
  }
  // Skips the 9 characters of "boundary=". What follows may have further parameters after a
  // semicolon and may stand in quotes; the next lines take both off.
  std::string boundary = type.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() > 1 && boundary.front() == '"') {
    // For "abc" in quotes the closing quote is at 4, so the length is 4 - 1 = 3 and the quotes
    // fall away.
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  }
  // An empty boundary would leave "--" as the delimiter, which ordinary file data can contain.
  if (boundary.empty() || boundary.size() > 200) {
    return "Invalid form data.";
  }
  std::string body;
  bool too_large = false;
  char buffer[65536];
  ssize_t got;
  while ((got = httpRead2(http, buffer, sizeof buffer)) > 0) {
    // Tested before the chunk is added, so the body kept in memory never grows past the limit. The
    // mark stays set, so smaller chunks that still fit afterwards do not make the upload valid.
    if (body.size() + static_cast<std::size_t>(got) > kMaxUploadBody) {
      too_large = true;
      continue;  // read to its end, so that the answer is read
    }
    body.append(buffer, static_cast<std::size_t>(got));
  }
  if (too_large) {
    return kUploadTooLarge;
  }
  // Within the body each boundary has two dashes before it, and the last one has two more after
  // it.
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // The only successful way out. A body that breaks off before its closing delimiter leaves the
    // loop and is refused at the end, even if whole parts were read.
    if (body.compare(pos, 2, "--") == 0) {
      return {};  // the closing delimiter
    }
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    const std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) {
      break;
    }
    // Both views point into `body`, which is not changed while they are in use; what must outlast
    // this function is written to a file or copied into the form.
    const std::string_view headers(body.data() + pos, head_end - pos);
    const std::string_view data(body.data() + head_end + 4, next - head_end - 4);
    std::string name, filename;
    if (DispositionValue(headers, "name", &name)) {
      // The presence of a filename, even an empty one, is what makes a part a file; a part without
      // one is a plain field, and a part without a name is passed over.
      if (DispositionValue(headers, "filename", &filename)) {
        // The body's limit has room for more than the file, so the file is measured by itself.
        if (data.size() > kMaxUploadFile) {
          return kUploadTooLarge;
        }
        std::string path = SpoolDirectory() + "/druv-upload-XXXXXX";
        const int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
          return "Unable to keep the uploaded file";
        }
        // Noted before the write, so that the file is removed with the page even if the write
        // fails.
        files.paths.push_back(path);
        const bool written =
            write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        // Closed before the result is looked at, so the descriptor is given back on both ways.
        close(fd);
        if (!written) {
          return "Unable to keep the uploaded file";
        }
        // An empty file field is no file, as a browser sends it.
        if (!filename.empty() || !data.empty()) {
          *num_form = cupsAddOption(name.c_str(), path.c_str(), *num_form, form);
        }
      } else {
        *num_form = cupsAddOption(name.c_str(), std::string(data).c_str(), *num_form, form);
      }
    }
    // Steps over the line end only, so that `pos` stands on the next delimiter, whose length the
    // loop adds at its top.
    pos = next + 2;
  }
  return "Invalid form data.";
}

// ---- Actions ---------------------------------------------------------------

// A HandlePost result: the client got its answer (a login) already.
constexpr const char *kAnswered = "\x01";

std::string DoAction(pappl_client_t *client, pappl_printer_t *printer, int num_form,
                     cups_option_t *form) {
  const char *id_text = cupsGetOption("job-id", num_form, form);
  const char *action = cupsGetOption("action", num_form, form);
  // Looks among this printer's jobs only, so the id of a job on another printer is answered with
  // "No such job."
  pappl_job_t *job = id_text ? papplPrinterFindJob(printer, std::atoi(id_text)) : nullptr;
  if (!job) {
    return "No such job.";
  }
  // Print and Cancel need what Release-Job and Cancel-Job need.
  if (!AuthorizeJobAction(client, job)) {
    // The login answer is on its way already; this mark tells ServePage to send no page after it.
    return kAnswered;
  }
  const char *user = papplClientGetUsername(client);
  // PAPPL may know no user name for the client, and the release needs one to record.
  const std::string username = user && *user ? user : "guest";
  if (action && std::strcmp(action, "release-job") == 0) {
    // The job may have changed since the page was drawn, for example released by someone else, so
    // a refusal here is an ordinary answer.
    return papplJobRelease(job, username.c_str()) ? "Job released." : "The job is not held.";
  }
  if (action && std::strcmp(action, "cancel-job") == 0) {
    // Asked again because the button may come from an old page; from canceled upward the job has
    // ended.
    if (papplJobGetState(job) >= IPP_JSTATE_CANCELED) {
      return "The job has already ended.";
    }
    papplJobCancel(job);
    // A canceled job will not print, so its preview is given up right after the cancel.
    DropPreview(job);
    return "Job canceled.";
  }
  return "Missing action.";
}

// Whether a POST is an upload (the action buttons post plain forms).
bool IsUpload(pappl_client_t *client) {
  const char *type = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_CONTENT_TYPE);
  // Compares only the 19 characters of the type, since the boundary follows them in the same
  // header.
  return type && std::strncmp(type, "multipart/form-data", 19) == 0;
}

// Reads a POST: an action's message, or the upload shown by `upload`.
std::string HandlePost(pappl_client_t *client, pappl_printer_t *printer, UploadFiles &files,
                       bool *upload, int *num_form, cups_option_t **form) {
  if (IsUpload(client)) {
    // The upload waits for its turn before its body is read: a preview
    // that waits holds no file in memory.
    files.turn.emplace();
    // No turn was to be had, so the body is read and thrown away unparsed and the page is sent
    // with a message that asks for patience.
    if (!files.turn->held()) {
      httpFlush(papplClientGetHTTP(client));
      return kPreviewsBusy;
    }
    // A refusal can come after some fields were already added; ServePage frees them in either
    // case.
    if (std::string refused = ReadUpload(client, files, num_form, form); !refused.empty()) {
      return refused;
    }
  } else {
    *num_form = papplClientGetForm(client, form);
  }
  if (*num_form == 0) {
    return "Invalid form data.";
  }
  // The token is one of the form's fields, so it can be checked only after the body is read, but
  // it comes before an action or a conversion starts.
  if (!papplClientIsValidForm(client, *num_form, *form)) {
    return "Invalid form submission.";
  }
  // An "action" field makes the POST a button's; without one it is the file form. `upload` is set
  // last, so SendPage converts a file only after each check has passed.
  if (cupsGetOption("action", *num_form, *form)) {
    return DoAction(client, printer, *num_form, *form);
  }
  *upload = true;
  return {};
}

// Keeps ids rather than job pointers: SendPage looks each one up again and leaves out a job that
// has gone in the meantime.
struct JobList {
  std::vector<int> ids;
};

// Called by PAPPL while it walks the jobs, so it only notes the id; previews are made after the
// walk has ended.
void CollectJob(pappl_job_t *job, void *data) {
  static_cast<JobList *>(data)->ids.push_back(papplJobGetID(job));
}

// The list: the file form first (and what it showed), then the held jobs
// in full, then every other job in one short table.  A job's own page
// shows that job alone.  The upload's turn ends once the upload is shown:
// a held job's preview takes a turn of its own.
void SendPage(pappl_client_t *client, pappl_printer_t *printer, int job_id,
              const std::string &status, bool upload, int num_form, cups_option_t *form,
              std::optional<PreviewTurn> &turn) {
  papplClientHTMLPrinterHeader(client, printer, "Preview", 0, nullptr, nullptr);
  papplClientHTMLPuts(client, kStyle);
  if (!status.empty()) {
    papplClientHTMLPuts(client, "<div class=\"banner\">");
    Escaped(client, status);
    papplClientHTMLPuts(client, "</div>\n");
  }
  // The address the buttons post to, so that pressing one brings back the same page, the list or
  // the single job.
  const std::string here =
      job_id > 0 ? PreviewPath(printer, job_id, 0) : PreviewPath(printer, 0, 0);
  if (job_id > 0) {
    turn.reset();
    // If the job is gone the page still appears, with its header and any message.
    if (pappl_job_t *job = papplPrinterFindJob(printer, job_id)) {
      ShowJob(client, printer, job, here);
    }
    papplClientHTMLPrinterFooter(client);
    return;
  }
  UploadForm(client, printer);
  if (upload) {
    ShowUpload(client, printer, num_form, form);
  }
  // Placed after ShowUpload, which converts under the turn, and before the held jobs.
  turn.reset();
  JobList list;
  // Job indexes start at 1 in PAPPL. At most kListedJobs are visited.
  papplPrinterIterateAllJobs(printer, CollectJob, &list, 1, kListedJobs);
  std::vector<pappl_job_t *> held;
  std::vector<pappl_job_t *> others;
  for (const int id : list.ids) {
    if (pappl_job_t *job = papplPrinterFindJob(printer, id)) {
      (papplJobGetState(job) == IPP_JSTATE_HELD ? held : others).push_back(job);
    }
  }
  if (!held.empty()) {
    papplClientHTMLPuts(client,
                        "<h2 class=\"title\">Held jobs</h2>\n<div class=\"preview-held\">\n");
    for (pappl_job_t *job : held) {
      ShowJob(client, printer, job, here);
    }
    papplClientHTMLPuts(client, "</div>\n");
  }
  if (!others.empty()) {
    ShowOtherJobs(client, printer, others, here);
  }
  // Tests the noted ids, not the two groups, so the text appears only when the printer reported no
  // jobs.
  if (list.ids.empty()) {
    papplClientHTMLPuts(client,
                        "<p>No jobs. A held job shows its labels here before it prints.</p>\n");
  }
  papplClientHTMLPrinterFooter(client);
}

// Handles one request for the list (job_id 0) or for one job's page: a POST is carried out first,
// so the page that follows shows its result. The form's options are freed here on both ways out.
bool ServePage(pappl_client_t *client, pappl_printer_t *printer, int job_id) {
  std::string status;
  bool upload = false;
  int num_form = 0;
  cups_option_t *form = nullptr;
  // Lives until the page is sent, because ShowUpload reads the uploaded file from the path in the
  // form.
  UploadFiles files;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    status = HandlePost(client, printer, files, &upload, &num_form, &form);
    // The client has its answer, and a page on top of it would be a second response to one
    // request.
    if (status == kAnswered) {
      cupsFreeOptions(num_form, form);
      return true;
    }
  }
  SendPage(client, printer, job_id, status, upload, num_form, form, files.turn);
  cupsFreeOptions(num_form, form);
  return true;
}

bool SendPicture(pappl_client_t *client, const std::string &path) {
  // An empty path opens nothing and ends in "not found", like a file that is not there. The "e" in
  // the mode keeps the descriptor from programs this process starts.
  UniqueFile in(path.empty() ? nullptr : std::fopen(path.c_str(), "rbe"));
  if (!in) {
    return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
  }
  // Read whole before anything is sent, because the response header states the length.
  std::string bytes;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    bytes.append(buffer, got);
  }
  // The body is written only if the header went out; false tells PAPPL that the answer failed.
  return papplClientRespond(client, HTTP_STATUS_OK, nullptr, "image/png", 0, bytes.size()) &&
         httpWrite2(papplClientGetHTTP(client), bytes.data(), bytes.size()) >= 0;
}

// The Preview page, and its jobs' pages and pictures below it, which the
// program's resource lookup hands here (PreviewPageFor).
bool PreviewPages(pappl_client_t *client, void *data) {
  pappl_printer_t *printer = PagePrinter(client, data);
  if (!printer) {
    return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
  }
  const std::optional<PreviewAddress> address = ParsePreviewAddress(papplClientGetURI(client));
  // An address that names no job is the Preview page itself.
  if (!address) {
    return ServePage(client, printer, 0);
  }
  // The address must lie below this printer's own Preview page. A job number under another
  // printer's path is not looked up here and gives "not found".
  pappl_job_t *job = address->page == PreviewPath(printer, 0, 0)
                         ? papplPrinterFindJob(printer, address->job)
                         : nullptr;
  if (!job) {
    return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
  }
  // Label numbers start at 1, so 0 stands for the job's page rather than a picture.
  if (address->label == 0) {
    return ServePage(client, printer, address->job);
  }
  PreviewOf(job, true);
  return SendPicture(client,
                     PreviewFile({papplPrinterGetID(printer), address->job}, address->label));
}

}  // namespace

void AddPreviewPages(pappl_printer_t *printer) {
  // The same path as PreviewPath(printer, 0, 0).
  AddPrinterPage(printer, "preview", "Preview", PreviewPages, PAPPL_LOPTIONS_NAVIGATION);
  // The jobs' pages and pictures get no registration of their own; the noted path is what
  // addresses below it are matched with.
  NotePreviewPage(PreviewPath(printer, 0, 0));
}

}  // namespace druvapp
