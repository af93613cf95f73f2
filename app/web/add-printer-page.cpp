#include "web/add-printer-page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "printers/drivers.h"
#include "server/auth.h"
#include "server/command-line.h"

namespace druvapp {
namespace {

constexpr int kDefaultPort = 9100;

// Declared ahead because the public functions below use these helpers, whose definitions follow in
// the second unnamed namespace.
bool IsHostName(std::string_view host);
std::optional<std::string> PathProblem(const std::string &path);
std::string FileUriOf(const std::string &path);
bool IsIpv6(std::string_view address);
bool ReadPort(std::string_view text, int *port);
std::string Trimmed(const std::string &text);
void Escaped(pappl_client_t *client, const std::string &text);
bool ListDevice(const char *info, const char *uri, const char *id, void *data);
std::string CreateFromForm(pappl_client_t *client, int num_form, cups_option_t *form,
                           std::string *printer_path);
void SendForm(pappl_client_t *client, const std::string &status, int num_form, cups_option_t *form);
bool Serve(pappl_client_t *client, void *);

}  // namespace

// Takes the address apart by its shape: brackets, several colons, one colon or none. Each branch
// sets `host` and `good`, and `port` keeps its default unless one is read. *uri is written only on
// success and *error only on failure.
bool NetworkDeviceUri(const std::string &text, std::string *uri, std::string *error) {
  std::string address = Trimmed(text);
  if (address.rfind("socket://", 0) == 0) {
    address.erase(0, 9);
    if (!address.empty() && address.back() == '/') {
      address.pop_back();
    }
  }
  std::string host = address;
  int port = kDefaultPort;
  bool good = !address.empty();
  if (good && address.front() == '[') {
    // [IPv6] or [IPv6]:PORT
    const std::size_t close = address.find(']');
    // For "[2001:db8::7]:9101" the bracket closes at 12, so the address is the 11 characters from
    // 1 and the port starts at 14. With nothing after the bracket the default port stays; anything
    // but ":PORT" there is refused.
    good = close != std::string::npos && IsIpv6(std::string_view(address).substr(1, close - 1));
    if (good && close + 1 < address.size()) {
      good =
          address[close + 1] == ':' && ReadPort(std::string_view(address).substr(close + 2), &port);
    }
    host = good ? address.substr(1, close - 1) : host;
  } else if (good && std::count(address.begin(), address.end(), ':') > 1) {
    good = IsIpv6(address);  // a bare IPv6 address, no port
  } else if (const std::size_t colon = address.find(':'); good && colon != std::string::npos) {
    host = address.substr(0, colon);
    good = ReadPort(std::string_view(address).substr(colon + 1), &port) && IsHostName(host);
  } else {
    good = good && IsHostName(host);
  }
  if (!good) {
    *error = "\"" + address +
             "\" is no printer address: type HOST or HOST:PORT, a host name or IP address and "
             "the port when not 9100 (printer.example:9101, 192.0.2.7, [2001:db8::7]:9100).";
    return false;
  }
  char assembled[1024];
  // `host` has no brackets here, even for IPv6; httpAssembleURI puts them around an address with
  // colons.
  if (httpAssembleURI(HTTP_URI_CODING_ALL, assembled, sizeof assembled, "socket", nullptr,
                      host.c_str(), port, "/") < HTTP_URI_STATUS_OK) {
    *error = "\"" + address + "\" is no printer address.";
    return false;
  }
  *uri = assembled;
  return true;
}

bool FileDeviceUri(const std::string &text, std::string *uri, std::string *error) {
  const std::string path = Trimmed(text);
  // The length is that of the plain path in bytes, before percent-encoding makes it longer.
  if (path.empty() || path.front() != '/' || path.size() > 900) {
    *error =
        "The file device needs an absolute path (/var/spool/labels for a folder that gets "
        "a new file per job, or the path of one file).";
    return false;
  }
  // Comes before PathProblem so that a control character does not end up in a message quoting the
  // path. The cast keeps UTF-8 bytes from counting as negative where char is signed.
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
      *error = "The file device's path holds a control character.";
      return false;
    }
  }
  if (auto problem = PathProblem(path)) {
    // PathProblem's phrases start in lower case, as FileDeviceProblem puts them after a colon.
    // Here the phrase is the whole sentence, so it gets a capital and a full stop.
    problem->front() =
        static_cast<char>(std::toupper(static_cast<unsigned char>(problem->front())));
    *error = *problem + ".";
    return false;
  }
  *uri = FileUriOf(path);
  // A path of allowed length can still fail here: 800 non-ASCII bytes become 2400 characters when
  // encoded, more than FileUriOf's buffer holds.
  if (uri->empty()) {
    *error = "The path " + path + " makes no file URI.";
    return false;
  }
  return true;
}

