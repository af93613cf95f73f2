#include "server/auth.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "pappl13/operation-rights.h"
#include "pappl13/web-pages.h"
#include "server/known-users.h"

namespace druvapp {

namespace {

struct Credentials {
  std::string user;
  std::string password;
};

// A page of PAPPL's that the app authorises before PAPPL serves it
// (pappl13/web-pages.h): the path (under the printer's for a printer page),
// and whether every request is checked or only the forms posted to it.
struct GuardedPage {
  const char *path;
  bool always;
};

// Anyone may look at the printer's own page (""): the forms its buttons
// post are checked, and every request of the other pages
// (pappl13/web-pages.cpp says what PAPPL 1.3.1 leaves unchecked).
constexpr GuardedPage kPrinterPages[] = {
    {"", false},    {"cancelall", true}, {"config", true},   {"delete", true},
    {"jobs", true}, {"media", true},     {"printing", true},
};

// (Add Printer is the app's own page, web/add-printer-page.cpp.)
constexpr GuardedPage kSystemPages[] = {
    {"/config", true},
    {"/security", true},
};

// The IPP operations PAPPL lets anyone who may print ask for: printing, the
// job list, one's own jobs and subscriptions.  Cancel-My-Jobs is the app's
// own (pappl13/operation-rights.h): PAPPL would cancel every job.
constexpr ipp_op_t kPrintOperations[] = {
    IPP_OP_PRINT_JOB,
    IPP_OP_PRINT_URI,
    IPP_OP_VALIDATE_JOB,
    IPP_OP_CREATE_JOB,
    IPP_OP_SEND_DOCUMENT,
    IPP_OP_SEND_URI,
    IPP_OP_CANCEL_JOB,
    IPP_OP_GET_JOB_ATTRIBUTES,
    IPP_OP_GET_JOBS,
    IPP_OP_HOLD_JOB,
    IPP_OP_RELEASE_JOB,
    IPP_OP_CLOSE_JOB,
    kOwnCancelMyJobs,
    IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS,
    IPP_OP_CREATE_JOB_SUBSCRIPTIONS,
    IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES,
    IPP_OP_GET_SUBSCRIPTIONS,
    IPP_OP_RENEW_SUBSCRIPTION,
    IPP_OP_CANCEL_SUBSCRIPTION,
    IPP_OP_GET_NOTIFICATIONS,
};

// Of those, what anyone on the network may send: new jobs and looks at the
// jobs (not cancel, hold or release, which need the job's owner).
constexpr ipp_op_t kSubmitOperations[] = {
    IPP_OP_PRINT_JOB,     IPP_OP_VALIDATE_JOB,       IPP_OP_CREATE_JOB,
    IPP_OP_SEND_DOCUMENT, IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_GET_JOBS,
};

std::atomic<bool> g_installed{false};

std::string ProcAddress(const sockaddr_storage &address);
bool IsLoopbackAddress(const sockaddr_storage &address);
std::optional<sockaddr_storage> Unmapped(const sockaddr_storage &address);
std::optional<uid_t> FindSocketOwner(const std::string &table, const std::string &local,
                                     const std::string &remote);
std::optional<std::pair<sockaddr_storage, sockaddr_storage>> LoopbackEnds(int fd);
void CopyDiagEnd(const sockaddr_storage &address, __be16 *port, __be32 *words);
std::optional<uid_t> DiagReply(const char *reply, std::size_t length, bool *refused);
Transport ClientTransport(pappl_client_t *client);
std::optional<uid_t> PeerUid(pappl_client_t *client, Transport transport);
std::string UserName(uid_t uid);
bool HasAccessPassword(pappl_system_t *system);
std::string PasswordCookie(pappl_system_t *system);
bool ValidPasswordCookie(pappl_client_t *client);
bool PasswordMatches(const std::string &stored, const std::string &password);
void PasswordLogin(pappl_client_t *client);
std::optional<Credentials> BasicCredentials(pappl_client_t *client);
bool PamAccepts(pappl_system_t *system, const Credentials &credentials);
bool InGroup(const std::string &user, gid_t group);
bool SomeoneElses(pappl_client_t *client, const std::string &user);
bool InAdminGroup(pappl_client_t *client, uid_t uid);
AccessRequest DescribeRequest(pappl_client_t *client, bool *web);
http_status_t AuthCallback(pappl_client_t *client, const char *group, gid_t group_id, void *);
void *Bind(int printer_id, const GuardedPage &page);
bool GuardedPrinterPage(pappl_client_t *client, void *data);
bool GuardedSystemPage(pappl_client_t *client, void *data);

}  // namespace

Access Decide(const AccessRequest &request) {
  // From another address nobody is known without a login: a new job is
  // taken, as a network printer takes it (DNS-SD offers the printer to the
  // network), but acting on a job or the printer needs the login.
  if (request.submits) {
    return Access::kAllow;
  }
  if (request.print_level && request.transport != Transport::kRemote) {
    return Access::kAllow;
  }
  if (request.transport == Transport::kRemote || request.web_password || !request.peer) {
    return Access::kLogin;
  }
  return *request.peer == request.server || *request.peer == 0 ? Access::kAllow : Access::kLogin;
}

std::optional<uid_t> LocalSocketPeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

std::optional<uid_t> LoopbackPeerUid(int fd) {
  const auto ends = LoopbackEnds(fd);
  if (!ends) {
    return std::nullopt;
  }
  // The client's socket has our peer as its local end and us as its remote
  // end.  The kernel answers "no such socket" also where it has no TCP
  // diagnostics (a module not loaded), so the tables are read on any
  // answer but an owner: for a live connection that is only where the
  // interface fails us.
  if (auto owner = DiagSocketOwner(ends->first, ends->second)) {
    return owner;
  }
  return LoopbackPeerUidFromTable(fd);
}

std::optional<uid_t> LoopbackPeerUidFromTable(int fd, const std::string &proc_net) {
  const auto ends = LoopbackEnds(fd);
  if (!ends) {
    return std::nullopt;
  }
  const auto &[peer, self] = *ends;
  // Listed in the table of its own family, which for a client of a
  // dual-stack listener may be the IPv4 one.
  if (auto found = FindSocketOwner(proc_net + (peer.ss_family == AF_INET ? "/tcp" : "/tcp6"),
                                   ProcAddress(peer), ProcAddress(self))) {
    return found;
  }
  const auto plain_peer = Unmapped(peer);
  const auto plain_self = Unmapped(self);
  if (plain_peer && plain_self) {
    return FindSocketOwner(proc_net + "/tcp", ProcAddress(*plain_peer), ProcAddress(*plain_self));
  }
  return std::nullopt;
}

std::optional<uid_t> DiagSocketOwner(const sockaddr_storage &local, const sockaddr_storage &remote,
                                     bool *refused) {
  bool ignored = false;
  refused = refused ? refused : &ignored;
  *refused = true;
  // A dual-stack listener's client may be an IPv4 socket: asked as one,
  // the kernel finds it either way.
  const auto plain_local = Unmapped(local);
  const auto plain_remote = Unmapped(remote);
  const bool plain = plain_local && plain_remote;
  const sockaddr_storage &from = plain ? *plain_local : local;
  const sockaddr_storage &to = plain ? *plain_remote : remote;
  if (from.ss_family != to.ss_family || (from.ss_family != AF_INET && from.ss_family != AF_INET6)) {
    *refused = false;
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(from.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  CopyDiagEnd(from, &message.request.id.idiag_sport, message.request.id.idiag_src);
  CopyDiagEnd(to, &message.request.id.idiag_dport, message.request.id.idiag_dst);

  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    return std::nullopt;
  }
  // The kernel answers at once; the bound keeps a request from ever
  // waiting on it.
  const timeval limit = {1, 0};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[8192];
  ssize_t got = -1;
  if (setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    do {
      got = recv(diag, reply, sizeof reply, 0);
    } while (got < 0 && errno == EINTR);
  }
  close(diag);
  return got > 0 ? DiagReply(reply, static_cast<std::size_t>(got), refused) : std::nullopt;
}

void InstallAuthorization(pappl_system_t *system) {
  g_installed = true;
  papplSystemSetAuthCallback(system, "Basic", AuthCallback, nullptr);
}

bool AuthorizeWebClient(pappl_client_t *client) {
  // PAPPL lets every client of its UNIX socket in; only the server's own
  // user can reach that socket (PrepareServerSocket), checked here again.
  if (ClientTransport(client) == Transport::kLocalSocket) {
    const auto peer = PeerUid(client, Transport::kLocalSocket);
    if (!peer || (*peer != 0 && *peer != geteuid() && !InAdminGroup(client, *peer))) {
      papplClientRespond(client, HTTP_STATUS_FORBIDDEN, nullptr, nullptr, 0, 0);
      return false;
    }
  }
  if (!HasAccessPassword(papplClientGetSystem(client))) {
    return papplClientHTMLAuthorize(client);
  }
  // The app asks for the access password itself: PAPPL 1.3 offers no
  // password login once the callback is installed, and its own lets any
  // password in (PasswordMatches).
  if (g_installed ? papplClientIsAuthorized(client) == HTTP_STATUS_CONTINUE
                  : ValidPasswordCookie(client)) {
    return true;
  }
  PasswordLogin(client);
  return false;
}

bool AuthorizeJobAction(pappl_client_t *client, pappl_job_t *job) {
  // As Cancel-Job and Release-Job: one's own job from this machine needs
  // no login; anything else needs what the other pages need.
  AccessRequest request;
  request.transport = ClientTransport(client);
  request.peer = PeerUid(client, request.transport);
  request.server = geteuid();
  const char *owner = papplJobGetUsername(job);
  request.print_level = request.peer && UserName(*request.peer) == (owner ? owner : "");
  return Decide(request) == Access::kAllow || AuthorizeWebClient(client);
}

bool AuthorizePrintClient(pappl_client_t *client, std::string *user) {
  // As PAPPL lets a printing client in: the command line's socket (the
  // server's own user and root only), else the rule, a remote client over
  // an encrypted connection only.
  const Transport transport = ClientTransport(client);
  http_status_t status = HTTP_STATUS_CONTINUE;
  if (transport == Transport::kLocalSocket) {
    const auto peer = PeerUid(client, transport);
    status = peer ? HTTP_STATUS_CONTINUE : HTTP_STATUS_FORBIDDEN;
    papplClientSetUsername(client, peer ? UserName(*peer).c_str() : "");
  } else if (transport == Transport::kRemote && !httpIsEncrypted(papplClientGetHTTP(client))) {
    status = HTTP_STATUS_UPGRADE_REQUIRED;
  } else {
    status = AuthCallback(client, nullptr, static_cast<gid_t>(-1), nullptr);
  }
  // A client let in whose user the kernel did not tell logs in.
  const char *name = papplClientGetUsername(client);
  if (status == HTTP_STATUS_CONTINUE && (!name || !*name)) {
    status = HTTP_STATUS_UNAUTHORIZED;
  }
  if (status != HTTP_STATUS_CONTINUE) {
    papplClientRespond(client, status, nullptr, nullptr, 0, 0);
    return false;
  }
  *user = name;
  return true;
}

void GuardPrinterPages(pappl_printer_t *printer) {
  pappl_system_t *system = papplPrinterGetSystem(printer);
  for (const GuardedPage &page : kPrinterPages) {
    char path[1024];
    papplPrinterGetPath(printer, page.path, path, sizeof path);
    // A resource added first keeps its path: PAPPL adds its own page later
    // and, finding the path taken, leaves it.
    papplSystemAddResourceCallback(system, path, "text/html", GuardedPrinterPage,
                                   Bind(papplPrinterGetID(printer), page));
  }
}

void GuardSystemPages(pappl_system_t *system) {
  for (const GuardedPage &page : kSystemPages) {
    papplSystemAddResourceCallback(system, page.path, "text/html", GuardedSystemPage,
                                   const_cast<GuardedPage *>(&page));
  }
}

namespace {

// The server's socket as PrepareServerSocket laid it out, for its removal.
struct ServerSocket {
  std::string link;    // the usual name
  std::string target;  // the socket in the private folder
  std::string folder;
};
ServerSocket &OurSocket() {
  static auto &socket = *new ServerSocket;
  return socket;
}

}  // namespace

void RemoveServerSocket() {
  const ServerSocket &ours = OurSocket();
  if (ours.folder.empty()) {
    return;
  }
  // The usual name only while it still points at this server's socket: a
  // server started since owns it now.
  char target[4096];
  const ssize_t length = readlink(ours.link.c_str(), target, sizeof target - 1);
  if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == ours.target) {
    unlink(ours.link.c_str());
  }
  unlink(ours.target.c_str());
  rmdir(ours.folder.c_str());
}

void PrepareServerSocket(const char *base_name, const std::string &admin_group) {
  const uid_t uid = getuid();
  // Where PAPPL puts the socket, and the environment variable it takes the
  // folder from: the temporary folder for a user's server, SNAP_COMMON or
  // /run for root's.
  std::string folder;
  std::string socket_name;
  const char *variable = nullptr;
  if (uid != 0) {
    const char *tmpdir = std::getenv("TMPDIR");
    folder = tmpdir && access(tmpdir, W_OK) == 0 ? tmpdir : "/tmp";
    socket_name = std::string(base_name) + std::to_string(uid) + ".sock";
    variable = "TMPDIR";
  } else {
    const char *snap = std::getenv("SNAP_COMMON");
    folder = snap ? snap : "/run";
    socket_name = std::string(base_name) + ".sock";
    variable = "SNAP_COMMON";
  }
  const std::string public_path = folder + "/" + socket_name;
  const std::string private_dir = public_path.substr(0, public_path.size() - 5) + ".d";
  std::optional<gid_t> admin_gid;
  if (!admin_group.empty()) {
    admin_gid = SystemGroupId(admin_group);
    if (!admin_gid) {
      std::fprintf(stderr, "%s: admin-group=%s: no such group.\n", base_name, admin_group.c_str());
      std::exit(1);
    }
  }
  mkdir(private_dir.c_str(), 0700);
  struct stat info {};
  const bool made =
      lstat(private_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid;
  // The group's members may enter, never write: the socket is the way in.
  const bool grouped =
      made && admin_gid &&
      (info.st_gid == *admin_gid || chown(private_dir.c_str(), uid, *admin_gid) == 0);
  if (!made || (admin_gid && !grouped) ||
      chmod(private_dir.c_str(), admin_gid ? 0750 : 0700) != 0) {
    std::fprintf(stderr, "%s: cannot make the private folder %s for the server's socket%s.\n",
                 base_name, private_dir.c_str(),
                 admin_gid && made ? (" with the group " + admin_group).c_str() : "");
    std::exit(1);
  }
  setenv(variable, private_dir.c_str(), 1);
  // The usual name points into the folder, so that the command line finds
  // the server where it always did.
  OurSocket() = ServerSocket{public_path, private_dir + "/" + socket_name, private_dir};
  const std::string link = public_path + ".new";
  unlink(link.c_str());
  if (symlink((private_dir + "/" + socket_name).c_str(), link.c_str()) != 0 ||
      rename(link.c_str(), public_path.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot link %s: %s\n", base_name, public_path.c_str(),
                 std::strerror(errno));
    unlink(link.c_str());
  }
}

namespace {

// An address and port as /proc/net/tcp{,6} print them: each 32-bit word of
// the address as the host reads it, in hex, then the port.
std::string ProcAddress(const sockaddr_storage &address) {
  char text[64];
  if (address.ss_family == AF_INET) {
    const auto &in = reinterpret_cast<const sockaddr_in &>(address);
    std::snprintf(text, sizeof text, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
    return text;
  }
  const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
  std::uint32_t words[4];
  std::memcpy(words, &in6.sin6_addr, sizeof words);
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                ntohs(in6.sin6_port));
  return text;
}

bool IsLoopbackAddress(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) {
    const auto &in = reinterpret_cast<const sockaddr_in &>(address);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family != AF_INET6) {
    return false;
  }
  const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
  return IN6_IS_ADDR_V4MAPPED(&a) ? a.s6_addr[12] == 127 : IN6_IS_ADDR_LOOPBACK(&a);
}

// The same endpoint as an IPv4 address, when it is one mapped into IPv6.
std::optional<sockaddr_storage> Unmapped(const sockaddr_storage &address) {
  if (address.ss_family != AF_INET6) {
    return std::nullopt;
  }
  const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    return std::nullopt;
  }
  sockaddr_storage plain{};
  auto &in = reinterpret_cast<sockaddr_in &>(plain);
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  return plain;
}

// The peer and the local end of a TCP connection with a loopback peer.
std::optional<std::pair<sockaddr_storage, sockaddr_storage>> LoopbackEnds(int fd) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_length = sizeof peer, self_length = sizeof self;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_length) != 0 ||
      !IsLoopbackAddress(peer) || peer.ss_family != self.ss_family) {
    return std::nullopt;
  }
  return std::pair{peer, self};
}

