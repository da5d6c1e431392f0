// The callable view that transfers take their per-block callbacks as.
#include <gtest/gtest.h>

#include <functional>

#include "common/function_ref.h"

namespace kvn {
namespace {

// A view calls the callable it was made of, not a copy: what the callable changes, its owner sees,
// and the arguments and the result pass through unchanged.
TEST(FunctionRef, CallsTheCallableItViewsWithItsArgumentsAndResult) {
  int calls = 0, sum = 0;
  auto add = [&calls, &sum](const int* values, int n) {
    ++calls;
    for (int i = 0; i < n; ++i) sum += values[i];
    return n * 10;
  };
  FunctionRef<int(const int*, int)> view = add;
  const int values[] = {3, 4, 5};
  EXPECT_EQ(30, view(values, 3));
  EXPECT_EQ(20, view(values, 2));
  EXPECT_EQ(2, calls);
  EXPECT_EQ(19, sum);

  // A callable with state of its own is called in place too.
  struct Counter {
    int seen = 0;
    bool operator()() { return ++seen == 2; }
  } counter;
  FunctionRef<bool()> count = counter;
  EXPECT_FALSE(count());
  EXPECT_TRUE(count());
  EXPECT_EQ(2, counter.seen);

  std::function<int(int)> twice = [](int x) { return 2 * x; };
  FunctionRef<int(int)> of_function = twice;
  EXPECT_EQ(14, of_function(7));
}

TEST(FunctionRef, OnlyAViewOfNothingTestsFalse) {
  FunctionRef<bool()> none;
  FunctionRef<bool()> null = nullptr;
  auto yes = [] { return true; };
  FunctionRef<bool()> some = yes;
  EXPECT_FALSE(none);
  EXPECT_FALSE(null);
  EXPECT_TRUE(some);
  FunctionRef<bool()> copied = some;
  EXPECT_TRUE(copied());
}

}  // namespace
}  // namespace kvn
