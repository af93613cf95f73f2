// Who may change what, and requests that must not hurt the server: another
// local user and a client from another address against the settings and
// the printer page's buttons, discovery without an mDNS daemon, and
// answers that stay the same size over many requests.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "as_user.h"

namespace {

using druvapptest::AppServer;
using druvapptest::Become;
using druvapptest::HaveIpNetns;
using druvapptest::HttpAs;
using druvapptest::kDaemon;
using druvapptest::kNobody;
using druvapptest::Netns;
using druvapptest::Reply;
using druvapptest::Session;

using druvapptest::kSanitized;

// An IPP request sent by `uid` over the loopback (with a document when
// `file` is named): 0 when it was taken, 1 when refused for want of a login,
// 2 for anything else.  *job_id gets the job's id, when it names one.
int IppAs(uid_t uid, const AppServer &server, ipp_t *request, const std::string &file = "",
          int *job_id = nullptr) {
  int out[2];
  if (pipe(out) != 0) {
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (!Become(uid, "")) {
      _exit(255);
    }
    http_t *http = server.Connect();
    ipp_t *response = file.empty() ? cupsDoRequest(http, request, "/ipp/print")
                                   : cupsDoFileRequest(http, request, "/ipp/print", file.c_str());
    const int id = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
    [[maybe_unused]] const ssize_t written = write(out[1], &id, sizeof id);
    ippDelete(response);
    httpClose(http);
    // libcups reports a 401 it has no password for as a canceled login.
    const ipp_status_t status = cupsLastError();
    _exit(status <= IPP_STATUS_OK_EVENTS_COMPLETE                   ? 0
          : status == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED ? 1
          : status == IPP_STATUS_ERROR_NOT_AUTHORIZED               ? 1
                                                                    : 2);
  }
  close(out[1]);
  ippDelete(request);
  int id = 0;
  if (read(out[0], &id, sizeof id) == sizeof id && job_id) {
    *job_id = id;
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The user is the connection's, not a requesting-user-name.
ipp_t *PrinterRequest(ipp_op_t op, const AppServer &server, const std::string &printer,
                      int job_id = 0) {
  return druvapptest::PrinterRequest(op, server.uri(printer), job_id, nullptr);
}

int SetIntegerAs(uid_t uid, const AppServer &server, const std::string &printer, const char *name,
                 int value) {
  ipp_t *request = PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, server, printer);
  ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_INTEGER, name, value);
  return IppAs(uid, server, request);
}

int SetReadyAs(uid_t uid, const AppServer &server, const std::string &printer,
               const std::vector<const char *> &sizes) {
  ipp_t *request = PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, server, printer);
  ippAddStrings(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-ready",
                static_cast<int>(sizes.size()), nullptr, sizes.data());
  return IppAs(uid, server, request);
}

int SetDarknessAs(uid_t uid, const AppServer &server, const std::string &printer) {
  return SetIntegerAs(uid, server, printer, "printer-darkness-configured", 100);
}

// A held job sent by `uid`; its id, 0 when refused.
int HeldJobAs(uid_t uid, const AppServer &server, const std::string &printer) {
  ipp_t *request = PrinterRequest(IPP_OP_PRINT_JOB, server, printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "image/png");
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  int id = 0;
  return IppAs(uid, server, request, std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png",
               &id) == 0
             ? id
             : 0;
}

int CancelAs(uid_t uid, const AppServer &server, const std::string &printer, int job_id) {
  return IppAs(uid, server, PrinterRequest(IPP_OP_CANCEL_JOB, server, printer, job_id));
}

// Connects to a UNIX socket as `uid`; 0 or the errno.
int ConnectUnixAs(uid_t uid, const std::string &path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!Become(uid, "")) {
      _exit(255);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    _exit(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class Rights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) {
      GTEST_SKIP() << "needs root: the server runs as nobody and the clients as other users";
    }
  }
};