// One end of a socket as the diagnostics request names it (network order).
void CopyDiagEnd(const sockaddr_storage &address, __be16 *port, __be32 *words) {
  if (address.ss_family == AF_INET) {
    const auto &in = reinterpret_cast<const sockaddr_in &>(address);
    *port = in.sin_port;
    std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
    return;
  }
  const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
  *port = in6.sin6_port;
  std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
}

// The owner in the kernel's answer to one exact request.  A socket no
// process holds any more (a closed client's, in its last states) is listed
// with uid 0 and no inode: that is no owner, never root.
std::optional<uid_t> DiagReply(const char *reply, std::size_t length, bool *refused) {
  auto *header = reinterpret_cast<const nlmsghdr *>(reply);
  for (auto left = static_cast<unsigned>(length); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != 1) {
      continue;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
      *refused = header->nlmsg_len < NLMSG_LENGTH(sizeof *error) || error->error != -ENOENT;
      return std::nullopt;
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      *refused = false;
      const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
      if (socket->idiag_inode == 0) {
        return std::nullopt;
      }
      return static_cast<uid_t>(socket->idiag_uid);
    }
  }
  return std::nullopt;
}

// The uid column of the line whose local end is `local` and remote end
// `remote`, in one of the kernel's TCP tables.
std::optional<uid_t> FindSocketOwner(const std::string &table, const std::string &local,
                                     const std::string &remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    char slot[32], from[64], to[64], state[8], queues[64], timer[64], retransmits[32];
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (std::sscanf(line.c_str(), "%31s %63s %63s %7s %63s %63s %31s %lu %lu %lu", slot, from, to,
                    state, queues, timer, retransmits, &uid, &timeout, &inode) == 10 &&
        local == from && remote == to) {
      // A socket of no process (uid 0, inode 0) has no owner.
      return inode != 0 ? std::optional(static_cast<uid_t>(uid)) : std::nullopt;
    }
  }
  return std::nullopt;
}

