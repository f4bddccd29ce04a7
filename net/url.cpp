#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/strings.h"

namespace orvalis::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string s = to_lower(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  std::string origin = s + "://" + to_lower(*host);
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) origin += ":" + *port;
  return origin;
}

bool origin_in(std::string_view url, const std::vector<std::string>& origins) {
  auto o = url_origin(url);
  return o && std::find(origins.begin(), origins.end(), *o) != origins.end();
}

}  // namespace orvalis::net
