#include "cups_table.h"

#include <dlfcn.h>

#include <cstring>

namespace druvtest {

void FillWithLinkedCups(CupsLibrary *table) {
  std::memset(table, 0, sizeof *table);
  // A real handle, so that FreeCupsLibrary on this table is as safe as on a
  // bound one.
  table->handle = dlopen("libcups.so.2", RTLD_NOW);
  table->cupsGetDests = &::cupsGetDests;
  table->cupsSetDests = &::cupsSetDests;
  table->cupsFreeDests = &::cupsFreeDests;
  table->cupsGetDest = &::cupsGetDest;
  table->cupsAddOption = &::cupsAddOption;
  table->cupsParseOptions = &::cupsParseOptions;
  table->cupsMarkOptions = &::cupsMarkOptions;
  table->cupsGetOption = &::cupsGetOption;
  table->cupsFreeOptions = &::cupsFreeOptions;
  table->cupsGetPPD = &::cupsGetPPD;
  table->cupsTempFile2 = &::cupsTempFile2;
  table->ppdOpenFile = &::ppdOpenFile;
  table->ppdClose = &::ppdClose;
  table->ppdMarkDefaults = &::ppdMarkDefaults;
  table->ppdFindOption = &::ppdFindOption;
  table->ppdFindChoice = &::ppdFindChoice;
  table->ppdMarkOption = &::ppdMarkOption;
  table->ppdFindMarkedChoice = &::ppdFindMarkedChoice;
  table->ppdPageSize = &::ppdPageSize;
  table->ppdFindAttr = &::ppdFindAttr;
  table->ppdFindNextAttr = &::ppdFindNextAttr;
  table->ppdIsMarked = &::ppdIsMarked;
  table->ppdLocalize = &::ppdLocalize;
  table->cupsFileClose = &::cupsFileClose;
  table->cupsFileGetLine = &::cupsFileGetLine;
  table->cupsFileOpen = &::cupsFileOpen;
  table->cupsFileOpenFd = &::cupsFileOpenFd;
  table->cupsFileStdin = &::cupsFileStdin;
  table->cupsFileWrite = &::cupsFileWrite;
  table->cupsFileTell = &::cupsFileTell;
  table->cupsFileRead = &::cupsFileRead;
  table->cupsFileSeek = &::cupsFileSeek;
  table->cupsFileRewind = &::cupsFileRewind;
  table->cupsArrayAdd = &::cupsArrayAdd;
  table->cupsArrayNew = &::cupsArrayNew;
  table->cupsArrayCount = &::cupsArrayCount;
  table->cupsArrayFirst = &::cupsArrayFirst;
  table->cupsArrayLast = &::cupsArrayLast;
  table->cupsArrayIndex = &::cupsArrayIndex;
  table->cupsLangDefault = &::cupsLangDefault;
  table->cupsLangFree = &::cupsLangFree;
}

}  // namespace druvtest