Transport ClientTransport(pappl_client_t *client) {
  http_addr_t *address = httpGetAddress(papplClientGetHTTP(client));
  if (!address) {
    return Transport::kRemote;
  }
  if (httpAddrFamily(address) == AF_LOCAL) {
    return Transport::kLocalSocket;
  }
  return httpAddrLocalhost(address) ? Transport::kLoopback : Transport::kRemote;
}

std::optional<uid_t> PeerUid(pappl_client_t *client, Transport transport) {
  const int fd = httpGetFd(papplClientGetHTTP(client));
  if (transport == Transport::kLocalSocket) {
    return LocalSocketPeerUid(fd);
  }
  return transport == Transport::kLoopback ? LoopbackPeerUid(fd) : std::nullopt;
}

std::string UserName(uid_t uid) { return ServerUsers().Name(uid); }

bool HasAccessPassword(pappl_system_t *system) {
  char hash[100] = "";
  papplSystemGetPassword(system, hash, sizeof hash);
  return hash[0] != '\0';
}

// The cookie PAPPL's own login sets once the access password was given:
// the SHA-256 of the session key and the password's hash, in hex.
std::string PasswordCookie(pappl_system_t *system) {
  char key[65] = "", hash[100] = "";
  const std::string text = std::string(papplSystemGetSessionKey(system, key, sizeof key)) + ":" +
                           papplSystemGetPassword(system, hash, sizeof hash);
  unsigned char digest[32];
  char cookie[65];
  cupsHashData("sha2-256", text.data(), text.size(), digest, sizeof digest);
  cupsHashString(digest, sizeof digest, cookie, sizeof cookie);
  return cookie;
}

