/*
 * Splits addresses into their parts, normalises them, resolves references and derives origins.
 * parse_url_reference cuts the text and hands the authority to parse_authority, which checks
 * userinfo, host and port. parse_url and resolve_url then pass the result through finish_absolute,
 * where dot segments go and the web schemes get their host and path rules; url_origin and
 * origin_in build on parse_url. Failure is an empty optional or false, never an exception of its
 * own, and there is no shared state but a constant scheme table.
 */
#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace orvalis::net {
namespace {

// These tests compare ASCII ranges directly, so they do not depend on the locale, and bytes above
// 0x7f match none of them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Bytes no part of an address may hold: controls, space, DEL, and the backslash, which
// browsers read as '/' in web addresses (so "http://evil\@good/" is evil's) and RFC 3986 never
// allows.
bool is_forbidden(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '\\';
}

struct SchemeInfo {
  std::string_view name;
  uint16_t port;
};
// The schemes whose addresses name a server: a host is required, the path is at least "/".
constexpr std::array<SchemeInfo, 5> WEB_SCHEMES{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// Expects the scheme in lower case. A null result also tells callers that the host and path rules
// of web addresses do not apply.
const SchemeInfo* web_scheme(std::string_view scheme) {
  for (const auto& s : WEB_SCHEMES)
    if (s.name == scheme) return &s;
  return nullptr;
}

// The first character must be a letter, so "1a:b" is refused.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_userinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must exist: in "a%4" the escape starts at 1 and 1 + 2 reaches the size 3,
      // so it is refused.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') {
      return false;
    }
  }
  return true;
}

// One part of an IPv4 address as browsers read it: "0x" hex, a leading 0 octal, else decimal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is 8, while "08" is refused further down because 8 is not an octal digit. "0" alone
    // stays decimal.
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c)) digit = c - '0';
    else if (base == 16 && is_hex(c)) digit = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checking after every digit also keeps the next multiplication far from overflowing 64 bits.
    if (value > 0xffffffffu) return std::nullopt;  // every valid part fits 32 bits
  }
  return value;
}

// Whether a browser would read the host as an IPv4 address: its last label is a number.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  // A numeric last label commits the host to being an IPv4 address: "foo.1" comes out true here,
  // then ipv4_host refuses it because "foo" is no number. It is not kept as a name.
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

std::optional<std::string> ipv4_host(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<uint64_t> parts;
  for (const auto& piece : split(host, '.')) {
    auto n = ipv4_number(piece);
    if (!n) return std::nullopt;
    parts.push_back(*n);
  }
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] > 255) return std::nullopt;
  // The last part fills all the bytes that the earlier ones leave. Four parts give a limit of 256,
  // two give 2^24, and one gives 2^32, the whole address.
  const uint64_t last_limit = uint64_t{1} << (8 * (5 - parts.size()));
  if (parts.back() >= last_limit) return std::nullopt;
  uint64_t address = parts.back();
  for (size_t i = 0; i + 1 < parts.size(); ++i) address += parts[i] << (8 * (3 - i));
  std::string dotted;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!dotted.empty()) dotted.push_back('.');
    dotted += std::to_string((address >> shift) & 255);
  }
  return dotted;
}

std::optional<std::string> ipv6_host(std::string_view literal) {
  // No zone identifiers ("%25eth0") and no future formats ("v1.x"): nothing here needs them.
  if (literal.empty() || literal.size() > 45) return std::nullopt;
  if (!std::all_of(literal.begin(), literal.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
    return std::nullopt;
  in6_addr address{};
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(literal);
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN] = {0};
  // Writing the parsed bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1"
  // and is returned as "[::1]".
  if (!::inet_ntop(AF_INET6, &address, out, sizeof out)) return std::nullopt;
  std::string literal_text(1, '[');
  literal_text.append(out);
  literal_text.push_back(']');
  return literal_text;
}

// Returns the one spelling under which hosts are compared. An empty host passes as an empty
// string; whether that is allowed depends on the scheme and is decided by the callers.
std::optional<std::string> parse_host(std::string_view host) {
  if (host.size() > MAX_URL_HOST_LENGTH) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here, so the size - 2 below cannot wrap around.
    if (host.back() != ']') return std::nullopt;
    return ipv6_host(host.substr(1, host.size() - 2));
  }
  // Names in letters, digits, '-', '.', '_' and '~' only: no escapes ("%6c..." would be a
  // different host to another reader), no sub-delimiters, nothing beyond ASCII.
  if (!std::all_of(host.begin(), host.end(), is_unreserved)) return std::nullopt;
  std::string lower = to_lower(host);
  if (ends_in_number(lower)) return ipv4_host(lower);
  return lower;
}

// An empty port is no port; otherwise 1-65535 in decimal digits only.
bool parse_port(std::string_view port, std::optional<uint16_t>& out) {
  out.reset();
  if (port.empty()) return true;
  uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing inside the loop keeps value from overflowing on long input. Leading zeros are
    // accepted: "0080" is 80.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// Fills userinfo, host and port of url. On false some of them may already be set, so the caller
// has to discard url.
bool parse_authority(std::string_view authority, Url& url) {
  std::string_view host_port = authority;
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    // A second '@' is read as the userinfo's by some and as the host's by others.
    if (authority.find('@', at + 1) != std::string_view::npos) return false;
    auto userinfo = authority.substr(0, at);
    if (!valid_userinfo(userinfo)) return false;
    url.userinfo = std::string(userinfo);
    host_port = authority.substr(at + 1);
  }
  std::string_view host = host_port, port;
  bool has_port = false;
  // Brackets are handled first because an IPv6 literal contains colons itself. The host keeps its
  // brackets, by which parse_host recognises it.
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    host = host_port.substr(0, close + 1);
    auto rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so any further one ends up in the port and is refused there:
    // "a:1:2" has the port "1:2".
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    has_port = true;
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return false;
  url.host = std::move(*parsed_host);
  if (has_port && !parse_port(port, url.port)) return false;
  return true;
}

