// DRUV command writer: job setup, label framing and user command blocks.
#pragma once

#include "devmode.h"
#include "druv/core.h"

// Each writes through `out`, the job it writes for.
int DRUV_SendJobStart(PrinterJob &out, DEVMODE *dm);
// The SIZE line of dm's label alone: where a run of labels of another size
// begins within a job.
int DRUV_SendLabelSize(PrinterJob &out, DEVMODE *dm);
int DRUV_SendUserCommand(PrinterJob &out, DEVMODE *dm, int selector);
int DRUV_SendPageStart(PrinterJob &out, DEVMODE *dm);
int DRUV_SendPageEnd(PrinterJob &out, DEVMODE *dm);
int DRUV_SendJobEnd(PrinterJob &out, DEVMODE *dm);
