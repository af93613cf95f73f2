#include "druv.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "output.h"

// The printer's numbers depend on the exact rounding of each step (a 32-bit
// quotient and a double one differ in the last printed digit), so no build
// may reorder or widen this arithmetic.
#ifdef __FAST_MATH__
#error "druv.cpp must not be built with fast-math"
#endif
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must round to float at every step");

namespace {

// A length in points as inches, the quotient rounded to a 32-bit float.
double Inches(float points) {
  const float inches = points / 72.0f;
  return static_cast<double>(inches);
}

// A length in points as millimetres, in double arithmetic.
double Millimetres(float points) { return static_cast<double>(points) * 25.4 / 72.0; }

// A length in points as dots, in double arithmetic.
double Dots(float points, std::uint16_t dpi) {
  return static_cast<double>(points) * static_cast<double>(dpi) / 72.0;
}

// A length in points as dots, with the product and the quotient each rounded
// to a 32-bit float.
double FloatDots(float points, std::uint16_t dpi) {
  const float product = points * static_cast<float>(dpi);
  const float dots = product / 72.0f;
  return static_cast<double>(dots);
}

// SIZE, GAP, BLINE: two lengths in the job's unit.
void SendLengthPair(PrinterJob &out, const DEVMODE *dm, const char *command, float first,
                    float second) {
  if (dm->dmMetric == 0) {
    printer_printf(out, "%s %.3f,%.3f\r\n", command, Inches(first), Inches(second));
  } else {
    printer_printf(out, "%s %.1f mm,%.1f mm\r\n", command, Millimetres(first), Millimetres(second));
  }
}

void SendMediaSensing(PrinterJob &out, const DEVMODE *dm) {
  switch (dm->dmMediaType) {
    case 0:
      SendLengthPair(out, dm, "GAP", dm->dmGapHeight, dm->dmGapOffset);
      break;
    case 1:
      SendLengthPair(out, dm, "BLINE", dm->dmGapHeight, dm->dmGapOffset);
      break;
    case 2:
      // Continuous media: no gap at all.
      printer_puts(out, "GAP 2,0\r\n");
      printer_puts(out, "GAP 0,0\r\n");
      break;
    default:
      break;
  }
}

struct PostActionEntry {
  const char *format;
  std::uint16_t action;  // the dmPostAction that switches this entry on
  bool takes_cut_count;  // on means the cut count rather than "ON"
};

constexpr PostActionEntry kPostActions[] = {
    {"SET TEAR %s\r\n", 1, false},
    {"SET PEEL %s\r\n", 2, false},
    {"SET CUTTER %s\r\n", 3, true},
    {"SET PARTIAL_CUTTER %s\r\n", 4, true},
};

// The settings switched off come first, the one switched on last, so the
// printer ends in the mode the job asked for.
void SendPostActions(PrinterJob &out, const DEVMODE *dm) {
  char cut_count[16] = "1";
  switch (dm->dmOccurrence) {
    case 1:
      std::snprintf(cut_count, sizeof cut_count, "%u", static_cast<unsigned>(dm->dmCopies));
      break;
    case 2: {
      const std::uint32_t cuts =
          static_cast<std::uint32_t>(dm->dmCopies) * static_cast<std::uint32_t>(dm->dmDocPages);
      std::snprintf(cut_count, sizeof cut_count, "%lu", static_cast<unsigned long>(cuts));
      break;
    }
    case 3:
      std::snprintf(cut_count, sizeof cut_count, "%u", static_cast<unsigned>(dm->dmCutInterval));
      break;
    default:
      break;
  }

  const char *values[std::size(kPostActions)];
  for (std::size_t i = 0; i < std::size(kPostActions); ++i) {
    const PostActionEntry &entry = kPostActions[i];
    values[i] = "OFF";
    if (dm->dmPostAction == entry.action) {
      values[i] = entry.takes_cut_count ? cut_count : "ON";
    }
  }
  for (bool switched_on : {false, true}) {
    for (std::size_t i = 0; i < std::size(kPostActions); ++i) {
      if ((std::strcmp(values[i], "OFF") != 0) == switched_on) {
        // Every format of the table takes exactly one %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        printer_printf(out, kPostActions[i].format, values[i]);
#pragma GCC diagnostic pop
      }
    }
  }
}

struct UserBlock {
  std::uint32_t selector;
  unsigned char (DEVMODE::*data)[DM_CMD_SIZE];
  std::uint16_t DEVMODE::*length;
};

constexpr UserBlock kUserBlocks[] = {
    {DM_CMDSTARTJOB, &DEVMODE::dmCmdStartJob, &DEVMODE::dmCmdStartJobLength},
    {DM_CMDSTARTLABEL, &DEVMODE::dmCmdStartLabel, &DEVMODE::dmCmdStartLabelLength},
    {DM_CMDENDLABEL, &DEVMODE::dmCmdEndLabel, &DEVMODE::dmCmdEndLabelLength},
    {DM_CMDENDJOB, &DEVMODE::dmCmdEndJob, &DEVMODE::dmCmdEndJobLength},
};

}  // namespace

