/*
 * Works on text byte by byte: trimming, case folding, splitting, HTML escaping, and form encoding
 * with its inverse. Every function is free of shared state, reads through a view and returns a
 * value of its own, so a result stays valid after the input is gone. The case-insensitive tests
 * fold both sides with to_lower before comparing, and form_decode relies on hex_value both to
 * validate an escape and to compute its byte.
 */
#include "core/strings.h"

#include <algorithm>
#include <cctype>

namespace orvalis {

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // The range [b, e) shrinks from both ends. The second loop stops at b, so an all-whitespace
  // input ends with b == e and gives an empty string.
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char holding a UTF-8 byte can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string trim_lower(std::string_view s) { return to_lower(trim(s)); }

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  // The size test comes first, so a text shorter than the prefix is rejected without folding. An
  // empty prefix matches everything.
  return s.size() >= prefix.size() && to_lower(s.substr(0, prefix.size())) == to_lower(prefix);
}

bool contains_icase(std::string_view s, std::string_view needle) {
  // An empty needle is found at position 0, so the result is then true.
  return to_lower(s).find(to_lower(needle)) != std::string::npos;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The index runs one past the last character so that the end of the text closes the final field
  // like a separator does. Empty fields are kept: "a,,b" gives "a", "", "b", "a," gives "a", "",
  // and an empty input gives one empty string.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Each input character is looked at once and the output is never rescanned, so the ampersands
    // written by the replacements are not escaped again. Text that is already escaped does get
    // escaped a second time.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Since valid digits give 0 to 15, callers can test for >= 0.
  return -1;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case, where every byte becomes a three-character escape.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a negative char would
    // index before the table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // High half first: byte 0xE4 gives 14 and 4, written as %E4. A literal plus also lands here
      // and becomes %2B, which keeps it distinct from an encoded space.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass, so decoded output is not decoded again: "%2541" becomes "%41", not "A".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, the plus sign. The condition above has already ruled
      // out -1 from either digit and a read past the end.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace orvalis
