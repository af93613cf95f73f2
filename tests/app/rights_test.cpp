// The README's table of who may do what ("Who may change what"), walked
// whole: every IPP operation the server lists in operations-supported, and
// every page its web interface links to, asked by the server's own user,
// by another local user over loopback TCP and the command line's socket,
// and by a client from another address (a network namespace joined by a
// veth pair).  An operation or page the server offers that the table here
// does not list fails the test, so that nothing new slips in unruled.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "as_user.h"
#include "fake_printer.h"

namespace {

using druvapptest::AppServer;
using druvapptest::Endpoint;
using druvapptest::ExchangeAs;
using druvapptest::FakePrinter;
using druvapptest::kDaemon;
using druvapptest::kNobody;
using druvapptest::Netns;
using druvapptest::ParseReply;
using druvapptest::Reply;

// Who may, as the README's table says.
enum class Rule {
  kOpen,    // anyone, from any address
  kSubmit,  // a new job or a look at the jobs: any user of this machine, and
            // anyone from another address
  kPrint,   // any user of this machine (from another address with a login)
  kOwn,     // the same, for one's own job or subscription; someone else's
            // (the owner's here) needs a login
  kAdmin,   // the server's own user and root; everyone else logs in
};

const char *RuleName(Rule rule) {
  return rule == Rule::kOpen     ? "open"
         : rule == Rule::kSubmit ? "a new job, from any address"
         : rule == Rule::kPrint  ? "any local user"
         : rule == Rule::kOwn    ? "one's own only"
                                 : "login";
}

enum class Target { kPrinter, kSystem };

// PAPPL's own operations (its base.h keeps the names to itself).
constexpr auto kFindDevices = static_cast<ipp_op_t>(0x402B);
constexpr auto kFindDrivers = static_cast<ipp_op_t>(0x402C);

struct Operation {
  Target target;
  ipp_op_t op;
  Rule rule;
  bool owner_sends = true;  // false where the owner's answer would end the test's server
};

constexpr Operation OnPrinter(ipp_op_t op, Rule rule) { return {Target::kPrinter, op, rule}; }
constexpr Operation OnSystem(ipp_op_t op, Rule rule, bool owner_sends = true) {
  return {Target::kSystem, op, rule, owner_sends};
}

using enum Rule;

// In the order they are sent: what undoes the setup (cancel, delete,
// release) comes after what needs it.
constexpr Operation kOperations[] = {
    OnPrinter(IPP_OP_GET_PRINTER_ATTRIBUTES, kOpen),
    OnPrinter(IPP_OP_GET_PRINTER_SUPPORTED_VALUES, kOpen),
    OnPrinter(IPP_OP_VALIDATE_JOB, kSubmit),
    OnPrinter(IPP_OP_PRINT_JOB, kSubmit),
    OnPrinter(IPP_OP_CREATE_JOB, kSubmit),
    OnPrinter(IPP_OP_GET_JOBS, kSubmit),
    OnPrinter(IPP_OP_GET_JOB_ATTRIBUTES, kOwn),
    OnPrinter(IPP_OP_SEND_DOCUMENT, kOwn),
    OnPrinter(IPP_OP_CLOSE_JOB, kOwn),
    OnPrinter(IPP_OP_HOLD_JOB, kOwn),
    OnPrinter(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, kPrint),
    OnPrinter(IPP_OP_CREATE_JOB_SUBSCRIPTIONS, kOwn),
    OnPrinter(IPP_OP_GET_SUBSCRIPTIONS, kPrint),
    OnPrinter(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES, kOwn),
    OnPrinter(IPP_OP_GET_NOTIFICATIONS, kOwn),
    OnPrinter(IPP_OP_RENEW_SUBSCRIPTION, kOwn),
    OnPrinter(IPP_OP_SET_PRINTER_ATTRIBUTES, kAdmin),
    OnPrinter(IPP_OP_IDENTIFY_PRINTER, kAdmin),
    OnPrinter(IPP_OP_HOLD_NEW_JOBS, kAdmin),
    OnPrinter(IPP_OP_RELEASE_HELD_NEW_JOBS, kAdmin),
    OnPrinter(IPP_OP_DISABLE_PRINTER, kAdmin),
    OnPrinter(IPP_OP_ENABLE_PRINTER, kAdmin),
    OnPrinter(IPP_OP_PAUSE_PRINTER, kAdmin),
    OnPrinter(IPP_OP_PAUSE_PRINTER_AFTER_CURRENT_JOB, kAdmin),
    OnPrinter(IPP_OP_RESUME_PRINTER, kAdmin),
    // Cancel-My-Jobs cancels the caller's own jobs only (the owner's held
    // job stays, see CancelMyJobs below).
    OnPrinter(IPP_OP_CANCEL_MY_JOBS, kPrint),
    OnPrinter(IPP_OP_CANCEL_CURRENT_JOB, kAdmin),
    OnPrinter(IPP_OP_RELEASE_JOB, kOwn),
    OnPrinter(IPP_OP_CANCEL_JOB, kOwn),
    OnPrinter(IPP_OP_CANCEL_JOBS, kAdmin),

    OnSystem(IPP_OP_GET_SYSTEM_ATTRIBUTES, kOpen),
    // Listed by PAPPL, answered with operation-not-supported to everyone.
    OnSystem(IPP_OP_GET_SYSTEM_SUPPORTED_VALUES, kOpen),
    OnSystem(IPP_OP_GET_PRINTERS, kOpen),
    OnSystem(IPP_OP_GET_PRINTER_ATTRIBUTES, kOpen),
    OnSystem(IPP_OP_CUPS_GET_PRINTERS, kOpen),
    OnSystem(IPP_OP_CUPS_GET_DEFAULT, kOpen),
    // The command line's question for the web address (the app's own).
    OnSystem(static_cast<ipp_op_t>(0x4D01), kOpen),
    OnSystem(IPP_OP_GET_SUBSCRIPTIONS, kPrint),
    OnSystem(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES, kOwn),
    OnSystem(IPP_OP_GET_NOTIFICATIONS, kOwn),
    OnSystem(IPP_OP_RENEW_SUBSCRIPTION, kOwn),
    OnSystem(IPP_OP_CREATE_SYSTEM_SUBSCRIPTIONS, kAdmin),
    OnSystem(IPP_OP_SET_SYSTEM_ATTRIBUTES, kAdmin),
    OnSystem(kFindDrivers, kAdmin),
    OnSystem(kFindDevices, kAdmin),
    OnSystem(IPP_OP_CREATE_PRINTER, kAdmin),
    OnSystem(IPP_OP_DELETE_PRINTER, kAdmin),
    OnSystem(IPP_OP_DISABLE_ALL_PRINTERS, kAdmin),
    OnSystem(IPP_OP_ENABLE_ALL_PRINTERS, kAdmin),
    OnSystem(IPP_OP_PAUSE_ALL_PRINTERS, kAdmin),
    OnSystem(IPP_OP_PAUSE_ALL_PRINTERS_AFTER_CURRENT_JOB, kAdmin),
    OnSystem(IPP_OP_RESUME_ALL_PRINTERS, kAdmin),
    OnSystem(IPP_OP_CANCEL_SUBSCRIPTION, kOwn),
    OnPrinter(IPP_OP_CANCEL_SUBSCRIPTION, kOwn),
    OnSystem(IPP_OP_SHUTDOWN_ALL_PRINTERS, kAdmin, false),
};

// A page: who may look, and who may post its forms (the same unless
// said).  Paths as the pages link them, with any printer's name as P and
// a job's number as N.
struct Page {
  constexpr Page(const char *path, Rule both) : Page(path, both, both) {}
  constexpr Page(const char *path, Rule look, Rule post) : path(path), look(look), post(post) {}
  const char *path;
  Rule look;
  Rule post;
};

constexpr Page kPages[] = {
    {"/", kOpen},  // no form: a post shows the page
    {"/addprinter", kAdmin},
    {"/config", kAdmin},
    {"/security", kAdmin},
    {"/logs", kAdmin},
    {"/logfile.txt", kAdmin},
    {"/P", kOpen, kAdmin},  // the printer's page; its buttons: pause, test page, ...
    {"/P/", kOpen, kAdmin},
    {"/P/cancelall", kAdmin},
    {"/P/config", kAdmin},
    {"/P/delete", kAdmin},
    {"/P/jobs", kAdmin},
    {"/P/media", kAdmin},
    {"/P/printing", kAdmin},
    {"/P/commands", kAdmin},
    {"/P/label", kAdmin},
    // Looking is open, and so is an upload (it prints nothing); Print and
    // Cancel ask what Release-Job and Cancel-Job ask (guard_test.cpp).
    {"/P/preview", kOpen},
    {"/P/preview/N", kOpen},
};

// Pages PAPPL 1.3.1 can add that no page of the app's links to: probed
// as well, so that one the server turns on is not missed.
constexpr const char *kUnlinkedPages[] = {
    "/logs",        "/logfile.txt", "/network",         "/network-wifi",
    "/tls-new-crt", "/tls-new-csr", "/tls-install-crt", "/labels/supplies",
};

// Who asks, and how.
struct Actor {
  const char *name;
  uid_t uid;
  bool socket;  // the command line's socket, else TCP
  bool remote;  // from the network namespace
};

// What the table allows this actor.
bool Allowed(Rule rule, const Actor &actor) {
  if (actor.uid == kNobody) {
    return true;  // the server's own user
  }
  if (actor.socket) {
    return false;  // another user cannot reach the owner's socket at all
  }
  if (actor.remote) {
    // Anything else asks for TLS first (426); over TLS a new job then gets
    // in without a login (dnssd_test.cpp prints through CUPS so), all else
    // needs the login.
    return rule == Rule::kOpen;
  }
  return rule == Rule::kOpen || rule == Rule::kSubmit || rule == Rule::kPrint;
}

// What the setup made for the operations to act on.
struct Setup {
  std::string host;
  int port = 0;
  int held_job = 0;      // the owner's, held
  int stuck_job = 0;     // the owner's, processing on the printer that reads nothing
  int subscription = 0;  // the owner's
  int spare_id = 0;      // a printer for Delete-Printer
};

std::string PrinterUri(const Setup &setup, const std::string &printer) {
  return "ipp://" + setup.host + ":" + std::to_string(setup.port) + "/ipp/print/" + printer;
}

// The operation's own attributes, and its document where it takes one.
std::string AddOperationAttributes(ipp_t *request, const Operation &row, const Setup &setup) {
  auto keyword = [&](ipp_tag_t group, const char *name, const char *value) {
    ippAddString(request, group, IPP_TAG_KEYWORD, name, nullptr, value);
  };
  auto integer = [&](ipp_tag_t group, const char *name, int value) {
    ippAddInteger(request, group, IPP_TAG_INTEGER, name, value);
  };
  std::string document;
  switch (static_cast<int>(row.op)) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_SEND_DOCUMENT:
      if (row.op == IPP_OP_SEND_DOCUMENT) {
        integer(IPP_TAG_OPERATION, "job-id", setup.held_job);
        ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
      }
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   "image/png");
      if (row.op != IPP_OP_VALIDATE_JOB) {
        document = druvtest::ReadFile(std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png");
      }
      if (row.op == IPP_OP_PRINT_JOB) {
        keyword(IPP_TAG_JOB, "job-hold-until", "indefinite");
      }
      break;
    case IPP_OP_CREATE_JOB:
      keyword(IPP_TAG_JOB, "job-hold-until", "indefinite");
      break;
    case IPP_OP_GET_JOB_ATTRIBUTES:
    case IPP_OP_CLOSE_JOB:
    case IPP_OP_HOLD_JOB:
    case IPP_OP_RELEASE_JOB:
    case IPP_OP_CANCEL_JOB:
      integer(IPP_TAG_OPERATION, "job-id", setup.held_job);
      break;
    case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
    case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
    case IPP_OP_CREATE_SYSTEM_SUBSCRIPTIONS:
      if (row.op == IPP_OP_CREATE_JOB_SUBSCRIPTIONS) {
        integer(IPP_TAG_OPERATION, "notify-job-id", setup.held_job);
      }
      keyword(IPP_TAG_SUBSCRIPTION, "notify-pull-method", "ippget");
      keyword(IPP_TAG_SUBSCRIPTION, "notify-events", "job-state-changed");
      break;
    case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES:
    case IPP_OP_RENEW_SUBSCRIPTION:
    case IPP_OP_CANCEL_SUBSCRIPTION:
      integer(IPP_TAG_OPERATION, "notify-subscription-id", setup.subscription);
      break;
    case IPP_OP_GET_NOTIFICATIONS:
      integer(IPP_TAG_OPERATION, "notify-subscription-ids", setup.subscription);
      ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 0);
      break;
    case IPP_OP_SET_PRINTER_ATTRIBUTES:
      ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, "changed");
      break;
    case IPP_OP_SET_SYSTEM_ATTRIBUTES:
      ippAddString(request, IPP_TAG_SYSTEM, IPP_TAG_TEXT, "system-location", nullptr, "changed");
      break;
    case IPP_OP_IDENTIFY_PRINTER:
      keyword(IPP_TAG_OPERATION, "identify-actions", "sound");
      break;
    case kFindDevices:
      keyword(IPP_TAG_OPERATION, "smi55357-device-type", "usb");
      break;
    case IPP_OP_CREATE_PRINTER:
      ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "made");
      keyword(IPP_TAG_PRINTER, "smi55357-driver", "druv_2inch-203dpi");
      // A path the server refuses, naming what it finds there: only to a
      // client that may add printers.
      ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "smi55357-device-uri", nullptr,
                   "file:///dev/null/made.prn");
      break;
    case IPP_OP_DELETE_PRINTER:
      integer(IPP_TAG_OPERATION, "printer-id", setup.spare_id);
      break;
    default:
      break;
  }
  return document;
}

