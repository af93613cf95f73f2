// The driver instance: what one run of the filter holds from start-up to
// release (its CUPS binding, queue name, options, PPD and settings record).
#include "driver.h"

#include <cstdlib>
#include <cstring>

#include "devmode.h"
#include "druv/core.h"
#include "druv/debug.h"

PDEV *DrvEnable(druv::JobContext &job, char **argv) {
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  if (!pdev) {
    return nullptr;
  }
  pdev->job = &job;
  if (LoadCupsLibrary(&pdev->cups) != 0) {
    Error_Log_Job(job.log, kLogError,
                  "Cannot load libcups or libcups version too old then 1.1.19\n");
    DrvDisable(pdev);
    return nullptr;
  }
  const char *printer = std::getenv("PRINTER");
  pdev->printer = printer ? strdup(printer) : nullptr;
  if (!pdev->printer) {
    Error_Log_Job(job.log, kLogError, "no printer name\n");
    DrvDisable(pdev);
    return nullptr;
  }
  if (!bInitCupsOptions(pdev, argv)) {
    Error_Log_Job(job.log, kLogError, "ERROR in InitCupsOptions\n");
    DrvDisable(pdev);
    return nullptr;
  }
  return pdev;
}

void DrvDisable(PDEV *pdev) {
  if (!pdev) {
    return;
  }
  // The PPD and the option list go first: their release functions are
  // entries of the binding.
  if (pdev->ppd && pdev->cups.ppdClose) {
    pdev->cups.ppdClose(pdev->ppd);
    pdev->ppd = nullptr;
  }
  if (pdev->options && pdev->cups.cupsFreeOptions) {
    pdev->cups.cupsFreeOptions(pdev->num_options, pdev->options);
    pdev->options = nullptr;
    pdev->num_options = 0;
  }
  FreeCupsLibrary(&pdev->cups);
  if (pdev->printer) {
    std::free(pdev->printer);
    pdev->printer = nullptr;
  }
  std::free(pdev);
}
