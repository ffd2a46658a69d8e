/*
 * Pins KernelRelease's cuts and its fallback for empty input.
 */
#include "collect/uname.h"

#include <gtest/gtest.h>

namespace vigil::collect {
namespace {

TEST(KernelRelease, NulAndLengthAndEmpty) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL in the input.
  EXPECT_EQ(KernelRelease("6.1.0-18-amd64\0\0junk"s), "6.1.0-18-amd64");
  EXPECT_EQ(KernelRelease(std::string(80, 'r')), std::string(65, 'r'));
  EXPECT_EQ(KernelRelease("\0abc"s), "-");
  EXPECT_EQ(KernelRelease(""), "-");
}

}  // namespace
}  // namespace vigil::collect
