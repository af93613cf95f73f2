// The rule of who may change what, and how the app learns who is on the
// other end of a loopback connection.
#include "server/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/known-users.h"

namespace {

using druvapp::Access;
using druvapp::AccessRequest;
using druvapp::Decide;
using druvapp::Transport;

constexpr uid_t kServer = 1000;

TEST(AccessRule, OnlyTheServersUserOrRootGetInWithoutALogin) {
  struct Case {
    const char *what;
    AccessRequest request;
    Access expected;
  };
  const Case cases[] = {
      {"owner on loopback", {Transport::kLoopback, false, kServer, kServer, false}, Access::kAllow},
      {"owner on the socket",
       {Transport::kLocalSocket, false, kServer, kServer, false},
       Access::kAllow},
      {"root on loopback", {Transport::kLoopback, false, 0u, kServer, false}, Access::kAllow},
      {"another user on loopback",
       {Transport::kLoopback, false, 1001u, kServer, false},
       Access::kLogin},
      {"an unknown owner on loopback",
       {Transport::kLoopback, false, std::nullopt, kServer, false},
       Access::kLogin},
      {"the owner, from another address",
       {Transport::kRemote, false, kServer, kServer, false},
       Access::kLogin},
      {"the owner, once a web password is set",
       {Transport::kLoopback, false, kServer, kServer, true},
       Access::kLogin},
      {"another user printing",
       {Transport::kLoopback, true, 1001u, kServer, false},
       Access::kAllow},
      {"an unknown user printing on the socket",
       {Transport::kLocalSocket, true, std::nullopt, kServer, false},
       Access::kAllow},
      {"a job's cancel, hold or release from another address",
       {Transport::kRemote, true, std::nullopt, kServer, false},
       Access::kLogin},
      {"a new job from another address",
       {Transport::kRemote, true, std::nullopt, kServer, false, true},
       Access::kAllow},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Decide(c.request), c.expected) << c.what;
  }
}

// A connected pair over the loopback: the server's end first.
struct Connection {
  int server = -1;
  int client = -1;
  ~Connection() {
    close(server);
    close(client);
  }
};

// Listens on `listen_address` (v4 or v6), connects from a socket of
// `client_family` to `connect_address`.
bool Connect(Connection *c, int listen_family, const char *listen_address, int client_family,
             const char *connect_address) {
  const int listener = socket(listen_family, SOCK_STREAM, 0);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (listen_family == AF_INET6) {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, listen_address, &in6.sin6_addr);
    const int no = 0;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    length = sizeof in6;
  } else {
    auto &in = reinterpret_cast<sockaddr_in &>(address);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, listen_address, &in.sin_addr);
    length = sizeof in;
  }
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(listener);
    return false;
  }
  const std::uint16_t port = listen_family == AF_INET6
                                 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                 : reinterpret_cast<sockaddr_in &>(address).sin_port;
  sockaddr_storage target{};
  socklen_t target_length = 0;
  if (client_family == AF_INET6) {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(target);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = port;
    inet_pton(AF_INET6, connect_address, &in6.sin6_addr);
    target_length = sizeof in6;
  } else {
    auto &in = reinterpret_cast<sockaddr_in &>(target);
    in.sin_family = AF_INET;
    in.sin_port = port;
    inet_pton(AF_INET, connect_address, &in.sin_addr);
    target_length = sizeof in;
  }
  c->client = socket(client_family, SOCK_STREAM, 0);
  const bool ok = connect(c->client, reinterpret_cast<sockaddr *>(&target), target_length) == 0 &&
                  (c->server = accept(listener, nullptr, nullptr)) >= 0;
  close(listener);
  return ok;
}

TEST(LoopbackPeer, TheKernelNamesTheClientsOwner) {
  struct Case {
    const char *what;
    int listen_family;
    const char *listen_address;
    int client_family;
    const char *connect_address;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
      // A plain IPv4 client of an IPv6 listener: the server sees a mapped
      // address, the kernel lists the client in its IPv4 table.
      {"IPv4 to a dual-stack listener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
  };
  for (const Case &c : cases) {
    Connection connection;
    if (!Connect(&connection, c.listen_family, c.listen_address, c.client_family,
                 c.connect_address)) {
      continue;  // no IPv6 on this machine
    }
    EXPECT_EQ(druvapp::LoopbackPeerUid(connection.server), getuid()) << c.what;
    EXPECT_EQ(druvapp::LoopbackPeerUidFromTable(connection.server), getuid()) << c.what;
  }
}

// The server's view of a connection: its peer and its own end.
std::pair<sockaddr_storage, sockaddr_storage> Ends(int fd) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_length = sizeof peer, self_length = sizeof self;
  EXPECT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_length), 0);
  return {peer, self};
}

std::uint16_t &PortOf(sockaddr_storage &address) {
  return address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                       : reinterpret_cast<sockaddr_in &>(address).sin_port;
}

