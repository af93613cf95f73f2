// The driver instance's life: made at start-up with its CUPS binding, queue
// name, options, PPD and settings record (PDEV: pdev.h), released at the end.
#pragma once

#include "druv/core.h"
#include "pdev.h"

// The instance for `job`, whose log and option state it works on; null, the
// reason logged, when the instance cannot be had.
PDEV *DrvEnable(druv::JobContext &job, char **argv);
void DrvDisable(PDEV *pdev);
