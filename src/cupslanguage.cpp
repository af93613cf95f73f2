// Built-in replacement for the CUPS default language.
#include "cupslanguage.h"

cups_lang_t *my_cupsLangDefault(void) { return nullptr; }
