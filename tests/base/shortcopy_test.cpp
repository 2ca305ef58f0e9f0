// copyBytes writes exactly the n bytes asked for, at every length and alignment its
// fixed-size moves cover, and nothing beside them.
#include "base/shortcopy.h"

#include <gtest/gtest.h>

#include <string>

namespace pagelinks {
namespace {

TEST(CopyBytes, CopiesExactlyTheBytesAskedForAtEveryLengthAndOffset) {
  std::string from(80, '\0');
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<char>('A' + i % 53);
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t offset = 0; offset < 8; ++offset) {
      std::string to(64, '.');
      copyBytes(to.data() + offset, from.data() + offset + 1, n);
      std::string expected(64, '.');
      expected.replace(offset, n, from, offset + 1, n);
      ASSERT_EQ(to, expected) << "length " << n << " offset " << offset;
    }
  }
}

}  // namespace
}  // namespace pagelinks