bool ValidPasswordCookie(pappl_client_t *client) {
  char cookie[65] = "";
  return papplClientGetCookie(client, "auth", cookie, sizeof cookie) && cookie[0] &&
         PasswordCookie(papplClientGetSystem(client)) == cookie;
}

// Whether the password is the one whose hash is stored ("NONCE~HEX", the
// SHA-256 of "NONCE:password").  PAPPL 1.3's own check takes the whole
// stored text for the nonce and compares only as many characters as the
// stored text has, which every password passes.
bool PasswordMatches(const std::string &stored, const std::string &password) {
  const std::size_t tilde = stored.find('~');
  if (tilde == std::string::npos || tilde == 0) {
    return false;
  }
  const std::string salted = stored.substr(0, tilde) + ":" + password;
  unsigned char digest[32];
  char hex[65];
  cupsHashData("sha2-256", salted.data(), salted.size(), digest, sizeof digest);
  cupsHashString(digest, sizeof digest, hex, sizeof hex);
  const std::string expected = stored.substr(0, tilde + 1) + hex;
  // Every character compared, whatever the first difference.
  unsigned difference = expected.size() == stored.size() ? 0u : 1u;
  for (std::size_t i = 0; i < std::min(expected.size(), stored.size()); ++i) {
    difference |= static_cast<unsigned>(expected[i] ^ stored[i]);
  }
  return difference == 0;
}