// Each user against the Commands page and the printer page's buttons: the
// server's own user (nobody) and root get in, another local user (daemon)
// is asked to log in and changes nothing.
TEST_F(Rights, AnotherLocalUserCannotChangeTheBlocksOrPauseThePrinter) {
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const int port = server.port();
  const std::string host = server.host();

  struct Case {
    uid_t uid;
    int status;
  };
  for (const Case &c : {Case{0, 200}, Case{kNobody, 200}, Case{kDaemon, 401}}) {
    EXPECT_EQ(HttpAs(c.uid, "", host, port, "/labels/commands").status, c.status) << c.uid;
    EXPECT_EQ(HttpAs(c.uid, "", host, port, "/labels/printing").status, c.status) << c.uid;
  }

  // The other user takes a form token where anyone may (the printer's own
  // page) and posts with it.
  const std::string token = Session(HttpAs(kDaemon, "", host, port, "/labels/").body);
  ASSERT_FALSE(token.empty());
  const std::string blocks =
      "session=" + token + "&StartJob=INJECTED&StartLabel=&EndLabel=&EndJob=";
  EXPECT_EQ(HttpAs(kDaemon, "", host, port, "/labels/commands", blocks).status, 401);
  EXPECT_EQ(
      HttpAs(kDaemon, "", host, port, "/labels/", "session=" + token + "&action=pause-printer")
          .status,
      401);
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-state"), "idle");
  const Reply page = HttpAs(kNobody, "", host, port, "/labels/commands");
  EXPECT_EQ(page.body.find("INJECTED"), std::string::npos);

  // The owner's own button works: the refusal above was the rule, not a
  // broken form.
  const std::string own = Session(HttpAs(kNobody, "", host, port, "/labels/").body);
  EXPECT_EQ(HttpAs(kNobody, "", host, port, "/labels/", "session=" + own + "&action=pause-printer")
                .status,
            200);
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-state"), "stopped");

  // The same through IPP: another user's change is refused, the owner's
  // taken.
  EXPECT_EQ(SetDarknessAs(kDaemon, server, "labels"), 1) << "1: not authorized";
  EXPECT_NE(server.PrinterAttribute("labels", "printer-darkness-configured"), "100");
  EXPECT_EQ(SetDarknessAs(kNobody, server, "labels"), 0);
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-darkness-configured"), "100");
  // The tear offset, which the app sets itself, under the same rule.
  const std::string offset = server.PrinterAttribute("labels", "label-tear-offset-configured");
  ASSERT_NE(offset, "150");
  EXPECT_EQ(SetIntegerAs(kDaemon, server, "labels", "label-tear-offset-configured", 150), 1);
  EXPECT_EQ(server.PrinterAttribute("labels", "label-tear-offset-configured"), offset);
  EXPECT_EQ(SetIntegerAs(kNobody, server, "labels", "label-tear-offset-configured", 150), 0);
  EXPECT_EQ(server.PrinterAttribute("labels", "label-tear-offset-configured"), "150");
  // So are the sizes at hand and a saved size, which the app keeps itself.
  const std::vector<const char *> ready{"oe_4x6-label_4x6in", "custom_intruder_50x30mm"};
  EXPECT_EQ(SetReadyAs(kDaemon, server, "labels", ready), 1);
  EXPECT_EQ(server.PrinterAttribute("labels", "media-supported").find("intruder"),
            std::string::npos);
  EXPECT_EQ(server.PrinterAttribute("labels", "media-ready").find("50x30mm"), std::string::npos);
  EXPECT_EQ(SetReadyAs(kNobody, server, "labels", ready), 0);
  EXPECT_NE(server.PrinterAttribute("labels", "media-supported").find("intruder"),
            std::string::npos);

  // Any local user prints and cancels a job of their own, not another's.
  const int owners_job = HeldJobAs(kNobody, server, "labels");
  const int daemons_job = HeldJobAs(kDaemon, server, "labels");
  ASSERT_GT(owners_job, 0);
  ASSERT_GT(daemons_job, 0);
  EXPECT_EQ(CancelAs(kDaemon, server, "labels", owners_job), 1);
  EXPECT_EQ(CancelAs(kDaemon, server, "labels", daemons_job), 0);
  EXPECT_EQ(CancelAs(kNobody, server, "labels", owners_job), 0);

  // The command line's socket: only the server's own user (and root) can
  // reach it, as PAPPL lets every client of it do anything.
  const std::string socket_path = server.socket_path();
  EXPECT_EQ(ConnectUnixAs(kNobody, socket_path), 0);
  EXPECT_EQ(ConnectUnixAs(kDaemon, socket_path), EACCES);
  if (HasFailure()) {
    server.Keep();
  }
}

