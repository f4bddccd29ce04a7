#pragma once
// Web addresses split and resolved as RFC 3986 does, for what the system reads from settings,
// pages and the loader: the origin of an address (page origins, allowed origins of the event
// socket) and references resolved against a page. This is a security boundary: anything that
// two readers could split differently (a second '@', a backslash, an escaped or non-ASCII host,
// control characters, spaces, a bad port) is refused rather than guessed at.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::net {

// Longer text is refused unread.
inline constexpr size_t MAX_URL_LENGTH = 1u << 20;
// Longest host name (DNS allows 253 characters, 255 with a final dot and its length byte).
inline constexpr size_t MAX_URL_HOST_LENGTH = 255;

// An address or a relative reference, in the parts of RFC 3986 section 3.
struct Url {
  std::string scheme;  // lower case; empty in a relative reference
  bool has_authority = false;
  std::optional<std::string> userinfo;  // as written, without the '@'
  // Lower case. An IPv6 literal is kept in brackets and written in its shortest form, an IPv4
  // address in any of the forms browsers accept ("127.1", "0x7f.0.0.1", "2130706433") in
  // dotted decimal, so that equal hosts compare equal.
  std::string host;
  std::optional<uint16_t> port;  // 1-65535 as written; none when absent or empty
  std::string path;              // as written (dot segments removed once resolved)
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool absolute() const { return !scheme.empty(); }
  // The port, or the scheme's default one (0 when the scheme has none).
  uint16_t effective_port() const;
  // Recomposed as RFC 3986 5.3 writes it.
  std::string str() const;
};

// Any reference (absolute or relative); nothing when the text breaks the rules above.
std::optional<Url> parse_url_reference(std::string_view text);
// An absolute address: a scheme is required, dot segments are removed, and the web's schemes
// (http, https, ws, wss, ftp) need a host and get "/" for an empty path.
std::optional<Url> parse_url(std::string_view text);
// RFC 3986 5.2 (strict: a reference with a scheme stands alone) against an absolute base.
std::optional<Url> resolve_url(const Url& base, const Url& reference);
// The same on text, written back; nothing when either part cannot be parsed.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// "scheme://host[:port]" of an http or https address: scheme and host lower-cased, the port
// only when it is not the scheme's default. Nothing for other schemes and unparsable text.
std::optional<std::string> url_origin(std::string_view url);

// Whether the address's origin is one of `origins` (each as url_origin writes it).
bool origin_in(std::string_view url, const std::vector<std::string>& origins);

}  // namespace orvalis::net