// The access password's login form, and its answer: the cookie PAPPL's own
// login would set, then the page again.
void PasswordLogin(pappl_client_t *client) {
  pappl_system_t *system = papplClientGetSystem(client);
  const char *status = nullptr;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    cups_option_t *form = nullptr;
    const int count = papplClientGetForm(client, &form);
    const char *password = cupsGetOption("password", count, form);
    char stored[100] = "";
    papplSystemGetPassword(system, stored, sizeof stored);
    if (count == 0 || !papplClientIsValidForm(client, count, form)) {
      status = "Invalid form submission.";
    } else if (!password) {
      status = "Login password required.";
    } else if (PasswordMatches(stored, password)) {
      status = "";
    } else {
      status = "Password incorrect.";
    }
    cupsFreeOptions(count, form);
    if (status && !*status) {
      papplClientSetCookie(client, "auth", PasswordCookie(system).c_str(), 3600);
      papplClientRespondRedirect(client, HTTP_STATUS_SEE_OTHER, papplClientGetURI(client));
      return;
    }
  }
  papplClientRespond(client, HTTP_STATUS_OK, nullptr, "text/html", 0, 0);
  papplClientHTMLHeader(client, papplClientGetLocString(client, "Login"), 0);
  papplClientHTMLPrintf(client,
                        "    <div class=\"content\">\n      <div class=\"row\">\n"
                        "        <div class=\"col-12\">\n"
                        "          <h1 class=\"title\">%s</h1>\n",
                        papplClientGetLocString(client, "Login"));
  if (status) {
    papplClientHTMLPrintf(client, "          <div class=\"banner\">%s</div>\n",
                          papplClientGetLocString(client, status));
  }
  papplClientHTMLStartForm(client, papplClientGetURI(client), false);
  papplClientHTMLPrintf(client,
                        "          <p><label>%s <input type=\"password\" name=\"password\">"
                        "</label> <input type=\"submit\" value=\"%s\"></p>\n"
                        "          </form>\n        </div>\n      </div>\n",
                        papplClientGetLocString(client, "Password:"),
                        papplClientGetLocString(client, "Login"));
  papplClientHTMLFooter(client);
}

