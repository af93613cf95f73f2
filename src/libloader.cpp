// Run-time binding of the CUPS library into a CupsLibrary table.
#include "libloader.h"

#include <dlfcn.h>

#include <cstddef>
#include <iterator>

#include "cupsarray.h"
#include "cupsfile.h"
#include "cupslanguage.h"

namespace {

// ---- Candidate paths -------------------------------------------------------
//
// The names under which the CUPS 2.x shared library is found, tried in this
// order; the first that opens is bound, whatever it lacks.  The list is fixed
// at build time: no environment variable of the filter's own changes it.
//
// macOS: the four usual library paths.
//
// Linux:
//   1. "libcups.so.2", the soname, through the dynamic loader's own search
//      (the program's run path, the loader's cache of the system library
//      directories, its default directories);
//   2. the absolute library directories, for a library that the loader's
//      search does not reach: the multiarch directories of the target
//      (Debian, Ubuntu: /usr/lib/<triplet>, /lib/<triplet>), the 64-bit
//      directories of Fedora, SUSE and others (/usr/lib64, /lib64; only in
//      64-bit builds), the plain /usr/lib and /lib, and the same under
//      /usr/local for a CUPS built from source.
//   Only the soname of the CUPS 2.x ABI is named: the unversioned
//   "libcups.so" is a development link (it may be missing on a printing
//   system, or belong to another ABI).
//
// Other Unix systems (the BSDs, Solaris and kin): the soname through the
// loader's search, then the directories of their package systems.

#if defined(__APPLE__)

constexpr const char *kCandidates[] = {
    "/usr/lib/libcups.dylib",
    "/usr/lib/libcups.2.dylib",
    "/usr/local/lib/libcups.dylib",
    "/usr/local/lib/libcups.2.dylib",
};

#elif defined(__linux__)

// The multiarch triplet of the target, as Debian names its library
// directories; unset on targets without one, whose multiarch candidates are
// then left out.
#if defined(__x86_64__) && defined(__ILP32__)
#define DRUV_MULTIARCH "x86_64-linux-gnux32"
#elif defined(__x86_64__)
#define DRUV_MULTIARCH "x86_64-linux-gnu"
#elif defined(__i386__)
#define DRUV_MULTIARCH "i386-linux-gnu"
#elif defined(__aarch64__) && defined(__AARCH64EB__)
#define DRUV_MULTIARCH "aarch64_be-linux-gnu"
#elif defined(__aarch64__)
#define DRUV_MULTIARCH "aarch64-linux-gnu"
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
#define DRUV_MULTIARCH "arm-linux-gnueabihf"
#elif defined(__arm__)
#define DRUV_MULTIARCH "arm-linux-gnueabi"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define DRUV_MULTIARCH "powerpc64le-linux-gnu"
#elif defined(__powerpc64__)
#define DRUV_MULTIARCH "powerpc64-linux-gnu"
#elif defined(__powerpc__)
#define DRUV_MULTIARCH "powerpc-linux-gnu"
#elif defined(__s390x__)
#define DRUV_MULTIARCH "s390x-linux-gnu"
#elif defined(__riscv) && __riscv_xlen == 64
#define DRUV_MULTIARCH "riscv64-linux-gnu"
#elif defined(__loongarch64)
#define DRUV_MULTIARCH "loongarch64-linux-gnu"
#elif defined(__mips64) && defined(__MIPSEL__)
#define DRUV_MULTIARCH "mips64el-linux-gnuabi64"
#elif defined(__mips__) && defined(__MIPSEL__)
#define DRUV_MULTIARCH "mipsel-linux-gnu"
#endif

constexpr const char *kCandidates[] = {
    "libcups.so.2",
#ifdef DRUV_MULTIARCH
    "/usr/lib/" DRUV_MULTIARCH "/libcups.so.2",
    "/lib/" DRUV_MULTIARCH "/libcups.so.2",
#endif
#if __SIZEOF_POINTER__ == 8
    "/usr/lib64/libcups.so.2",
    "/lib64/libcups.so.2",
#endif
    "/usr/lib/libcups.so.2",
    "/lib/libcups.so.2",
#ifdef DRUV_MULTIARCH
    "/usr/local/lib/" DRUV_MULTIARCH "/libcups.so.2",
#endif
#if __SIZEOF_POINTER__ == 8
    "/usr/local/lib64/libcups.so.2",
#endif
    "/usr/local/lib/libcups.so.2",
};

#else

constexpr const char *kCandidates[] = {
    "libcups.so.2",
    "/usr/local/lib/libcups.so.2",  // FreeBSD ports, OpenBSD packages
    "/usr/pkg/lib/libcups.so.2",    // NetBSD pkgsrc
    "/opt/local/lib/libcups.so.2",  // pkgsrc on illumos
    "/usr/lib/libcups.so.2",
};

#endif

// ---- The entry list matches the table --------------------------------------

constexpr std::size_t kEntryOffsets[] = {
#define DRUV_OFFSET(name, fallback) offsetof(CupsLibrary, name),
    DRUV_CUPS_ENTRIES(DRUV_OFFSET)
#undef DRUV_OFFSET
};

constexpr bool EntriesFollowTheHandleInOrder() {
  for (std::size_t i = 0; i < std::size(kEntryOffsets); ++i) {
    if (kEntryOffsets[i] != offsetof(CupsLibrary, handle) + (i + 1) * sizeof(void *)) return false;
  }
  return true;
}

constexpr int CountEntries(CupsFallback fallback) {
  int n = 0;
#define DRUV_COUNT(name, kind) n += CupsFallback::kind == fallback ? 1 : 0;
  DRUV_CUPS_ENTRIES(DRUV_COUNT)
#undef DRUV_COUNT
  return n;
}

static_assert(offsetof(CupsLibrary, handle) == 0);
static_assert(std::size(kEntryOffsets) == 41, "the table has 41 entries");
static_assert(sizeof(CupsLibrary) == 42 * sizeof(void *),
              "the handle and 41 entries, nothing else");
static_assert(EntriesFollowTheHandleInOrder(), "DRUV_CUPS_ENTRIES is in the order of the members");
static_assert(CountEntries(CupsFallback::Required) == 22);
static_assert(CountEntries(CupsFallback::File) == 11);
static_assert(CountEntries(CupsFallback::Array) == 6);
static_assert(CountEntries(CupsFallback::Single) == 2);

// ---- Binding steps ---------------------------------------------------------

// True when every entry of the given fallback kind is non-null.
bool AllBound(const CupsLibrary &table, CupsFallback fallback) {
  bool all = true;
#define DRUV_CHECK(name, kind) \
  if (CupsFallback::kind == fallback && table.name == nullptr) all = false;
  DRUV_CUPS_ENTRIES(DRUV_CHECK)
#undef DRUV_CHECK
  return all;
}

bool AllEntriesBound(const CupsLibrary &table) {
  return AllBound(table, CupsFallback::Required) && AllBound(table, CupsFallback::File) &&
         AllBound(table, CupsFallback::Array) && AllBound(table, CupsFallback::Single);
}

// A family is replaced as a whole, including the entries the library did
// provide, so that a file or array is only ever handed to functions of the
// set that made it.
void UseBuiltinFileFamily(CupsLibrary *table) {
  table->cupsTempFile2 = &my_cupsTempFile2;
  table->cupsFileClose = &my_cupsFileClose;
  table->cupsFileGetLine = &my_cupsFileGetLine;
  table->cupsFileOpen = &my_cupsFileOpen;
  table->cupsFileOpenFd = &my_cupsFileOpenFd;
  table->cupsFileStdin = &my_cupsFileStdin;
  table->cupsFileWrite = &my_cupsFileWrite;
  table->cupsFileTell = &my_cupsFileTell;
  table->cupsFileRead = &my_cupsFileRead;
  table->cupsFileSeek = &my_cupsFileSeek;
  table->cupsFileRewind = &my_cupsFileRewind;
}

void UseBuiltinArrayFamily(CupsLibrary *table) {
  table->cupsArrayAdd = &my_cupsArrayAdd;
  table->cupsArrayNew = &my_cupsArrayNew;
  table->cupsArrayCount = &my_cupsArrayCount;
  table->cupsArrayFirst = &my_cupsArrayFirst;
  table->cupsArrayLast = &my_cupsArrayLast;
  table->cupsArrayIndex = &my_cupsArrayIndex;
}

}  // namespace