// The request of one operation, as HTTP.
std::string OperationRequest(const Operation &row, const Setup &setup) {
  ipp_t *request = ippNewRequest(row.op);
  const std::string printer = row.op == IPP_OP_CANCEL_CURRENT_JOB ? "stuck" : "labels";
  const std::string resource =
      row.target == Target::kSystem ? "/ipp/system" : "/ipp/print/" + printer;
  const std::string uri =
      row.target == Target::kSystem
          ? "ipp://" + setup.host + ":" + std::to_string(setup.port) + "/ipp/system"
          : PrinterUri(setup, printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI,
               row.target == Target::kSystem ? "system-uri" : "printer-uri", nullptr, uri.c_str());
  const std::string document = AddOperationAttributes(request, row, setup);
  const std::string body = druvapptest::Wire(request) + document;
  return "POST " + resource + " HTTP/1.1\r\nHost: " + setup.host + ":" +
         std::to_string(setup.port) +
         "\r\nContent-Type: application/ipp\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An answer as the table sees it: let in (whatever the operation's own
// status), refused for want of a login, or something else.
enum class Verdict { kIn, kRefused, kBroken };

// The IPP status of an answer's body; -1 without one.
int IppStatus(const Reply &reply) {
  if (reply.body.size() < 8) {
    return -1;
  }
  return (static_cast<unsigned char>(reply.body[2]) << 8) |
         static_cast<unsigned char>(reply.body[3]);
}

Verdict Judge(const Reply &reply, bool ipp) {
  // 0: no connection at all; a page redirected (301) goes to its https:
  // address, where a login is asked.
  if (reply.status == 0 || reply.status == 401 || reply.status == 403 || reply.status == 426 ||
      (reply.status == 301 && !ipp)) {
    return Verdict::kRefused;
  }
  // 206: the log file, from where the client's copy ends; 303: a form
  // taken, then the page again.
  if (reply.status != 200 && !((reply.status == 206 || reply.status == 303) && !ipp)) {
    return Verdict::kBroken;
  }
  if (!ipp) {
    return Verdict::kIn;
  }
  const int status = IppStatus(reply);
  if (status < 0) {
    return Verdict::kBroken;
  }
  return status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                 status == IPP_STATUS_ERROR_NOT_AUTHORIZED
             ? Verdict::kRefused
             : Verdict::kIn;
}

std::string Describe(const Reply &reply, bool ipp) {
  std::string text = "HTTP " + std::to_string(reply.status);
  if (const int status = IppStatus(reply); ipp && status >= 0) {
    text += std::string(", ") + ippErrorString(static_cast<ipp_status_t>(status));
  }
  return text;
}

// One IPP request of the owner's over the command line's socket; its
// response.
ipp_t *OwnerAsk(const AppServer &server, ipp_t *request, const std::string &document = "") {
  http_t *http = httpConnect2(server.socket_path().c_str(), 0, nullptr, AF_UNSPEC,
                              HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) {
    ippDelete(request);
    return nullptr;
  }
  std::string file;
  if (!document.empty()) {
    file = server.dir().file("tmp/document.png");
    druvtest::WriteFile(file, document);
  }
  ipp_t *response = file.empty() ? cupsDoRequest(http, request, "/ipp/print")
                                 : cupsDoFileRequest(http, request, "/ipp/print", file.c_str());
  httpClose(http);
  return response;
}

int IntegerOf(ipp_t *response, const char *name) {
  return ippGetInteger(ippFindAttribute(response, name, IPP_TAG_INTEGER), 0);
}

// The owner's held job on a printer, sent as `user`; its id.
int OwnersJob(const AppServer &server, const std::string &printer, bool hold) {
  ipp_t *request = druvapptest::PrinterRequest(IPP_OP_PRINT_JOB, server.uri(printer), 0, "nobody");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "image/png");
  if (hold) {
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  }
  ipp_t *response =
      OwnerAsk(server, request,
               druvtest::ReadFile(std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png"));
  const int id = IntegerOf(response, "job-id");
  ippDelete(response);
  return id;
}

int OwnersJobState(const AppServer &server, int job_id) {
  ipp_t *response = OwnerAsk(
      server, druvapptest::PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, server.uri("stuck"), job_id));
  const int state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
  ippDelete(response);
  return state;
}

// The operations the server lists for a printer and for the system.
std::set<int> OperationsSupported(const AppServer &server, bool system) {
  ipp_t *request =
      ippNewRequest(system ? IPP_OP_GET_SYSTEM_ATTRIBUTES : IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, system ? "system-uri" : "printer-uri",
               nullptr, system ? "ipp://localhost/ipp/system" : server.uri("labels").c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "operations-supported");
  ipp_t *response = OwnerAsk(server, request);
  std::set<int> ops;
  ipp_attribute_t *list = ippFindAttribute(response, "operations-supported", IPP_TAG_ENUM);
  for (int i = 0; i < ippGetCount(list); ++i) {
    ops.insert(ippGetInteger(list, i));
  }
  ippDelete(response);
  return ops;
}

// A test server with what the operations act on: a printer, a printer
// that takes the connection and reads nothing (its job stays processing),
// a spare printer to delete, the owner's held job and subscription.
struct TableServer {
  AppServer server;
  FakePrinter stalled{FakePrinter::Mode::kStall};
  Setup setup;
  std::string error;

  // Held and stuck jobs would hold up the server's shutdown.
  ~TableServer() {
    for (const char *printer : {"labels", "stuck"}) {
      ippDelete(OwnerAsk(server, druvapptest::PrinterRequest(IPP_OP_CANCEL_JOBS,
                                                             server.uri(printer), 0, "nobody")));
    }
  }

  bool Start(const std::string &listen) {
    if (!listen.empty()) {
      server.Listen(listen);
    }
    if (!server.Start() || !server.AddPrinter("labels", "druv_4inch-203dpi").empty() ||
        !server.AddPrinterAt("stuck", "druv_4inch-203dpi", stalled.uri()).empty() ||
        !server.AddPrinter("spare", "druv_2inch-203dpi").empty()) {
      return false;
    }
    setup.host = server.host();
    setup.port = server.port();
    setup.held_job = OwnersJob(server, "labels", true);
    setup.stuck_job = OwnersJob(server, "stuck", false);
    ipp_t *request = druvapptest::PrinterRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS,
                                                 server.uri("labels"), 0, "nobody");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
                 "job-state-changed");
    ipp_t *response = OwnerAsk(server, request);
    setup.subscription = IntegerOf(response, "notify-subscription-id");
    ippDelete(response);
    // The third printer of a new server.  (PAPPL 1.3 numbers its printers
    // from 1, but reports printer-id 0 for a new one until a restart.)
    setup.spare_id = 3;
    for (int i = 0; i < 100 && OwnersJobState(server, setup.stuck_job) != IPP_JSTATE_PROCESSING;
         ++i) {
      usleep(50000);
    }
    if (setup.held_job <= 0 || setup.stuck_job <= 0 || setup.subscription <= 0 ||
        setup.spare_id <= 0) {
      error = "setup: held job " + std::to_string(setup.held_job) + ", stuck job " +
              std::to_string(setup.stuck_job) + ", subscription " +
              std::to_string(setup.subscription) + ", spare printer " +
              std::to_string(setup.spare_id);
      return false;
    }
    return true;
  }
};

