// The cost of learning a loopback client's owner: the kernel's socket
// diagnostics asked for the one socket, beside a read of /proc/net/tcp,
// with the table as full as a busy machine's (Arg: idle connections made
// beside the one looked up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/auth.h"

namespace {

// A listener on 127.0.0.1 and `count` connections to it, both ends open.
class Connections {
 public:
  explicit Connections(std::size_t count) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0) {
        break;
      }
      fds_.push_back(client);
      if (connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        break;
      }
      const int server = accept(listener_, nullptr, nullptr);
      if (server < 0) {
        break;
      }
      fds_.push_back(server);
    }
  }
  ~Connections() {
    for (const int fd : fds_) {
      close(fd);
    }
    close(listener_);
  }
  Connections(const Connections &) = delete;
  Connections &operator=(const Connections &) = delete;

  // The server's end of the last connection; -1 when none was made.
  int server() const { return fds_.size() >= 2 ? fds_.back() : -1; }
  std::size_t made() const { return fds_.size() / 2; }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

// As many descriptors as the hard limit allows, for the idle connections.
std::size_t RoomFor(std::size_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return std::min<std::size_t>(wanted, (limit.rlim_cur - 64) / 2);
}

template <bool kFromTable>
void BM_LoopbackPeerUid(benchmark::State &state) {
  const Connections connections(RoomFor(static_cast<std::size_t>(state.range(0)) + 1));
  if (connections.server() < 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  for (auto _ : state) {
    auto uid = kFromTable ? druvapp::LoopbackPeerUidFromTable(connections.server())
                          : druvapp::LoopbackPeerUid(connections.server());
    if (!uid) {
      state.SkipWithError("no owner found");
      return;
    }
    benchmark::DoNotOptimize(uid);
  }
  state.counters["connections"] = static_cast<double>(connections.made());
}

BENCHMARK(BM_LoopbackPeerUid<false>)->Name("LoopbackPeerUid/diag")->Arg(0)->Arg(3000);
BENCHMARK(BM_LoopbackPeerUid<true>)->Name("LoopbackPeerUid/proc-table")->Arg(0)->Arg(3000);

}  // namespace

BENCHMARK_MAIN();
