// Clients of a test server acting as another user of this machine, or from
// another address: a forked child joins a network namespace and takes the
// user's ids, then talks plain HTTP (IPP included) to the server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace druvapptest {

constexpr uid_t kNobody = 65534;  // the test servers' own user under root
constexpr uid_t kDaemon = 1;      // a system user every Debian has

// Where a client connects: a TCP host and port, or a UNIX socket's path.
struct Endpoint {
  std::string host;
  int port = 0;
  std::string socket_path;  // when set, host and port are left alone
};

struct Reply {
  int status = 0;  // the HTTP status; 0 when no answer came
  std::string body;
};

// In a forked child: the network namespace and the user to act as.
bool Become(uid_t uid, const std::string &netns);

// The whole raw reply to one raw HTTP request (empty without a connection).
std::string Exchange(const Endpoint &to, const std::string &request);

// Raw HTTP requests sent by `uid`, from inside `netns` when one is named,
// each on a connection of its own; the raw replies in order.
std::vector<std::string> ExchangeAs(uid_t uid, const std::string &netns, const Endpoint &to,
                                    const std::vector<std::string> &requests);

// The status and body of a raw reply.
Reply ParseReply(const std::string &raw);

// One HTTP GET (or POST of the form, when one is given) sent by `uid`.
Reply HttpAs(uid_t uid, const std::string &netns, const std::string &host, int port,
             const std::string &path, const std::string &form = "");

// The raw text of that request.
std::string HttpRequest(const std::string &host, int port, const std::string &path,
                        const std::string &form = "");

// The form token of a page, as a browser would take it from the page.
std::string Session(const std::string &page);

// iproute2's program, wherever the system keeps it.
std::string IpProgram();
bool HaveIpNetns();

// A network namespace joined to this one by a veth pair, made and removed
// by the test itself.
class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns &) = delete;
  Netns &operator=(const Netns &) = delete;

  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }
  const std::string &server() const { return server_; }

 private:
  std::string name_, outside_, server_, client_;
  bool ok_ = false;
};

}  // namespace druvapptest
