// The query merger: form encoding round-trips any pairs; merging gives every runtime key its
// new value exactly once, keeps every other parameter in order and keeps the fragment.
#include <algorithm>

#include "app/frontend_url.h"
#include "fuzz_support.h"

using namespace orvalis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  QueryParams pairs;
  const size_t n = in.byte() % 6;
  for (size_t i = 0; i < n; ++i) {
    std::string k = in.piece(16), v = in.piece(16);
    if (k.empty()) k = "k";  // an empty key is not a parameter
    pairs.emplace_back(std::move(k), std::move(v));
  }
  FUZZ_CHECK(parse_query(encode_query(pairs)) == pairs);

  const std::string url = in.rest();
  const QueryParams runtime = {{"ws_port", "8765"}, {"v", "17"}, {"ws_secure", "1"}};
  const std::string merged = merge_query_params(url, runtime);
  auto hash_in = url.find('#');
  auto hash_out = merged.find('#');
  FUZZ_CHECK((hash_in == std::string::npos) == (hash_out == std::string::npos));
  if (hash_in != std::string::npos) FUZZ_CHECK(url.substr(hash_in) == merged.substr(hash_out));
  std::string head = merged.substr(0, hash_out);
  auto q = head.find('?');
  FUZZ_CHECK(q != std::string::npos);
  auto result = parse_query(head.substr(q + 1));
  for (const auto& param : runtime) {
    FUZZ_CHECK(std::count_if(result.begin(), result.end(), [&](auto& kv) { return kv.first == param.first; }) == 1);
    FUZZ_CHECK(std::find(result.begin(), result.end(), param) != result.end());
  }
  // Every other parameter of the input is still there, in order.
  std::string in_head = url.substr(0, hash_in);
  auto in_q = in_head.find('?');
  QueryParams others_in, others_out;
  auto is_runtime = [&](const std::string& k) {
    return std::any_of(runtime.begin(), runtime.end(), [&](auto& r) { return r.first == k; });
  };
  if (in_q != std::string::npos)
    for (auto& kv : parse_query(in_head.substr(in_q + 1)))
      if (!is_runtime(kv.first)) others_in.push_back(kv);
  for (auto& kv : result)
    if (!is_runtime(kv.first)) others_out.push_back(kv);
  FUZZ_CHECK(others_in == others_out);
  return 0;
}
