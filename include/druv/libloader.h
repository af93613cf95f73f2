// The table of CUPS entry points bound at run time, which the filter's
// option, PPD, file, array and language calls go through.
#pragma once

#include <sys/types.h>

#include <cups/array.h>
#include <cups/cups.h>
#include <cups/file.h>
#include <cups/language.h>
#include <cups/ppd.h>

// Every CUPS option, PPD, file, array and language call of the filter goes
// through this table.  Members are in binding order and carry the published
// CUPS signatures; all are null while the table is unbound.
struct CupsLibrary {
  void *handle;

  int (*cupsGetDests)(cups_dest_t **dests);
  void (*cupsSetDests)(int num_dests, cups_dest_t *dests);
  void (*cupsFreeDests)(int num_dests, cups_dest_t *dests);
  cups_dest_t *(*cupsGetDest)(const char *name, const char *instance, int num_dests,
                              cups_dest_t *dests);
  int (*cupsAddOption)(const char *name, const char *value, int num_options,
                       cups_option_t **options);
  int (*cupsParseOptions)(const char *arg, int num_options, cups_option_t **options);
  int (*cupsMarkOptions)(ppd_file_t *ppd, int num_options, cups_option_t *options);
  const char *(*cupsGetOption)(const char *name, int num_options, cups_option_t *options);
  void (*cupsFreeOptions)(int num_options, cups_option_t *options);
  const char *(*cupsGetPPD)(const char *name);
  cups_file_t *(*cupsTempFile2)(char *filename, int len);
  ppd_file_t *(*ppdOpenFile)(const char *filename);
  void (*ppdClose)(ppd_file_t *ppd);
  void (*ppdMarkDefaults)(ppd_file_t *ppd);
  ppd_option_t *(*ppdFindOption)(ppd_file_t *ppd, const char *keyword);
  ppd_choice_t *(*ppdFindChoice)(ppd_option_t *o, const char *option);
  int (*ppdMarkOption)(ppd_file_t *ppd, const char *keyword, const char *option);
  ppd_choice_t *(*ppdFindMarkedChoice)(ppd_file_t *ppd, const char *keyword);
  ppd_size_t *(*ppdPageSize)(ppd_file_t *ppd, const char *name);
  ppd_attr_t *(*ppdFindAttr)(ppd_file_t *ppd, const char *name, const char *specifier);
  ppd_attr_t *(*ppdFindNextAttr)(ppd_file_t *ppd, const char *name, const char *specifier);
  int (*ppdIsMarked)(ppd_file_t *ppd, const char *keyword, const char *option);
  int (*ppdLocalize)(ppd_file_t *ppd);
  int (*cupsFileClose)(cups_file_t *fp);
  size_t (*cupsFileGetLine)(cups_file_t *fp, char *buf, size_t buflen);
  cups_file_t *(*cupsFileOpen)(const char *filename, const char *mode);
  cups_file_t *(*cupsFileOpenFd)(int fd, const char *mode);
  cups_file_t *(*cupsFileStdin)(void);
  ssize_t (*cupsFileWrite)(cups_file_t *fp, const char *buf, size_t bytes);
  off_t (*cupsFileTell)(cups_file_t *fp);
  ssize_t (*cupsFileRead)(cups_file_t *fp, char *buf, size_t bytes);
  off_t (*cupsFileSeek)(cups_file_t *fp, off_t pos);
  off_t (*cupsFileRewind)(cups_file_t *fp);
  int (*cupsArrayAdd)(cups_array_t *a, void *e);
  cups_array_t *(*cupsArrayNew)(cups_array_func_t f, void *d);
  int (*cupsArrayCount)(cups_array_t *a);
  void *(*cupsArrayFirst)(cups_array_t *a);
  void *(*cupsArrayLast)(cups_array_t *a);
  void *(*cupsArrayIndex)(cups_array_t *a, int n);
  cups_lang_t *(*cupsLangDefault)(void);
  void (*cupsLangFree)(cups_lang_t *lang);
};

// Binds the platform's CUPS library, trying CupsLibraryCandidates() in
// order.  0 on success (handle and all 41 entries non-null), 1 on failure
// (table all null).  Prints nothing; the caller reports a failure.
int LoadCupsLibrary(CupsLibrary *table);

// Closes the library and clears the table; does nothing for a null table or
// one that is not bound, so calling it twice is harmless.
void FreeCupsLibrary(CupsLibrary *table);