// Other schemes, and a null URI, give nullopt: they are not this function's to judge.
std::optional<std::string> FileDeviceProblem(const char *uri) {
  if (!uri || std::strncmp(uri, "file:", 5) != 0) {
    return std::nullopt;
  }
  const std::string device = std::string("The device ") + uri;
  char scheme[32], userpass[32], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK ||
      resource[0] != '/') {
    return device + " is no file URI: give file:///PATH, an absolute path";
  }
  // The path without its options ("?ext=").
  std::string path = resource;
  path = path.substr(0, path.find('?'));
  if (auto problem = PathProblem(path)) {
    return device + ": " + *problem;
  }
  return std::nullopt;
}

void DeviceUriOption(int argc, char *argv[]) {
  if (argc < 2 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "modify") != 0)) {
    return;
  }
  // Stops one short of the end, since a "-v" as last argument has no value to rewrite.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-v") != 0) {
      continue;
    }
    // Moving `i` on to the value keeps a value that reads "-v" from being taken for another
    // option.
    const std::string value = argv[++i];
    std::string uri, error;
    // A text with "://" is a URI already and is passed on untouched, as is an empty one.
    if (value.find("://") != std::string::npos || value.empty()) {
      continue;
    }
    // The path as it is: the server, not this command, writes there.
    if (!value.empty() && value.front() == '/') {
      // A path with a control character gives "", and the argument then stays as typed.
      uri = FileUriOf(value);
    } else if (!NetworkDeviceUri(value, &uri, &error)) {
      uri.clear();  // not an address: PAPPL judges it
    }
    if (!uri.empty()) {
      // PAPPL reads argv after this returns, while `uri` ends with each pass of the loop, so argv
      // must not point into it.
      argv[i] = KeptArgument(uri);
    }
  }
}

void AddPrinterPage(pappl_system_t *system) {
  papplSystemAddResourceCallback(system, "/addprinter", "text/html", Serve, nullptr);
}

namespace {

// `label` counts the characters since the last dot. Each label has 1 to 63 letters, digits or
// hyphens, with no hyphen at either end. IPv4 addresses pass as names of four labels, and one dot
// at the end is allowed.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      // An empty label is tested first, which also keeps host[i - 1] from being read at i = 0.
      if (label == 0 || host[i - 1] == '-') {
        return false;
      }
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && label > 0)) {
      if (++label > 63) {
        return false;
      }
    } else {
      return false;
    }
  }
  // The last label has no dot after it to trigger the hyphen test, so it is made here.
  return host.back() != '-';
}

