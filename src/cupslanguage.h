// Built-in replacement for the CUPS default language.
#pragma once

#include <cups/language.h>

cups_lang_t *my_cupsLangDefault(void);
