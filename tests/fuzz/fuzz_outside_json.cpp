// The JSON entry point: never crashes, what it accepts is valid JSON within the limits and
// survives a dump and a second parse unchanged; what it refuses as malformed is not JSON.
#include "core/json.h"
#include "fuzz_support.h"

using namespace orvalis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  JsonLimits limits;
  limits.max_depth = 1 + in.byte() % 140;
  limits.max_bytes = 1 + in.u32() % (1u << 20);
  const std::string text = in.rest();
  JsonFailure why = JsonFailure::None;
  auto value = parse_outside_json(text, limits, &why);
  if (!value) {
    FUZZ_CHECK(why != JsonFailure::None);
    if (why == JsonFailure::TooLarge) FUZZ_CHECK(text.size() > limits.max_bytes);
    if (why == JsonFailure::Malformed) FUZZ_CHECK(!json::accept(text));
    return 0;
  }
  FUZZ_CHECK(why == JsonFailure::None);
  FUZZ_CHECK(text.size() <= limits.max_bytes);
  FUZZ_CHECK(json_depth(*value) <= limits.max_depth);
  FUZZ_CHECK(json::accept(text));
  const std::string dumped = value->dump(-1, ' ', false, json::error_handler_t::replace);
  auto again = parse_outside_json(dumped, {dumped.size() + 1, limits.max_depth});
  FUZZ_CHECK(again.has_value());
  // Strings with invalid UTF-8 are replaced on dump; everything else must come back equal.
  if (value->dump(-1, ' ', false, json::error_handler_t::ignore) == dumped) FUZZ_CHECK(*again == *value);
  const std::string logged = dump_for_log(*value, 64);
  FUZZ_CHECK(logged.size() <= 64 + 3);
  return 0;
}
