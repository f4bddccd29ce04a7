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
// HTML text escaping of & < > " '.
std::string html_escape(std::string_view s);

}  // namespace orvalis
