// The CUPS library binding: the machine's real libcups, and the
// awkward libraries (missing entries, candidates that do not open) on small
// stand-in libraries (tests/binding.cmake).
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cupsarray.h"
#include "cupsfile.h"
#include "cupslanguage.h"
#include "libloader.h"
#include "test_util.h"

namespace {

// One row of the binding table in comparable form. The entries have different function types, so
// each pointer is held as a plain address that can be set against dlsym results and built-ins
// alike.
struct Entry {
  const char *name;
  CupsFallback fallback;
  void *value;
};

// The 41 entries of a table, in order, with their current values.
std::vector<Entry> Entries(const CupsLibrary &t) {
  // Each table entry expands to one row, with the name made from the member's own identifier, so
  // the text given to dlsym cannot drift from the member that is read. A new entry joins every
  // loop below by itself, but the counts in EntryList.FamiliesAndTheirSizes must then be changed
  // by hand.
  return {
#define DRUV_ENTRY(name, fallback) \
  {#name, CupsFallback::fallback, reinterpret_cast<void *>(t.name)},
      DRUV_CUPS_ENTRIES(DRUV_ENTRY)
#undef DRUV_ENTRY
  };
}

// An empty table is enough here, because the names come from the entry list and not from what is
// bound.
std::vector<std::string> EntryNames() {
  std::vector<std::string> names;
  for (const Entry &e : Entries(CupsLibrary{})) names.push_back(e.name);
  return names;
}

std::set<std::string> NamesOf(CupsFallback fallback) {
  std::set<std::string> names;
  for (const Entry &e : Entries(CupsLibrary{}))
    if (e.fallback == fallback) names.insert(e.name);
  return names;
}

// An unknown name is recorded as a test failure; the Required returned after it only gives the
// function a value, and the test has failed whatever the caller does next.
CupsFallback FallbackOf(const std::string &name) {
  for (const Entry &e : Entries(CupsLibrary{}))
    if (name == e.name) return e.fallback;
  ADD_FAILURE() << "no entry " << name;
  return CupsFallback::Required;
}

// F is deduced as the function's type, so one helper serves every signature. Turning a function
// pointer into void * is what dlsym relies on as well, so the two sides compare equal.
template <typename F>
void *Address(F *f) {
  return reinterpret_cast<void *>(f);
}

// The built-in equivalent of every entry that has one.
const std::map<std::string, void *> &Builtins() {
  // The map holds 19 names: 11 of the File family, 6 of the Array family and the 2 Single ones.
  // ExpectBound looks names up with at(), which throws for a missing one, so an entry that gains a
  // fallback needs a row here too.
  static const std::map<std::string, void *> builtins = {
      {"cupsTempFile2", Address(&my_cupsTempFile2)},
      {"ppdLocalize", Address(&my_ppdLocalize)},
      {"cupsFileClose", Address(&my_cupsFileClose)},
      {"cupsFileGetLine", Address(&my_cupsFileGetLine)},
      {"cupsFileOpen", Address(&my_cupsFileOpen)},
      {"cupsFileOpenFd", Address(&my_cupsFileOpenFd)},
      {"cupsFileStdin", Address(&my_cupsFileStdin)},
      {"cupsFileWrite", Address(&my_cupsFileWrite)},
      {"cupsFileTell", Address(&my_cupsFileTell)},
      {"cupsFileRead", Address(&my_cupsFileRead)},
      {"cupsFileSeek", Address(&my_cupsFileSeek)},
      {"cupsFileRewind", Address(&my_cupsFileRewind)},
      {"cupsArrayAdd", Address(&my_cupsArrayAdd)},
      {"cupsArrayNew", Address(&my_cupsArrayNew)},
      {"cupsArrayCount", Address(&my_cupsArrayCount)},
      {"cupsArrayFirst", Address(&my_cupsArrayFirst)},
      {"cupsArrayLast", Address(&my_cupsArrayLast)},
      {"cupsArrayIndex", Address(&my_cupsArrayIndex)},
      {"cupsLangDefault", Address(&my_cupsLangDefault)},
  };
  return builtins;
}

void ExpectAllNull(const CupsLibrary &t) {
  EXPECT_EQ(t.handle, nullptr);
  for (const Entry &e : Entries(t)) EXPECT_EQ(e.value, nullptr) << e.name;
}

// A bound table: every entry named in `builtin` is its built-in equivalent,
// every other one is what the opened library `lib` gives for its name.
void ExpectBound(const CupsLibrary &t, void *lib, const std::set<std::string> &builtin) {
  // A fatal assertion in a helper leaves only the helper, not the test that called it. It keeps
  // the loop below from looking names up through a null handle.
  ASSERT_NE(t.handle, nullptr);
  // dlopen gives the same handle each time it opens a library that is already loaded, so equal
  // handles mean the same library.
  EXPECT_EQ(t.handle, lib);
  for (const Entry &e : Entries(t)) {
    EXPECT_NE(e.value, nullptr) << e.name;
    if (builtin.count(e.name) != 0) {
      EXPECT_EQ(e.value, Builtins().at(e.name)) << e.name << " should be built in";
    } else {
      EXPECT_EQ(e.value, dlsym(lib, e.name)) << e.name << " should come from the library";
    }
  }
}

// The handle of an already loaded library, without loading it; null when
// it is not loaded.  The reference this takes is dropped at once.
void *LoadedHandle(const std::string &path) {
  // RTLD_NOLOAD makes dlopen succeed only for a library already in the process. Since the
  // reference is given back before returning, the handle is good for dlsym only while somebody
  // else, usually the bound table, keeps the library open.
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h;
}

bool IsLoaded(const std::string &path) { return LoadedHandle(path) != nullptr; }

std::string StubLacking(const std::string &name) {
  return std::string(DRUV_STUB_DIR) + "/druvstub_no_" + name + ".so";
}

// The first set is taken by value and serves as the working copy, so the caller's set is not
// changed.
std::set<std::string> Union(std::set<std::string> a, const std::set<std::string> &b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Binds one candidate; the caller releases the table.
int Bind(CupsLibrary *t, const char *path) {
  const char *candidates[] = {path};
  return LoadCupsLibraryFrom(t, candidates);
}

// ---- The machine's libcups --------------------------------------------------

TEST(RealLibcups, BindsEveryEntryFromTheLibrary) {
  CupsLibrary t{};
  ASSERT_EQ(LoadCupsLibrary(&t), 0);
  ASSERT_NE(t.handle, nullptr);

  // The library bound is the machine's libcups, the one this test links.
  void *linked = dlopen("libcups.so.2", RTLD_NOW | RTLD_NOLOAD);
  // The test program links libcups, so the library is loaded before the table is bound and this
  // open must find it.
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(t.handle, linked);
  // Drops only the reference taken just above. The table still holds its own, which the dlsym and
  // dladdr calls below depend on.
  dlclose(linked);

  std::set<void *> builtins;
  for (const auto &[name, address] : Builtins()) builtins.insert(address);
  for (const Entry &e : Entries(t)) {
    ASSERT_NE(e.value, nullptr) << e.name;
    EXPECT_EQ(e.value, dlsym(t.handle, e.name)) << e.name;
    EXPECT_EQ(builtins.count(e.value), 0u) << e.name << " is a built-in";
    Dl_info info{};
    // dladdr returns 0 on failure, otherwise it fills in the path of the object that contains the
    // address. This checks where the function really lives, independently of the dlsym comparison.
    ASSERT_NE(dladdr(e.value, &info), 0) << e.name;
    EXPECT_NE(std::strstr(info.dli_fname, "libcups"), nullptr)
        << e.name << " in " << info.dli_fname;
  }

  FreeCupsLibrary(&t);
  ExpectAllNull(t);
}

TEST(RealLibcups, BoundFunctionsWork) {
  CupsLibrary t{};
  ASSERT_EQ(LoadCupsLibrary(&t), 0);
  cups_option_t *options = nullptr;
  // Parsing starts from 0 existing options, and the two name=value pairs make the count 2. The
  // array is allocated by the library, so it goes back through cupsFreeOptions with that same
  // count.
  int n = t.cupsParseOptions("Darkness=8 copies=2", 0, &options);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(t.cupsGetOption("Darkness", n, options), "8");
  t.cupsFreeOptions(n, options);
  t.cupsLangFree(t.cupsLangDefault());
  // Comes last because it clears the entries: the options and the language have to be released
  // through the table before this.
  FreeCupsLibrary(&t);
}

TEST(Candidates, PlatformList) {
  std::span<const char *const> c = CupsLibraryCandidates();
#if defined(__APPLE__)
  ASSERT_EQ(c.size(), 4u);
  EXPECT_STREQ(c[0], "/usr/lib/libcups.dylib");
  EXPECT_STREQ(c[1], "/usr/lib/libcups.2.dylib");
  EXPECT_STREQ(c[2], "/usr/local/lib/libcups.dylib");
  EXPECT_STREQ(c[3], "/usr/local/lib/libcups.2.dylib");
#else
  // The soname through the loader's search first, then absolute paths.
  ASSERT_GE(c.size(), 2u);
  EXPECT_STREQ(c[0], "libcups.so.2");
  std::set<std::string> seen;
  // Starts at 1 because candidate 0 is the bare soname, which has no directory and would fail the
  // checks for an absolute path.
  for (std::size_t i = 1; i < c.size(); ++i) {
    std::string path = c[i];
    EXPECT_EQ(path.front(), '/') << path;
    EXPECT_TRUE(path.ends_with("/libcups.so.2")) << path;
    // insert reports false in second when the path was already in the set, which is how a
    // duplicate candidate shows up.
    EXPECT_TRUE(seen.insert(path).second) << path << " twice";
  }
  // On this machine one of the absolute paths is the library that the
  // loader finds by soname.
  void *bysoname = dlopen("libcups.so.2", RTLD_NOW);
  ASSERT_NE(bysoname, nullptr);
  bool reached = false;
  // The loader recognises a file it already has even under another path, such as a symbolic link,
  // and returns the same handle. A path that does not exist gives null, which cannot match because
  // bysoname was checked above.
  for (std::size_t i = 1; i < c.size(); ++i) reached = reached || LoadedHandle(c[i]) == bysoname;
  EXPECT_TRUE(reached) << "no absolute candidate names the installed libcups";
  dlclose(bysoname);
#endif
}

// ---- Stand-in libraries -------------------------------------------------------

TEST(StubLibrary, FullBindsEveryEntryFromIt) {
  // The stand-in exports exactly the names of the table.
  void *lib = TryLibLocation(DRUV_STUB_FULL);
  // The test holds a reference of its own, which keeps the handle valid for the checks on either
  // side of the binding.
  ASSERT_NE(lib, nullptr);
  for (const std::string &name : EntryNames()) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;

  CupsLibrary t{};
  ASSERT_EQ(Bind(&t, DRUV_STUB_FULL), 0);
  ExpectBound(t, lib, {});
  FreeCupsLibrary(&t);
  dlclose(lib);
  // With the test's reference closed, the library can only still be loaded if FreeCupsLibrary kept
  // the table's reference.
  EXPECT_FALSE(IsLoaded(DRUV_STUB_FULL));
}

TEST(StubLibrary, WithoutPpdLocalizeBindsWithTheBuiltIn) {
  CupsLibrary t{};
  ASSERT_EQ(Bind(&t, DRUV_STUB_NO_PPDLOCALIZE), 0);
  EXPECT_EQ(t.ppdLocalize, &my_ppdLocalize);
  ExpectBound(t, LoadedHandle(DRUV_STUB_NO_PPDLOCALIZE), {"ppdLocalize"});
  FreeCupsLibrary(&t);
}

TEST(StubLibrary, LackingOnlyFileRewindUsesTheWholeBuiltInFileFamily) {
  CupsLibrary t{};
  ASSERT_EQ(Bind(&t, DRUV_STUB_NO_FILEREWIND), 0);
  // The family is spelled out member by member, with typed pointers, so this check does not lean
  // on the fallback tags that NamesOf reads. A cups_file_t is opaque and belongs to the
  // implementation that opened it, so one missing function has to switch all eleven.
  EXPECT_EQ(t.cupsTempFile2, &my_cupsTempFile2);
  EXPECT_EQ(t.cupsFileClose, &my_cupsFileClose);
  EXPECT_EQ(t.cupsFileGetLine, &my_cupsFileGetLine);
  EXPECT_EQ(t.cupsFileOpen, &my_cupsFileOpen);
  EXPECT_EQ(t.cupsFileOpenFd, &my_cupsFileOpenFd);
  EXPECT_EQ(t.cupsFileStdin, &my_cupsFileStdin);
  EXPECT_EQ(t.cupsFileWrite, &my_cupsFileWrite);
  EXPECT_EQ(t.cupsFileTell, &my_cupsFileTell);
  EXPECT_EQ(t.cupsFileRead, &my_cupsFileRead);
  EXPECT_EQ(t.cupsFileSeek, &my_cupsFileSeek);
  EXPECT_EQ(t.cupsFileRewind, &my_cupsFileRewind);
  ExpectBound(t, LoadedHandle(DRUV_STUB_NO_FILEREWIND), NamesOf(CupsFallback::File));
  FreeCupsLibrary(&t);
}

TEST(StubLibrary, LackingOnlyArrayIndexUsesTheWholeBuiltInArrayFamily) {
  CupsLibrary t{};
  ASSERT_EQ(Bind(&t, DRUV_STUB_NO_ARRAYINDEX), 0);
  // As with files, an array made by one implementation cannot be handed to the other, so the lack
  // of cupsArrayIndex alone replaces all six.
  EXPECT_EQ(t.cupsArrayAdd, &my_cupsArrayAdd);
  EXPECT_EQ(t.cupsArrayNew, &my_cupsArrayNew);
  EXPECT_EQ(t.cupsArrayCount, &my_cupsArrayCount);
  EXPECT_EQ(t.cupsArrayFirst, &my_cupsArrayFirst);
  EXPECT_EQ(t.cupsArrayLast, &my_cupsArrayLast);
  EXPECT_EQ(t.cupsArrayIndex, &my_cupsArrayIndex);
  ExpectBound(t, LoadedHandle(DRUV_STUB_NO_ARRAYINDEX), NamesOf(CupsFallback::Array));
  FreeCupsLibrary(&t);
}

TEST(StubLibrary, WithoutLangDefaultBindsWithTheBuiltIn) {
  CupsLibrary t{};
  ASSERT_EQ(Bind(&t, DRUV_STUB_NO_LANGDEFAULT), 0);
  EXPECT_EQ(t.cupsLangDefault, &my_cupsLangDefault);
  ExpectBound(t, LoadedHandle(DRUV_STUB_NO_LANGDEFAULT), {"cupsLangDefault"});
  FreeCupsLibrary(&t);
}

TEST(StubLibrary, OldLibraryBindsWithEveryBuiltIn) {
  CupsLibrary t{};
  ASSERT_EQ(Bind(&t, DRUV_STUB_OLD), 0);
  // The three sets add up to 11 + 6 + 2 = 19 built-ins; the other 22 entries must still come from
  // the library.
  std::set<std::string> builtin = Union(NamesOf(CupsFallback::File), NamesOf(CupsFallback::Array));
  builtin = Union(builtin, NamesOf(CupsFallback::Single));
  ExpectBound(t, LoadedHandle(DRUV_STUB_OLD), builtin);

  // The built-ins work through the table.
  druvtest::TempDir dir;
  std::string pattern = dir.file("x");
  // The file is opened by the built-in directly and then used through the table, which works only
  // because the table's file functions are the built-in ones too.
  cups_file_t *fp = my_cupsFileOpen(pattern.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(t.cupsFileWrite(fp, "abc", 3), 3);
  EXPECT_EQ(t.cupsFileTell(fp), 3);
  EXPECT_EQ(t.cupsFileClose(fp), 0);
  // Read only after the close, so that bytes still held in a buffer have reached the file.
  EXPECT_EQ(druvtest::ReadFile(pattern), "abc");
  cups_array_t *pages = t.cupsArrayNew(nullptr, nullptr);
  int page = 7;
  EXPECT_EQ(t.cupsArrayAdd(pages, &page), 1);
  EXPECT_EQ(t.cupsArrayCount(pages), 1);
  // The address that was added comes back, not a copy of the value: the array stores pointers, and
  // page has to outlive its use.
  EXPECT_EQ(t.cupsArrayIndex(pages, 0), &page);
  // The Array family has no delete entry, so the built-in one is called directly to match the
  // built-in cupsArrayNew.
  my_cupsArrayDelete(pages);
  EXPECT_EQ(t.cupsLangDefault(), nullptr);
  EXPECT_EQ(t.ppdLocalize(nullptr), 0);

  FreeCupsLibrary(&t);
  EXPECT_FALSE(IsLoaded(DRUV_STUB_OLD));
}

// cupsLangFree is the last entry of the table and has no fallback, so whatever was filled in
// before the failure must be cleared again and the library closed.
TEST(StubLibrary, LackingLangFreeFailsAndClosesTheLibrary) {
  CupsLibrary t{};
  EXPECT_EQ(Bind(&t, DRUV_STUB_NO_LANGFREE), 1);
  ExpectAllNull(t);
  EXPECT_FALSE(IsLoaded(DRUV_STUB_NO_LANGFREE));
}

// The same rule at the other end of the table: cupsGetDests is its first entry.
TEST(StubLibrary, LackingGetDestsFailsAndClosesTheLibrary) {
  CupsLibrary t{};
  EXPECT_EQ(Bind(&t, DRUV_STUB_NO_GETDESTS), 1);
  ExpectAllNull(t);
  EXPECT_FALSE(IsLoaded(DRUV_STUB_NO_GETDESTS));
}

// Every one of the 41 entries missing on its own.
class LackingOneEntry : public testing::TestWithParam<std::string> {};

TEST_P(LackingOneEntry, BindsWithItsFallbackOrFails) {
  const std::string name = GetParam();
  const std::string path = StubLacking(name);

  // The stand-in lacks exactly this entry.
  void *lib = TryLibLocation(path.c_str());
  ASSERT_NE(lib, nullptr) << path;
  for (const std::string &other : EntryNames())
    EXPECT_EQ(dlsym(lib, other.c_str()) == nullptr, other == name) << other;

  CupsLibrary t{};
  int result = Bind(&t, path.c_str());
  switch (FallbackOf(name)) {
    case CupsFallback::Required:
      EXPECT_EQ(result, 1);
      ExpectAllNull(t);
      break;
    case CupsFallback::File:
      EXPECT_EQ(result, 0);
      ExpectBound(t, lib, NamesOf(CupsFallback::File));
      break;
    case CupsFallback::Array:
      EXPECT_EQ(result, 0);
      ExpectBound(t, lib, NamesOf(CupsFallback::Array));
      break;
    case CupsFallback::Single:
      EXPECT_EQ(result, 0);
      // A Single entry stands alone, so only the missing function is replaced.
      ExpectBound(t, lib, {name});
      break;
  }
  // After a Required failure the table is already empty and this call changes nothing, so all four
  // cases can share it.
  FreeCupsLibrary(&t);
  dlclose(lib);
  EXPECT_FALSE(IsLoaded(path));
}

// Makes one test per entry. The entry name serves as the test name, which works because Google
// Test accepts only letters, digits and underscores there and the names are C identifiers.
INSTANTIATE_TEST_SUITE_P(Entries, LackingOneEntry, testing::ValuesIn(EntryNames()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           return info.param;
                         });

// Pins the table itself: 22 Required, 11 File, 6 Array and 2 Single entries make 41. The other
// tests derive their expectations from these tags, so a wrong tag would otherwise go unnoticed by
// the parameterised test.
TEST(EntryList, FamiliesAndTheirSizes) {
  EXPECT_EQ(EntryNames().size(), 41u);
  EXPECT_EQ(NamesOf(CupsFallback::Required).size(), 22u);
  EXPECT_EQ(
      NamesOf(CupsFallback::File),
      (std::set<std::string>{"cupsTempFile2", "cupsFileClose", "cupsFileGetLine", "cupsFileOpen",
                             "cupsFileOpenFd", "cupsFileStdin", "cupsFileWrite", "cupsFileTell",
                             "cupsFileRead", "cupsFileSeek", "cupsFileRewind"}));
  EXPECT_EQ(NamesOf(CupsFallback::Array),
            (std::set<std::string>{"cupsArrayAdd", "cupsArrayNew", "cupsArrayCount",
                                   "cupsArrayFirst", "cupsArrayLast", "cupsArrayIndex"}));
  EXPECT_EQ(NamesOf(CupsFallback::Single),
            (std::set<std::string>{"ppdLocalize", "cupsLangDefault"}));
  EXPECT_EQ(EntryNames().front(), "cupsGetDests");
  EXPECT_EQ(EntryNames().back(), "cupsLangFree");
}

// ---- Candidate order ------------------------------------------------------------

TEST(CandidateOrder, OnlyTheFourthExists) {
  druvtest::TempDir dir;
  // The paths are kept in named strings because the candidate array only holds their c_str
  // pointers, which must stay valid through the call.
  const std::string missing1 = dir.file("libcups.dylib"), missing2 = dir.file("libcups.2.dylib"),
                    missing3 = dir.file("local-libcups.dylib");
  const char *candidates[] = {missing1.c_str(), missing2.c_str(), missing3.c_str(), DRUV_STUB_FULL};
  CupsLibrary t{};
  ASSERT_EQ(LoadCupsLibraryFrom(&t, candidates), 0);
  ExpectBound(t, LoadedHandle(DRUV_STUB_FULL), {});
  FreeCupsLibrary(&t);
}

TEST(CandidateOrder, FirstThatOpensWinsEvenWhenItLacksEntries) {
  const char *candidates[] = {"/nonexistent/libcups.so.2", DRUV_STUB_NO_PPDLOCALIZE,
                              DRUV_STUB_FULL};
  CupsLibrary t{};
  ASSERT_EQ(LoadCupsLibraryFrom(&t, candidates), 0);
  ExpectBound(t, LoadedHandle(DRUV_STUB_NO_PPDLOCALIZE), {"ppdLocalize"});
  // Still unloaded while the table is bound, so the search ended at the second candidate.
  EXPECT_FALSE(IsLoaded(DRUV_STUB_FULL)) << "a later candidate was tried";
  FreeCupsLibrary(&t);
}

TEST(CandidateOrder, FirstThatOpensWinsEvenWhenItCannotBind) {
  const char *candidates[] = {DRUV_STUB_NO_LANGFREE, DRUV_STUB_FULL};
  CupsLibrary t{};
  EXPECT_EQ(LoadCupsLibraryFrom(&t, candidates), 1);
  ExpectAllNull(t);
  EXPECT_FALSE(IsLoaded(DRUV_STUB_NO_LANGFREE));
  EXPECT_FALSE(IsLoaded(DRUV_STUB_FULL)) << "a later candidate was tried";
}

TEST(CandidateOrder, NoneOpensLeavesTheTableCleared) {
  druvtest::TempDir dir;
  druvtest::WriteFile(dir.file("libcups.so.2"), "not a shared library");
  const std::string notalib = dir.file("libcups.so.2");
  // Five ways of not opening: a missing file, a file that is no library, a directory, a null
  // pointer and an empty string. None may stop the walk early with a crash or a success.
  const char *candidates[] = {"/nonexistent/libcups.so.2", notalib.c_str(), dir.path().c_str(),
                              nullptr, ""};
  CupsLibrary t;
  // A zeroed table would pass ExpectAllNull even if the call never touched it, so it is first
  // filled with non-null garbage.
  std::memset(&t, 0xA5, sizeof t);  // whatever was there is cleared
  EXPECT_EQ(LoadCupsLibraryFrom(&t, candidates), 1);
  ExpectAllNull(t);

  // The call above has cleared the table, so it is filled again before the case of an empty
  // candidate list.
  std::memset(&t, 0xA5, sizeof t);
  EXPECT_EQ(LoadCupsLibraryFrom(&t, {}), 1);
  ExpectAllNull(t);
}

TEST(CandidateOrder, NullTableFails) {
  const char *candidates[] = {DRUV_STUB_FULL};
  EXPECT_EQ(LoadCupsLibraryFrom(nullptr, candidates), 1);
  EXPECT_EQ(LoadCupsLibrary(nullptr), 1);
  EXPECT_FALSE(IsLoaded(DRUV_STUB_FULL));
}

// ---- The built filter ----------------------------------------------------------

// The scheduler's view: the loader finds a libcups.so.2 that lacks an entry
// without fallback.  The filter itself must find it missing, log its one
// line and fail the job, not die in the loader (exit 127) before it runs.
TEST(FilterBinding, LibraryLackingAnEntryIsTheFiltersOwnError) {
  druvtest::TempDir dir;
  // The raster file is empty because the run is expected to end at the binding, before any page
  // matters.
  druvtest::WriteFile(dir.file("page.ras"), "");
  const druvtest::RunResult r =
      druvtest::Run({DRUV_FILTER_BINARY, "1", "user", "title", "1", "", dir.file("page.ras")},
                    {{"LD_LIBRARY_PATH", DRUV_STUB_FILTER_DIR}, {"PRINTER", "labels"}});
  // Status 1 is the filter's own failure exit, as opposed to the loader's 127.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: Cannot load libcups or libcups version too old then 1.1.19\n");
  // Nothing may have gone to the printer, since standard output is the print data.
  EXPECT_EQ(r.out, "");
}

// ---- Release and single candidates ------------------------------------------------

TEST(FreeCupsLibrary, TwiceIsHarmless) {
  CupsLibrary t{};
  ASSERT_EQ(Bind(&t, DRUV_STUB_FULL), 0);
  FreeCupsLibrary(&t);
  ExpectAllNull(t);
  EXPECT_FALSE(IsLoaded(DRUV_STUB_FULL));
  // The first call has already dropped the reference and cleared the handle, so the second finds
  // nothing to close.
  FreeCupsLibrary(&t);
  ExpectAllNull(t);
}

TEST(FreeCupsLibrary, NullAndUnboundTablesAreLeftAlone) {
  FreeCupsLibrary(nullptr);
  CupsLibrary t{};
  FreeCupsLibrary(&t);
  ExpectAllNull(t);
}

TEST(TryLibLocation, OpensOnlyALoadableLibrary) {
  druvtest::TempDir dir;
  druvtest::WriteFile(dir.file("junk.so"), "junk");
  // dlopen itself answers a null path with a handle for the main program, so a plain pass-through
  // would return non-null here.
  EXPECT_EQ(TryLibLocation(nullptr), nullptr);
  EXPECT_EQ(TryLibLocation(""), nullptr);  // not the program itself
  EXPECT_EQ(TryLibLocation("/nonexistent/libcups.so.2"), nullptr);
  EXPECT_EQ(TryLibLocation(dir.file("junk.so").c_str()), nullptr);
  EXPECT_EQ(TryLibLocation(dir.path().c_str()), nullptr);
  void *h = TryLibLocation(DRUV_STUB_FULL);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h, LoadedHandle(DRUV_STUB_FULL));
  dlclose(h);
}

// ---- Single built-ins -----------------------------------------------------------

TEST(Builtins, PpdLocalizeLeavesThePpdUnchanged) {
  ppd_file_t ppd{};
  // Gives the otherwise zeroed record one non-zero field, so that clearing it would show in the
  // byte compare.
  ppd.language_level = 3;
  // A byte copy, padding included, for the byte compare below.
  ppd_file_t before;
  std::memcpy(&before, &ppd, sizeof ppd);
  EXPECT_EQ(my_ppdLocalize(&ppd), 0);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): both are byte copies.
  EXPECT_EQ(std::memcmp(&ppd, &before, sizeof ppd), 0);
  EXPECT_EQ(my_ppdLocalize(nullptr), 0);
}

TEST(Builtins, LangDefaultIsNull) { EXPECT_EQ(my_cupsLangDefault(), nullptr); }

}  // namespace
