/*
 * Adds to PAPPL's "options" and "status" output on the command line, and answers the server's side
 * of the address query. WithExactSizes surrounds the main loop: it captures what PAPPL prints,
 * then rewrites it line by line, asking the server for the values PAPPL leaves out. ShowMore runs
 * after PAPPL's own output and prints the further settings or the web address. Both reach the
 * server through ConnectServer, which opens a new connection over the domain socket for each use.
 * In the server process, SetListenName stores the host name from which AnswerAddress later builds
 * the address that ShowAddress prints.
 */
#include "server/command-line-query.h"

#include <cups/cups.h>
#include <pappl/pappl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "pappl13/command-line.h"
#include "printers/vendor-attributes.h"

namespace druvapp {
namespace {

// A private operation (0x4000 and up are the vendors'): the server's web
// address, for "status".
constexpr auto kGetAddress = static_cast<ipp_op_t>(0x4D01);
// Both ends use this name: AnswerAddress writes it as a URI value and ShowAddress looks it up with
// the same tag. A change of type on one side makes the lookup find nothing.
constexpr const char *kAddressAttr = "druv-web-uri";

// Matters only in the server process, where SetListenName writes it and AnswerAddress reads it. No
// lock guards it, and PAPPL serves clients on threads of their own, so it has to be set before the
// server takes requests.
std::string g_listen_name = "localhost";

// The server's domain socket, where PAPPL's own commands meet it.
std::string SocketPath(const char *argv0, uid_t uid) {
  // The socket is named after the program as it was called, without its folder: "/usr/bin/app" run
  // by user 1000 gives "app1000.sock" in the temporary folder, and user 0 gives "/run/app.sock". A
  // command called by another name looks for another socket.
  const char *slash = std::strrchr(argv0, '/');
  const std::string base = slash ? slash + 1 : argv0;
  if (uid == 0) {
    return "/run/" + base + ".sock";
  }
  return std::string(papplGetTempDir()) + "/" + base + std::to_string(uid) + ".sock";
}

// The server the command talked to, as PAPPL finds it: the user's own, or
// else the system's (root's name, which the system service links too).
http_t *ConnectServer(const char *argv0) {
  // The user's own socket is tried first and root's second; for root the loop ends after one try.
  // Null means neither took the connection within its 30 seconds. The caller closes what it gets.
  http_t *http = nullptr;
  for (const uid_t uid : {getuid(), uid_t{0}}) {
    http = httpConnect2(SocketPath(argv0, uid).c_str(), 0, nullptr, AF_UNSPEC,
                        HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (http || uid == 0) {
      break;
    }
  }
  return http;
}

// "-d NAME" or "-dNAME"; empty for the default printer.
std::string PrinterOption(int argc, char *argv[]) {
  // Starts behind the program name and the sub-command, and the first match wins. A "-d" at the
  // very end has no value: it fails both tests and is passed over.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      return argv[i + 1];
    }
    if (std::strncmp(argv[i], "-d", 2) == 0 && argv[i][2]) {
      return argv[i] + 2;
    }
  }
  return {};
}

// A missing attribute gives an empty string, so callers need no check of their own. Longer values
// are cut to the buffer's 1023 characters.
std::string Text(ipp_attribute_t *attr) {
  char text[1024] = "";
  if (attr) {
    ippAttributeString(attr, text, sizeof text);
  }
  return text;
}

// "2.25" from 2.25, "4" from 4.0: at most `digits` decimals, no trailing
// zeros.
std::string Decimal(double value, int digits) {
  // Zeros are stripped only when there is a decimal point, so a "100" printed with no decimals
  // keeps its zeros. With two digits 4.0 goes from "4.00" to "4." and then to "4".
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  std::string out = text;
  if (out.find('.') != std::string::npos) {
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') {
      out.pop_back();
    }
  }
  return out;
}

