// The entries of the CupsLibrary table, listed once.  No CUPS header is
// included here, so that stand-in libraries and build scripts can read the
// list without the CUPS declarations.
#pragma once

// The 41 entries in table order, as X(name, fallback): the member of
// CupsLibrary and the plain CUPS function name looked up with dlsym are both
// `name`, the fallback is a CupsFallback enumerator (libloader.h).
// libloader.cpp checks at compile time that this list matches the members of
// CupsLibrary one by one; tests/binding.cmake reads the X(...) lines.
#define DRUV_CUPS_ENTRIES(X)       \
  X(cupsGetDests, Required)        \
  X(cupsSetDests, Required)        \
  X(cupsFreeDests, Required)       \
  X(cupsGetDest, Required)         \
  X(cupsAddOption, Required)       \
  X(cupsParseOptions, Required)    \
  X(cupsMarkOptions, Required)     \
  X(cupsGetOption, Required)       \
  X(cupsFreeOptions, Required)     \
  X(cupsGetPPD, Required)          \
  X(cupsTempFile2, File)           \
  X(ppdOpenFile, Required)         \
  X(ppdClose, Required)            \
  X(ppdMarkDefaults, Required)     \
  X(ppdFindOption, Required)       \
  X(ppdFindChoice, Required)       \
  X(ppdMarkOption, Required)       \
  X(ppdFindMarkedChoice, Required) \
  X(ppdPageSize, Required)         \
  X(ppdFindAttr, Required)         \
  X(ppdFindNextAttr, Required)     \
  X(ppdIsMarked, Required)         \
  X(ppdLocalize, Single)           \
  X(cupsFileClose, File)           \
  X(cupsFileGetLine, File)         \
  X(cupsFileOpen, File)            \
  X(cupsFileOpenFd, File)          \
  X(cupsFileStdin, File)           \
  X(cupsFileWrite, File)           \
  X(cupsFileTell, File)            \
  X(cupsFileRead, File)            \
  X(cupsFileSeek, File)            \
  X(cupsFileRewind, File)          \
  X(cupsArrayAdd, Array)           \
  X(cupsArrayNew, Array)           \
  X(cupsArrayCount, Array)         \
  X(cupsArrayFirst, Array)         \
  X(cupsArrayLast, Array)          \
  X(cupsArrayIndex, Array)         \
  X(cupsLangDefault, Single)       \
  X(cupsLangFree, Required)
