#pragma once
// Reader of `.env` files: one NAME=value per line, UTF-8.
//
// Accepted beyond the bare form: blank lines and lines starting with '#', an optional
// "export " prefix, blanks around the name and the '=', values in single quotes (taken
// literally) or double quotes (with \n \t \" \\ escapes, may span lines), and a " #"
// comment after an unquoted value. Variable references are not expanded: values are taken
// as written. A line without '=' is skipped.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;  // in file order

EnvEntries parse_env_text(std::string_view text);
// Nothing when the file does not exist or cannot be read.
EnvEntries read_env_file(const std::filesystem::path& path);

}  // namespace orvalis