void ShowVendorOptions(ipp_t *printer) {
  std::printf("\nLabel options (jobs; with \"modify\", the printer's defaults):\n");
  for (const VendorAttribute &attr : VendorAttributes()) {
    // IPP_TAG_ZERO matches a value of whatever type, so one lookup serves keywords, integers and
    // booleans alike. The comparisons below work on its text form.
    const std::string def = Text(
        ippFindAttribute(printer, (std::string(attr.name) + "-default").c_str(), IPP_TAG_ZERO));
    switch (attr.kind) {
      case VendorAttribute::kKeyword:
        for (const auto &pair : attr.keywords) {
          std::printf("  -o %s=%s%s\n", attr.name, pair.first,
                      def == pair.first ? " (default)" : "");
        }
        break;
      case VendorAttribute::kInteger:
        // This one integer is printed as it stands. The others are held in hundredths of a
        // millimetre, so 250 is shown as "2.5mm".
        if (std::strcmp(attr.name, "druv-cut-interval") == 0) {
          std::printf("  -o %s=%s (default)\n  -o %s=%d to %d\n", attr.name, def.c_str(), attr.name,
                      attr.min, attr.max);
        } else {
          std::printf("  -o %s=%smm (default)\n  -o %s=%smm to %smm\n", attr.name,
                      Decimal(std::atof(def.c_str()) / 100.0, 2).c_str(), attr.name,
                      Decimal(attr.min / 100.0, 2).c_str(), Decimal(attr.max / 100.0, 2).c_str());
        }
        break;
      case VendorAttribute::kBoolean:
        // CUPS writes a boolean attribute as "true" or "false", which is what the default is
        // compared with.
        for (const char *value : {"false", "true"}) {
          std::printf("  -o %s=%s%s\n", attr.name, value, def == value ? " (default)" : "");
        }
        break;
    }
  }
  std::printf("  (lengths in mm, cm or in, or whole hundredths of a millimetre)\n");
}

// Prints the server's web address, asked of the server itself: over the
// domain socket PAPPL knows no port of the request's own.
void ShowAddress(http_t *http) {
  // cupsDoRequest frees the request, so only the response is deleted here. A response without the
  // attribute prints nothing.
  ipp_t *request = SystemRequest(kGetAddress);
  ipp_t *response = cupsDoRequest(http, request, "/ipp/system");
  if (ipp_attribute_t *uri = ippFindAttribute(response, kAddressAttr, IPP_TAG_URI)) {
    std::printf("Web interface: %s\n", ippGetString(uri, 0, nullptr));
  }
  ippDelete(response);
}

// The printer's darkness and default speed as "options" lists them
// ("\nprint-speed=4in\nprinter-darkness=60\n"); empty when it cannot be
// asked.
std::string PrinterDefaults(int argc, char *argv[]) {
  http_t *http = ConnectServer(argv[0]);
  if (!http) {
    return {};
  }
  ipp_t *printer = AskPrinter(http, PrinterOption(argc, argv));
  // The leading newline lets WithExactSizes search for a newline, the name and "=", which matches
  // a name only at the start of an entry.
  std::string defaults = "\n";
  ipp_attribute_t *speed = ippFindAttribute(printer, "print-speed-default", IPP_TAG_INTEGER);
  // A speed of 0 or less is left out, so no default line is printed for it. The value is in
  // hundredths of a millimetre per second: 10160 / 2540 gives "4in".
  if (speed && ippGetInteger(speed, 0) > 0) {
    defaults += "print-speed=" + Decimal(ippGetInteger(speed, 0) / 2540.0, 2) + "in\n";
  }
  if (ipp_attribute_t *darkness =
          ippFindAttribute(printer, "printer-darkness-configured", IPP_TAG_INTEGER)) {
    defaults += "printer-darkness=" + std::to_string(ippGetInteger(darkness, 0)) + "\n";
  }
  ippDelete(printer);
  httpClose(http);
  return defaults;
}

}  // namespace

