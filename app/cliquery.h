// What the command line adds to PAPPL's "options": the app's own settings
// with their values.
#pragma once

namespace druvapp {

// After PAPPL's own output of "options" (status 0): the label settings
// PAPPL does not list.  Returns the command's exit status.
int ShowMore(int argc, char *argv[], int status);

// The usage "--help" prints.
void Usage(void *data);

}  // namespace druvapp
