// A printer found on the network: two network namespaces of the test's own,
// joined by a veth pair, each with its own D-Bus system bus and
// avahi-daemon (mdns-pair.sh).  The server runs in one; the other is the
// client's, where avahi-browse looks and a private CUPS makes a driverless
// queue from what it found.  Skipped without root, `ip netns`, avahi-daemon
// or avahi-browse.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "druvstream.h"
#include "scheduler.h"

namespace {

using druvapptest::AppServer;

const std::string kPairScript = std::string(DRUV_APP_TEST_DIR) + "/mdns-pair.sh";

std::string Missing() {
  if (getuid() != 0) {
    return "not root";
  }
  for (const char *program : {"ip", "avahi-daemon", "avahi-browse", "dbus-daemon", "unshare"}) {
    if (druve2e::FindProgram(program).empty()) {
      return std::string("no ") + program;
    }
  }
  return druve2e::MissingTools();
}

// The namespaces, buses and daemons, removed again when the object goes
// (and by the script's own watch should the test die first).
class MdnsPair {
 public:
  MdnsPair() {
    const druvtest::RunResult started = druvtest::Run(
        {"/bin/bash", kPairScript, "start", dir_.path(), "--owner", std::to_string(getpid())});
    if (started.status != 0) {
      error_ = started.out + started.err;
      return;
    }
    const std::string env = druvtest::ReadFile(dir_.file("env"));
    std::size_t at = 0;
    while (at < env.size()) {
      const std::size_t end = env.find('\n', at);
      const std::string line = env.substr(at, end - at);
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) {
        values_[line.substr(0, equals)] = line.substr(equals + 1);
      }
      at = end == std::string::npos ? env.size() : end + 1;
    }
  }
  ~MdnsPair() { druvtest::Run({"/bin/bash", kPairScript, "stop", dir_.path()}); }
  MdnsPair(const MdnsPair &) = delete;
  MdnsPair &operator=(const MdnsPair &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  std::string operator[](const std::string &name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? std::string() : found->second;
  }

 private:
  druvtest::TempDir dir_;
  std::string error_;
  std::map<std::string, std::string> values_;
};

// This thread in the named network namespace while the object lives: the
// programs it starts run there, the connections it makes start there.
class InNetns {
 public:
  explicit InNetns(const std::string &name)
      : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) {
      close(target);
    }
  }
  ~InNetns() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
  }
  InNetns(const InNetns &) = delete;
  InNetns &operator=(const InNetns &) = delete;
  bool ok() const { return ok_; }

 private:
  int home_;
  bool ok_ = false;
};

struct Service {
  std::string address;
  int port = 0;
  std::map<std::string, std::string> txt;
};