// Every operation as each actor; the rows that did not answer as the table
// says.
std::vector<std::string> WalkOperations(TableServer &table, const std::vector<Actor> &actors,
                                        const std::string &netns) {
  std::vector<std::string> wrong;
  const Endpoint tcp{table.setup.host, table.setup.port, ""};
  const Endpoint socket{"", 0, table.server.socket_path()};
  for (const Actor &actor : actors) {
    std::vector<std::string> requests;
    std::vector<const Operation *> sent;
    for (const Operation &row : kOperations) {
      if (actor.uid != kNobody || row.owner_sends) {
        requests.push_back(OperationRequest(row, table.setup));
        sent.push_back(&row);
      }
    }
    const auto replies =
        ExchangeAs(actor.uid, actor.remote ? netns : "", actor.socket ? socket : tcp, requests);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Reply reply = ParseReply(replies[i]);
      const Verdict verdict = Judge(reply, true);
      const bool allowed = Allowed(sent[i]->rule, actor);
      if (verdict != (allowed ? Verdict::kIn : Verdict::kRefused)) {
        wrong.push_back(std::string(actor.name) + ": " + ippOpString(sent[i]->op) +
                        (sent[i]->target == Target::kSystem ? " (system)" : "") + " is " +
                        RuleName(sent[i]->rule) + ", answered " + Describe(reply, true));
      }
    }
  }
  return wrong;
}