// The kernel's socket diagnostics find the client's socket by its two ends
// alone, in each family, and find nothing for ends no socket has.
TEST(LoopbackPeer, TheDiagnosticsFindTheOneSocket) {
  struct Case {
    const char *what;
    int listen_family;
    const char *listen_address;
    int client_family;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET},
      {"IPv6", AF_INET6, "::1", AF_INET6},
      {"IPv4 to a dual-stack listener", AF_INET6, "::ffff:127.0.0.1", AF_INET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection;
    const char *connect_address = c.client_family == AF_INET ? "127.0.0.1" : "::1";
    if (!Connect(&connection, c.listen_family, c.listen_address, c.client_family,
                 connect_address)) {
      continue;  // no IPv6 on this machine
    }
    auto [peer, self] = Ends(connection.server);
    bool refused = true;
    const auto owner = druvapp::DiagSocketOwner(peer, self, &refused);
    if (refused) {
      GTEST_SKIP() << "the kernel's socket diagnostics are refused here";
    }
    EXPECT_EQ(owner, getuid());
    // Named the other way round, the ends are the server's own socket.
    EXPECT_EQ(druvapp::DiagSocketOwner(self, peer, &refused), getuid());
    // The same ends but another client port: no such socket.
    PortOf(peer) = htons(static_cast<std::uint16_t>(ntohs(PortOf(peer)) ^ 0x5555));
    EXPECT_EQ(druvapp::DiagSocketOwner(peer, self, &refused), std::nullopt);
    EXPECT_FALSE(refused);
  }
}

// A client that sent its request and let go of its socket leaves one of
// no process behind, which the kernel lists as root's: no owner, by either
// lookup.
TEST(LoopbackPeer, AClosedClientHasNoOwner) {
  Connection connection;
  ASSERT_TRUE(Connect(&connection, AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"));
  ASSERT_EQ(write(connection.client, "x", 1), 1);
  close(connection.client);
  connection.client = -1;
  char got[2];
  ASSERT_EQ(read(connection.server, got, 1), 1);
  ASSERT_EQ(read(connection.server, got, 1), 0);  // the client's FIN
  EXPECT_EQ(druvapp::LoopbackPeerUid(connection.server), std::nullopt);
  EXPECT_EQ(druvapp::LoopbackPeerUidFromTable(connection.server), std::nullopt);
}

TEST(LoopbackPeer, NothingWithoutTheKernelsTableOrForAUnixSocket) {
  Connection connection;
  ASSERT_TRUE(Connect(&connection, AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"));
  EXPECT_EQ(druvapp::LoopbackPeerUidFromTable(connection.server, "/nonexistent"), std::nullopt);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(druvapp::LoopbackPeerUid(pair[0]), std::nullopt);
  EXPECT_EQ(druvapp::LocalSocketPeerUid(pair[0]), getuid());
  close(pair[0]);
  close(pair[1]);
}

// A peer's user is looked up once for the requests of a moment and anew
// once its life is over: a user renamed, given other groups or removed
// while the server runs is seen within kUserLife, an unknown uid too.
TEST(KnownUsers, LookedUpOnceAMomentAndAnewOnceTheirLifeIsOver) {
  using druvapp::KnownUsers;
  std::map<uid_t, KnownUsers::User> passwd = {{1001, {"ann", 100}}};
  std::map<std::string, std::vector<gid_t>> members = {{"ann", {100, 27}}};
  std::map<std::string, gid_t> groups = {{"lpadmin", 27}};
  int user_reads = 0, group_reads = 0, id_reads = 0;
  KnownUsers users({[&](uid_t uid) -> std::optional<KnownUsers::User> {
                      ++user_reads;
                      const auto found = passwd.find(uid);
                      return found == passwd.end() ? std::nullopt : std::optional(found->second);
                    },
                    [&](const std::string &name, gid_t) {
                      ++group_reads;
                      return members[name];
                    },
                    [&](const std::string &name) -> std::optional<gid_t> {
                      ++id_reads;
                      const auto found = groups.find(name);
                      return found == groups.end() ? std::nullopt : std::optional(found->second);
                    }});
  const auto start = KnownUsers::Clock::now();
  const auto life = KnownUsers::kUserLife;
  const auto moment = life / 4;

  // The requests of one job.
  EXPECT_EQ(users.Name(1001, start), "ann");
  EXPECT_EQ(users.Name(1001, start + moment), "ann");
  EXPECT_EQ(users.GroupId("lpadmin", start), 27u);
  EXPECT_EQ(users.GroupId("lpadmin", start + moment), 27u);
  EXPECT_TRUE(users.InGroup(1001, 27, start + moment));
  EXPECT_TRUE(users.InGroup(1001, 100, start + moment));
  EXPECT_FALSE(users.InGroup(1001, 28, start + moment));
  EXPECT_EQ(user_reads, 1);
  EXPECT_EQ(group_reads, 1);
  EXPECT_EQ(id_reads, 1);

  // Renamed and out of the group: still the old within the life, the new after.
  passwd[1001] = {"bea", 100};
  members["bea"] = {100};
  groups.erase("lpadmin");
  EXPECT_EQ(users.Name(1001, start + 3 * moment), "ann");
  EXPECT_EQ(users.Name(1001, start + life), "bea");
  EXPECT_FALSE(users.InGroup(1001, 27, start + life));
  EXPECT_EQ(users.GroupId("lpadmin", start + life), std::nullopt);

  // Removed: a uid the system does not know, looked up once a life too.
  passwd.erase(1001);
  const int reads = user_reads;
  EXPECT_EQ(users.Name(1001, start + 2 * life), "uid-1001");
  EXPECT_FALSE(users.InGroup(1001, 100, start + 2 * life));
  EXPECT_EQ(users.Name(1001, start + 2 * life + moment), "uid-1001");
  EXPECT_EQ(user_reads, reads + 1);
  passwd[1001] = {"cid", 100};
  EXPECT_EQ(users.Name(1001, start + 3 * life), "cid");
}

}  // namespace
