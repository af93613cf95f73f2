// Who may change what reaches the printer.
//
// Printing and asking after one's own jobs is open to every user of this
// machine, as with any print queue.  Everything else (the settings pages,
// the Commands page, the printer page's buttons, the IPP operations that
// pause, hold, delete or set attributes) needs a login, from this machine
// too; the one user let in without it is the connection's owner when that
// is the user who runs the server (or root), known from the kernel, never
// from the address.
#pragma once

#include <pappl/pappl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace druvapp {

// How a client reached the server.
enum class Transport {
  kLocalSocket,  // the server's UNIX domain socket
  kLoopback,     // TCP on 127.0.0.0/8 or ::1
  kRemote,       // any other address
};

struct AccessRequest {
  Transport transport = Transport::kRemote;
  // An IPP operation any printing user may ask for (a job of one's own,
  // the job list, subscriptions).
  bool print_level = false;
  // The user owning the client's end of the connection, when the kernel
  // tells (a UNIX socket's peer, the owner of a loopback TCP socket).
  std::optional<uid_t> peer;
  uid_t server = 0;  // the server's own user
  // A web page request while an access password guards the web pages: the
  // password is asked of everyone then, the owner too.
  bool web_password = false;
  // A new job (Print-Job, Create-Job and its documents, Validate-Job) or a
  // look at the jobs: what a network printer takes from anyone on its
  // network, from another address too.
  bool submits = false;
};

enum class Access {
  kAllow,  // no login needed
  kLogin,  // allowed only with a login (a password, or the access password)
};

// The rule itself, without PAPPL, for tests.
Access Decide(const AccessRequest &request);

// The user owning the client's end of a loopback TCP connection on Linux:
// the kernel's socket diagnostics asked for that one socket, or, where they
// fail, /proc/net/tcp and tcp6 read.  Nothing when the socket is not a
// loopback TCP connection, or its client's end has no owner (not found, or
// held by no process any more).
std::optional<uid_t> LoopbackPeerUid(int fd);
// The same from the tables alone (their directory a parameter for tests).
std::optional<uid_t> LoopbackPeerUidFromTable(int fd, const std::string &proc_net = "/proc/net");
// The owner of the TCP socket with these local and remote ends, asked of
// the kernel's socket diagnostics (netlink); *refused tells that they could
// not be asked or gave no answer on the socket.
std::optional<uid_t> DiagSocketOwner(const sockaddr_storage &local, const sockaddr_storage &remote,
                                     bool *refused = nullptr);

// The user of a UNIX domain socket's peer (SO_PEERCRED).
std::optional<uid_t> LocalSocketPeerUid(int fd);

// Installs the rule as the system's authentication callback.
void InstallAuthorization(pappl_system_t *system);

// The web pages' check: true when the client may go on; otherwise the
// answer (a login) has been sent.  Used by the app's own pages.
bool AuthorizeWebClient(pappl_client_t *client);

// The check of an IPP operation any user who may print may ask for (one's
// own jobs): true with *user set to the client's user, known from the
// kernel or the login; otherwise the answer (a login) has been sent.
bool AuthorizePrintClient(pappl_client_t *client, std::string *user);

// The check of a web button that cancels or releases a job: what Cancel-Job
// and Release-Job need.  True when the client may go on; otherwise the
// answer has been sent.
bool AuthorizeJobAction(pappl_client_t *client, pappl_job_t *job);

// Puts the app's check in front of a printer's web pages: PAPPL 1.3 carries
// out the buttons of the printer's own page (pause, hold new jobs, test
// page, ...) unchecked.  Called when the printer is created, before PAPPL
// adds its pages.
void GuardPrinterPages(pappl_printer_t *printer);

// The same for the system's settings pages (Add Printer, configuration,
// security); called before the system runs.
void GuardSystemPages(pappl_system_t *system);

// For the "server" subcommand, before PAPPL's main loop: PAPPL 1.3 lets
// every client of its UNIX domain socket do anything, and libcups makes
// that socket writable by all.  The socket is therefore made in a folder
// of the server's own user only, and the usual name becomes a link to it.
// With an admin group (the server's admin-group option) the folder is
// open to that group too: its members' command lines reach the server.
// The folder gets the group from a parent folder that hands it down (the
// system service's runtime folder), or is given it by a member or root.
void PrepareServerSocket(const char *base_name, const std::string &admin_group = "");
// Removes what PrepareServerSocket made, as the server ends.
void RemoveServerSocket();

}  // namespace druvapp