// The pages the web interface links to from its home pages, as the owner
// sees them, with numbers as N.
std::set<std::string> LinkedPages(const Setup &setup) {
  std::set<std::string> seen;
  std::vector<std::string> queue = {"/", "/labels/",
                                    "/labels/preview/" + std::to_string(setup.held_job)};
  queue.insert(queue.end(), std::begin(kUnlinkedPages), std::end(kUnlinkedPages));
  auto normal = [](std::string path) {
    path = path.substr(0, path.find_first_of("?#"));
    for (const std::string printer : {"/labels", "/stuck", "/spare"}) {
      if (path.rfind(printer, 0) == 0 &&
          (path.size() == printer.size() || path[printer.size()] == '/')) {
        path = "/P" + path.substr(printer.size());
      }
    }
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(path[i]))) {
        out += 'N';
        while (i + 1 < path.size() && std::isdigit(static_cast<unsigned char>(path[i + 1]))) {
          ++i;
        }
      } else {
        out += path[i];
      }
    }
    return out;
  };
  for (std::size_t next = 0; next < queue.size() && next < 200; ++next) {
    const std::string path = queue[next];
    if (seen.count(normal(path))) {
      continue;
    }
    const Reply page =
        druvapptest::HttpAs(kNobody, "", setup.host, setup.port, path.substr(0, path.find('?')));
    if (page.status != 200) {
      continue;  // not there, or a redirect to a page of the list
    }
    seen.insert(normal(path));
    for (const char *key : {"href=\"", "action=\""}) {
      for (std::size_t at = page.body.find(key); at != std::string::npos;
           at = page.body.find(key, at + 1)) {
        const std::size_t start = at + std::strlen(key);
        std::string link = page.body.substr(start, page.body.find('"', start) - start);
        const std::string prefix = "http://" + setup.host + ":" + std::to_string(setup.port);
        if (link.rfind(prefix, 0) == 0) {
          link = link.substr(prefix.size());
        }
        // Pictures, style and scripts are no pages; other sites are not ours.
        static const char *const kNotPages[] = {".png", ".css", ".js", ".ico", ".txt", ".log"};
        const std::string bare = link.substr(0, link.find_first_of("?#"));
        const bool asset = std::any_of(std::begin(kNotPages), std::end(kNotPages), [&](auto ext) {
          return bare.size() > std::strlen(ext) &&
                 bare.compare(bare.size() - std::strlen(ext), std::string::npos, ext) == 0;
        });
        const bool text = std::none_of(link.begin(), link.end(), [](char c) {
          return std::isspace(static_cast<unsigned char>(c)) != 0;
        });
        if (link.empty() || link[0] != '/' || link.rfind("//", 0) == 0 || asset || !text) {
          continue;
        }
        queue.push_back(link);
      }
    }
  }
  return seen;
}