// avahi-browse's parsable line of a resolved service: its fields, then the
// TXT strings, each in double quotes.
std::map<std::string, std::string> TxtOf(const std::string &quoted) {
  std::map<std::string, std::string> txt;
  for (std::size_t at = quoted.find('"'); at != std::string::npos;) {
    const std::size_t end = quoted.find('"', at + 1);
    if (end == std::string::npos) {
      break;
    }
    const std::string entry = quoted.substr(at + 1, end - at - 1);
    const std::size_t equals = entry.find('=');
    txt[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    at = quoted.find('"', end + 1);
  }
  return txt;
}

// The services of the type the client side resolves now, by name.
std::map<std::string, Service> Browse(const MdnsPair &pair, const std::string &type) {
  const druvtest::RunResult browsed =
      druvtest::Run({druve2e::FindProgram("ip"), "netns", "exec", pair["CLIENT_NS"], "timeout",
                     "10", "avahi-browse", "-rpt", type},
                    {{"DBUS_SYSTEM_BUS_ADDRESS", pair["CLIENT_BUS"]}});
  std::map<std::string, Service> services;
  std::size_t at = 0;
  while (at < browsed.out.size()) {
    std::size_t end = browsed.out.find('\n', at);
    if (end == std::string::npos) {
      end = browsed.out.size();
    }
    const std::string line = browsed.out.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> fields;
    std::size_t from = 0;
    while (fields.size() < 9) {
      const std::size_t semi = line.find(';', from);
      fields.push_back(line.substr(from, semi - from));
      if (semi == std::string::npos) {
        break;
      }
      from = semi + 1;
    }
    if (fields.size() == 9 && fields[0] == "=") {
      Service &service = services[fields[3]];
      service.address = fields[7];
      service.port = std::atoi(fields[8].c_str());
      service.txt = TxtOf(line.substr(from));
    } else if (fields.size() > 3 && fields[0] == "+") {
      services.try_emplace(fields[3]);
    }
  }
  return services;
}

// Looks until the named service is there (or gone), for up to `seconds`.
bool WaitFor(const MdnsPair &pair, const std::string &type, const std::string &name, bool present,
             int seconds, Service *service = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    const std::map<std::string, Service> services = Browse(pair, type);
    const auto found = services.find(name);
    if (present && found != services.end() && found->second.port > 0) {
      if (service) {
        *service = found->second;
      }
      return true;
    }
    if (!present && found == services.end()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool Lists(const std::string &list, const std::string &value) {
  return ("," + list + ",").find("," + value + ",") != std::string::npos;
}

// The client's view: a printer added a moment ago is found with the record
// a restart gives it, in its subtypes; CUPS makes driverless queues from
// what was found, one named after the model, and prints a PDF at full size;
// shutdown and delete withdraw it.
TEST(Advertised, APrinterAddedIsFoundAtOnceAndGoneOnDelete) {
  const std::string missing = Missing();
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  MdnsPair pair;
  if (!pair.ok()) {
    GTEST_SKIP() << "could not make the namespaces with their daemons here: " << pair.error();
  }
  AppServer server;
  server.Listen(pair["SERVER_ADDR"]);
  server.SetEnv("DBUS_SYSTEM_BUS_ADDRESS", pair["SERVER_BUS"]);
  auto start = [&] {
    const InNetns in(pair["SERVER_NS"]);
    return in.ok() && server.Start();
  };
  ASSERT_TRUE(start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");

  Service found;
  ASSERT_TRUE(WaitFor(pair, "_ipp._tcp", "labels", true, 10, &found)) << server.log();
  EXPECT_EQ(found.address, pair["SERVER_ADDR"]);
  EXPECT_EQ(found.port, server.port());
  std::map<std::string, std::string> &txt = found.txt;
  EXPECT_EQ(txt["rp"], "ipp/print/labels");
  EXPECT_EQ(txt["ty"], "DRUV Label Printer 4in 203dpi");
  EXPECT_EQ(txt["product"], "(DRUV Label Printer 4in 203dpi)");
  EXPECT_EQ(txt["kind"], "label");
  for (const char *format : {"application/pdf", "image/pwg-raster", "image/urf", "image/png"}) {
    EXPECT_TRUE(Lists(txt["pdl"], format)) << format << " in " << txt["pdl"];
  }
  EXPECT_TRUE(Lists(txt["URF"], "W8")) << txt["URF"];
  EXPECT_NE(txt["adminurl"].find(":" + std::to_string(server.port()) + "/labels/"),
            std::string::npos)
      << txt["adminurl"];
  EXPECT_EQ(txt["UUID"].size(), 36u) << txt["UUID"];
  for (const char *subtype : {"_print._sub._ipp._tcp", "_universal._sub._ipp._tcp"}) {
    EXPECT_EQ(Browse(pair, subtype).count("labels"), 1u) << subtype;
  }

  // A new location reaches the record (PAPPL 1.3 stored one sent by IPP
  // nowhere).
  const druvtest::RunResult moved =
      server.Cli({"modify", "-d", "labels", "-o", "printer-location='Shelf 3'"});
  EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  bool noted = false;
  for (int i = 0; i < 25 && !noted; ++i) {
    noted = Browse(pair, "_ipp._tcp")["labels"].txt["note"] == "Shelf 3";
    if (!noted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_TRUE(noted) << server.log();
  ASSERT_TRUE(WaitFor(pair, "_ipp._tcp", "labels", true, 5, &found));

  // Shutdown withdraws it; after a restart it has the very same record.
  server.Stop();
  EXPECT_TRUE(WaitFor(pair, "_ipp._tcp", "labels", false, 5));
  ASSERT_TRUE(start()) << server.error();
  Service again;
  ASSERT_TRUE(WaitFor(pair, "_ipp._tcp", "labels", true, 10, &again)) << server.log();
  // PAPPL 1.3 picks the first free port again, normally the same one.
  if (again.port == found.port) {
    EXPECT_EQ(again.txt, found.txt);
  }

  // The client's CUPS: a driverless queue from the URI found.
  const std::string uri =
      "ipp://" + again.address + ":" + std::to_string(again.port) + "/" + again.txt["rp"];
  std::unique_ptr<druve2e::Scheduler> cups;
  {
    const InNetns in(pair["CLIENT_NS"]);
    ASSERT_TRUE(in.ok());
    cups = std::make_unique<druve2e::Scheduler>(std::string(DRUV_BUILD_DIR) + "/rastertodruv");
  }
  ASSERT_TRUE(cups->ok()) << cups->error();
  // cups-filters' driverless model keeps the make and model whole.  (The
  // "everywhere" model of Debian 12's CUPS 2.4.2 keeps only its first
  // word, whatever it is, and names every such queue "Printer - IPP
  // Everywhere".)
  const druvtest::RunResult named =
      cups->Client("lpadmin", {"-p", "named", "-E", "-v", uri, "-m", "driverless:" + uri});
  ASSERT_EQ(named.status, 0) << named.out << named.err;
  const druvtest::RunResult options = cups->Client("lpoptions", {"-p", "named"});
  EXPECT_NE(options.out.find("printer-make-and-model='DRUV Label Printer 4in 203dpi"),
            std::string::npos)
      << options.out;
  const druvtest::RunResult added =
      cups->Client("lpadmin", {"-p", "found", "-E", "-v", uri, "-m", "everywhere"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  const std::string pdf = server.dir().file("label.pdf");
  ASSERT_EQ(
      druve2e::MakePdf(
          druvtest::ReadFile(std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.ps"), pdf),
      "");
  std::string error;
  const int id = cups->Print("found", pdf, {"-o", "media=oe_4x6-label_4x6in"}, &error);
  ASSERT_GT(id, 0) << error;
  const druve2e::JobOutcome outcome = cups->Wait(id);
  EXPECT_EQ(outcome.state, IPP_JSTATE_COMPLETED) << outcome.message << cups->JobLog(id);
  const std::vector<std::string> outputs = server.Outputs();
  ASSERT_EQ(outputs.size(), 1u);
  const druvstream::Job job =
      druvstream::Inspect(druvtest::ReadFile(server.dir().file("out/" + outputs.front())));
  EXPECT_TRUE(job.ok());
  ASSERT_EQ(job.labels.size(), 1u);
  ASSERT_TRUE(job.setup.width);
  EXPECT_NEAR(job.setup.width->Inches(), 4.0, 0.001);
  ASSERT_TRUE(job.setup.length);
  EXPECT_NEAR(job.setup.length->Inches(), 6.0, 0.001);

  const druvtest::RunResult deleted = server.Cli({"delete", "-d", "labels"});
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(WaitFor(pair, "_ipp._tcp", "labels", false, 5));
  if (HasFailure()) {
    server.Keep();
  }
}

// Without an mDNS daemon (no bus to find one on) the server starts, adds
// and prints as it always did, and says once that nothing is advertised.
TEST(Advertised, WithoutAnMdnsDaemonTheServerPrintsAndSaysSoOnce) {
  AppServer server;
  server.SetEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + server.dir().file("no-bus"));
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  ASSERT_EQ(server.AddPrinter("other", "druv_2inch-203dpi"), "");
  const druvapptest::JobResult job =
      server.Print("labels", std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png",
                   "image/png", "picture");
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.message;
  EXPECT_TRUE(druvstream::Inspect(server.output("picture")).ok());
  const std::string log = server.log();
  const std::string said = "DNS-SD: no mDNS daemon answers";
  const std::size_t first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
}

}  // namespace
