// The job callbacks of the app's drivers: they feed a job's pages to the
// filter's spooling and send its bytes to the printer.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace druvapp {

class LabelJob;

// PAPPL's raster callbacks: a job's start and pages, its lines, its end
// (only then does the printer get the job).
bool StartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
bool StartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
               unsigned page);
bool WriteLine(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned y,
               const unsigned char *line);
bool EndPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned page);
bool EndJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);

// A raw DRUV job goes to the printer byte for byte.
bool PrintRawFile(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);

// Ends a job with a reason the user sees in the job's state message, the
// message logged too; false, for the callback to return.
bool FailJob(pappl_job_t *job, pappl_jreason_t reason, const std::string &message);

// Where job spools go (the system's spool directory).
void SetSpoolDirectory(const std::string &directory);
const std::string &SpoolDirectory();

// The labels of a job between the driver's start and end of job (nullptr
// outside them).
LabelJob *LabelJobOf(pappl_job_t *job);

}  // namespace druvapp
