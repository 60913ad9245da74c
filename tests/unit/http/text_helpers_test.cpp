/*
 * Tests the text helpers: splitting on a delimiter of any length, trimming a set of characters
 * from both ends, the prefix check, and code page conversions that turn malformed input into
 * replacement sequences.
 */
#include "http/text_helpers.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(SplitStringTest, PiecesAndDelimiterCount) {
  struct Case {
    std::string text, delimiter;
    size_t count;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", ";", 0, {}},
      {"abc", "", 0, {}},
      {"abc", ";", 0, {}},  // no delimiter: no pieces at all
      {"a;b", ";", 1, {"a", "b"}},
      {"a;;b;", ";", 3, {"a", "", "b", ""}},
      {";", ";", 1, {"", ""}},
      {"a--b---c", "--", 2, {"a", "b", "-c"}},
  };
  for (const auto& c : cases) {
    // SplitString clears the stale piece and returns the number of delimiters found. With none
    // found it returns no pieces at all, not the whole text.
    std::vector<std::string> pieces{"stale"};
    EXPECT_EQ(SplitString(c.text, c.delimiter, pieces), c.count) << c.text;
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

TEST(TrimCharsTest, BothEndsOnly) {
  struct Case {
    std::string chars, text, expected;
  } cases[] = {
      {" ", "  a b  ", "a b"}, {"\r\n", "\r\nx\r\n\r\n", "x"}, {"\"", "\"\"", ""}, {" ", "   ", ""},
      {" ", "", ""},           {"\"", "\"a\"b\"", "a\"b"},
  };
  for (auto c : cases) {
    TrimChars(c.chars, c.text);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(TextHelpersTest, PrefixAndConversions) {
  EXPECT_TRUE(StartsWith("hm_params_extra", "hm_params"));
  EXPECT_FALSE(StartsWith("hm", "hm_params"));
  EXPECT_FALSE(StartsWith("xhm_params", "hm_params"));
  // Decoding stops at the first zero byte.
  EXPECT_EQ(DecodeToWide(CP_UTF8, std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(DecodeToWide(CP_UTF8, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // Malformed: lone continuation, truncated sequence, overlong form, surrogate.
  EXPECT_EQ(DecodeToWide(CP_UTF8,
                         "\x80"
                         "a\xe2\x82"),
            "\xef\xbf\xbd"
            "a\xef\xbf\xbd\xef\xbf\xbd");
  std::string five;
  for (int i = 0; i < 5; ++i) five += "\xef\xbf\xbd";
  // Each of the five bytes gives its own replacement sequence, and CP_ACP input is handled the
  // same way here.
  EXPECT_EQ(DecodeToWide(CP_ACP, "\xc0\xaf\xed\xa0\x80"), five);
  EXPECT_EQ(EncodeFromWide(CP_UTF8, "plain"), "plain");
}

}  // namespace
}  // namespace lw
