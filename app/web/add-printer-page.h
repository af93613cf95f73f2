// The Add Printer page, of the app's own: PAPPL 1.3's page lets the browser
// refuse "host:port" without a word (its address field's pattern knows
// only a bare host) and offers no file device.  The device text rules are
// shared with the command line's "-v".  Shown by add_printer in
// tests/app/web_browser_test.py (app_web_browser) and the table of
// AddPrinterDevice (tests/app/addprinter_test.cpp).
#pragma once

#include <pappl/pappl.h>

#include <optional>
#include <string>

namespace druvapp {

// A network printer as a user types it: "HOST", "HOST:PORT", "[IPv6]",
// "[IPv6]:PORT" or a socket:// URI; port 9100 when none is given.  True
// with *uri set to the socket:// URI, else false with *error saying what
// to type.
bool NetworkDeviceUri(const std::string &text, std::string *uri, std::string *error);

// A file device from an absolute path: a folder (a new file per job), or a
// file, there already or made by the first job in a folder the server can
// write.  True with *uri set to its file:// URI, else false with *error
// saying why.
bool FileDeviceUri(const std::string &path, std::string *uri, std::string *error);

// What keeps the server from printing to a file:// device URI's path, by
// FileDeviceUri's rule, as a sentence naming the path and what to do;
// nullopt when nothing does or the URI is no file URI.  PAPPL 1.3 refuses
// such a URI in Create-Printer as "Unsupported smi55357-device-uri uri
// value." without a word on the path; the request's check answers this
// instead.
std::optional<std::string> FileDeviceProblem(const char *uri);

// The command line's "-v" of add and modify takes HOST:PORT and an absolute
// path too: rewritten in argv as their URIs, before PAPPL reads them.
void DeviceUriOption(int argc, char *argv[]);

// Serves /addprinter (a login needed, as for PAPPL's own); called before
// the system runs, ahead of PAPPL's page.
void AddPrinterPage(pappl_system_t *system);

}  // namespace druvapp
