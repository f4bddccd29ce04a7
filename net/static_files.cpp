/*
 * Turns a request's path into a file that may be sent and picks its content type. The raw path
 * goes through decode_url_path first and the result into resolve_static_path, which must see
 * decoded text because an escape can hide a dot or a separator. No state is kept besides a
 * constant table of types.
 */
#include "net/static_files.h"

#include <map>

#include "core/strings.h"

namespace orvalis::net {
namespace fs = std::filesystem;

namespace {

// Compares whole path elements, not text, so /srv/web2 is not inside /srv/web: its relative form
// is ../web2. A p equal to root gives "." and counts as outside.
bool inside(const fs::path& root, const fs::path& p) {
  auto rel = p.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = rel.begin()->string();
  return first != ".." && first != ".";
}

}  // namespace

std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos) return std::nullopt;
  // Leading slashes must go: joining an absolute path with / would replace base altogether.
  std::string rel(relative);
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path wanted = (base / fs::path(rel)).lexically_normal();
  if (!inside(base, wanted)) return std::nullopt;
  // Every symbolic link on the way is resolved; the result must still be inside.
  const fs::path real = fs::canonical(wanted, ec);
  // canonical fails on a missing file. A folder named without a final slash is refused as well:
  // "docs" gives nothing, "docs/" gives docs/index.html.
  if (ec || !inside(base, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

const char* static_content_type(const fs::path& file) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},
      {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
      {".exe", "application/octet-stream"}, {".dmg", "application/octet-stream"},
  };
  // Only the last extension counts, in any case: "App.JS.Map" is looked up as ".map".
  auto it = types.find(to_lower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> decode_url_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (path.size() - i < 3) return std::nullopt;
    const int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoded once only: "%2541" becomes "%41", not "A".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace orvalis::net