std::optional<Credentials> BasicCredentials(pappl_client_t *client) {
  const char *field = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
  if (!field || std::strncmp(field, "Basic ", 6) != 0) {
    return std::nullopt;
  }
  field += 6;
  while (*field == ' ') {
    ++field;
  }
  char decoded[512];
  int length = static_cast<int>(sizeof decoded) - 1;
  httpDecode64_2(decoded, &length, field);
  decoded[std::clamp(length, 0, static_cast<int>(sizeof decoded) - 1)] = '\0';
  const char *colon = std::strchr(decoded, ':');
  if (!colon || colon == decoded) {
    return std::nullopt;
  }
  return Credentials{std::string(static_cast<const char *>(decoded), colon), colon + 1};
}

// PAM's questions answered with the login's name and password.
int Converse(int count, const pam_message **messages, pam_response **responses, void *data) {
  const auto *credentials = static_cast<const Credentials *>(data);
  auto *replies = static_cast<pam_response *>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!replies) {
    return PAM_CONV_ERR;
  }
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      replies[i].resp = strdup(credentials->user.c_str());
    } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(credentials->password.c_str());
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

bool PamAccepts(pappl_system_t *system, const Credentials &credentials) {
  const char *service = papplSystemGetAuthService(system);
  pam_conv conversation{Converse, const_cast<Credentials *>(&credentials)};
  pam_handle_t *handle = nullptr;
  int status =
      pam_start(service ? service : "login", credentials.user.c_str(), &conversation, &handle);
  if (status == PAM_SUCCESS) {
    status = pam_authenticate(handle, PAM_SILENT);
  }
  if (status == PAM_SUCCESS) {
    status = pam_acct_mgmt(handle, PAM_SILENT);
  }
  if (handle) {
    pam_end(handle, status);
  }
  return status == PAM_SUCCESS;
}

