// The fixes of PAPPL 1.3.1's command line where it does not do what its
// manual says, one file each (named below), each opening with its fault,
// its fix and the test that fails without it.  The app's own spellings and
// additions are server/command-line.h and server/command-line-query.h.
#pragma once

#include <cups/http.h>
#include <cups/ipp.h>

#include <ctime>
#include <string>

namespace druvapp {

// server-path.cpp: a command's server started from the program's own path
// when argv[0] names no folder.
void UseOwnPath(char *argv[]);

// submit-copies.cpp: "submit -n COPIES" becomes "-o copies=COPIES".
void CopiesAsOption(int argc, char *argv[]);

// modify-device.cpp: false, after saying what to do instead, for a
// "modify" with "-v".
bool RefuseDeviceChange(int argc, char *argv[]);

// submit-job-name.cpp: called on each message the server reads; a
// Print-Job's or Create-Job's second job-name goes.
void DropRepeatedJobName(http_t *http, ipp_t *request);

// status-command.cpp: "status".  StatusLine gives PAPPL's line with the
// reasons apart from the date and no time before the server's start
// (`started`, from ServerStarted; 0 when it cannot be asked).
// FinishStatus follows PAPPL's output (exit status `status`): the state of
// the printer "-d" names, and a failure without a server (`http` nullptr);
// it returns the command's exit status.
std::string StatusLine(const std::string &line, time_t started);
time_t ServerStarted(http_t *http);
int FinishStatus(http_t *http, const std::string &printer, int status);

}  // namespace druvapp
