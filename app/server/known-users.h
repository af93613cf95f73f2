// The users of the clients the server meets, by uid: a name and groups
// looked up once for the requests of a moment.  A job is a few requests (its
// print, its documents, the client asking how it goes), and every one of
// them asks who its peer is; each lookup read the password database anew.
//
// What is known stays known for kUserLife: a user added, removed or
// renamed, or given other groups, is seen by the next request after that
// time.  Only the kernel's answer about a peer (a uid) is looked up this way;
// a login's password is never kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace druvapp {

// The system's own answers, read anew at each call (a login's groups are
// never kept).  Every group of a user, the primary one among them.
std::vector<gid_t> SystemGroups(const std::string &name, gid_t primary);
// The gid of a group by its name.
std::optional<gid_t> SystemGroupId(const std::string &name);

class KnownUsers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kUserLife = std::chrono::seconds(2);

  struct User {
    std::string name;
    gid_t gid = 0;  // the primary group
  };
  // The system's databases, or stand-ins.
  struct Lookups {
    std::function<std::optional<User>(uid_t)> user;
    // Every group of a user, the primary one among them; empty when unknown.
    std::function<std::vector<gid_t>(const std::string &name, gid_t primary)> groups;
    std::function<std::optional<gid_t>(const std::string &name)> group_id;
  };
  static Lookups SystemLookups();

  explicit KnownUsers(Lookups lookups = SystemLookups()) : lookups_(std::move(lookups)) {}

  // The user's name, or "uid-N" when the system knows none.
  std::string Name(uid_t uid, Clock::time_point now = Clock::now());
  // Whether the user is in the group, as its primary group or another.
  bool InGroup(uid_t uid, gid_t group, Clock::time_point now = Clock::now());
  // The gid of a group by its name.
  std::optional<gid_t> GroupId(const std::string &name, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::optional<User> user;
    std::optional<std::vector<gid_t>> groups;  // read when first asked
    Clock::time_point read;
  };
  struct GroupEntry {
    std::optional<gid_t> gid;
    Clock::time_point read;
  };

  Entry Fresh(uid_t uid, Clock::time_point now);
  void Forget(Clock::time_point now);

  Lookups lookups_;
  std::mutex mutex_;
  std::map<uid_t, Entry> users_;
  std::map<std::string, GroupEntry> groups_;
};

// The server's own.
KnownUsers &ServerUsers();

// libcups looks up the process's user in the password database the first
// time a thread makes an IPP message, unless CUPS_USER names it: every
// client's thread and every job's read /etc/passwd once.  For the server,
// before any thread starts; a CUPS_USER given stays.
void NameProcessUserForLibcups();

}  // namespace druvapp
