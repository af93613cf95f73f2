// The fault: PAPPL 1.3.1 finds a resource by its whole path only (or with
// a "/" added), so every job's preview page and pictures
// (/labels/preview/ID and /labels/preview/ID/N.png) were resources of their
// own: 21 added for each new job, taken out again by a sweep every 2
// seconds that looked up every job ever added, each addition and removal
// under the system's write lock, and every request's lookup in a list that
// grew by 21 a job.
//
// The fix: the program's lookup stands in front of PAPPL's.  A path PAPPL
// has no resource for that is a job's page or picture below a printer's
// Preview page (PreviewPageFor, web/previews.h) gets that page's resource,
// whose callback takes the job and label from the path.  Every other path
// is PAPPL's lookup alone.
//
// The test: PreviewTest.HeldJobShowsAndPrintsTheBytesOfTheJobPath (and the
// other PreviewTest.* that open a job's page) and
// PreviewAddresses.APrintersJobPathsAreItsOwnWhateverItsName fail without
// it.
//
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <optional>
#include <string>

#include "web/previews.h"

// PAPPL's resource record is private: only its address passes through.
extern "C" void *_papplSystemFindResourceForPath(pappl_system_t *system, const char *path) {
  using Function = void *(*)(pappl_system_t *, const char *);
  static const auto real =
      reinterpret_cast<Function>(dlsym(RTLD_NEXT, "_papplSystemFindResourceForPath"));
  if (void *found = real(system, path)) {
    return found;
  }
  const std::optional<std::string> page = druvapp::PreviewPageFor(path);
  return page ? real(system, page->c_str()) : nullptr;
}
