/*
 * Maps a URL path to a regular file under a root folder and streams it over HTTP. The path is
 * checked segment by segment while the file system path is built, then the type is chosen from the
 * extension, and only then is the file opened. A failure at any of these steps ends in the same
 * 404.
 */
#include "devserver/static_files.h"

#include <array>
#include <cctype>
#include <fstream>
#include <memory>

#include "core/strings.h"

namespace orvalis::devserver {

namespace {

bool plain_segment(const std::string& s) {
  // Refusing a leading dot covers "." and ".." as well as hidden files, so no segment can climb
  // out of the root.
  if (s.empty() || s.size() > 128 || s[0] == '.') return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root, const std::string& url_path) {
  namespace fs = std::filesystem;
  if (url_path.size() > 1024) return std::nullopt;
  std::error_code ec;
  fs::path p = root;
  auto segments = split(url_path, '/');
  bool any = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    auto& s = segments[i];
    if (s.empty() && (i == 0 || i + 1 == segments.size())) continue;  // leading or trailing '/'
    // An empty segment in the middle, as in "a//b", gets here and is refused.
    if (!plain_segment(s)) return std::nullopt;
    p /= s;
    any = true;
    // Each step is looked at itself, so a link anywhere on the way is refused.
    auto st = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(st)) return std::nullopt;
  }
  // "" and "/" name no segment, and the root itself is not served.
  if (!any) return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(p, ec)) || ec) return std::nullopt;
  return p;
}

std::string static_content_type(const std::filesystem::path& file, const std::string& fallback) {
  auto ext = to_lower(file.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return fallback;
}

void serve_static(const std::filesystem::path& root, const std::string& url_path, const std::string& fallback_type,
                  httplib::Response& res) {
  auto file = resolve_static_path(root, url_path);
  auto type = file ? static_content_type(*file, fallback_type) : std::string();
  std::error_code ec;
  auto size = file ? std::filesystem::file_size(*file, ec) : 0;
  // The provider below shares the stream, which therefore outlives this function. An empty type,
  // possible when the fallback is empty, also leads to 404.
  auto in = file && !type.empty() && !ec ? std::make_shared<std::ifstream>(*file, std::ios::binary) : nullptr;
  if (!in || !*in) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-cache");
  res.set_content_provider(static_cast<size_t>(size), type, [in](size_t offset, size_t length, httplib::DataSink& sink) {
    std::array<char, 64 * 1024> buf{};
    // Reading up to the end of the file leaves the stream's fail bits set, and the next read would
    // then get nothing. Each call seeks for itself, so ranges may start anywhere. A 150000-byte
    // file goes out as 65536, 65536 and 18928 bytes.
    in->clear();
    in->seekg(static_cast<std::streamoff>(offset));
    in->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
    auto n = in->gcount();
    // No bytes where some were promised, for example after the file shrank, aborts the transfer.
    if (n <= 0) return false;
    sink.write(buf.data(), static_cast<size_t>(n));
    return true;
  });
}

}  // namespace orvalis::devserver