bool InGroup(const std::string &user, gid_t group) {
  passwd entry{};
  passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  if (found->pw_gid == group) {
    return true;
  }
  const std::vector<gid_t> groups = SystemGroups(user, found->pw_gid);
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Whether the user is in the system's admin group (there is none unless
// admin-group names one).
bool InAdminGroup(pappl_client_t *client, uid_t uid) {
  char name[256] = "";
  if (!papplSystemGetAdminGroup(papplClientGetSystem(client), name, sizeof name) || !*name) {
    return false;
  }
  const auto gid = ServerUsers().GroupId(name);
  return gid && ServerUsers().InGroup(uid, *gid);
}

AccessRequest DescribeRequest(pappl_client_t *client, bool *web) {
  AccessRequest request;
  request.transport = ClientTransport(client);
  request.peer = PeerUid(client, request.transport);
  request.server = geteuid();
  const char *type = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_CONTENT_TYPE);
  *web = !type || std::strcmp(type, "application/ipp") != 0;
  if (*web) {
    request.web_password = HasAccessPassword(papplClientGetSystem(client));
    return request;
  }
  // A number: a client's code outside ipp_op_t is undefined as the enum.
  const int op = papplClientGetOperation(client);
  request.print_level = std::find(std::begin(kPrintOperations), std::end(kPrintOperations), op) !=
                        std::end(kPrintOperations);
  // Someone else's job or subscription is the administrator's business.
  if (request.print_level && request.peer && SomeoneElses(client, UserName(*request.peer))) {
    request.print_level = false;
  }
  request.submits = request.print_level &&
                    std::find(std::begin(kSubmitOperations), std::end(kSubmitOperations), op) !=
                        std::end(kSubmitOperations);
  // From another address a job's owner is whom the client says it is: it
  // may send the documents of its own new job and follow it.
  if (request.submits && !request.peer) {
    ipp_attribute_t *user =
        ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME);
    const char *name = user ? ippGetString(user, 0, nullptr) : nullptr;
    request.submits = !SomeoneElses(client, name ? name : "");
  }
  return request;
}

