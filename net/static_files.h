#pragma once
// Serving a folder over the loopback HTTP server, without leaving it: no "..", no symbolic link
// that points outside, no NUL byte in the path (which would name one file and type another).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::net {

// The regular file that `relative` (a decoded URL path below the mount point) names inside
// `root`, symbolic links resolved; nothing when it is not one or lies outside. An empty path
// or one ending in "/" names that folder's index.html.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root, std::string_view relative);

// Content type by file extension ("application/octet-stream" when unknown).
const char* static_content_type(const std::filesystem::path& file);

// The path of a request target ("/a%20b/c.js", query already cut off) with its %XX escapes
// decoded; '+' stays itself. Nothing when an escape is malformed. A decoded NUL or "." segment
// is left for resolve_static_path to refuse.
std::optional<std::string> decode_url_path(std::string_view path);

}  // namespace orvalis::net
