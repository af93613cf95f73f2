// Run-time binding of the CUPS library into a table of entry points.
#pragma once

#include <sys/types.h>

#include <span>

#include <cups/array.h>
#include <cups/cups.h>
#include <cups/file.h>
#include <cups/language.h>
#include <cups/ppd.h>

#include "druv/libloader-entries.h"
#include "druv/libloader.h"

// What takes the place of an entry that the opened library lacks:
//   Required  nothing: the binding fails;
//   File      the whole built-in file family (cupsfile.h), all 11 or none;
//   Array     the whole built-in array family (cupsarray.h), all 6 or none;
//   Single    its own built-in my_<name> (my_ppdLocalize, my_cupsLangDefault).
enum class CupsFallback { Required, File, Array, Single };

// Same binding over an explicit candidate list, the first that opens winning
// even when it lacks entries.  Production code uses LoadCupsLibrary, which
// binds only the platform's fixed list; tests use this with their own
// libraries.
int LoadCupsLibraryFrom(CupsLibrary *table, std::span<const char *const> candidates);

// The platform's fixed candidate list, in the order LoadCupsLibrary tries it
// (documented in libloader.cpp).  No environment variable changes it.
std::span<const char *const> CupsLibraryCandidates();

// Opens one candidate with every symbol resolved at once (RTLD_NOW); null
// when it cannot be opened, and for a null or empty path (which dlopen would
// take as the program itself).
void *TryLibLocation(const char *path);

// Built-in ppdLocalize: leaves the PPD unchanged and returns 0.
int my_ppdLocalize(ppd_file_t *ppd);
