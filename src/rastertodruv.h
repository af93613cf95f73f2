// The filter's entry and job loop: start-up, the raster spooled (spool.h),
// then the DRUV job written label by label through the output channel.
#pragma once

#include "pdev.h"
#include "spool.h"

// Writes the whole DRUV job for a spooled document, with a "PAGE: N C" log
// line (level kLogPage) after each label sent; returns the exit status.
int SendJob(PDEV *pdev, DocData *doc);

// The job after start-up: spools the raster read from fd, then sends the
// job when every page could be read, else logs why not and sends nothing.
// The spool is released on every path.  Returns the exit status.
int RunJob(PDEV *pdev, int fd);

// The filter's main program.
int rastertodruv_main(int argc, char **argv);
