#include "model/name_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(NamePool, EqualTextsShareOneCopyThatNeverMoves) {
  const char *empty = intern_name("");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(intern_name(""), empty);
  const size_t count0 = interned_count();
  const size_t bytes0 = interned_bytes();
  // Enough texts to grow the table several times and fill many blocks,
  // one of them longer than a block.
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back("pool_test_" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x'));
  texts.push_back(std::string(40000, 'L'));
  std::vector<const char *> first;
  size_t added_bytes = 0;
  for (const std::string &t : texts) {
    const char *p = intern_name(t);
    ASSERT_NE(p, nullptr);
    first.push_back(p);
    added_bytes += t.size() + 1;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(intern_name(texts[i]), first[i]) << i;  // the same copy, wherever the table went
    EXPECT_STREQ(first[i], texts[i].c_str()) << i;
    if (i > 0) {
      EXPECT_NE(first[i], first[i - 1]);
    }
  }
  // Texts are looked up by their characters, not by the caller's pointer.
  const std::string again = texts[123];
  EXPECT_EQ(intern_name(again), first[123]);
  EXPECT_EQ(intern_name(std::string_view("pool_test_7xxxxxxx_tail", 18)), first[7]);
  EXPECT_EQ(interned_count() - count0, texts.size());
  EXPECT_EQ(interned_bytes() - bytes0, added_bytes);
}

}  // namespace
