// The driver instance: what one run of the filter holds from start-up to
// release.  Its own header, so that the option handling (devmode) and the job
// pipeline (rastertodruv) both see it without including each other.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>

#include "druv/devmode.h"
#include "libloader.h"

namespace druv {
struct JobContext;
}

// `job` is the job the instance works for: its output, log and option
// state, handed on to every step.
struct PDEV {
  CupsLibrary cups;
  char *printer;
  int num_options;
  cups_option_t *options;
  ppd_file_t *ppd;
  DEVMODE dm;
  druv::JobContext *job;
};
