// The driver instance's life: made at start-up with its CUPS binding, queue
// name, options, PPD and settings record (PDEV: pdev.h), released at the end.
#pragma once

#include "pdev.h"

// Null, the reason logged, when the instance cannot be had.
PDEV *DrvEnable(char **argv);
void DrvDisable(PDEV *pdev);
