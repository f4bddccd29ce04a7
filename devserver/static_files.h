#pragma once
// Files of one folder served by URL path, for the console and the installers. Only plain names
// are accepted (letters, digits, '-', '_', '.', never a leading dot), nothing below the folder
// may be a symbolic link, and a file's type comes from its own extension.
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvalis::devserver {

// The file `url_path` (already percent-decoded, "/" separated, relative to the folder) names
// inside `root` (a canonical path: links below it are refused, not the ones leading to it), or nothing when it is not a plain path to a regular file there.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root, const std::string& url_path);

// The Content-Type for a file name; `fallback` for extensions without a known type.
std::string static_content_type(const std::filesystem::path& file, const std::string& fallback);

// Answers the file (streamed, ranges allowed) or 404.
void serve_static(const std::filesystem::path& root, const std::string& url_path, const std::string& fallback_type,
                  httplib::Response& res);

}  // namespace orvalis::devserver