// The URI only names the system object; which server gets the request depends on the connection it
// is sent over. cupsDoRequest takes the request over, so the caller must not delete it after
// sending.
ipp_t *SystemRequest(ipp_op_t op) {
  ipp_t *request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
               "ipp://localhost/ipp/system");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// The resource path and the printer-uri are built from the same string so that both name the same
// printer. No attributes are singled out, so the printer reports all it has. The result can be
// null when the exchange fails.
ipp_t *AskPrinter(http_t *http, const std::string &name) {
  const std::string resource = name.empty() ? "/ipp/print" : "/ipp/print/" + name;
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://localhost" + resource;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return cupsDoRequest(http, request, resource.c_str());
}

// Replaces only the text between the parentheses and returns any line it cannot read unchanged.
// For a name ending in "_2.25x1.25in", CUPS gives 5715 by 3175 hundredths of a millimetre, which
// becomes "(2.25x1.25in or 57.15x31.75mm)".
std::string ExactMediaLine(const std::string &line) {
  const std::string head = "  -o media=";
  if (line.rfind(head, 0) != 0) {
    return line;
  }
  const std::size_t name_end = line.find(' ', head.size());
  if (name_end == std::string::npos || line.compare(name_end, 2, " (") != 0) {
    return line;
  }
  const std::size_t close = line.find(')', name_end);
  const std::string name = line.substr(head.size(), name_end - head.size());
  // The result points into storage that CUPS owns: it is not freed here, and a later lookup may
  // overwrite it.
  const pwg_media_t *pwg = pwgMediaForPWG(name.c_str());
  if (close == std::string::npos || !pwg || pwg->width <= 0 || pwg->length <= 0) {
    return line;
  }
  const std::string in =
      Decimal(pwg->width / 2540.0, 3) + "x" + Decimal(pwg->length / 2540.0, 3) + "in";
  const std::string mm =
      Decimal(pwg->width / 100.0, 2) + "x" + Decimal(pwg->length / 100.0, 2) + "mm";
  // The unit the size is named in comes first, since the other one is converted and may be
  // rounded.
  const bool metric = name.size() > 2 && name.compare(name.size() - 2, 2, "mm") == 0;
  const std::string text = metric ? mm + " or " + in : in + " or " + mm;
  // The rest of the line is taken from the closing parenthesis on, so anything PAPPL put behind it
  // is kept.
  return line.substr(0, name_end) + " (" + text + line.substr(close);
}

