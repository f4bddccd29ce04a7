// The address parser: whatever it accepts it writes back in a form that reads back the same,
// with the same origin, and references resolved against a page read back as themselves.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "net/url.h"

using namespace orvalis;

namespace {

bool clean(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '\\';
  });
}

void check_round_trip(const net::Url& url, std::string_view original) {
  const std::string text = url.str();
  FUZZ_CHECK(clean(text));
  auto again = net::parse_url(text);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->str() == text);
  FUZZ_CHECK(net::url_origin(text) == net::url_origin(original));
  if (auto origin = net::url_origin(text)) {
    // The origin names the host exactly as parsed: letters, digits, "-._~", or a bracketed literal.
    FUZZ_CHECK(origin->rfind(url.scheme + "://" + url.host, 0) == 0);
    FUZZ_CHECK(!url.host.empty());
    const bool literal = url.host.front() == '[' && url.host.back() == ']';
    FUZZ_CHECK(literal || std::all_of(url.host.begin(), url.host.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                        c == '~';
               }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto url = net::parse_url(text)) check_round_trip(*url, text);
  if (auto resolved = net::resolve_url("http://127.0.0.1:9/app/page?q#f", text)) {
    auto url = net::parse_url(*resolved);
    FUZZ_CHECK(url);
    check_round_trip(*url, *resolved);
  }
  return 0;
}
