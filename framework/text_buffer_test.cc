#include "framework/text_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// snprintf is the oracle: the same bytes, the same cut, the same NUL.
TEST(CTextBufferTest, FillsABufferAsSnprintfDoes) {
  const int numbers[] = {0, 7, -7, 42, 1413, -1234567890, INT_MAX, INT_MIN};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{11},
                           std::size_t{12}, std::size_t{40}}) {
    for (int n : numbers) {
      SCOPED_TRACE("size " + std::to_string(size) + ", number " + std::to_string(n));
      char want[48], got[48];
      std::memset(want, 'x', sizeof want);
      std::memset(got, 'x', sizeof got);
      const int full = std::snprintf(want, size, "%10d|%d %02d:%02d<br>", n, n, n % 100, n < 0 ? n : n % 10);
      CTextBuffer text(got, size);
      text.Number(n, 10);
      text.Text("|");
      text.Number(n);
      text.Bytes(" ", 1);
      text.TwoDigits(n % 100);
      text.Bytes(":", 1);
      text.TwoDigits(n < 0 ? n : n % 10);
      text.Text("<br>");
      EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want));
      EXPECT_EQ(text.size(), size == 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(full), size - 1));
    }
  }
}

}  // namespace