// run() is called exactly once on each path, and its status is returned whatever the rewriting
// finds.
int WithExactSizes(int argc, char *argv[], const std::function<int()> &run) {
  const bool status_line = argc >= 2 && std::strcmp(argv[1], "status") == 0;
  if (argc < 2 || (std::strcmp(argv[1], "options") != 0 && !status_line)) {
    return run();
  }
  // Memory, not a pipe: a server that "options" starts for itself inherits
  // it and would hold it open.
  std::fflush(stdout);
  // The close-on-exec flag holds for this descriptor only. The copy that dup2 puts on standard
  // output does not carry it, so a program started by run() still has a standard output.
  const int capture = memfd_create("options", MFD_CLOEXEC);
  const int saved = capture >= 0 ? dup(STDOUT_FILENO) : -1;
  // If the capture cannot be set up, standard output is still the original one, and the command
  // runs with PAPPL's plain output.
  if (saved < 0 || dup2(capture, STDOUT_FILENO) < 0) {
    if (saved >= 0) {
      close(saved);
    }
    if (capture >= 0) {
      close(capture);
    }
    return run();
  }
  const int status = run();
  // Text still in stdio's buffer has to reach the capture before standard output is switched back;
  // otherwise it would be printed unchanged and out of order.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buffer[4096];
  // The writes left the shared file position at the end, so reading goes by explicit offset. The
  // number of bytes already gathered is the next offset; end of file or an error ends the loop.
  for (ssize_t n;
       (n = pread(capture, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(capture);
  time_t started = 0;
  // Only a successful "status" asks for the start time; otherwise it stays 0, and StatusLine is
  // given that.
  http_t *server = status_line && status == 0 ? ConnectServer(argv[0]) : nullptr;
  if (server) {
    started = ServerStarted(server);
    httpClose(server);
  }
  // Asked after run(), because the server may have been started by the command itself. An empty
  // string turns off the added default lines below.
  const std::string defaults =
      status_line || status != 0 ? std::string() : PrinterDefaults(argc, argv);
  // The newline is written back only where there was one, so a last line without it stays so. In
  // that case start moves past the end and the loop stops.
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end;
    const std::string line = out.substr(start, end - start);
    // PAPPL lists the darkness and speed without the printer's own.
    if (!defaults.empty() &&
        (line.rfind("  -o print-speed=", 0) == 0 || line.rfind("  -o printer-darkness=", 0) == 0)) {
      // "  -o " is five characters long, so this cuts out the name up to the "=", such as
      // "print-speed".
      const std::string name = line.substr(5, line.find('=') - 5);
      const std::size_t at = defaults.find("\n" + name + "=");
      if (at != std::string::npos) {
        // Skips the newline, the name and the "=". In "\nprint-speed=4in\n" the match is at 0 and
        // the value starts at 0 + 11 + 2 = 13.
        const std::size_t value = at + name.size() + 2;
        // An additional line, put in front of PAPPL's own, which is still printed below.
        std::printf("  -o %s=%s (default)\n", name.c_str(),
                    defaults.substr(value, defaults.find('\n', value) - value).c_str());
      }
    }
    std::fputs((status_line ? StatusLine(line, started) : ExactMediaLine(line)).c_str(), stdout);
    if (end < out.size()) {
      std::fputc('\n', stdout);
    }
    start = end + 1;
  }
  return status;
}

void SetListenName(const std::string &name) {
  // Every interface: this machine reaches it as localhost.
  g_listen_name = name.empty() || name == "*" ? "localhost" : name;
}

// On false nothing has been sent, and the operation is left for the caller to handle.
bool AnswerAddress(pappl_client_t *client) {
  if (papplClientGetOperation(client) != kGetAddress) {
    return false;
  }
  const int port = papplSystemGetPort(papplClientGetSystem(client));
  // An IPv6 address needs brackets in a URI to keep its colons apart from the port: "::1" becomes
  // "[::1]", and a name that already has them is left alone. front() is reached only after a colon
  // was found, so the string is not empty.
  const bool ipv6 = g_listen_name.find(':') != std::string::npos && g_listen_name.front() != '[';
  const std::string host = ipv6 ? "[" + g_listen_name + "]" : g_listen_name;
  const std::string uri = "http://" + host + ":" + std::to_string(port) + "/";
  // The response belongs to the client object; this code only adds to it and does not delete it.
  ipp_t *response = papplClientRespondIPP(client, IPP_STATUS_OK, nullptr);
  ippAddString(response, IPP_TAG_SYSTEM, IPP_TAG_URI, kAddressAttr, nullptr, uri.c_str());
  return true;
}

// A failed command keeps its status and gets no further output. Sub-commands other than "options"
// and "status" pass through without a connection being made.
int ShowMore(int argc, char *argv[], int status) {
  if (status != 0 || argc < 2) {
    return status;
  }
  const bool options = std::strcmp(argv[1], "options") == 0;
  if (!options && std::strcmp(argv[1], "status") != 0) {
    return status;
  }
  http_t *http = ConnectServer(argv[0]);
  const std::string name = PrinterOption(argc, argv);
  if (!options) {
    if (http) {
      ShowAddress(http);
    }
    // Called without a server too, with a null connection, and its result becomes the exit status.
    // It has to come before httpClose because it is handed the connection.
    status = FinishStatus(http, name, status);
    if (http) {
      httpClose(http);
    }
    return status;
  }
  // With no server to ask, PAPPL's own listing stands alone and the status is unchanged.
  if (!http) {
    return status;
  }
  ipp_t *printer = AskPrinter(http, name);
  ShowVendorOptions(printer);
  ippDelete(printer);
  httpClose(http);
  return status;
}

// The parameter is unused and is there for the callback's signature. The text is fixed, so a new
// sub-command or setting has to be added here by hand. fputs prints it as it stands, so a percent
// sign would need no doubling.
void Usage(void *) {
  std::fputs(
      "Usage: druv-printer-app SUB-COMMAND [OPTIONS] [FILENAME]\n"
      "       druv-printer-app [OPTIONS] [FILENAME]\n"
      "       druv-printer-app [OPTIONS] -\n"
      "\n"
      "A printer application for DRUV thermal label printers.  Commands other\n"
      "than \"server\" start a server of their own when none is running.\n"
      "\n"
      "Sub-commands:\n"
      "  add PRINTER      Add a printer (-d, -m, -v; defaults with -o).\n"
      "  cancel           Cancel one or more jobs.\n"
      "  default          Set the default printer.\n"
      "  delete           Delete a printer.\n"
      "  devices          List devices.\n"
      "  drivers          List drivers.\n"
      "  jobs             List jobs.\n"
      "  modify           Modify a printer's defaults (-o).\n"
      "  options          List a printer's options and label settings with their values.\n"
      "  pause            Pause printing for a printer.\n"
      "  printers         List printers.\n"
      "  resume           Resume printing for a printer.\n"
      "  server           Run a server.\n"
      "  shutdown         Shutdown a running server.\n"
      "  status           Show whether the server runs and its web address, or a\n"
      "                   printer's state (-d).\n"
      "  submit           Submit a file for printing.\n"
      "\n"
      "Options:\n"
      "  -a               Cancel all jobs (cancel).\n"
      "  -d PRINTER       Specify printer.\n"
      "  -j JOB-ID        Specify job ID (cancel).\n"
      "  -m DRIVER-NAME   Specify driver (add/modify).\n"
      "  -n COPIES        Specify number of copies (submit).\n"
      "  -o NAME=VALUE    Specify option (add,modify,server,submit).\n"
      "  -t TITLE         Specify the job's name (submit).\n"
      "  -u URI           Specify ipp: or ipps: printer/server.\n"
      "  -v DEVICE-URI    Specify the device (add/modify): socket://HOST[:PORT],\n"
      "                   HOST:PORT, usb://..., or file:///FOLDER (a new file per\n"
      "                   job) or file:///FILE.\n"
      "  --help           Show this help.\n"
      "  --version        Show the program version.\n"
      "\n"
      "Printer settings (add/modify -o): label-mode=tear-off|peel-off|cutter|rewind,\n"
      "  label-tear-offset=LENGTH (2mm, 0.1in), printer-darkness=0..100,\n"
      "  print-speed=LENGTH, media=SIZE, media-type=labels|continuous|black-mark,\n"
      "  and the label settings \"options\" lists (druv-...).  A value a printer\n"
      "  does not support is refused and nothing is changed.\n"
      "\n"
      "Server settings (server -o): server-port=N, listen-hostname=NAME,\n"
      "  state-directory=DIR, spool-directory=DIR, log-file=FILE|-|syslog,\n"
      "  log-level=fatal|error|warn|info|debug, auth-service=PAM-SERVICE,\n"
      "  admin-group=GROUP, max-connections=N (100), request-timeout=SECONDS (60),\n"
      "  max-upload-size=BYTES (256M; k, M, G), max-completed-jobs=N (the ended\n"
      "  jobs each printer keeps, 1-100000).\n",
      stdout);
}

}  // namespace druvapp
