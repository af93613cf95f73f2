// How PAPPL 1.3.1 takes its client connections.  Five faults in one file:
// the fixes stand in front of the libcups calls PAPPL's client threads make
// (as pappl13/request-read.cpp does for ippRead) and share one record of the
// open connections.  The tests are in tests/app/connections_test.cpp.
//
// The fault (count): client connections bounded only by half the file
// limit (thousands of threads); a connection beyond it waits unanswered in
// the listen queue.
// The fix: httpAcceptConnection counts the connections.  Beyond the limit
// the connection that has waited longest for its next request (in PAPPL's
// httpWait) is closed for the new one; when every one is busy with a
// request, the new one gets "503 Service Unavailable" and is closed.
// The tests: Connections.IdleConnectionsGiveWayToNewClients,
// Connections.BeyondTheCapOfBusyConnectionsANewClientIsRefused.
// Upstream: no upstream fix known.
//
// The fault (time): a request is read with no time limit: a body sent a
// byte a second, or a request line never ended, holds its thread for good.
// The fix: httpRead2, httpGets and httpPeek measure how long a connection's
// thread waits for its request and how much comes; a thread of the app's
// own cuts (shuts down the socket of) a connection whose request brought
// less than a kilobyte in request-timeout seconds of waiting.
// The test: Connections.ASlowRequestIsCutAfterTheTimeout.
// Upstream: no upstream fix known.
//
// The fault (size): a request body of any size is taken.
// The fix: httpRead2 ends a body beyond the upload limit and
// papplClientRespondIPP says so; a declared length beyond it is refused
// before anything is read (RefuseOversizedRequest).
// The test: Connections.AnUploadOverTheLimitIsRefusedWithTheLimit.
// Upstream: no upstream fix known.
//
// The fault (shutdown): the system is deleted while client threads still
// run (ThreadSanitizer: the log's close in papplSystemDelete against a
// PAPPL thread's fstat of it as it logs).
// The fix: papplSystemDelete first ends the connections and waits for their
// threads (then has the last save made: pappl13/job-history.cpp).
// The test: ConnectionsAtShutdown.ClientsAskingWhileTheServerStops under
// ThreadSanitizer (scripts/tsan-load.sh runs it).
// Upstream: no upstream fix known.
//
// The fault (loopback): a name's IPv6 listener is made only where its IPv4
// one failed, and the name is said to be listened on either way.
// The fix: ListenOnLoopback listens on 127.0.0.1 and on [::1] each, and a
// port held on either stops the start, named.
// The test: Listening.APortHeldOnEitherFamilyStopsTheStartAndIsNamed.
// Upstream: no upstream fix known.
#include "pappl13/client-connections.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pappl13/job-history.h"