// Every page as each actor: looked at, and its form posted (with a form
// token taken from the printer's page, where anyone may take one).
std::vector<std::string> WalkPages(const Setup &setup, const std::vector<Actor> &actors,
                                   const std::string &netns, const std::string &socket_path) {
  std::vector<std::string> wrong;
  for (const Actor &actor : actors) {
    const Endpoint to =
        actor.socket ? Endpoint{"", 0, socket_path} : Endpoint{setup.host, setup.port, ""};
    const std::string space = actor.remote ? netns : "";
    const std::string token = druvapptest::Session(
        ParseReply(ExchangeAs(kNobody, space, {setup.host, setup.port, ""},
                              {druvapptest::HttpRequest(setup.host, setup.port, "/labels/")})
                       .front())
            .body);
    std::vector<std::string> requests;
    std::vector<std::pair<const Page *, bool>> sent;
    for (const Page &page : kPages) {
      std::string path = page.path;
      if (path.rfind("/P", 0) == 0) {
        path.replace(0, 2, "/labels");
      }
      if (const std::size_t n = path.find('N'); n != std::string::npos) {
        path.replace(n, 1, std::to_string(setup.held_job));
      }
      requests.push_back(druvapptest::HttpRequest(setup.host, setup.port, path));
      sent.emplace_back(&page, false);
      // The owner's posts would change what the other rows look at.
      if (actor.uid != kNobody) {
        requests.push_back(
            druvapptest::HttpRequest(setup.host, setup.port, path, "session=" + token));
        sent.emplace_back(&page, true);
      }
    }
    const auto replies = ExchangeAs(actor.uid, space, to, requests);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto &[page, post] = sent[i];
      const Reply reply = ParseReply(replies[i]);
      const Rule rule = post ? page->post : page->look;
      const bool allowed = Allowed(rule, actor);
      if (Judge(reply, false) != (allowed ? Verdict::kIn : Verdict::kRefused)) {
        wrong.push_back(std::string(actor.name) + ": " + (post ? "POST " : "GET ") + page->path +
                        " is " + RuleName(rule) + ", answered " + Describe(reply, false));
      }
    }
  }
  return wrong;
}

class RightsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) {
      GTEST_SKIP() << "needs root: the server runs as nobody and the clients as other users";
    }
  }

  // The remote column: `walk` on a server of its own that a client in a
  // network namespace reaches, with the namespace's name; the test is
  // skipped from here where this machine makes no namespace.
  void RemoteColumn(const std::function<void(TableServer &, const std::string &)> &walk) {
    if (!druvapptest::HaveIpNetns()) {
      GTEST_SKIP() << "no \"ip netns\" (iproute2): the remote column is left out";
    }
    Netns net;
    if (!net.ok()) {
      GTEST_SKIP() << "no network namespace with a veth pair here: the remote column is left out";
    }
    TableServer remote;
    ASSERT_TRUE(remote.Start(net.server())) << remote.server.error() << remote.error;
    walk(remote, net.name());
  }
};

const Actor kRemoteActor = {"a client from another address", 0, false, true};

const std::vector<Actor> kLocalActors = {
    {"another user over loopback TCP", kDaemon, false, false},
    {"another user over the socket", kDaemon, true, false},
    {"the owner over loopback TCP", kNobody, false, false},
    {"the owner over the socket", kNobody, true, false},
};

// Every operation the server lists is in the table, and each answers the
// owner, another local user and a client from another address as the table
// says.
TEST_F(RightsTable, EveryOperationAsTheReadmeSays) {
  TableServer local;
  ASSERT_TRUE(local.Start("")) << local.server.error() << local.error << local.server.log();
  for (const bool system : {false, true}) {
    for (const int op : OperationsSupported(local.server, system)) {
      const bool listed =
          std::any_of(std::begin(kOperations), std::end(kOperations), [&](const Operation &row) {
            return row.op == op && (row.target == Target::kSystem) == system;
          });
      EXPECT_TRUE(listed) << ippOpString(static_cast<ipp_op_t>(op)) << " ("
                          << (system ? "system" : "printer")
                          << ") is offered but not in the rights table";
    }
  }
  EXPECT_EQ(WalkOperations(local, kLocalActors, ""), std::vector<std::string>{});
  RemoteColumn([](TableServer &remote, const std::string &netns) {
    EXPECT_EQ(WalkOperations(remote, {kRemoteActor}, netns), std::vector<std::string>{});
  });
  if (HasFailure()) {
    local.server.Keep();
  }
}

// Every page the web interface links to is in the table, and each is shown
// and its form taken as the table says.
TEST_F(RightsTable, EveryPageAsTheReadmeSays) {
  TableServer local;
  ASSERT_TRUE(local.Start("")) << local.server.error() << local.error;
  for (const std::string &path : LinkedPages(local.setup)) {
    const bool listed = std::any_of(std::begin(kPages), std::end(kPages),
                                    [&](const Page &page) { return path == page.path; });
    EXPECT_TRUE(listed) << path << " is linked but not in the rights table";
  }
  const std::string socket_path = local.server.socket_path();
  EXPECT_EQ(WalkPages(local.setup, kLocalActors, "", socket_path), std::vector<std::string>{});
  RemoteColumn([](TableServer &remote, const std::string &netns) {
    EXPECT_EQ(WalkPages(remote.setup, {kRemoteActor}, netns, ""), std::vector<std::string>{});
  });
  if (HasFailure()) {
    local.server.Keep();
  }
}

}  // namespace