// Whether the request names a job (to act on or to watch) or a
// subscription of another user.  PAPPL finds the watched job and the
// subscriptions only once it has let the request in.
bool SomeoneElses(pappl_client_t *client, const std::string &user) {
  ipp_t *request = papplClientGetRequest(client);
  pappl_job_t *job = papplClientGetJob(client);
  ipp_attribute_t *watched = ippFindAttribute(request, "notify-job-id", IPP_TAG_INTEGER);
  if (!job && watched && papplClientGetPrinter(client)) {
    job = papplPrinterFindJob(papplClientGetPrinter(client), ippGetInteger(watched, 0));
  }
  const char *owner = job ? papplJobGetUsername(job) : nullptr;
  if (job && user != (owner ? owner : "")) {
    return true;
  }
  for (const char *name : {"notify-subscription-id", "notify-subscription-ids"}) {
    ipp_attribute_t *ids = ippFindAttribute(request, name, IPP_TAG_INTEGER);
    for (int i = 0; ids && i < ippGetCount(ids); ++i) {
      pappl_subscription_t *sub =
          papplSystemFindSubscription(papplClientGetSystem(client), ippGetInteger(ids, i));
      const char *subscriber = sub ? papplSubscriptionGetUsername(sub) : nullptr;
      if (sub && user != (subscriber ? subscriber : "")) {
        return true;
      }
    }
  }
  return false;
}

// PAPPL asks this for every request that needs rights, from any address
// but its UNIX socket; from a remote address PAPPL first insists on an
// encrypted connection (426 Upgrade Required).
http_status_t AuthCallback(pappl_client_t *client, const char *, gid_t group_id, void *) {
  bool web = false;
  const AccessRequest request = DescribeRequest(client, &web);
  if (Decide(request) == Access::kAllow) {
    if (request.peer) {
      papplClientSetUsername(client, UserName(*request.peer).c_str());
    }
    return HTTP_STATUS_CONTINUE;
  }
  if (web && request.web_password && ValidPasswordCookie(client)) {
    papplClientSetUsername(client, "web-admin");
    return HTTP_STATUS_CONTINUE;
  }
  const auto credentials = BasicCredentials(client);
  if (!credentials) {
    return HTTP_STATUS_UNAUTHORIZED;
  }
  if (!PamAccepts(papplClientGetSystem(client), *credentials)) {
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Login of \"%s\" refused.",
                   credentials->user.c_str());
    return HTTP_STATUS_UNAUTHORIZED;
  }
  if (group_id != static_cast<gid_t>(-1) && !InGroup(credentials->user, group_id)) {
    return HTTP_STATUS_FORBIDDEN;
  }
  papplClientSetUsername(client, credentials->user.c_str());
  return HTTP_STATUS_CONTINUE;
}

// The app authorises first, then PAPPL's own page does the rest.
struct PageBinding {
  int printer_id;
  const GuardedPage *page;
};

// Each printer's pages find it by id on every request, so that a request
// after the printer was deleted gets "not found", never a freed printer.
void *Bind(int printer_id, const GuardedPage &page) {
  static std::mutex lock;
  static std::deque<PageBinding> bindings;
  const std::lock_guard hold(lock);
  bindings.push_back({printer_id, &page});
  return &bindings.back();
}

bool ServeGuarded(pappl_client_t *client, const GuardedPage &page, void *object) {
  if ((page.always || papplClientGetMethod(client) == HTTP_STATE_POST) &&
      !AuthorizeWebClient(client)) {
    return true;
  }
  return ServePapplPage(client, page.path, object);
}

bool GuardedPrinterPage(pappl_client_t *client, void *data) {
  const auto *binding = static_cast<const PageBinding *>(data);
  pappl_printer_t *printer =
      papplSystemFindPrinter(papplClientGetSystem(client), nullptr, binding->printer_id, nullptr);
  if (!printer) {
    return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
  }
  return ServeGuarded(client, *binding->page, printer);
}

bool GuardedSystemPage(pappl_client_t *client, void *data) {
  return ServeGuarded(client, *static_cast<const GuardedPage *>(data),
                      papplClientGetSystem(client));
}

}  // namespace

}  // namespace druvapp