// RFC 3986 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    // Each pass shortens input and moves at most one segment to out. For "/a/b/../c", out grows to
    // "/a/b", then "/../" leaves "/c" in input and cuts out back to "/a", and the result is
    // "/a/c".
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      if (input == "/..") input = "/";
      else input.remove_prefix(3);
      // Above the root there is nothing left to cut, so "/../x" gives "/x".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The segment is taken with its leading slash, so the search starts behind it; otherwise end
      // would be 0 and the loop would not advance.
      size_t end = input.find('/', input[0] == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = input.size();
      out.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return out;
}

// What every absolute address gets, parsed or resolved.
bool finish_absolute(Url& url) {
  url.path = remove_dot_segments(url.path);
  if (web_scheme(url.scheme)) {
    // Catches "http:foo", which parse_url_reference accepts since it has no authority.
    if (!url.has_authority || url.host.empty()) return false;
    if (url.path.empty()) url.path.push_back('/');
  }
  return true;
}

}  // namespace

uint16_t Url::effective_port() const {
  if (port) return *port;
  const SchemeInfo* s = web_scheme(scheme);
  return s ? s->port : 0;
}

// Optional parts are written when they are set, even if empty, so "a?" keeps its question mark and
// differs from "a".
std::string Url::str() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (has_authority) {
    out += "//";
    if (userinfo) {
      out += *userinfo;
      out += '@';
    }
    out += host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.substr(0, 2) == "//") {
    out += "/.";  // or the path would be read back as an authority
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::optional<Url> parse_url_reference(std::string_view text) {
  // Checked first, so that overlong text is not scanned at all.
  if (text.size() > MAX_URL_LENGTH) return std::nullopt;
  if (std::any_of(text.begin(), text.end(), is_forbidden)) return std::nullopt;
  Url url;
  std::string_view rest = text;
  // Only a colon ahead of any '/', '?' or '#' counts: "a/b:c" is a relative path. With none of
  // those present the search gives npos, which is larger than any position.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    // A colon in the first segment makes it a scheme, or the reference is malformed.
    auto scheme = rest.substr(0, colon);
    if (!valid_scheme(scheme)) return std::nullopt;
    url.scheme = to_lower(scheme);
    rest.remove_prefix(colon + 1);
  }
  // The fragment is cut off before the query because it may contain a '?': "a#b?c" has the
  // fragment "b?c" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // Query and fragment are already gone, so only a slash can end the authority.
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    url.has_authority = true;
    if (!parse_authority(authority, url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);
  // A relative "///x" still passes, since its scheme is unknown here; finish_absolute refuses it
  // once a web scheme is filled in.
  if (url.absolute() && web_scheme(url.scheme) && url.has_authority && url.host.empty()) return std::nullopt;
  return url;
}

std::optional<Url> parse_url(std::string_view text) {
  auto url = parse_url_reference(text);
  if (!url || !url->absolute() || !finish_absolute(*url)) return std::nullopt;
  return url;
}

std::optional<Url> resolve_url(const Url& base, const Url& ref) {
  // An absolute ref replaces everything. Otherwise parts are taken from base up to the first one
  // that ref has itself.
  if (!base.absolute()) return std::nullopt;
  Url t;
  if (ref.absolute()) {
    t = ref;
  } else {
    if (ref.has_authority) {
      t = ref;
    } else {
      t.has_authority = base.has_authority;
      t.userinfo = base.userinfo;
      t.host = base.host;
      t.port = base.port;
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.front() == '/') {
          t.path = ref.path;
        } else if (base.has_authority && base.path.empty()) {
          t.path.assign(1, '/');
          t.path += ref.path;
        } else {
          // The base's last segment is dropped: "/a/b" with "../c" gives "/a/../c", which
          // finish_absolute reduces to "/c".
          auto slash = base.path.rfind('/');
          t.path = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.query = ref.query;
      }
    }
    t.scheme = base.scheme;
  }
  // The base's fragment is never inherited.
  t.fragment = ref.fragment;
  if (!finish_absolute(t)) return std::nullopt;
  return t;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto b = parse_url(base);
  if (!b) return std::nullopt;
  auto r = parse_url_reference(reference);
  if (!r) return std::nullopt;
  auto t = resolve_url(*b, *r);
  if (!t) return std::nullopt;
  return t->str();
}

std::optional<std::string> url_origin(std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  std::string origin = url->scheme;
  origin += "://";
  origin += url->host;
  // Not null, because only http and https get this far.
  const uint16_t default_port = web_scheme(url->scheme)->port;
  if (url->port && *url->port != default_port) {
    origin += ':';
    origin += std::to_string(*url->port);
  }
  return origin;
}

bool origin_in(std::string_view url, const std::vector<std::string>& origins) {
  auto o = url_origin(url);
  return o && std::find(origins.begin(), origins.end(), *o) != origins.end();
}

}  // namespace orvalis::net
