// The label settings of one job, in the filter's own terms, and the one
// step that turns them into the filter's settings record.  Nothing here
// knows PAPPL: the byte-identity tests drive it directly.
#pragma once

#include <optional>
#include <string>

#include "druv/core.h"
#include "printers/command-blocks.h"

namespace druvapp {

struct LabelSettings {
  int dpi = 203;
  // The label's exact size (a PPD's page size), which bounds the offsets;
  // the core gives the record its size from it.
  druv::PaperSize paper;
  // PPD choice names of the filter's options.
  std::string media_method = "Normal";
  std::string paper_type = "LabelGaps";
  std::string post_action = "TearOff";
  std::string occurrence = "Every";
  std::string units = "AUTO";
  int interval = 1;
  int darkness = 8;  // 0..15
  int speed = 40;    // tenths of an inch per second
  bool mirror = false;
  bool negative = false;
  bool threshold = true;  // false: the 16 x 16 ordered dither
  // Lengths in points; unset ones keep the filter's defaults.
  std::optional<float> mark_height;
  std::optional<float> mark_offset;
  std::optional<float> feed_offset;
  std::optional<float> vertical_offset;
  std::optional<float> adjust_horizontal;
  std::optional<float> adjust_vertical;
  int copies = 1;
  // Copies of several labels as whole passes of the document; asked: the
  // job said so (multiple-document-handling), else it is the default.
  bool collate = false;
  bool collate_asked = false;
  CommandBlocks blocks;
};

// Fills dm (zeroed first) as the filter fills it from a PPD with these
// choices and job options: the same option steps, limits and warnings, in
// the job's own context (its paper size and given lengths).
void BuildDevmode(druv::JobContext &job, const LabelSettings &settings, DEVMODE *dm);

// Hundredths of a millimetre as points, the way every length of the app is
// handed to the settings record.
float HmmToPoints(int hmm);

// The text of a length in points as a job option of the filter, which the
// filter reads back as exactly the same float: how a job option of the
// filter's says what the app's settings say.
std::string PointsText(float points);

}  // namespace druvapp
