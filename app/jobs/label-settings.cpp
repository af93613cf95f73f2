/*
 * Turns one job's label settings into a DEVMODE by handing each choice, number and length to the
 * druv option steps in a fixed sequence. Optional lengths and raw command blocks go through two
 * local helpers that leave the record alone when there is nothing to set. The length conversions
 * at the end let other code express sizes in the same points.
 */
#include "jobs/label-settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "server/linked-cups.h"

namespace druvapp {
namespace {

void ApplyLength(druv::JobContext &job, DEVMODE *dm, OptionId id,
                 const std::optional<float> &points) {
  // Tests presence, not value: a length set to 0 is still applied, while an unset one makes no
  // call.
  if (points) {
    druv::ApplyLength(job, dm, id, *points);
  }
}

// Copies by size rather than as a C string, so zero bytes inside a command survive. Empty input
// leaves the block, its length and its field bit untouched.
void CopyBlock(const std::string &bytes, std::uint32_t bit, unsigned char *block,
               std::uint16_t *length, DEVMODE *dm) {
  if (bytes.empty()) {
    return;
  }
  // One byte is held back for the terminator; longer commands are cut without notice, and the
  // stored length is the cut one.
  const std::size_t kept = std::min(bytes.size(), DM_CMD_SIZE - 1);
  std::memcpy(block, bytes.data(), kept);
  block[kept] = '\0';
  *length = static_cast<std::uint16_t>(kept);
  dm->dmFields |= bit;
}

}  // namespace

// 2540 hundredths of a millimetre make an inch, so 10160 gives 288 points. The 72.0 keeps the
// product in double, where a large int cannot overflow.
float HmmToPoints(int hmm) { return static_cast<float>(hmm * 72.0 / 2540.0); }

std::string PointsText(float points) {
  char text[64];
  // Nine significant digits are enough to tell any two floats apart.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(points));
  return text;
}

void BuildDevmode(druv::JobContext &job, const LabelSettings &s, DEVMODE *dm) {
  druv::BeginSettings(job, dm);
  druv::ApplyChoice(job, dm, kOptColorOption, s.threshold ? "None" : "Halftone");
  druv::ApplyChoice(job, dm, kOptMediaMethod, s.media_method.c_str());
  druv::ApplyChoice(job, dm, kOptPaperType, s.paper_type.c_str());
  druv::ApplyNumber(job, dm, kOptDarkness, s.darkness);
  druv::ApplyChoice(job, dm, kOptPostAction, s.post_action.c_str());
  druv::ApplyChoice(job, dm, kOptOccurrence, s.occurrence.c_str());
  druv::ApplyNumber(job, dm, kOptInterval, s.interval);
  druv::ApplyChoice(job, dm, kOptMirrorImage, s.mirror ? "True" : "False");
  druv::ApplyChoice(job, dm, kOptNegativeImage, s.negative ? "True" : "False");
  druv::ApplyDisplayUnit(job, LinkedCups(), dm, s.units.c_str());
  druv::ApplyNumber(job, dm, kOptPrintSpeed, s.speed);
  ApplyLength(job, dm, kOptMarkHeight, s.mark_height);
  ApplyLength(job, dm, kOptMarkOffset, s.mark_offset);
  ApplyLength(job, dm, kOptFeedOffset, s.feed_offset);
  ApplyLength(job, dm, kOptVerticalOffset, s.vertical_offset);
  ApplyLength(job, dm, kOptAdjustHorizontal, s.adjust_horizontal);
  ApplyLength(job, dm, kOptAdjustVertical, s.adjust_vertical);
  CopyBlock(s.blocks.start_job, DM_CMDSTARTJOB, dm->dmCmdStartJob, &dm->dmCmdStartJobLength, dm);
  CopyBlock(s.blocks.start_label, DM_CMDSTARTLABEL, dm->dmCmdStartLabel, &dm->dmCmdStartLabelLength,
            dm);
  CopyBlock(s.blocks.end_label, DM_CMDENDLABEL, dm->dmCmdEndLabel, &dm->dmCmdEndLabelLength, dm);
  CopyBlock(s.blocks.end_job, DM_CMDENDJOB, dm->dmCmdEndJob, &dm->dmCmdEndJobLength, dm);

  // What the PPD's page size and resolution choices give the filter.
  druv::ApplyPaperSize(job, dm, s.paper, static_cast<unsigned>(s.dpi));
  // Compared as an int before narrowing: -3 becomes 1, where a bare cast would give 65533.
  dm->dmCopies = static_cast<std::uint16_t>(s.copies < 1 ? 1 : s.copies);
}

}  // namespace druvapp
