// Built-in replacements for the CUPS array family.
//
// Each has the signature and the published contract of the CUPS function
// without the my_ prefix.  The cups_array_t pointers they hand out are
// records of their own: pass them only to these functions, never to libcups
// (and libcups arrays never to these).  An array holds element pointers and
// does not own what they point to.
#pragma once

#include <cups/array.h>

// Appends e (or, with a compare function, inserts it after the elements that
// compare equal); 1, or 0 for a null array or element or when memory runs out.
int my_cupsArrayAdd(cups_array_t *a, void *e);
// An empty array; with no compare function elements keep their order of
// addition.  Null when memory runs out.
cups_array_t *my_cupsArrayNew(cups_array_func_t f, void *d);
// Number of elements, 0 for a null array.
int my_cupsArrayCount(cups_array_t *a);
// The element at position 0, count - 1 or n (zero-based), made the current
// one; null when there is no such position.
void *my_cupsArrayFirst(cups_array_t *a);
void *my_cupsArrayLast(cups_array_t *a);
void *my_cupsArrayIndex(cups_array_t *a, int n);

// Frees an array made by my_cupsArrayNew (not its elements); accepts null.
// Not a table entry: the filter's page list is released with this when the
// built-in family made it.
void my_cupsArrayDelete(cups_array_t *a);
