// Built-in replacements for the CUPS array family.
#pragma once

#include <cups/array.h>

int my_cupsArrayAdd(cups_array_t *a, void *e);
cups_array_t *my_cupsArrayNew(cups_array_func_t f, void *d);
int my_cupsArrayCount(cups_array_t *a);
void *my_cupsArrayFirst(cups_array_t *a);
void *my_cupsArrayLast(cups_array_t *a);
void *my_cupsArrayIndex(cups_array_t *a, int n);