// One rule for Add Printer and Create-Printer, the one the file device
// prints by: a folder the server can write into, a file it can write, or a
// file not there yet in such a folder (the first job makes it).  Checked as
// the server's user, which they both run as.  A phrase saying what stands
// in the way and what to do, else nullopt.
std::optional<std::string> PathProblem(const std::string &path) {
  if (path.empty() || path.front() != '/') {
    return "the path " + path + " is not absolute: give it from /";
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    const bool folder = S_ISDIR(info.st_mode);
    // Making a file in a folder takes both write and search permission; a path that is no folder
    // only has to be writable.
    if (access(path.c_str(), folder ? W_OK | X_OK : W_OK) == 0) {
      return std::nullopt;
    }
    return std::string("the server cannot write ") + (folder ? "into " : "to ") + path + " (" +
           std::strerror(errno) + "): let the server's user write there, or give another path";
  }
  // Only a missing path goes on to the folder check. ENOTDIR counts as missing: for "/a/file/x",
  // where "/a/file" is a file, the check below then reports that there is no such folder.
  if (errno != ENOENT && errno != ENOTDIR) {
    return "the server cannot reach " + path + " (" + std::strerror(errno) +
           "): let the server's user reach it, or give another path";
  }
  // A missing path with a trailing "/" names a folder.
  std::string folder = path.back() == '/' ? path : path.substr(0, path.find_last_of('/'));
  // Cuts the folder down to its plain name: "/a//b" gives "/a/" and then "/a". For "/x" nothing is
  // left before the slash, which stands for the root.
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  folder = folder.empty() ? "/" : folder;
  if (path.back() == '/' || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "there is no folder " + folder + ": create it (mkdir -p " + folder +
           ") and let the server's user write there";
  }
  // The folder exists and only the file is missing, so the first job must be able to create it
  // there.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return "there is no file " + path + " and the server cannot write into " + folder + " (" +
           std::strerror(errno) + "): let the server's user write there, or give another path";
  }
  return std::nullopt;
}

// "" when the path has a control character or makes no URI.
std::string FileUriOf(const std::string &path) {
  // Repeated from FileDeviceUri because DeviceUriOption calls this directly.
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
      return {};
    }
  }
  char assembled[2048];
  if (httpAssembleURI(HTTP_URI_CODING_ALL, assembled, sizeof assembled, "file", nullptr, "", 0,
                      path.c_str()) < HTTP_URI_STATUS_OK) {
    return {};
  }
  return assembled;
}

// Tests length and characters only and does not parse the groups. "::" is the shortest form, and
// 45 characters hold the longest one with an IPv4 tail. A zone such as "%eth0" is refused.
bool IsIpv6(std::string_view address) {
  return address.size() >= 2 && address.size() <= 45 && address.find(':') != std::string::npos &&
         address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

// Five digits at most keep the sum within an int; the range is tested after that, so "70000" is
// read and then refused. *port may be changed even on false, so callers must go by the result.
bool ReadPort(std::string_view text, int *port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  int value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
  }
  *port = value;
  return value >= 1 && value <= 65535;
}

