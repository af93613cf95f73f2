// Built-in replacement for the CUPS default language.
#pragma once

#include <cups/language.h>

// Returns null: no language record.  The settings code then counts
// the language as none of those it tests for and passes the null on to
// cupsLangFree, which accepts it.
cups_lang_t *my_cupsLangDefault(void);
