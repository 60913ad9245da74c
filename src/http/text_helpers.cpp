/*
 * Holds the string helpers the server shares: UTF-8 cleaning behind both conversion functions,
 * splitting, trimming and a prefix test. Both conversions ignore the code page and return the same
 * cleaned copy.
 */
#include "http/text_helpers.h"

#include <cstring>

namespace lw {
namespace {

// Copies UTF-8 text up to its first zero byte; malformed sequences become
// U+FFFD, as the system's converter does without its strict flag.
std::string CleanUtf8(std::string_view in) {
  // find returns npos when there is no zero byte, so min keeps the whole view.
  const size_t end = std::min(in.size(), in.find('\0'));
  std::string out;
  out.reserve(end);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < end) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    uint32_t min = 0;
    // A lead byte sets the sequence length and the smallest code point that length may carry.
    // Continuation bytes and bytes of 0xF8 and above leave len at 0 and are replaced.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= end;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    uint32_t cp = ok ? (c & (0xFF >> (len + 1))) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. Example: C0 80 decodes to 0,
    // which is below 0x80, so it is replaced.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.data() + i, len);
      i += len;
    } else {
      out += kReplacement;
      // Only one byte is consumed on failure, and the next byte is examined afresh. A truncated
      // three-byte sequence of two bytes at the end therefore gives two replacements.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string DecodeToWide(unsigned /*codePage*/, std::string_view narrow) { return CleanUtf8(narrow); }

std::string EncodeFromWide(unsigned /*codePage*/, std::string_view wide) { return CleanUtf8(wide); }

// Example: "a;;b" with ";" gives "a", "", "b" and returns 2.
size_t SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces) {
  pieces.clear();
  if (text.empty() || delimiter.empty()) return 0;
  size_t count = 0;
  size_t start = 0;
  for (size_t pos = text.find(delimiter); pos != std::string::npos; pos = text.find(delimiter, start)) {
    pieces.push_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
    ++count;
  }
  if (count == 0) return 0;
  pieces.push_back(text.substr(start));
  return count;
}

void TrimChars(std::string_view chars, std::string& text) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(chars);
  // Only the leading and trailing runs are cut; characters from chars inside the text stay.
  text = text.substr(first, last - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace lw
