// The command line's own spellings, before PAPPL reads it (the fixes of
// PAPPL 1.3.1's own command line: pappl13/command-line.h).
#pragma once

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
// "submit" names a printer setting (label-...), or "modify" has a "-v"
// (RefuseDeviceChange).
bool CheckSettingOptions(int argc, char *argv[]);

// A copy of `text` for argv, kept as long as the process lives.
char *KeptArgument(std::string text);

// The value of the command line's option NAME ("-o NAME=VALUE", also among
// several in one "-o"), as PAPPL will read it: the last one given; empty
// when none is.
std::string OptionValue(int argc, char *argv[], const char *name);

}  // namespace druvapp
