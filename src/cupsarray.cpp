// Built-in replacements for the CUPS array family.
#include "cupsarray.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

namespace {

// The record behind a built-in cups_array_t, which the CUPS headers leave
// opaque; handed out cast to cups_array_t * and taken back only from these
// functions.
struct BuiltinArray {
  cups_array_func_t compare;
  void *data;
  std::vector<void *> elements;
  int current;  // the current position, -1 for none
};

BuiltinArray *FromCups(cups_array_t *a) { return reinterpret_cast<BuiltinArray *>(a); }

// The element at position n, made the current one; null when there is none.
void *At(BuiltinArray *array, long n) {
  if (array == nullptr || n < 0 || n >= static_cast<long>(array->elements.size())) return nullptr;
  array->current = static_cast<int>(n);
  return array->elements[static_cast<std::size_t>(n)];
}

}  // namespace

cups_array_t *my_cupsArrayNew(cups_array_func_t f, void *d) {
  auto *array = new (std::nothrow) BuiltinArray{f, d, {}, -1};
  return reinterpret_cast<cups_array_t *>(array);
}

void my_cupsArrayDelete(cups_array_t *a) { delete FromCups(a); }

int my_cupsArrayAdd(cups_array_t *a, void *e) {
  BuiltinArray *array = FromCups(a);
  if (array == nullptr || e == nullptr) return 0;
  auto &elements = array->elements;
  if (elements.size() >= static_cast<std::size_t>(INT_MAX)) return 0;  // counts are int

  auto where = elements.end();
  if (array->compare != nullptr) {
    // After every element that does not compare greater, as libcups adds.
    where =
        std::upper_bound(elements.begin(), elements.end(), e, [array](void *value, void *element) {
          return array->compare(value, element, array->data) < 0;
        });
  }
  const auto index = static_cast<int>(where - elements.begin());
  try {
    elements.insert(where, e);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  if (array->current >= index) ++array->current;  // it still names the same element
  return 1;
}

int my_cupsArrayCount(cups_array_t *a) {
  BuiltinArray *array = FromCups(a);
  return array != nullptr ? static_cast<int>(array->elements.size()) : 0;
}

void *my_cupsArrayFirst(cups_array_t *a) { return At(FromCups(a), 0); }

void *my_cupsArrayLast(cups_array_t *a) {
  BuiltinArray *array = FromCups(a);
  return array != nullptr ? At(array, static_cast<long>(array->elements.size()) - 1) : nullptr;
}

void *my_cupsArrayIndex(cups_array_t *a, int n) { return At(FromCups(a), n); }