// Cancel-My-Jobs as another local user: only that user's own jobs end; a
// list of job-ids naming the owner's job is refused whole, nothing
// canceled.  The owner's Cancel-My-Jobs leaves the other user's job too.
TEST_F(Rights, CancelMyJobsCancelsOnlyTheCallersOwnJobs) {
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const int owners = HeldJobAs(kNobody, server, "labels");
  const int daemons = HeldJobAs(kDaemon, server, "labels");
  const int daemons_second = HeldJobAs(kDaemon, server, "labels");
  ASSERT_GT(owners, 0);
  ASSERT_GT(daemons_second, 0);
  auto cancel_my_jobs = [&](uid_t uid, std::vector<int> ids) {
    ipp_t *request = PrinterRequest(IPP_OP_CANCEL_MY_JOBS, server, "labels");
    if (!ids.empty()) {
      ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-ids",
                     static_cast<int>(ids.size()), ids.data());
    }
    return IppAs(uid, server, request);
  };
  auto state = [&](int id) { return server.JobState("labels", id); };

  EXPECT_EQ(cancel_my_jobs(kDaemon, {owners}), 2) << "2: refused, not for a login";
  EXPECT_EQ(cancel_my_jobs(kDaemon, {daemons, owners}), 2);
  EXPECT_EQ(state(owners), IPP_JSTATE_HELD);
  EXPECT_EQ(state(daemons), IPP_JSTATE_HELD) << "a list refused is refused whole";

  EXPECT_EQ(cancel_my_jobs(kDaemon, {daemons}), 0);
  EXPECT_EQ(state(daemons), IPP_JSTATE_CANCELED);
  EXPECT_EQ(state(daemons_second), IPP_JSTATE_HELD);
  EXPECT_EQ(cancel_my_jobs(kDaemon, {}), 0);
  EXPECT_EQ(state(daemons_second), IPP_JSTATE_CANCELED);
  EXPECT_EQ(state(owners), IPP_JSTATE_HELD);

  const int daemons_third = HeldJobAs(kDaemon, server, "labels");
  EXPECT_EQ(cancel_my_jobs(kNobody, {}), 0);
  EXPECT_EQ(state(owners), IPP_JSTATE_CANCELED);
  EXPECT_EQ(state(daemons_third), IPP_JSTATE_HELD);
  EXPECT_EQ(CancelAs(kDaemon, server, "labels", daemons_third), 0);
  if (HasFailure()) {
    server.Keep();
  }
}

// The Preview page's Print and Cancel ask what Release-Job and Cancel-Job
// ask: another local user can neither release nor cancel the owner's held
// job there, and can do both with a job of their own.
TEST_F(Rights, AnotherLocalUserCannotPrintOrCancelSomeoneElsesHeldJobOnThePreviewPage) {
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const int port = server.port();
  const std::string host = server.host();
  const int owners_job = HeldJobAs(kNobody, server, "labels");
  const int daemons_job = HeldJobAs(kDaemon, server, "labels");
  ASSERT_GT(owners_job, 0);
  ASSERT_GT(daemons_job, 0);

  // Looking is open to every local user, as the printer's page is.
  const Reply page = HttpAs(kDaemon, "", host, port, "/labels/preview");
  EXPECT_EQ(page.status, 200);
  const std::string token = Session(page.body);
  ASSERT_FALSE(token.empty());
  auto press = [&](uid_t uid, int job, const char *action) {
    const std::string form =
        "session=" + token + "&job-id=" + std::to_string(job) + "&action=" + action;
    return HttpAs(uid, "", host, port, "/labels/preview", form).status;
  };
  EXPECT_EQ(press(kDaemon, owners_job, "release-job"), 401);
  EXPECT_EQ(press(kDaemon, owners_job, "cancel-job"), 401);
  EXPECT_EQ(server.Wait("labels", owners_job, 2).state, IPP_JSTATE_HELD);

  EXPECT_EQ(press(kDaemon, daemons_job, "cancel-job"), 200);
  EXPECT_EQ(server.Wait("labels", daemons_job, 10).state, IPP_JSTATE_CANCELED);
  EXPECT_EQ(press(kNobody, owners_job, "release-job"), 200);
  EXPECT_EQ(server.Wait("labels", owners_job, 30).state, IPP_JSTATE_COMPLETED);
  if (HasFailure()) {
    server.Keep();
  }
}

// From another address the printer's page is there to see, but its
// buttons need a login like the IPP operations they stand for.
TEST_F(Rights, ARemoteClientCannotPauseHoldOrPrintATestPageWithoutALogin) {
  if (!HaveIpNetns()) {
    GTEST_SKIP() << "no \"ip netns\" (iproute2)";
  }
  Netns net;
  if (!net.ok()) {
    GTEST_SKIP() << "could not make a network namespace with a veth pair here (a container "
                    "without the rights to?)";
  }
  AppServer server;
  server.Listen(net.server());
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const int port = server.port();

  const Reply page = HttpAs(0, net.name(), net.server(), port, "/labels/");
  ASSERT_EQ(page.status, 200);
  const std::string token = Session(page.body);
  for (const char *action : {"pause-printer", "hold-new-jobs", "print-test-page"}) {
    const int status = HttpAs(0, net.name(), net.server(), port, "/labels/",
                              "session=" + token + "&action=" + action)
                           .status;
    // 426: PAPPL wants the connection encrypted before it takes a login.
    EXPECT_TRUE(status == 401 || status == 426) << action << ": " << status;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-state"), "idle");
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-state-reasons"), "none");
  EXPECT_EQ(server.PrinterAttribute("labels", "queued-job-count"), "0");
  EXPECT_EQ(server.output("shipping-label"), "");
  if (HasFailure()) {
    server.Keep();
  }
}

// Without an mDNS daemon (no system bus to find one on), listing devices
// and the Add Printer page work and say why the network is left out.
TEST(Discovery, DevicesAndTheAddPrinterPageWorkWithoutAnMdnsDaemon) {
  AppServer server;
  server.SetEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + server.dir().file("no-bus"));
  ASSERT_TRUE(server.Start()) << server.error();
  const druvtest::RunResult devices = server.Cli({"devices"});
  EXPECT_EQ(devices.status, 0) << devices.out << devices.err;
  EXPECT_NE((devices.out + devices.err).find("Network discovery (DNS-SD) left out"),
            std::string::npos)
      << devices.out << devices.err;

  const Reply page = HttpAs(getuid(), "", server.host(), server.port(), "/addprinter");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"device_uri\""), std::string::npos);
  EXPECT_EQ(HttpAs(getuid(), "", server.host(), server.port(), "/").status, 200);
  EXPECT_NE(server.log().find("Network discovery (DNS-SD) left out"), std::string::npos);
}

