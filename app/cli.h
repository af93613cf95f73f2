// The command line's own spellings, before PAPPL reads it.
#pragma once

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
// "submit" names a printer setting (label-...).
bool CheckSettingOptions(int argc, char *argv[]);

}  // namespace druvapp
