// A stand-in for the CUPS library, for the binding tests.
//
// Exports the 41 entry names of the CupsLibrary table as trivial C functions,
// less each name NAME for which DRUV_OMIT_NAME is defined.  tests/binding.cmake
// builds it several times, each copy lacking a chosen subset.  The functions
// are only looked up by the binding, never called through their CUPS
// signatures, so they need not match them; no CUPS header is included, so
// nothing clashes.  The list follows DRUV_CUPS_ENTRIES in src/libloader.h, and
// libloader_test checks that the full copy exports every name of it.

#define DRUV_STUB(name) \
  extern "C" __attribute__((visibility("default"))) int name(void) { return 0; }

#ifndef DRUV_OMIT_cupsGetDests
DRUV_STUB(cupsGetDests)
#endif
#ifndef DRUV_OMIT_cupsSetDests
DRUV_STUB(cupsSetDests)
#endif
#ifndef DRUV_OMIT_cupsFreeDests
DRUV_STUB(cupsFreeDests)
#endif
#ifndef DRUV_OMIT_cupsGetDest
DRUV_STUB(cupsGetDest)
#endif
#ifndef DRUV_OMIT_cupsAddOption
DRUV_STUB(cupsAddOption)
#endif
#ifndef DRUV_OMIT_cupsParseOptions
DRUV_STUB(cupsParseOptions)
#endif
#ifndef DRUV_OMIT_cupsMarkOptions
DRUV_STUB(cupsMarkOptions)
#endif
#ifndef DRUV_OMIT_cupsGetOption
DRUV_STUB(cupsGetOption)
#endif
#ifndef DRUV_OMIT_cupsFreeOptions
DRUV_STUB(cupsFreeOptions)
#endif
#ifndef DRUV_OMIT_cupsGetPPD
DRUV_STUB(cupsGetPPD)
#endif
#ifndef DRUV_OMIT_cupsTempFile2
DRUV_STUB(cupsTempFile2)
#endif
#ifndef DRUV_OMIT_ppdOpenFile
DRUV_STUB(ppdOpenFile)
#endif
#ifndef DRUV_OMIT_ppdClose
DRUV_STUB(ppdClose)
#endif
#ifndef DRUV_OMIT_ppdMarkDefaults
DRUV_STUB(ppdMarkDefaults)
#endif
#ifndef DRUV_OMIT_ppdFindOption
DRUV_STUB(ppdFindOption)
#endif
#ifndef DRUV_OMIT_ppdFindChoice
DRUV_STUB(ppdFindChoice)
#endif
#ifndef DRUV_OMIT_ppdMarkOption
DRUV_STUB(ppdMarkOption)
#endif
#ifndef DRUV_OMIT_ppdFindMarkedChoice
DRUV_STUB(ppdFindMarkedChoice)
#endif
#ifndef DRUV_OMIT_ppdPageSize
DRUV_STUB(ppdPageSize)
#endif
#ifndef DRUV_OMIT_ppdFindAttr
DRUV_STUB(ppdFindAttr)
#endif
#ifndef DRUV_OMIT_ppdFindNextAttr
DRUV_STUB(ppdFindNextAttr)
#endif
#ifndef DRUV_OMIT_ppdIsMarked
DRUV_STUB(ppdIsMarked)
#endif
#ifndef DRUV_OMIT_ppdLocalize
DRUV_STUB(ppdLocalize)
#endif
#ifndef DRUV_OMIT_cupsFileClose
DRUV_STUB(cupsFileClose)
#endif
#ifndef DRUV_OMIT_cupsFileGetLine
DRUV_STUB(cupsFileGetLine)
#endif
#ifndef DRUV_OMIT_cupsFileOpen
DRUV_STUB(cupsFileOpen)
#endif
#ifndef DRUV_OMIT_cupsFileOpenFd
DRUV_STUB(cupsFileOpenFd)
#endif
#ifndef DRUV_OMIT_cupsFileStdin
DRUV_STUB(cupsFileStdin)
#endif
#ifndef DRUV_OMIT_cupsFileWrite
DRUV_STUB(cupsFileWrite)
#endif
#ifndef DRUV_OMIT_cupsFileTell
DRUV_STUB(cupsFileTell)
#endif
#ifndef DRUV_OMIT_cupsFileRead
DRUV_STUB(cupsFileRead)
#endif
#ifndef DRUV_OMIT_cupsFileSeek
DRUV_STUB(cupsFileSeek)
#endif
#ifndef DRUV_OMIT_cupsFileRewind
DRUV_STUB(cupsFileRewind)
#endif
#ifndef DRUV_OMIT_cupsArrayAdd
DRUV_STUB(cupsArrayAdd)
#endif
#ifndef DRUV_OMIT_cupsArrayNew
DRUV_STUB(cupsArrayNew)
#endif
#ifndef DRUV_OMIT_cupsArrayCount
DRUV_STUB(cupsArrayCount)
#endif
#ifndef DRUV_OMIT_cupsArrayFirst
DRUV_STUB(cupsArrayFirst)
#endif
#ifndef DRUV_OMIT_cupsArrayLast
DRUV_STUB(cupsArrayLast)
#endif
#ifndef DRUV_OMIT_cupsArrayIndex
DRUV_STUB(cupsArrayIndex)
#endif
#ifndef DRUV_OMIT_cupsLangDefault
DRUV_STUB(cupsLangDefault)
#endif
#ifndef DRUV_OMIT_cupsLangFree
DRUV_STUB(cupsLangFree)
#endif
