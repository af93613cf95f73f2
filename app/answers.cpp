// PAPPL 1.3 adds printer-strings-languages-supported to the printer's own
// attributes, not to the answer, with every Get-Printer-Attributes that
// asks for it while a strings file is published: the printer gains a copy
// per request, and every later answer carries them all.  The program's own
// ippAddStrings stands in front of libcups' (as door.cpp's ippRead does):
// the attribute goes into a set of attributes once, later copies are
// dropped; its ippDelete forgets a set that is freed, so that a new one at
// the same address gets the attribute again.
#include <cups/cups.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

constexpr const char *kLanguages = "printer-strings-languages-supported";

std::mutex g_lock;
std::unordered_set<const ipp_t *> g_holding;  // sets that have the attribute
std::atomic<bool> g_any{false};

}  // namespace

extern "C" ipp_attribute_t *ippAddStrings(ipp_t *ipp, ipp_tag_t group, ipp_tag_t value_tag,
                                          const char *name, int num_values, const char *language,
                                          const char *const *values) {
  using Function = ipp_attribute_t *(*)(ipp_t *, ipp_tag_t, ipp_tag_t, const char *, int,
                                        const char *, const char *const *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippAddStrings"));
  if (ipp && name && group == IPP_TAG_PRINTER && std::strcmp(name, kLanguages) == 0) {
    const std::lock_guard hold(g_lock);
    if (!g_holding.insert(ipp).second) {
      return nullptr;  // PAPPL does not look at it
    }
    g_any = true;
  }
  return real(ipp, group, value_tag, name, num_values, language, values);
}

extern "C" void ippDelete(ipp_t *ipp) {
  using Function = void (*)(ipp_t *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippDelete"));
  if (ipp && g_any.load(std::memory_order_relaxed)) {
    const std::lock_guard hold(g_lock);
    g_holding.erase(ipp);
  }
  real(ipp);
}
