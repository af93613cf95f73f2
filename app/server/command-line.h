// The command line's own spellings, before PAPPL reads it.
#pragma once

#include <cups/http.h>
#include <cups/ipp.h>

#include <string>

namespace druvapp {

// "add" and "modify" take "-o label-mode=...", "-o label-tear-offset=..." and
// "-o printer-darkness=..." (the names "options" lists)
// as the printer settings they name (PAPPL knows only their "-configured"
// names and drops the short ones silently).  Rewrites argv in place, with
// storage that lives as long as the process.
void RenameSettingOptions(int argc, char *argv[]);

// PAPPL's command line drops a value it cannot read (a darkness of 101, a
// boolean "7") without a word.  False, after saying which, when an option of
// "add", "modify" or "submit" has a value its setting does not take, or
// "submit" names a printer setting (label-...), or "modify" has a "-v",
// which PAPPL 1.3 takes without changing the device.
bool CheckSettingOptions(int argc, char *argv[]);

// PAPPL 1.3 starts a server for a command from argv[0], without a search of
// PATH: run by name ("druv-printer-app printers" from /usr/bin) the start
// failed with "No such file or directory".  A name without a slash becomes
// the program's own path (/proc/self/exe).
void UseOwnPath(char *argv[]);

// PAPPL 1.3's submit reads "-n COPIES" and sends no copies: it becomes
// "-o copies=COPIES".
void CopiesAsOption(int argc, char *argv[]);

// The value of the command line's option NAME ("-o NAME=VALUE", also among
// several in one "-o"), as PAPPL will read it: the last one given; empty
// when none is.
std::string OptionValue(int argc, char *argv[], const char *name);

// PAPPL 1.3's submit sends "-t NAME" as the operation's job-name and again
// among the job's attributes, where PAPPL stores it a second time (and a
// Get-Jobs answer then carries job-name twice).  Called on each message read:
// in a request the server read, a job-name among a Print-Job's or Create-Job's job
// attributes goes when the operation already names the job.
void DropRepeatedJobName(http_t *http, ipp_t *request);

}  // namespace druvapp
