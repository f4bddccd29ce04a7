#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

std::string trim(std::string_view s);                 // ASCII whitespace at both ends
std::string to_lower(std::string_view s);             // ASCII only
std::string to_upper(std::string_view s);
std::string trim_lower(std::string_view s);
bool starts_with_icase(std::string_view s, std::string_view prefix);
bool contains_icase(std::string_view s, std::string_view needle);
std::vector<std::string> split(std::string_view s, char sep);
// application/x-www-form-urlencoded: every byte but ASCII letters, digits and _ . - ~ as %XX
// (upper-case hex), a space as "+"; decoding takes "+" and %XX back (a bad escape stays as is).
std::string form_encode(std::string_view s);
// The value of one hex digit, -1 when the character is none.
int hex_value(char c);
std::string form_decode(std::string_view s);
// HTML text escaping of & < > " '.
std::string html_escape(std::string_view s);

}  // namespace orvalis