// One Get-Printer-Attributes in a language, for everything or for the
// attributes a language changes: the answer's size, and the names that
// come more than once.
std::size_t Ask(http_t *http, const std::string &uri, const char *language, bool all,
                std::set<std::string> *repeated) {
  static const char *const kSome[] = {"printer-strings-languages-supported", "printer-strings-uri",
                                      "printer-state", "document-format-supported",
                                      "media-supported"};
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ipp_attribute_t *natural =
      ippFindAttribute(request, "attributes-natural-language", IPP_TAG_LANGUAGE);
  ippSetString(request, &natural, 0, language);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  if (all) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "all");
  } else {
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr,
                  kSome);
  }
  ipp_t *response = cupsDoRequest(http, request, "/ipp/print");
  const std::size_t size = response ? ippLength(response) : 0;
  std::set<std::string> seen;
  for (ipp_attribute_t *a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (ippGetName(a) && !seen.insert(ippGetName(a)).second) {
      repeated->insert(ippGetName(a));
    }
  }
  ippDelete(response);
  return size;
}

// CUPS polls a queue's attributes for as long as it runs: 10,000 asks in
// several languages, with defaults set between them, give the same answer
// each time and keep the server's memory flat.
TEST(Answers, TenThousandGetPrinterAttributesStayTheSameSize) {
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  http_t *http = server.Connect();
  ASSERT_NE(http, nullptr);
  const char *languages[] = {"en-US", "en", "de", "fr-CA"};
  // Every 100th asks for everything, as CUPS does; the others for the
  // attributes that depend on the language.
  std::map<std::string, std::size_t> first;
  std::set<std::string> repeated;
  long rss_after_warmup = 0;
  // PAPPL puts the language list on the printer while it answers the first
  // request, which therefore goes without it.
  Ask(http, server.uri("labels"), "en", true, &repeated);
  for (int i = 0; i < 10000; ++i) {
    const char *language = languages[i % 4];
    const bool all = i % 100 < 4;
    const std::size_t size = Ask(http, server.uri("labels"), language, all, &repeated);
    ASSERT_GT(size, 0u) << i;
    const std::string key = std::string(language) + (all ? " all" : "");
    if (!first.count(key)) {
      first[key] = size;
    } else {
      ASSERT_EQ(size, first[key]) << "request " << i << " in " << key;
    }
    if (i == 1000) {
      rss_after_warmup = druvapptest::ProcStatusField(server.pid(), "VmRSS");
    }
    // A default set now and then, as a settings page does: it replaces the
    // old value, it does not add one.
    if (i % 1000 == 999) {
      ASSERT_EQ(server.SetPrinter(
                    "labels", {{"druv-cut-interval-default", std::to_string(2 + (i / 1000) % 2)}}),
                IPP_STATUS_OK);
    }
  }
  httpClose(http);
  EXPECT_TRUE(repeated.empty()) << *repeated.begin();
  // The strings file stays published, for clients that name the options.
  EXPECT_NE(server.PrinterAttribute("labels", "printer-strings-uri"), "");
  EXPECT_EQ(server.PrinterAttribute("labels", "printer-strings-languages-supported"), "en");
  // A few hundred KiB of allocator noise; the growth it had was a copy of
  // an attribute per request, megabytes over this run.  (AddressSanitizer
  // holds freed memory back for a while: its builds check the sizes only.)
  if (!kSanitized) {
    EXPECT_LT(druvapptest::ProcStatusField(server.pid(), "VmRSS") - rss_after_warmup, 1024)
        << "KiB more after 9,000 requests";
  }
}

}  // namespace
