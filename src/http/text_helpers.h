// Small text helpers shared by the server and the command handlers. Text
// inside the server is UTF-8 in std::string; the "wide" side of the two
// conversions is that same UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// Code pages the callers name. The system's ANSI code page on Linux is UTF-8.
constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_UTF8 = 65001;

// Converts a whole narrow text in the given code page: the result ends at the
// first zero byte, and byte sequences that are not valid UTF-8 become U+FFFD.
std::string DecodeToWide(unsigned codePage, std::string_view narrow);
// The reverse conversion, same rules.
std::string EncodeFromWide(unsigned codePage, std::string_view wide);

// Splits text at every non-overlapping occurrence of delimiter (left to
// right) into pieces (cleared first) and returns the number of delimiters
// found. An empty text or delimiter, or a text without the delimiter, gives
// no pieces at all; n delimiters give n + 1 pieces, empty ones included.
size_t SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces);

// Removes every leading and trailing character that belongs to chars.
void TrimChars(std::string_view chars, std::string& text);

// True when prefix occurs in text at position 0.
bool StartsWith(std::string_view text, std::string_view prefix);

}  // namespace lw
