/*
 * Turns one label's settings into the DEVMODE that the filter's code works from. BuildDevmode
 * clears the record, then passes most settings through SetDevmodeFromOption as keyword and text,
 * the same way for numbers, switches and lengths. Command blocks, resolution, page size and copies
 * are written straight into the fields, with their dmFields bits set by hand where they have one
 * here. The order matters: the clearing comes first, and the page limits are stored before
 * ApplyDevmodeLimits runs.
 */
#include "settings.h"

#include <cstdio>
#include <cstring>

#include "libloader.h"

namespace druvapp {
namespace {

// Option numbers of the filter's catalogue (GetOptionIDByName gives them by
// name; the names are the PPD keywords).
int Id(const char *name) { return GetOptionIDByName(name); }

void Apply(DEVMODE *dm, const char *name, const std::string &value) {
  SetDevmodeFromOption(nullptr, nullptr, dm, Id(name), value.c_str());
}

// An absent length applies no option at all, which is different from applying 0.
void ApplyLength(DEVMODE *dm, const char *name, const std::optional<float> &points) {
  if (points) {
    Apply(dm, name, PointsText(*points));
  }
}

// The automatic unit follows the language, as in the filter: it needs
// libcups' default language, so the linked libcups fills that one entry.
void ApplyUnits(DEVMODE *dm, const std::string &units) {
  CupsLibrary cups{};
  cups.cupsLangDefault = cupsLangDefault;
  cups.cupsLangFree = cupsLangFree;
  SetDevmodeFromOption(&cups, nullptr, dm, Id("OptionDisplayUnit"), units.c_str());
}

void CopyBlock(const std::string &bytes, std::uint32_t bit, unsigned char *block,
               std::uint16_t *length, DEVMODE *dm) {
  // An empty block leaves its bit unset and its length at the 0 BuildDevmode's memset gave it.
  if (bytes.empty()) {
    return;
  }
  // One byte is kept for the terminator, which the stored length does not count; longer commands
  // are cut.
  const std::size_t kept = std::min(bytes.size(), DM_CMD_SIZE - 1);
  std::memcpy(block, bytes.data(), kept);
  block[kept] = '\0';
  *length = static_cast<std::uint16_t>(kept);
  dm->dmFields |= bit;
}

}  // namespace

// An inch is 2540 hundredths of a millimetre or 72 points, so 254 gives 7.2.
float HmmToPoints(int hmm) { return static_cast<float>(hmm * 72.0 / 2540.0); }

// Nine significant digits bring a float back unchanged when parsed: 7.2f becomes "7.19999981".
std::string PointsText(float points) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(points));
  return text;
}

void BuildDevmode(const LabelSettings &s, DEVMODE *dm) {
  std::memset(dm, 0, sizeof *dm);
  dm->dmGapHeight = 8.64f;
  Apply(dm, "ColorOption", s.threshold ? "None" : "Halftone");
  Apply(dm, "MediaMethod", s.media_method);
  Apply(dm, "PaperType", s.paper_type);
  Apply(dm, "Darkness", std::to_string(s.darkness));
  Apply(dm, "PostAction", s.post_action);
  Apply(dm, "Occurrence", s.occurrence);
  Apply(dm, "Interval", std::to_string(s.interval));
  Apply(dm, "MirrorImage", s.mirror ? "True" : "False");
  Apply(dm, "NegativeImage", s.negative ? "True" : "False");
  ApplyUnits(dm, s.units);
  Apply(dm, "PrintSpeed", std::to_string(s.speed));
  ApplyLength(dm, "MarkHeight", s.mark_height);
  ApplyLength(dm, "MarkOffset", s.mark_offset);
  ApplyLength(dm, "FeedOffset", s.feed_offset);
  ApplyLength(dm, "VerticalOffset", s.vertical_offset);
  ApplyLength(dm, "AdjustHoriaontal", s.adjust_horizontal);
  ApplyLength(dm, "AdjustVertical", s.adjust_vertical);
  CopyBlock(s.blocks.start_job, DM_CMDSTARTJOB, dm->dmCmdStartJob, &dm->dmCmdStartJobLength, dm);
  CopyBlock(s.blocks.start_label, DM_CMDSTARTLABEL, dm->dmCmdStartLabel, &dm->dmCmdStartLabelLength,
            dm);
  CopyBlock(s.blocks.end_label, DM_CMDENDLABEL, dm->dmCmdEndLabel, &dm->dmCmdEndLabelLength, dm);
  CopyBlock(s.blocks.end_job, DM_CMDENDJOB, dm->dmCmdEndJob, &dm->dmCmdEndJobLength, dm);

  // What the PPD's page size and resolution choices give the filter.
  g_fCurPaperSizeWidth = s.limit_width;
  g_fCurPaperSizeHeight = s.limit_length;
  ApplyDevmodeLimits(dm);
  // Added with |= to keep the bits set above, such as CopyBlock's.
  dm->dmFields |= DM_FROMPPD | DM_PRINTQUALITY | DM_YRESOLUTION | DM_PAPERWIDTH | DM_PAPERLENGTH;
  dm->dmPrintQuality = static_cast<std::uint16_t>(s.dpi);
  dm->dmYResolution = static_cast<std::uint16_t>(s.dpi);
  dm->dmPaperWidth = s.page_width;
  dm->dmPaperLength = s.page_length;
  // A count of 0 or less becomes one copy.
  dm->dmCopies = static_cast<std::uint16_t>(s.copies < 1 ? 1 : s.copies);
}

}  // namespace druvapp
