/*
 * Talks raw HTTP to a test server over TCP or a UNIX socket, from a forked child that can first
 * change its network namespace and user ids. The child opens a new connection for each request and
 * hands the replies back through a pipe, which the parent splits again. Small helpers build the
 * request text and pick status, body and form token out of an answer. The namespace is made with
 * the ip program and must exist under /run/netns before a child can enter it.
 */
#include "as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "test_util.h"

namespace druvapptest {
namespace {

// Whether a reply has come whole: by its length, or the last chunk.
bool Complete(const std::string &reply) {
  const std::size_t head = reply.find("\r\n\r\n");
  if (head == std::string::npos) {
    return false;
  }
  const std::size_t length = reply.find("Content-Length: ");
  // Only a length found before the blank line counts, so the same words in a body are ignored.
  // With the blank line at 100 and a length of 5, the reply is whole at 109 bytes.
  if (length != std::string::npos && length < head) {
    return reply.size() >= head + 4 + std::strtoul(reply.c_str() + length + 16, nullptr, 10);
  }
  return reply.find("\r\n0\r\n\r\n", head) != std::string::npos ||
         reply.compare(head + 4, 5, "0\r\n\r\n") == 0;
}

int Open(const Endpoint &to) {
  if (!to.socket_path.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied, so the zeroed struct keeps its terminating null.
    std::strncpy(address.sun_path, to.socket_path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The host must be a numeric address; a name such as localhost fails here instead of being
  // looked up.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *found = nullptr;
  if (getaddrinfo(to.host.c_str(), std::to_string(to.port).c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = socket(found->ai_family, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

bool WriteAll(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Reads until end of file, which a pipe gives only once every copy of its write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

bool Ip(std::vector<std::string> args) {
  args.insert(args.begin(), IpProgram());
  return druvtest::Run(args).status == 0;
}

}  // namespace

// The namespace comes first because joining it needs privileges that setuid gives up; for the same
// reason the groups and gid change before the uid. The uid's number serves as the gid too. Asking
// for the current uid changes no ids, so that works without root.
bool Become(uid_t uid, const std::string &netns) {
  if (!netns.empty()) {
    const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      return false;
    }
    close(fd);
  }
  return uid == getuid() || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0);
}

std::string Exchange(const Endpoint &to, const std::string &request) {
  const int fd = Open(to);
  if (fd < 0) {
    return {};
  }
  // The limit holds for each recv, not the whole exchange; when it passes, the part received so
  // far is returned.
  const timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
  // ends the process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    ssize_t got;
    while (!Complete(reply) && (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  return reply;
}

std::vector<std::string> ExchangeAs(uid_t uid, const std::string &netns, const Endpoint &to,
                                    const std::vector<std::string> &requests) {
  int out[2];
  if (pipe(out) != 0) {
    return {};
  }
  // Ids given up cannot be taken back, so the switch happens in a child and the test keeps its
  // own.
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const bool became = Become(uid, netns);
    // Each reply as its length, then its bytes.
    for (const std::string &request : requests) {
      const std::string reply = became ? Exchange(to, request) : "";
      const auto length = static_cast<std::uint32_t>(reply.size());
      if (!WriteAll(out[1], std::string(reinterpret_cast<const char *>(&length), 4) + reply)) {
        break;
      }
    }
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the test
    // process.
    _exit(0);
  }
  // Left open, this write end would keep ReadAll from ever seeing the end.
  close(out[1]);
  // Read before waitpid: a child whose replies overfill the pipe blocks until someone reads, and
  // would never exit.
  const std::string all = ReadAll(out[0]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::vector<std::string> replies;
  // Replies of 5 and 0 bytes arrive as 13 bytes, and at goes from 0 to 9 to 13.
  for (std::size_t at = 0; at + 4 <= all.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, all.data() + at, 4);
    replies.push_back(all.substr(at + 4, length));
    at += 4 + length;
  }
  // If the child ended early, the missing replies become empty strings, so the indexes still match
  // the requests.
  replies.resize(requests.size());
  return replies;
}

Reply ParseReply(const std::string &text) {
  Reply reply;
  // In "HTTP/1.1 200" the status starts at offset 9; other text leaves status 0 and an empty body.
  if (text.rfind("HTTP/1.", 0) == 0 && text.size() > 12) {
    reply.status = std::atoi(text.c_str() + 9);
    const std::size_t head = text.find("\r\n\r\n");
    // The body stays as sent, chunk sizes included when the reply is chunked.
    reply.body = head == std::string::npos ? "" : text.substr(head + 4);
  }
  return reply;
}

std::string HttpRequest(const std::string &host, int port, const std::string &path,
                        const std::string &form) {
  std::string request = (form.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: " + host +
                        ":" + std::to_string(port) + "\r\nConnection: close\r\n";
  // The form goes out as given, so the caller encodes it.
  if (!form.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n";
  }
  return request + "\r\n" + form;
}

Reply HttpAs(uid_t uid, const std::string &netns, const std::string &host, int port,
             const std::string &path, const std::string &form) {
  return ParseReply(
      ExchangeAs(uid, netns, {host, port, ""}, {HttpRequest(host, port, path, form)}).front());
}

std::string Session(const std::string &page) {
  const std::string key = "name=\"session\" value=\"";
  const std::size_t at = page.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t start = at + key.size();
  return page.substr(start, page.find('"', start) - start);
}

std::string IpProgram() {
  for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "ip";
}

// Listing shows that the command works, not that a namespace may be created; Netns::ok() tells
// that.
bool HaveIpNetns() { return druvtest::Run({IpProgram(), "netns", "list"}).status == 0; }

Netns::Netns() {
  // A /30 of 10.213.0.0/16 of this process's own: tests run side by side.
  const int block = static_cast<int>(getpid() % 16384);
  name_ = "druvguard" + std::to_string(getpid());
  // Linux allows interface names of at most 15 characters, hence the short prefix before the pid.
  outside_ = "dg" + std::to_string(getpid()) + "a";
  const std::string inside = "dg" + std::to_string(getpid()) + "b";
  server_ = "10.213." + std::to_string(block / 64) + "." + std::to_string(block % 64 * 4 + 1);
  client_ = "10.213." + std::to_string(block / 64) + "." + std::to_string(block % 64 * 4 + 2);
  // The first failing step skips the rest and leaves ok_ false. The inside end gets its address
  // after the move, since changing namespace drops addresses.
  ok_ = Ip({"netns", "add", name_}) &&
        Ip({"link", "add", outside_, "type", "veth", "peer", "name", inside}) &&
        Ip({"link", "set", inside, "netns", name_}) &&
        Ip({"addr", "add", server_ + "/30", "dev", outside_}) &&
        Ip({"link", "set", outside_, "up"}) &&
        Ip({"-n", name_, "addr", "add", client_ + "/30", "dev", inside}) &&
        Ip({"-n", name_, "link", "set", inside, "up"}) &&
        Ip({"-n", name_, "link", "set", "lo", "up"});
}

Netns::~Netns() {
  // Deleting one end of a veth pair removes the other. Both commands run even after a partial
  // setup, their results ignored.
  Ip({"link", "del", outside_});
  Ip({"netns", "del", name_});
}

}  // namespace druvapptest
