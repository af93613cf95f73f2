// The fault: libcups' ippCopyAttribute does not copy a collection: the copy
// points at the source's own collection and counts one more user of it.
// PAPPL 1.3.1 builds every answer that way from the printer's, the system's
// and the jobs' attributes, from many client threads at once under read
// locks:
// - writing an answer walks a collection with a cursor kept in the
//   collection itself, so two answers written at once move one cursor and
//   each skips members the other wrote; the answer comes shorter than its
//   Content-Length (a media-size without its y-dimension: 25 bytes) and
//   the client waits for the rest;
// - the count of users is raised and lowered without a lock, so it goes
//   wrong, and a collection the printer still holds is freed: after a few
//   thousand answers the server crashes.
//
// The fix: the program's ippCopyAttribute gives each copy collections of
// its own, copied member by member (libcups' own calls come back through
// it, so nested collections are copied too); the source is only read.
// papplPrinterGetDriverAttributes copies the same way, so a printer's
// driver attributes handed out (a job's defaults, the DNS-SD record, the
// saved sizes) share nothing a settings change frees: libcups counts a
// copied string's users under a lock of its own, and the constant strings
// are literals or the driver's, kept as long as the program runs.  Their
// readers need no printer lock.
//
// The tests: ConcurrentAnswers.TenThousandGetPrinterAttributesFromSixteenClientsInFourLanguages
// and ConcurrentAnswers.PrinterJobsAndJobAttributesMixedFromSixteenClients
// (tests/app/answers_test.cpp) fail without it, and so does
// AppLoad.DefaultsChangedWhileJobsStartAndClientsAskForAll
// (tests/app/load_test.cpp: answers cut short, waited for 30 s).
//
// Upstream: fixed in 1.4.10, 9bcfc27.
#include <cups/ipp.h>
#include <dlfcn.h>

#include <vector>

extern "C" ipp_attribute_t *ippCopyAttribute(ipp_t *dst, ipp_attribute_t *srcattr, int quickcopy) {
  using Function = ipp_attribute_t *(*)(ipp_t *, ipp_attribute_t *, int);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippCopyAttribute"));
  if (!dst || !srcattr || ippGetValueTag(srcattr) != IPP_TAG_BEGIN_COLLECTION ||
      ippGetCount(srcattr) < 1) {
    return real(dst, srcattr, quickcopy);
  }
  std::vector<ipp_t *> copies;
  for (int i = 0; i < ippGetCount(srcattr); ++i) {
    ipp_t *copy = ippNew();
    ippCopyAttributes(copy, ippGetCollection(srcattr, i), quickcopy, nullptr, nullptr);
    copies.push_back(copy);
  }
  ipp_attribute_t *added =
      ippAddCollections(dst, ippGetGroupTag(srcattr), ippGetName(srcattr),
                        static_cast<int>(copies.size()), const_cast<const ipp_t **>(copies.data()));
  // The answer holds them now (or, when it could not be added, nobody).
  for (ipp_t *copy : copies) {
    ippDelete(copy);
  }
  return added;
}
