#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvalis {
using json = nlohmann::json;
// For wire formats where key order matters (event envelope, recognition request).
using ordered_json = nlohmann::ordered_json;

// Bounds for JSON that comes from outside the process (pages, servers, frames, files).
// The DOM's copy, compare and dump are recursive, so nesting is the limit that keeps a
// hostile document from exhausting the stack; the size keeps it from exhausting memory.
struct JsonLimits {
  size_t max_bytes = 16u << 20;
  size_t max_depth = 128;
};

enum class JsonFailure { None, TooLarge, TooDeep, Malformed };

// Short English description of a failure, safe for a log line (carries nothing of the input).
const char* to_string(JsonFailure failure);

// The one way to parse outside JSON. Nothing when the text is larger than max_bytes, nests
// deeper than max_depth (arrays and objects), or is not one valid JSON value; the reason
// goes to *why when given. Never throws on any input.
std::optional<json> parse_outside_json(std::string_view text, const JsonLimits& limits = {},
                                       JsonFailure* why = nullptr);
std::optional<ordered_json> parse_outside_ordered_json(std::string_view text, const JsonLimits& limits = {},
                                                       JsonFailure* why = nullptr);

// A number's double truncated toward zero, or nothing when it is NaN, infinite or outside the
// 64-bit range (converting such a double is undefined behaviour).
std::optional<std::int64_t> truncate_to_int64(double d);

// Nesting depth of a value without recursion (a scalar is 0, [] is 1, [[1]] is 2).
size_t json_depth(const json& value);

// Compact text of a value for a log line: invalid UTF-8 replaced, a value nested deeper than
// max_depth is not walked at all, and the text is cut at max_chars (marked with "…").
std::string dump_for_log(const json& value, size_t max_chars = 2000, size_t max_depth = 128);

// A text cut at max_chars bytes (not inside a UTF-8 sequence), marked with "…" when cut.
std::string cut_for_log(std::string_view text, size_t max_chars = 200);

}  // namespace orvalis
