// The fault: libcups keeps the position of a lookup in the attribute set
// itself: ippFindAttribute and ippFindNextAttribute move that shared
// cursor, and so does ippWriteFile as it writes the set out.  PAPPL 1.3.1
// reads a job's attributes from several threads at once under read locks
// (a job's start looking up its media, a new job's check reading every
// active job's priority, the state save and the journal writing them), so
// one reader can move the cursor under another: a job's "media" is then
// not found and the label prints on the printer's default size.
//
// The fix: the program's lookups and file writes of attribute sets take
// turns, PAPPL's own included (a lookup is short; a state file is written
// to local disk).  The lock is recursive: libcups' own calls between these
// functions come back through the program's.
//
// The test: SharedCursor.LookupsFindTheJobsMediaWhileItsAttributesAreWritten
// in tests/app/hooks_test.cpp (linked with this file) fails without the
// turns, in every run.
//
// Upstream: no upstream fix known: no PAPPL release is known to take a lock
// for these.
#include <cups/ipp.h>
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <mutex>
#include <new>

namespace {

// Where ippFindAttribute puts the set it is asked about (JobAttributeSet).
thread_local ipp_t **t_asked = nullptr;

std::recursive_mutex &Turn() {
  static auto &turn = *new std::recursive_mutex;
  return turn;
}

}  // namespace

extern "C" ipp_attribute_t *ippFindAttribute(ipp_t *ipp, const char *name, ipp_tag_t type) {
  using Function = ipp_attribute_t *(*)(ipp_t *, const char *, ipp_tag_t);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippFindAttribute"));
  if (t_asked) {
    *t_asked = ipp;
  }
  const std::lock_guard<std::recursive_mutex> lock(Turn());
  return real(ipp, name, type);
}

extern "C" ipp_attribute_t *ippFindNextAttribute(ipp_t *ipp, const char *name, ipp_tag_t type) {
  using Function = ipp_attribute_t *(*)(ipp_t *, const char *, ipp_tag_t);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippFindNextAttribute"));
  const std::lock_guard<std::recursive_mutex> lock(Turn());
  return real(ipp, name, type);
}

extern "C" ipp_state_t ippWriteFile(int fd, ipp_t *ipp) {
  using Function = ipp_state_t (*)(int, ipp_t *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippWriteFile"));
  const std::lock_guard<std::recursive_mutex> lock(Turn());
  return real(fd, ipp);
}

namespace druvapp {

// PAPPL 1.3 gives a job's attributes one by one; the set they are in is
// the one its lookup searches.
ipp_t *JobAttributeSet(pappl_job_t *job) {
  ipp_t *set = nullptr;
  t_asked = &set;
  papplJobGetAttribute(job, "job-id");
  t_asked = nullptr;
  return set;
}

}  // namespace druvapp