namespace druvapp {
namespace {

// A request must bring this much in each request-timeout of waiting.
constexpr long long kMinBytes = 1024;
// A refused connection is closed once its answer had this long to leave.
constexpr long long kRefusedLinger = 1'000'000'000;
constexpr std::size_t kMaxRefused = 256;

long long Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Connection {
  int fd = -1;
  std::string host;
  // Written by the connection's own thread, read by the watch.
  std::atomic<int> depth{0};             // reads under way (they nest)
  std::atomic<long long> waited{0};      // ns spent in reads that ended
  std::atomic<long long> read_since{0};  // start of the read under way
  std::atomic<long long> bytes{0};       // all the request bytes read
  std::atomic<long long> idle_since{0};  // waiting for its next request, else 0
  std::atomic<bool> threaded{false};     // its thread has been seen
  // The connection's own thread only.
  long long body = 0;  // this request's body so far
  bool oversized = false;
  // Under g_lock.
  long long window_waited = -1;
  long long window_bytes = 0;
  bool cut = false;
};

std::atomic<bool> g_limiting{false};
std::atomic<int> g_max_connections{0};
std::atomic<int> g_request_timeout{60};
std::atomic<long long> g_max_upload{0};
std::atomic<pappl_system_t *> g_system{nullptr};
// Client threads that took a connection and have not ended.
std::atomic<int> g_threads{0};

std::mutex g_lock;
std::condition_variable g_wake;
bool g_stop = false;

// Kept for the process: client threads may look here until they end.
std::unordered_map<http_t *, std::unique_ptr<Connection>> &Connections() {
  static auto &connections = *new std::unordered_map<http_t *, std::unique_ptr<Connection>>;
  return connections;
}

struct Refused {
  http_t *http;
  long long until;
};
std::vector<Refused> &RefusedConnections() {
  static auto &refused = *new std::vector<Refused>;
  return refused;
}

std::thread &Watch() {
  static auto &watch = *new std::thread;
  return watch;
}

// A client thread's connection.  Its entry goes only when that same thread
// closes it, so the thread may use it unlocked; the watch, under g_lock.
Connection *Find(http_t *http) {
  if (!g_limiting.load(std::memory_order_relaxed) || !http) {
    return nullptr;
  }
  const std::lock_guard hold(g_lock);
  const auto found = Connections().find(http);
  return found == Connections().end() ? nullptr : found->second.get();
}

// Counts the client thread out when it ends, after PAPPL's last use of the
// system in it.
struct ThreadEnd {
  bool counted = false;
  ~ThreadEnd() {
    if (counted) {
      g_threads.fetch_sub(1);
    }
  }
};
thread_local ThreadEnd t_end;

void SeeThread(Connection *connection) {
  if (!connection->threaded.exchange(true)) {
    t_end.counted = true;
  }
}

// Brackets one read of a client's request.
class Reading {
 public:
  explicit Reading(http_t *http) : connection_(Find(http)) {
    if (connection_) {
      SeeThread(connection_);
      if (connection_->depth.load() == 0) {
        start_ = Now();
        connection_->read_since.store(start_);
      }
      connection_->depth.fetch_add(1);
    }
  }
  ~Reading() {
    if (connection_) {
      if (connection_->depth.load() == 1) {
        connection_->waited.fetch_add(Now() - start_);
      }
      connection_->depth.fetch_sub(1);
    }
  }
  Reading(const Reading &) = delete;
  Reading &operator=(const Reading &) = delete;

  Connection *connection() const { return connection_; }
  void Got(long long count) const {
    if (connection_ && count > 0) {
      connection_->bytes.fetch_add(count);
    }
  }

 private:
  Connection *connection_;
  long long start_ = 0;
};

std::string Bytes(long long count) {
  constexpr long long kKiB = 1024;
  if (count % (kKiB * kKiB * kKiB) == 0)
    return std::to_string(count / (kKiB * kKiB * kKiB)) + " GiB";
  if (count % (kKiB * kKiB) == 0) return std::to_string(count / (kKiB * kKiB)) + " MiB";
  if (count % kKiB == 0) return std::to_string(count / kKiB) + " KiB";
  return std::to_string(count) + " bytes";
}

// Under g_lock: the socket is shut down; its thread sees the end of its
// connection at once and closes it.
void CutLocked(Connection *connection) {
  connection->cut = true;
  shutdown(connection->fd, SHUT_RDWR);
}

void Log(pappl_loglevel_t level, const std::string &text) {
  if (pappl_system_t *system = g_system.load()) {
    papplLog(system, level, "%s", text.c_str());
  }
}

using CloseFunction = void (*)(http_t *);
CloseFunction RealClose() {
  static const auto real = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "httpClose"));
  return real;
}

