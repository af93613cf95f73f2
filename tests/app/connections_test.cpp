// The server's client connections bounded: how many at once, how slowly a
// request may come, how large its body may be, and where it listens.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"

namespace {

using druvapptest::AppServer;
using druvapptest::JobResult;
using druvapptest::PrinterRequest;

// A sanitizer keeps what 3000 threads freed in its quarantine: memory is
// measured in the plain build only.
using druvapptest::kSanitized;

// 127.0.0.1 or [::1] at the port; the address's length.
socklen_t LoopbackAddress(bool ipv6, int port, sockaddr_storage *address) {
  *address = {};
  if (ipv6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    return sizeof *in6;
  }
  auto *in = reinterpret_cast<sockaddr_in *>(address);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<std::uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *in;
}

// A TCP connection of the test's own to 127.0.0.1 or [::1].
class RawConnection {
 public:
  RawConnection(int port, bool ipv6 = false) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t length = LoopbackAddress(ipv6, port, &address);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(RawConnection &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string &bytes) const {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What the server sends until it closes or the time is up.
  std::string Read(int milliseconds) const {
    std::string got;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server closed its end within the time.
  bool ClosedWithin(int milliseconds) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// An IPP request's headers and the first bytes of a body that never ends.
const std::string kUnendingPost =
    "POST /ipp/print HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
    "Content-Length: 100000\r\n\r\n\x02\x01";

std::size_t Count(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

ipp_status_t AskPrinter(const AppServer &server, std::string *message = nullptr) {
  return server.Send(PrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, server.uri("labels")), message);
}

class Connections : public ::testing::Test {
 protected:
  // A server of the test's own with these settings and one printer.
  void Start(const std::vector<std::string> &options) {
    for (const std::string &option : options) {
      server_.AddOption(option);
    }
    ASSERT_TRUE(server_.Start()) << server_.error();
    ASSERT_EQ(server_.AddPrinter("labels", "druv_4inch-203dpi"), "");
  }
  void TearDown() override {
    if (HasFailure()) server_.Keep();
  }
  AppServer server_;
};

// Idle connections give way to new ones: the one that waited longest is
// closed, the threads stay bounded, other clients are answered.
TEST_F(Connections, IdleConnectionsGiveWayToNewClients) {
  Start({"max-connections=8"});
  const long threads_before = druvapptest::ProcStatusField(server_.pid(), "Threads");
  const std::size_t accepted_before = Count(server_.log(), "Accepted connection");
  std::vector<RawConnection> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(server_.port());
    ASSERT_TRUE(idle.back().connected());
  }
  // Once the server has taken the last of them (a client that comes in the
  // middle of such a flood may find every connection just made, and be
  // refused), other clients are answered.
  for (int i = 0; i < 100 && Count(server_.log(), "Accepted connection") < accepted_before + 200;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(AskPrinter(server_), IPP_STATUS_OK);
  }
  // The cap and the connections given up whose threads are still closing.
  EXPECT_LE(druvapptest::ProcStatusField(server_.pid(), "Threads"), threads_before + 2 * 8);
  EXPECT_TRUE(idle.front().ClosedWithin(2000)) << "the idlest connection was kept";
}

// When every connection is busy with a request, a new one is told so at
// once (503), and is served again as soon as one is free.
TEST_F(Connections, BeyondTheCapOfBusyConnectionsANewClientIsRefused) {
  Start({"max-connections=4"});
  std::vector<RawConnection> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back(server_.port());
    ASSERT_TRUE(busy.back().Send(kUnendingPost));
  }
  // Each is busy once the server has read its headers and waits for its
  // body.
  const std::string headers_read = "HTTP_STATE_POST http://localhost/ipp/print HTTP/1.1";
  // (On a loaded machine the server may take a while to read them all.)
  for (int i = 0; i < 400 && Count(server_.log(), headers_read) < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Count(server_.log(), headers_read), 4u) << "the busy connections were not all read";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawConnection refused(server_.port());
  ASSERT_TRUE(refused.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::string answer = refused.Read(10000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("4 connections at once"), std::string::npos) << answer;
  std::string message;
  EXPECT_EQ(AskPrinter(server_, &message), IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) << message;
  busy.pop_back();
  ipp_status_t status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  for (int i = 0; i < 50 && status != IPP_STATUS_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = AskPrinter(server_);
  }
  EXPECT_EQ(status, IPP_STATUS_OK);
}

// A request that stalls, or comes a byte at a time, is cut after the
// request timeout; other clients are answered meanwhile.
TEST_F(Connections, ASlowRequestIsCutAfterTheTimeout) {
  Start({"request-timeout=2"});
  struct Case {
    const char *name;
    std::string first;
    bool trickle;
  } cases[] = {
      {"a request line never ended", "POST /ipp/pri", false},
      {"a body that stops", kUnendingPost, false},
      {"a body sent a byte at a time", kUnendingPost, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection slow(server_.port());
    ASSERT_TRUE(slow.Send(c.first));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      if (c.trickle) slow.Send("x");
      closed = slow.ClosedWithin(300);
      EXPECT_EQ(AskPrinter(server_), IPP_STATUS_OK);
    }
    EXPECT_TRUE(closed) << "still open after 10 s";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
  EXPECT_NE(server_.log().find("(request-timeout)"), std::string::npos);
}

// A body over the upload limit is refused with the reason, whether its
// length was declared or it came in chunks, and nothing is queued.
TEST_F(Connections, AnUploadOverTheLimitIsRefusedWithTheLimit) {
  Start({"max-upload-size=64k"});
  const std::string file = server_.dir().file("big.druv");
  druvtest::WriteFile(file, std::string(100 * 1024, 'x'));
  const JobResult declared = server_.Submit("labels", file, "application/vnd.druv", "declared");
  EXPECT_EQ(declared.status, IPP_STATUS_ERROR_REQUEST_ENTITY) << declared.status_message;
  EXPECT_NE(declared.status_message.find("64 KiB"), std::string::npos) << declared.status_message;

  http_t *http = server_.Connect();
  ASSERT_NE(http, nullptr);
  ipp_t *request = PrinterRequest(IPP_OP_PRINT_JOB, server_.uri("labels"));
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/vnd.druv");
  ASSERT_EQ(cupsSendRequest(http, request, "/ipp/print", CUPS_LENGTH_VARIABLE),
            HTTP_STATUS_CONTINUE);
  const std::string chunk(8192, 'x');
  for (int i = 0; i < 16; ++i) {
    if (cupsWriteRequestData(http, chunk.data(), chunk.size()) != HTTP_STATUS_CONTINUE) break;
  }
  ippDelete(cupsGetResponse(http, "/ipp/print"));
  ippDelete(request);
  EXPECT_EQ(cupsLastError(), IPP_STATUS_ERROR_REQUEST_ENTITY) << cupsLastErrorString();
  EXPECT_NE(std::string(cupsLastErrorString()).find("64 KiB"), std::string::npos)
      << cupsLastErrorString();
  httpClose(http);

  ipp_t *jobs = server_.Ask(PrinterRequest(IPP_OP_GET_JOBS, server_.uri("labels")));
  EXPECT_EQ(ippFindAttribute(jobs, "job-id", IPP_TAG_INTEGER), nullptr) << "a job was queued";
  ippDelete(jobs);
  // Under the limit a job prints.
  druvtest::WriteFile(file, std::string(10 * 1024, 'x'));
  const JobResult small = server_.Submit("labels", file, "application/vnd.druv", "small");
  EXPECT_EQ(small.status, IPP_STATUS_OK) << small.status_message;
}

TEST(ServerSettings, ABadConnectionLimitStopsTheStart) {
  for (const char *option : {"max-connections=0", "request-timeout=soon", "max-upload-size=1T"}) {
    SCOPED_TRACE(option);
    AppServer server;
    server.AddOption(option);
    EXPECT_FALSE(server.Start());
  }
}

// A socket of another program's on the port.
int HoldPort(bool ipv6, int port) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address;
  const socklen_t length = LoopbackAddress(ipv6, port, &address);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

bool HaveIpv6() {
  const int fd = HoldPort(true, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(Listening, BothLoopbackFamiliesAnswer) {
  if (!HaveIpv6()) GTEST_SKIP() << "no IPv6 loopback here";
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
    RawConnection client(server.port(), ipv6);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.Read(3000).rfind("HTTP/1.1 200", 0), 0u);
  }
}

// A port another program holds on either family: no start, and the reason
// names the port.
TEST(Listening, APortHeldOnEitherFamilyStopsTheStartAndIsNamed) {
  if (!HaveIpv6()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
    const int held = HoldPort(ipv6, 0);
    ASSERT_GE(held, 0);
    const int port = PortOf(held);
    AppServer server;
    server.AddOption("server-port=" + std::to_string(port));
    EXPECT_FALSE(server.Start());
    const std::string named = "port " + std::to_string(port) + " of " +
                              (ipv6 ? "[::1]" : "127.0.0.1") + ": another program holds it";
    EXPECT_NE(server.log().find(named), std::string::npos) << server.log();
    close(held);
  }
}

// At the default bound: 3000 idle connections, and a body a byte a second,
// leave other clients answered with threads and memory bounded.
TEST(ConnectionsAtTheDefaults, ThreeThousandIdleConnectionsAndASlowBody) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 3200) GTEST_SKIP() << "the file limit is below 3200";
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 3200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const long threads_before = druvapptest::ProcStatusField(server.pid(), "Threads");
  const long rss_before = druvapptest::ProcStatusField(server.pid(), "VmRSS");
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.Send(kUnendingPost));
  std::vector<RawConnection> idle;
  for (int i = 0; i < 3000; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().connected()) << i;
    // A full listen queue drops the client's first try, which it makes
    // again only a second later: the server is given time to take them.
    if (i % 100 == 99) {
      slow.Send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  for (int i = 0; i < 10; ++i) {
    slow.Send("x");
    EXPECT_EQ(AskPrinter(server), IPP_STATUS_OK);
  }
  const long threads = druvapptest::ProcStatusField(server.pid(), "Threads");
  const long rss = druvapptest::ProcStatusField(server.pid(), "VmRSS");
  // The default cap is 100 connections, twice that while given-up ones close.
  EXPECT_LE(threads, threads_before + 200);
  if (!kSanitized) {
    EXPECT_LE(rss, rss_before + 40 * 1024) << "kB";
  }
  RecordProperty("threads", std::to_string(threads));
  RecordProperty("rss_kb", std::to_string(rss));
  std::printf("threads %ld -> %ld, VmRSS %ld -> %ld kB\n", threads_before, threads, rss_before,
              rss);
}

}  // namespace

// Clients still asking while the server shuts down: their connections end,
// and their threads with them, before PAPPL deletes the system.  Under
// ThreadSanitizer a client thread's log write met the log's close (and
// printers freed under its look-up) every time without that.
TEST(ConnectionsAtShutdown, ClientsAskingWhileTheServerStops) {
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  // Two clients: more at once meet PAPPL's answers built unguarded in
  // several threads, a fault of its own.
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        AskPrinter(server);
      }
    });
  }
  std::vector<RawConnection> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(server.port());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.Stop();
  stop.store(true);
  for (std::thread &client : clients) {
    client.join();
  }
  const std::string log = server.log();
  EXPECT_EQ(server.exit_status(), 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}
