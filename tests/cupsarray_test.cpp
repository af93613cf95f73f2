// The built-in CUPS array family.
#include <memory>
#include <vector>

#include <cups/array.h>
#include <gtest/gtest.h>

#include "cupsarray.h"

namespace {

// Lets unique_ptr delete the array even when a failed ASSERT leaves the test early.
struct ArrayDeleter {
  void operator()(cups_array_t *a) const { my_cupsArrayDelete(a); }
};
using Array = std::unique_ptr<cups_array_t, ArrayDeleter>;

// A null result is recorded as a failure but still returned, so the calling test goes on with an
// empty pointer.
Array NewArray(cups_array_func_t f = nullptr, void *d = nullptr) {
  Array a(my_cupsArrayNew(f, d));
  EXPECT_NE(a, nullptr);
  return a;
}

// Subtracting the two tests gives -1, 0 or 1 without the overflow x - y could have: 1 against 3
// gives 0 - 1 = -1.
int CompareInts(void *a, void *b, void *) {
  int x = *static_cast<int *>(a), y = *static_cast<int *>(b);
  return (x > y) - (x < y);
}

// Collects addresses, not values, so a comparison also tells apart two elements that hold the same
// number.
std::vector<void *> Contents(cups_array_t *a) {
  std::vector<void *> v;
  for (int i = 0; i < my_cupsArrayCount(a); ++i) v.push_back(my_cupsArrayIndex(a, i));
  return v;
}

TEST(Array, NewIsEmpty) {
  Array a = NewArray();
  EXPECT_EQ(my_cupsArrayCount(a.get()), 0);
  EXPECT_EQ(my_cupsArrayFirst(a.get()), nullptr);
  EXPECT_EQ(my_cupsArrayLast(a.get()), nullptr);
  EXPECT_EQ(my_cupsArrayIndex(a.get(), 0), nullptr);
}

TEST(Array, WithoutCompareKeepsTheOrderOfAddition) {
  // As the page list: PAGEINFO-like records, not owned by the array.
  int pages[5] = {30, 10, 20, 10, 40};
  // pages[1] and pages[3] are both 10; only their addresses show that neither was merged or moved.
  Array a = NewArray();
  for (int &p : pages) EXPECT_EQ(my_cupsArrayAdd(a.get(), &p), 1);
  EXPECT_EQ(my_cupsArrayCount(a.get()), 5);
  EXPECT_EQ(Contents(a.get()),
            (std::vector<void *>{&pages[0], &pages[1], &pages[2], &pages[3], &pages[4]}));
  EXPECT_EQ(my_cupsArrayFirst(a.get()), &pages[0]);
  EXPECT_EQ(my_cupsArrayLast(a.get()), &pages[4]);
  EXPECT_EQ(my_cupsArrayIndex(a.get(), 2), &pages[2]);
}

TEST(Array, PositionsOutsideGiveNull) {
  int x = 1;
  Array a = NewArray();
  ASSERT_EQ(my_cupsArrayAdd(a.get(), &x), 1);
  EXPECT_EQ(my_cupsArrayIndex(a.get(), 0), &x);
  EXPECT_EQ(my_cupsArrayIndex(a.get(), 1), nullptr);
  EXPECT_EQ(my_cupsArrayIndex(a.get(), -1), nullptr);
  EXPECT_EQ(my_cupsArrayIndex(a.get(), 1 << 30), nullptr);
  EXPECT_EQ(my_cupsArrayFirst(a.get()), &x);
  EXPECT_EQ(my_cupsArrayLast(a.get()), &x);
}

TEST(Array, NullArrayAndNullElement) {
  int x = 1;
  EXPECT_EQ(my_cupsArrayAdd(nullptr, &x), 0);
  EXPECT_EQ(my_cupsArrayCount(nullptr), 0);
  EXPECT_EQ(my_cupsArrayFirst(nullptr), nullptr);
  EXPECT_EQ(my_cupsArrayLast(nullptr), nullptr);
  EXPECT_EQ(my_cupsArrayIndex(nullptr, 0), nullptr);
  // Has no result to check: the test passes here if the call returns at all.
  my_cupsArrayDelete(nullptr);

  Array a = NewArray();
  EXPECT_EQ(my_cupsArrayAdd(a.get(), nullptr), 0);
  EXPECT_EQ(my_cupsArrayCount(a.get()), 0);
}

TEST(Array, ManyElements) {
  std::vector<int> values(20000);
  Array a = NewArray();
  // The vector has its full size before the first address is taken; growing it later would leave
  // the array with dangling pointers.
  for (int &v : values) ASSERT_EQ(my_cupsArrayAdd(a.get(), &v), 1);
  EXPECT_EQ(my_cupsArrayCount(a.get()), 20000);
  for (int i = 0; i < 20000; i += 997)
    EXPECT_EQ(my_cupsArrayIndex(a.get(), i), &values[static_cast<std::size_t>(i)]);
  EXPECT_EQ(my_cupsArrayLast(a.get()), &values.back());
}

TEST(Array, WithCompareInsertsInOrderAfterEqualElements) {
  int v[] = {5, 1, 3, 3, 9, 1, 5};
  Array a = NewArray(&CompareInts);
  for (int &x : v) ASSERT_EQ(my_cupsArrayAdd(a.get(), &x), 1);
  // The 1s come as v[1], v[5], the 3s as v[2], v[3] and the 5s as v[0], v[6], each pair in order
  // of addition, then the single 9, v[4].
  EXPECT_EQ(Contents(a.get()),
            (std::vector<void *>{&v[1], &v[5], &v[2], &v[3], &v[0], &v[6], &v[4]}));
}

TEST(Array, WithCompareSameOrderAsLibcups) {
  std::vector<int> v;
  // 37 and 23 share no factor, so the 300 values cover 0 to 22: 0 comes 14 times and the others 13
  // times each, which gives many ties to order.
  for (int i = 0; i < 300; ++i) v.push_back((i * 37) % 23);
  Array mine = NewArray(&CompareInts);
  cups_array_t *theirs = cupsArrayNew(&CompareInts, nullptr);
  ASSERT_NE(theirs, nullptr);
  for (int &x : v) {
    ASSERT_EQ(my_cupsArrayAdd(mine.get(), &x), cupsArrayAdd(theirs, &x));
  }
  ASSERT_EQ(my_cupsArrayCount(mine.get()), cupsArrayCount(theirs));
  for (int i = 0; i < cupsArrayCount(theirs); ++i)
    EXPECT_EQ(my_cupsArrayIndex(mine.get(), i), cupsArrayIndex(theirs, i)) << i;
  EXPECT_EQ(my_cupsArrayFirst(mine.get()), cupsArrayFirst(theirs));
  EXPECT_EQ(my_cupsArrayLast(mine.get()), cupsArrayLast(theirs));
  cupsArrayDelete(theirs);
}

TEST(Array, CompareGetsTheUserData) {
  struct Seen {
    int calls = 0;
  } seen;
  // A lambda without captures converts to the plain function pointer the array takes, so the
  // counter can reach it only through the user data.
  auto compare = [](void *a, void *b, void *d) {
    ++static_cast<Seen *>(d)->calls;
    return CompareInts(a, b, nullptr);
  };
  int v[] = {2, 1};
  Array a = NewArray(compare, &seen);
  for (int &x : v) ASSERT_EQ(my_cupsArrayAdd(a.get(), &x), 1);
  EXPECT_GT(seen.calls, 0);
  EXPECT_EQ(my_cupsArrayFirst(a.get()), &v[1]);
}

TEST(Array, DoesNotOwnItsElements) {
  auto owned = std::make_unique<int>(42);
  {
    // The inner scope ends the array's life before the element is looked at again.
    Array a = NewArray();
    ASSERT_EQ(my_cupsArrayAdd(a.get(), owned.get()), 1);
  }
  EXPECT_EQ(*owned, 42);  // deleting the array left the element alone
}

}  // namespace
