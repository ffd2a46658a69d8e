/*
 * Exercises the loader wrapper on the host's C library and BoundedText on small fixed buffers.
 */
#include "core/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vigil::core {
namespace {

TEST(DynLib, OpensBindsAndCloses) {
  Result<DynLib> missing = DynLib::Open("/nonexistent/libnothing.so.1");
  ASSERT_TRUE(missing.err);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // loader's own wording open.
  EXPECT_EQ(missing.err.message().rfind("/nonexistent/libnothing.so.1: ", 0), 0u) << missing.err.message();

  Result<DynLib> libc = DynLib::Open("libc.so.6", DynLib::kLazy);
  ASSERT_FALSE(libc.err) << libc.err.message();
  size_t (*strlen_slot)(const char*) = nullptr;
  int (*absent)(int) = nullptr;
  EXPECT_TRUE(libc.value.Bind(strlen_slot, "strlen"));
  EXPECT_FALSE(libc.value.Bind(absent, "vigil_no_such_symbol"));
  EXPECT_EQ(absent, nullptr);
  ASSERT_NE(strlen_slot, nullptr);
  EXPECT_EQ(strlen_slot("four"), 4u);
  // A null entry answers the binding's "not found" code and is never called.
  EXPECT_EQ(CallOr(-7, absent, 1), -7);
  // size_t{0} makes the result type match what strlen returns; the function is present, so its
  // answer 2 is used and not the 0.
  EXPECT_EQ(CallOr(size_t{0}, strlen_slot, "ab"), 2u);
  EXPECT_FALSE(libc.value.Close());
  EXPECT_FALSE(libc.value.loaded());
  EXPECT_EQ(libc.value.Find("strlen"), nullptr) << "nothing is looked up in a closed library";
  EXPECT_FALSE(libc.value.Close()) << "closing twice is harmless";
}

TEST(BoundedText, StopsAtTheNulOrTheBuffersEnd) {
  const char with_nul[8] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
  const char without[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(BoundedText(with_nul, sizeof with_nul), "ab");
  // All 4 bytes are text with no terminator, so only the size stops the read.
  EXPECT_EQ(BoundedText(without, sizeof without), "wxyz");
  EXPECT_EQ(BoundedText(without, 0), "");
  // Starts on the NUL at index 2, with 6 of the 8 bytes left, so the text is empty although
  // letters follow.
  EXPECT_EQ(BoundedText(with_nul + 2, 6), "");
}

}  // namespace
}  // namespace vigil::core