// Under g_lock: closes the refused connections whose time is up (all at
// the end).
void CloseRefusedLocked(long long now, bool all) {
  auto &refused = RefusedConnections();
  for (auto at = refused.begin(); at != refused.end();) {
    if (all || at->until <= now) {
      char drain[4096];
      while (recv(httpGetFd(at->http), drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      RealClose()(at->http);
      at = refused.erase(at);
    } else {
      ++at;
    }
  }
}

// Under g_lock: the answer to a connection beyond the limit.  The socket
// is new and its send buffer empty, so the answer never blocks.
void RefuseLocked(http_t *http, int limit) {
  const std::string body = "The server is busy: it serves " + std::to_string(limit) +
                           " connections at once. Try again shortly.\n";
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 2\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = httpGetFd(http);
  if (send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    // Nothing to wait for: the client is gone or does not read.
    RealClose()(http);
    return;
  }
  shutdown(fd, SHUT_WR);
  // Closed with unread bytes of the client's the socket would be reset,
  // and the answer could be lost: it is read and closed a little later.
  if (RefusedConnections().size() >= kMaxRefused) {
    RealClose()(http);
    return;
  }
  RefusedConnections().push_back(Refused{http, Now() + kRefusedLinger});
}

void WatchRequests() {
  std::unique_lock hold(g_lock);
  while (!g_stop) {
    g_wake.wait_for(hold, std::chrono::milliseconds(250));
    if (g_stop) {
      break;
    }
    const long long now = Now();
    const long long timeout = g_request_timeout.load() * 1'000'000'000LL;
    std::vector<std::string> notes;
    for (auto &[http, connection] : Connections()) {
      if (connection->cut) {
        continue;
      }
      const long long waited =
          connection->waited.load() +
          (connection->depth.load() > 0 ? now - connection->read_since.load() : 0);
      const long long bytes = connection->bytes.load();
      if (connection->window_waited < 0) {
        connection->window_waited = waited;
        connection->window_bytes = bytes;
      } else if (waited - connection->window_waited >= timeout) {
        if (bytes - connection->window_bytes < kMinBytes) {
          CutLocked(connection.get());
          notes.push_back("Closed the connection from '" + connection->host + "': its request " +
                          "brought " + std::to_string(bytes - connection->window_bytes) +
                          " bytes in " + std::to_string(g_request_timeout.load()) +
                          " seconds (request-timeout).");
        } else {
          connection->window_waited = waited;
          connection->window_bytes = bytes;
        }
      }
    }
    CloseRefusedLocked(now, false);
    if (!notes.empty()) {
      hold.unlock();
      for (const std::string &note : notes) {
        Log(PAPPL_LOGLEVEL_WARN, note);
      }
      hold.lock();
    }
  }
}

// Before the system goes: every connection ended and its thread gone.
void EndConnections() {
  if (!g_limiting.load()) {
    return;
  }
  {
    const std::lock_guard hold(g_lock);
    g_stop = true;
    for (auto &[http, connection] : Connections()) {
      CutLocked(connection.get());
    }
    CloseRefusedLocked(0, true);
  }
  g_wake.notify_all();
  if (Watch().joinable()) {
    Watch().join();
  }
  constexpr int kWaits = 1000;  // 10 seconds
  for (int i = 0; i < kWaits && g_threads.load() > 0; ++i) {
    {
      // A connection accepted meanwhile is ended too.
      const std::lock_guard hold(g_lock);
      for (auto &[http, connection] : Connections()) {
        if (!connection->cut) {
          CutLocked(connection.get());
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ReadCount(const char *text, long long low, long long high, long long *value) {
  if (!text || !*text) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || *end || parsed < low || parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

// Whether this machine has an IPv6 loopback address to listen on.
bool HaveIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// "100", "64k", "256M", "1g": bytes; false for anything else or 0.
bool ParseSize(const char *text, long long *bytes) {
  if (!text || *text < '0' || *text > '9') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const long long count = std::strtoll(text, &end, 10);
  long long unit = 1;
  if (*end == 'k' || *end == 'K') {
    unit = 1024;
  } else if (*end == 'm' || *end == 'M') {
    unit = 1024LL * 1024;
  } else if (*end == 'g' || *end == 'G') {
    unit = 1024LL * 1024 * 1024;
  }
  if (unit > 1) {
    ++end;
  }
  constexpr long long kMost = 1LL << 50;
  if (errno != 0 || *end || count <= 0 || count > kMost / unit) {
    return false;
  }
  *bytes = count * unit;
  return true;
}

}  // namespace

bool ListenOnLoopback(pappl_system_t *system, std::string *error) {
  // PAPPL 1.3.1 listens on a name's IPv6 addresses only where its IPv4
  // ones failed, and says it listens on the name either way: with
  // 127.0.0.1:PORT held by another program it listened on [::1] alone.
  const bool chosen = papplSystemGetPort(system) != 0;
  if (!papplSystemAddListeners(system, "127.0.0.1")) {
    *error = chosen ? "Unable to listen on port " + std::to_string(papplSystemGetPort(system)) +
                          " of 127.0.0.1: another program holds it."
                    : std::string("Unable to listen on 127.0.0.1: no port from 8000 is free.");
    return false;
  }
  if (papplSystemAddListeners(system, "[::1]")) {
    return true;
  }
  if (!HaveIpv6Loopback()) {
    papplLog(system, PAPPL_LOGLEVEL_INFO, "No IPv6 loopback here: listening on 127.0.0.1 alone.");
    return true;
  }
  *error = "Unable to listen on port " + std::to_string(papplSystemGetPort(system)) +
           " of [::1]: another program holds it.";
  return false;
}

bool ReadConnectionLimits(int num_options, cups_option_t *options, ConnectionLimits *limits,
                          std::string *error) {
  long long value = 0;
  if (const char *text = cupsGetOption("max-connections", num_options, options)) {
    if (!ReadCount(text, 1, 16384, &value)) {
      *error = std::string("max-connections=") + text + ": a count from 1 to 16384";
      return false;
    }
    limits->max_connections = static_cast<int>(value);
  }
  if (const char *text = cupsGetOption("request-timeout", num_options, options)) {
    if (!ReadCount(text, 1, 86400, &value)) {
      *error = std::string("request-timeout=") + text + ": seconds, from 1 to 86400";
      return false;
    }
    limits->request_timeout = static_cast<int>(value);
  }
  if (const char *text = cupsGetOption("max-upload-size", num_options, options)) {
    if (!ParseSize(text, &value)) {
      *error = std::string("max-upload-size=") + text + ": bytes, with k, M or G if wanted";
      return false;
    }
    limits->max_upload = value;
  }
  return true;
}

void LimitConnections(pappl_system_t *system, const ConnectionLimits &limits) {
  g_system.store(system);
  g_max_connections.store(limits.max_connections);
  g_request_timeout.store(limits.request_timeout);
  g_max_upload.store(limits.max_upload);
  // PAPPL's own bound stays above the app's, whose refusals it never
  // counts: at its bound it stops accepting, and new clients would wait.
  papplSystemSetMaxClients(system, 2 * limits.max_connections + 16);
  g_limiting.store(true);
  Watch() = std::thread(WatchRequests);
}

bool RefuseOversizedRequest(pappl_client_t *client) {
  http_t *http = papplClientGetHTTP(client);
  Connection *connection = Find(http);
  const long long limit = g_max_upload.load();
  const char *field = httpGetField(http, HTTP_FIELD_CONTENT_LENGTH);
  long long length = 0;
  if (!connection || limit <= 0 || !field ||
      !ReadCount(field, 0, std::numeric_limits<long long>::max(), &length) || length <= limit) {
    return false;
  }
  papplClientRespondIPP(client, IPP_STATUS_ERROR_REQUEST_ENTITY,
                        "The request is %lld bytes, more than the %s this server takes "
                        "(max-upload-size).",
                        length, Bytes(limit).c_str());
  papplLogClient(client, PAPPL_LOGLEVEL_INFO,
                 "Refused a request of %lld bytes (max-upload-size %s).", length,
                 Bytes(limit).c_str());
  // PAPPL reads what is left of the body before it answers: not this one.
  connection->oversized = true;
  return true;
}

}  // namespace druvapp

// ---- The libcups and PAPPL calls the program stands in front of ----------

namespace {

template <typename Function>
Function Real(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" http_t *httpAcceptConnection(int fd, int blocking) {
  using namespace druvapp;
  static const auto real = Real<http_t *(*)(int, int)>("httpAcceptConnection");
  http_t *http = real(fd, blocking);
  if (!http || !g_limiting.load()) {
    return http;
  }
  const int limit = g_max_connections.load();
  auto connection = std::make_unique<Connection>();
  connection->fd = httpGetFd(http);
  // Waiting for its first request from now on, before its thread runs.
  connection->idle_since.store(Now());
  char host[256] = "";
  httpGetHostname(http, host, sizeof host);
  connection->host = host;
  bool refused = false;
  {
    const std::lock_guard hold(g_lock);
    int open = 0;
    Connection *idlest = nullptr;
    for (auto &[other, entry] : Connections()) {
      if (entry->cut) {
        continue;
      }
      ++open;
      const long long since = entry->idle_since.load();
      if (since > 0 && entry->depth.load() == 0 && (!idlest || since < idlest->idle_since.load())) {
        idlest = entry.get();
      }
    }
    // Connections ended but whose threads are still closing count too:
    // twice the limit is the bound on threads.
    if (open >= limit && idlest && Connections().size() < 2 * static_cast<std::size_t>(limit)) {
      CutLocked(idlest);
    } else if (open >= limit) {
      RefuseLocked(http, limit);
      refused = true;
    }
    if (!refused) {
      Connections().emplace(http, std::move(connection));
      g_threads.fetch_add(1);
    }
  }
  if (refused) {
    static std::atomic<long long> last_note{0};
    const long long now = Now();
    if (now - last_note.exchange(now) > 1'000'000'000) {
      Log(PAPPL_LOGLEVEL_WARN, "Refused a connection from '" + std::string(host) +
                                   "': " + std::to_string(limit) +
                                   " connections are busy with requests (max-connections).");
    }
    errno = EAGAIN;
    return nullptr;
  }
  return http;
}

extern "C" void httpClose(http_t *http) {
  using namespace druvapp;
  if (http && g_limiting.load()) {
    std::unique_ptr<Connection> gone;
    {
      const std::lock_guard hold(g_lock);
      if (auto found = Connections().find(http); found != Connections().end()) {
        gone = std::move(found->second);
        Connections().erase(found);
      }
    }
    // A connection whose thread never ran (PAPPL could not make it).
    if (gone && !gone->threaded.load()) {
      g_threads.fetch_sub(1);
    }
  }
  RealClose()(http);
}

extern "C" int httpWait(http_t *http, int msec) {
  using namespace druvapp;
  static const auto real = Real<int (*)(http_t *, int)>("httpWait");
  Connection *connection = Find(http);
  if (!connection || connection->depth.load() > 0) {
    return real(http, msec);
  }
  // PAPPL's client thread waits for the connection's next request (its
  // first since it was accepted).
  SeeThread(connection);
  long long none = 0;
  connection->idle_since.compare_exchange_strong(none, Now());
  const int ready = real(http, msec);
  connection->idle_since.store(0);
  return ready;
}

extern "C" http_state_t httpReadRequest(http_t *http, char *resource, size_t resourcelen) {
  using namespace druvapp;
  static const auto real = Real<http_state_t (*)(http_t *, char *, size_t)>("httpReadRequest");
  if (Connection *connection = Find(http)) {
    connection->body = 0;
    connection->oversized = false;
  }
  return real(http, resource, resourcelen);
}

extern "C" char *httpGets(char *line, int length, http_t *http) {
  using namespace druvapp;
  static const auto real = Real<char *(*)(char *, int, http_t *)>("httpGets");
  const Reading reading(http);
  char *got = real(line, length, http);
  if (got) {
    reading.Got(static_cast<long long>(std::strlen(got)) + 1);
  }
  return got;
}

extern "C" ssize_t httpPeek(http_t *http, char *buffer, size_t length) {
  using namespace druvapp;
  static const auto real = Real<ssize_t (*)(http_t *, char *, size_t)>("httpPeek");
  const Reading reading(http);
  if (reading.connection() && reading.connection()->oversized) {
    return -1;
  }
  return real(http, buffer, length);
}

extern "C" ssize_t httpRead2(http_t *http, char *buffer, size_t length) {
  using namespace druvapp;
  static const auto real = Real<ssize_t (*)(http_t *, char *, size_t)>("httpRead2");
  const Reading reading(http);
  Connection *connection = reading.connection();
  if (connection && connection->oversized) {
    return -1;
  }
  const ssize_t got = real(http, buffer, length);
  reading.Got(got);
  if (connection && got > 0) {
    connection->body += got;
    const long long limit = g_max_upload.load();
    if (limit > 0 && connection->body > limit) {
      connection->oversized = true;
      return -1;
    }
  }
  return got;
}

// PAPPL answers a body it could not read whole "Unable to read print
// file." (an internal error): one cut at the upload limit says so.
extern "C" ipp_t *papplClientRespondIPP(pappl_client_t *client, ipp_status_t status,
                                        const char *message, ...) {
  using namespace druvapp;
  static const auto real =
      Real<ipp_t *(*)(pappl_client_t *, ipp_status_t, const char *, ...)>("papplClientRespondIPP");
  Connection *connection = client ? Find(papplClientGetHTTP(client)) : nullptr;
  if (connection && connection->oversized && status >= IPP_STATUS_ERROR_BAD_REQUEST &&
      status != IPP_STATUS_ERROR_REQUEST_ENTITY) {
    return real(client, IPP_STATUS_ERROR_REQUEST_ENTITY,
                "The document is larger than the %s this server takes (max-upload-size).",
                Bytes(g_max_upload.load()).c_str());
  }
  if (!message) {
    return real(client, status, nullptr);
  }
  char text[2048];
  va_list ap;
  va_start(ap, message);
  std::vsnprintf(text, sizeof text, message, ap);
  va_end(ap);
  return real(client, status, "%s", text);
}

extern "C" void papplSystemDelete(pappl_system_t *system) {
  static const auto real = Real<void (*)(pappl_system_t *)>("papplSystemDelete");
  druvapp::EndConnections();
  druvapp::FinishStateBeforeDelete(system);
  real(system);
}
