// What the command line adds to PAPPL's "options": the app's own settings
// with their values.
#pragma once

#include <pappl/pappl.h>

#include <functional>
#include <string>

namespace druvapp {

// After PAPPL's own output of "options" (status 0): the label settings
// PAPPL does not list; after "status", the address of the web pages,
// which PAPPL's own status leaves out, then pappl13/command-line.h's
// FinishStatus.  Returns the command's exit status.
int ShowMore(int argc, char *argv[], int status);

// PAPPL's "options" gives sizes to two digits ("2.2x1.2in" for 2.25 x
// 1.25 in) and cuts millimetres off: run() (the main loop) has its output
// of "options" pass through ExactMediaLine, which gives a media line's size
// exactly from its name.  Its "status" line passes through
// pappl13/command-line.h's StatusLine.  Other commands run as they are.
int WithExactSizes(int argc, char *argv[], const std::function<int()> &run);
std::string ExactMediaLine(const std::string &line);

// A request to the server's system object, as the command line's user;
// the caller sends it.
ipp_t *SystemRequest(ipp_op_t op);

// The answer to a Get-Printer-Attributes of the printer `name` (the default
// printer when empty), asked over `http`; the caller deletes it.
ipp_t *AskPrinter(http_t *http, const std::string &name);

// The server's side of "status": it notes the name it listens on and
// answers the command line's request for its address (an operation of the
// app's own, from the operation callback).  True when the request was that.
void SetListenName(const std::string &name);
bool AnswerAddress(pappl_client_t *client);

// The usage "--help" prints.
void Usage(void *data);

}  // namespace druvapp