int DRUV_SendJobStart(PrinterJob &out, DEVMODE *dm) {
  DRUV_SendUserCommand(out, dm, static_cast<int>(DM_CMDSTARTJOB));
  DRUV_SendLabelSize(out, dm);
  SendMediaSensing(out, dm);

  if (dm->dmFields & DM_PRINTSPEED) {
    const int speed = dm->dmPrintSpeed;
    if (speed % 10 != 0) {
      printer_printf(out, "SPEED %d.%d\r\n", speed / 10, speed % 10);
    } else {
      printer_printf(out, "SPEED %d\r\n", speed / 10);
    }
  }
  if (dm->dmFields & DM_DARKNESS) {
    printer_printf(out, "DENSITY %d\r\n", static_cast<int>(dm->dmDarkness));
  }
  if (dm->dmMediaMethod == 2) {
    printer_puts(out, "SET RIBBON ON\r\n");
  } else if (dm->dmMediaMethod == 1) {
    printer_puts(out, "SET RIBBON OFF\r\n");
  }

  const int mirror = (dm->dmFields & DM_MIRRORIMAGE) ? dm->dmMirrorImage : 0;
  printer_printf(out, "DIRECTION %d,%d\r\n", 1, mirror);
  printer_printf(out, "REFERENCE %.0f,%.0f\r\n", Dots(dm->dmAdjustHorizontal, dm->dmPrintQuality),
                 Dots(dm->dmAdjustVertical, dm->dmYResolution));
  if (dm->dmMetric == 0) {
    printer_printf(out, "OFFSET %.3f\r\n", Inches(dm->dmFeedOffset));
  } else {
    printer_printf(out, "OFFSET %.1f mm\r\n", Millimetres(dm->dmFeedOffset));
  }
  printer_printf(out, "SHIFT %.0f\r\n", Dots(dm->dmVerticalOffset, dm->dmYResolution));

  SendPostActions(out, dm);
  return 1;
}

int DRUV_SendLabelSize(PrinterJob &out, DEVMODE *dm) {
  SendLengthPair(out, dm, "SIZE", dm->dmPaperWidth, dm->dmPaperLength);
  return 1;
}

int DRUV_SendUserCommand(PrinterJob &out, DEVMODE *dm, int selector) {
  for (const UserBlock &block : kUserBlocks) {
    if (static_cast<std::uint32_t>(selector) != block.selector) {
      continue;
    }
    // The length comes from its own option; never read past the block even
    // if it is out of range.
    std::size_t length = dm->*block.length;
    if (length > DM_CMD_SIZE) {
      length = DM_CMD_SIZE;
    }
    if ((dm->dmFields & block.selector) && length != 0) {
      printer_write(out, reinterpret_cast<const char *>(dm->*block.data), length);
    }
  }
  return 1;
}

int DRUV_SendPageStart(PrinterJob &out, DEVMODE *dm) {
  printer_puts(out, "CLS\r\n");
  DRUV_SendUserCommand(out, dm, static_cast<int>(DM_CMDSTARTLABEL));
  return 1;
}

int DRUV_SendPageEnd(PrinterJob &out, DEVMODE *dm) {
  if ((dm->dmFields & DM_NEGATIVEIMAGE) && dm->dmNegativeImage != 0) {
    printer_printf(out, "REVERSE 0,0,%.0f,%.0f\r\n",
                   FloatDots(dm->dmPaperWidth, dm->dmPrintQuality),
                   FloatDots(dm->dmPaperLength, dm->dmYResolution));
  }
  // With collation the job loop repeats the document, so each pass prints
  // every label once.
  const int copies = dm->dmCollate != 0 ? 1 : dm->dmCopies;
  printer_printf(out, "PRINT %d,%d\r\n", 1, copies);
  DRUV_SendUserCommand(out, dm, static_cast<int>(DM_CMDENDLABEL));
  return 1;
}

int DRUV_SendJobEnd(PrinterJob &out, DEVMODE *dm) {
  DRUV_SendUserCommand(out, dm, static_cast<int>(DM_CMDENDJOB));
  return 1;
}
