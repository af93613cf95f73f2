/*
 * Answers who a uid is and which groups it is in, from short-lived entries filled by the lookups
 * given at construction. Name and InGroup both go through Fresh, which returns a copy of the
 * entry, so they use it without the lock. The mutex guards the two maps alone and is not held
 * during a lookup, so a slow database does not block threads whose answers are already there.
 */
#include "server/known-users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace druvapp {

namespace {

// More users than a machine's clients have at once: the stale go first.
constexpr std::size_t kMostKept = 256;

std::optional<KnownUsers::User> SystemUser(uid_t uid) {
  passwd entry{};
  passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  // The entry's strings point into the local buffer, so the name has to be copied before
  // returning.
  return KnownUsers::User{found->pw_name, found->pw_gid};
}

}  // namespace

std::vector<gid_t> SystemGroups(const std::string &name, gid_t primary) {
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
    // More than the room given: count says how many there are.
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
      // The second call can fail too, for instance when the user gained groups in between; the
      // primary group is then the only one known.
      return {primary};
    }
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

std::optional<gid_t> SystemGroupId(const std::string &name) {
  group entry{};
  group *found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

KnownUsers::Lookups KnownUsers::SystemLookups() {
  return {SystemUser, SystemGroups, SystemGroupId};
}

std::string KnownUsers::Name(uid_t uid, Clock::time_point now) {
  const Entry entry = Fresh(uid, now);
  return entry.user ? entry.user->name : "uid-" + std::to_string(uid);
}

bool KnownUsers::InGroup(uid_t uid, gid_t group, Clock::time_point now) {
  Entry entry = Fresh(uid, now);
  if (!entry.user) {
    return false;
  }
  if (entry.user->gid == group) {
    return true;
  }
  if (!entry.groups) {
    // Looked up without the lock: the databases may be slow (a directory
    // service), and two threads asking at once only both read.
    entry.groups = lookups_.groups(entry.user->name, entry.user->gid);
    const std::lock_guard hold(mutex_);
    auto found = users_.find(uid);
    // The read time tells whether this is still the entry the groups belong to. Another thread may
    // have replaced it, and older groups would then outlive their two seconds.
    if (found != users_.end() && found->second.read == entry.read) {
      found->second.groups = entry.groups;
    }
  }
  return std::find(entry.groups->begin(), entry.groups->end(), group) != entry.groups->end();
}

std::optional<gid_t> KnownUsers::GroupId(const std::string &name, Clock::time_point now) {
  {
    const std::lock_guard hold(mutex_);
    auto found = groups_.find(name);
    if (found != groups_.end() && now - found->second.read < kUserLife) {
      return found->second.gid;
    }
  }
  const std::optional<gid_t> gid = lookups_.group_id(name);
  const std::lock_guard hold(mutex_);
  Forget(now);
  // A name without a group is kept as well, so repeated questions about it do not reach the
  // database until the entry is stale.
  groups_[name] = {gid, now};
  return gid;
}

KnownUsers::Entry KnownUsers::Fresh(uid_t uid, Clock::time_point now) {
  {
    const std::lock_guard hold(mutex_);
    auto found = users_.find(uid);
    if (found != users_.end() && now - found->second.read < kUserLife) {
      return found->second;
    }
  }
  // The groups stay unset until InGroup needs them, which spares Name and a match on the primary
  // group that lookup.
  Entry entry{lookups_.user(uid), std::nullopt, now};
  const std::lock_guard hold(mutex_);
  Forget(now);
  users_[uid] = entry;
  return entry;
}

// With the lock held, before a new entry: the stale ones go once there
// are many.
void KnownUsers::Forget(Clock::time_point now) {
  // Users and groups count together. Only stale entries go, so the maps can grow past the limit
  // while everything in them is fresh.
  if (users_.size() + groups_.size() < kMostKept) {
    return;
  }
  std::erase_if(users_, [&](const auto &item) { return now - item.second.read >= kUserLife; });
  std::erase_if(groups_, [&](const auto &item) { return now - item.second.read >= kUserLife; });
}

KnownUsers &ServerUsers() {
  // Never destroyed, so a thread still running while the process exits can go on using it.
  static auto &users = *new KnownUsers;  // lives to the process's end
  return users;
}

void NameProcessUserForLibcups() {
  if (std::getenv("CUPS_USER")) {
    return;
  }
  if (const auto user = SystemUser(getuid())) {
    setenv("CUPS_USER", user->name.c_str(), 1);
  }
}

}  // namespace druvapp
