#include "app/frontend_url.h"

#include "core/strings.h"
#include "net/url.h"

namespace orvalis {

QueryParams parse_query(const std::string& query) {
  QueryParams out;
  for (const auto& piece : split(query, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string::npos) out.emplace_back(form_decode(piece), "");
    else out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return out;
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

std::string merge_query_params(const std::string& url, const QueryParams& params) {
  // Split by hand rather than through a URL library so that nothing else of the address
  // (case, escapes, a missing path) changes.
  std::string rest = url, fragment;
  bool has_fragment = false;
  if (auto h = rest.find('#'); h != std::string::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A runtime key keeps the place of its first occurrence and takes the new value; its later
  // duplicates go. Every other parameter stays as it was.
  QueryParams merged;
  std::vector<bool> placed(params.size(), false);
  for (auto& kv : parse_query(query)) {
    size_t i = 0;
    while (i < params.size() && params[i].first != kv.first) ++i;
    if (i == params.size()) {
      merged.push_back(std::move(kv));
    } else if (!placed[i]) {
      merged.emplace_back(kv.first, params[i].second);
      placed[i] = true;
    }
  }
  for (size_t i = 0; i < params.size(); ++i)
    if (!placed[i]) merged.push_back(params[i]);
  std::string out = rest + "?" + encode_query(merged);
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  return net::resolve_url(std::string_view(base), std::string_view(reference));
}

}  // namespace orvalis