// Takes off spaces and tabs at the ends and leaves those inside: "  a b " gives "a b". A text of
// blanks alone gives "", which callers treat as not filled in.
std::string Trimmed(const std::string &text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Form values, messages and device names go through here on their way into the page, so that
// quotes and angle brackets in them cannot break the markup.
void Escaped(pappl_client_t *client, const std::string &text) {
  papplClientHTMLEscape(client, text.c_str(), text.size());
}

// What ListDevice needs from SendForm, handed through papplDeviceList as its data pointer. It
// lives on SendForm's stack for the length of that call.
struct Listing {
  pappl_client_t *client;
  std::string selected;
};

bool ListDevice(const char *info, const char *uri, const char *id, void *data) {
  auto *listing = static_cast<Listing *>(data);
  // The option's value carries the URI and the device ID joined by "|", which CreateFromForm
  // splits again. With no URI the value starts with the bar, and CreateFromForm refuses it.
  const std::string value = std::string(uri ? uri : "") + "|" + (id ? id : "");
  papplClientHTMLPuts(listing->client, "<option value=\"");
  Escaped(listing->client, value);
  papplClientHTMLPuts(listing->client, value == listing->selected ? "\" selected>" : "\">");
  Escaped(listing->client, info ? info : value);
  papplClientHTMLPuts(listing->client, "</option>");
  return false;  // every device
}

// Makes the printer the form asks for; "" and the printer's page path when
// it was made, else what to fix.
std::string CreateFromForm(pappl_client_t *client, int num_form, cups_option_t *form,
                           std::string *printer_path) {
  // A field missing from the form reads as "", the same as one left blank.
  auto value = [&](const char *name) {
    const char *found = cupsGetOption(name, num_form, form);
    return Trimmed(found ? found : "");
  };
  const std::string name = value("printer_name");
  const std::string device = value("device_uri");
  const std::string driver = value("driver_name");
  if (name.empty()) {
    return "Please enter a name for the printer.";
  }
  if (driver.empty()) {
    return "Please choose the printer's driver.";
  }
  std::string uri, device_id, error;
  // "socket" and "file" are the form's two fixed choices, with the address or path in a field of
  // its own. Anything else must be a listed device, "URI|ID", split at the first bar; "Select
  // Device" sends "" and ends in the last branch.
  if (device == "socket") {
    if (!NetworkDeviceUri(value("hostname"), &uri, &error)) {
      return error;
    }
  } else if (device == "file") {
    if (!FileDeviceUri(value("file_path"), &uri, &error)) {
      return error;
    }
  } else if (const std::size_t bar = device.find('|'); bar != std::string::npos && bar > 0) {
    uri = device.substr(0, bar);
    device_id = device.substr(bar + 1);
  } else {
    return "Please choose the printer's device.";
  }
  pappl_system_t *system = papplClientGetSystem(client);
  // The 0 lets PAPPL choose the printer's ID. A listed device without an ID of its own is passed
  // as null, not as an empty text.
  pappl_printer_t *printer =
      papplPrinterCreate(system, 0, name.c_str(), driver.c_str(),
                         device_id.empty() ? nullptr : device_id.c_str(), uri.c_str());
  if (!printer) {
    // errno holds the reason only until another library call changes it, so it is read at once.
    if (errno == EEXIST) {
      return "A printer named \"" + name + "\" exists already.";
    }
    if (errno == EIO) {
      return "The driver " + driver + " could not set up the printer.";
    }
    return "Unable to add the printer: " + std::string(std::strerror(errno)) + ".";
  }
  char path[1024];
  papplPrinterGetPath(printer, nullptr, path, sizeof path);
  *printer_path = path;
  return {};
}

// Draws the page for a first visit and after a failed POST alike; on a first visit the form is
// empty and so is each value. The calls write straight to the client, so their order is the order
// of the page, with the response header first.
void SendForm(pappl_client_t *client, const std::string &status, int num_form,
              cups_option_t *form) {
  // Not trimmed, unlike in CreateFromForm: the user gets back what was typed, and a listed device
  // must match its option's value exactly to be selected again.
  auto value = [&](const char *name) {
    const char *found = cupsGetOption(name, num_form, form);
    return std::string(found ? found : "");
  };
  const std::string device = value("device_uri");
  papplClientRespond(client, HTTP_STATUS_OK, nullptr, "text/html", 0, 0);
  papplClientHTMLHeader(client, "Add Printer", 0);
  papplClientHTMLPuts(client,
                      "    <div class=\"content\">\n      <div class=\"row\">\n"
                      "        <div class=\"col-12\">\n"
                      "          <h1 class=\"title\">Add Printer</h1>\n");
  if (!status.empty()) {
    papplClientHTMLPuts(client, "          <div class=\"banner\" id=\"add-printer-status\">");
    Escaped(client, status);
    papplClientHTMLPuts(client, "</div>\n");
  }
  // Also writes the hidden session value that papplClientIsValidForm looks for when the form comes
  // back.
  papplClientHTMLStartForm(client, "/addprinter", false);
  papplClientHTMLPuts(client,
                      "<table class=\"form\"><tbody>\n<tr><th><label for=\"printer_name\">"
                      "Name:</label></th><td><input type=\"text\" id=\"printer_name\" "
                      "name=\"printer_name\" placeholder=\"Name of printer\" value=\"");
  Escaped(client, value("printer_name"));
  papplClientHTMLPuts(client,
                      "\" required></td></tr>\n<tr><th><label for=\"device_uri\">Device:"
                      "</label></th><td><select id=\"device_uri\" name=\"device_uri\">"
                      "<option value=\"\">Select Device</option>");
  Listing listing{client, device};
  // ListDevice writes an option for each device during this call, so it has to stand between the
  // opening and the closing of the select.
  papplDeviceList(PAPPL_DEVTYPE_ALL, ListDevice, &listing, papplLogDevice,
                  papplClientGetSystem(client));
  papplClientHTMLPrintf(client,
                        "<option value=\"socket\"%s>Network Printer (address below)</option>"
                        "<option value=\"file\"%s>File or Folder (path below)</option>"
                        "</select></td></tr>\n",
                        device == "socket" ? " selected" : "", device == "file" ? " selected" : "");
  papplClientHTMLPuts(client,
                      "<tr><th><label for=\"hostname\">Address:</label></th><td><input "
                      "type=\"text\" id=\"hostname\" name=\"hostname\" "
                      "placeholder=\"printer.example or printer.example:9100\" value=\"");
  Escaped(client, value("hostname"));
  papplClientHTMLPuts(client,
                      "\"> host name or IP address, :PORT when not 9100</td></tr>\n"
                      "<tr><th><label for=\"file_path\">Path:</label></th><td><input "
                      "type=\"text\" id=\"file_path\" name=\"file_path\" "
                      "placeholder=\"/var/spool/labels\" value=\"");
  Escaped(client, value("file_path"));
  papplClientHTMLPuts(client,
                      "\"> a folder gets a new file per job; a file is written over</td></tr>\n"
                      "<tr><th><label for=\"driver_name\">Driver Name:</label></th><td><select "
                      "id=\"driver_name\" name=\"driver_name\"><option value=\"\">Select Driver"
                      "</option>");
  int count = 0;
  pappl_pr_driver_t *drivers = DriverList(&count);
  for (int i = 0; i < count; ++i) {
    // papplClientHTMLPrintf escapes what it inserts with %s, so the driver's texts need no
    // Escaped.
    papplClientHTMLPrintf(client, "<option value=\"%s\"%s>%s</option>", drivers[i].name,
                          value("driver_name") == drivers[i].name ? " selected" : "",
                          drivers[i].description);
  }
  papplClientHTMLPuts(client,
                      "</select></td></tr>\n<tr><th></th><td><input type=\"submit\" "
                      "id=\"add-printer\" value=\"Add Printer\"></td></tr>\n"
                      "</tbody></table></form>\n        </div>\n      </div>\n    </div>\n");
  papplClientHTMLFooter(client);
}

// Returns true on each path, which tells PAPPL that the request has been dealt with.
bool Serve(pappl_client_t *client, void *) {
  if (!AuthorizeWebClient(client)) {
    return true;
  }
  std::string status;
  int num_form = 0;
  cups_option_t *form = nullptr;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    num_form = papplClientGetForm(client, &form);
    std::string printer_path;
    // The session value is checked before CreateFromForm runs, so a form without a valid one
    // creates nothing.
    if (num_form == 0) {
      status = "Invalid form data.";
    } else if (!papplClientIsValidForm(client, num_form, form)) {
      status = "Invalid form submission.";
    } else if ((status = CreateFromForm(client, num_form, form, &printer_path)).empty()) {
      // The form's options belong to this function and are freed on both ways out. The redirect
      // makes the browser fetch the printer's page with a GET, so reloading it does not send the
      // form again.
      cupsFreeOptions(num_form, form);
      papplClientRespondRedirect(client, HTTP_STATUS_FOUND, printer_path.c_str());
      return true;
    }
  }
  // Must come before the options are freed, as it fills the fields from them.
  SendForm(client, status, num_form, form);
  cupsFreeOptions(num_form, form);
  return true;
}

}  // namespace
}  // namespace druvapp