std::span<const char *const> CupsLibraryCandidates() { return kCandidates; }

void *TryLibLocation(const char *path) {
  if (path == nullptr || *path == '\0') return nullptr;
  return dlopen(path, RTLD_NOW);
}

int LoadCupsLibrary(CupsLibrary *table) { return LoadCupsLibraryFrom(table, kCandidates); }

int LoadCupsLibraryFrom(CupsLibrary *table, std::span<const char *const> candidates) {
  if (table == nullptr) return 1;

  *table = CupsLibrary{};

  // The first candidate that opens is bound, whatever it lacks; when none
  // opens the table stays cleared.
  void *handle = nullptr;
  for (const char *path : candidates) {
    handle = TryLibLocation(path);
    if (handle != nullptr) break;
  }
  if (handle == nullptr) return 1;
  table->handle = handle;

  // Every entry by its plain CUPS name; one the library lacks stays null
  // until its fallback, if it has one, takes its place.
#define DRUV_BIND(name, fallback) \
  table->name = reinterpret_cast<decltype(table->name)>(dlsym(handle, #name));
  DRUV_CUPS_ENTRIES(DRUV_BIND)
#undef DRUV_BIND

  if (table->ppdLocalize == nullptr) table->ppdLocalize = &my_ppdLocalize;
  if (!AllBound(*table, CupsFallback::File)) UseBuiltinFileFamily(table);
  if (!AllBound(*table, CupsFallback::Array)) UseBuiltinArrayFamily(table);
  if (table->cupsLangDefault == nullptr) table->cupsLangDefault = &my_cupsLangDefault;

  // Complete now unless an entry without fallback is missing; even one the
  // filter never calls fails the binding, so a library too old for any of
  // them is never half used.
  if (AllEntriesBound(*table)) return 0;
  FreeCupsLibrary(table);
  return 1;
}

void FreeCupsLibrary(CupsLibrary *table) {
  if (table == nullptr || table->handle == nullptr) return;
  dlclose(table->handle);
  *table = CupsLibrary{};
}

int my_ppdLocalize(ppd_file_t *) { return 0; }
