/*
 * Checks outside JSON before the parser sees it, and prints values for the log within bounds. Both
 * parse functions run parse_bounded, which tests size, then nesting, then parses, so the parser
 * gets only text that passed both tests. Logging works alike: depth first, then the recursive
 * dump, then the cut.
 */
#include "core/json.h"

#include <cmath>

#include <vector>

namespace orvalis {
namespace {

// Deepest nesting of [ and { outside strings, stopping as soon as it passes limit. Exact for
// valid JSON; for invalid text the parser that follows refuses it anyway.
bool nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings do not count, and the character after a backslash is passed over, so
    // the inner quote in "a\"[" does not end the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // Stray closers must not wrap the unsigned count, or "]][" would be reported as too deep
        // instead of malformed.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

template <class J>
std::optional<J> parse_bounded(std::string_view text, const JsonLimits& limits, JsonFailure* why) {
  auto fail = [&](JsonFailure f) -> std::optional<J> {
    if (why) *why = f;
    return std::nullopt;
  };
  if (text.size() > limits.max_bytes) return fail(JsonFailure::TooLarge);
  if (!nesting_within(text, limits.max_depth)) return fail(JsonFailure::TooDeep);
  try {
    // With exceptions off, a syntax error comes back as a discarded value; the catch is for the
    // rest, such as bad_alloc, which is reported as Malformed too.
    J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail(JsonFailure::Malformed);
    if (why) *why = JsonFailure::None;
    return value;
  } catch (const std::exception&) {
    return fail(JsonFailure::Malformed);
  }
}

// Steps back from max_chars to the start of a character. For bytes 61 C3 A9 and a limit of 2,
// text[2] is a continuation byte and text[1] is not, so the cut is 1.
size_t utf8_cut_point(std::string_view text, size_t max_chars) {
  if (text.size() <= max_chars) return text.size();
  size_t cut = max_chars;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

const char* to_string(JsonFailure failure) {
  switch (failure) {
    case JsonFailure::None: return "ok";
    case JsonFailure::TooLarge: return "too large";
    case JsonFailure::TooDeep: return "nested too deep";
    case JsonFailure::Malformed: return "not valid JSON";
  }
  return "unknown";
}

std::optional<json> parse_outside_json(std::string_view text, const JsonLimits& limits, JsonFailure* why) {
  return parse_bounded<json>(text, limits, why);
}

std::optional<ordered_json> parse_outside_ordered_json(std::string_view text, const JsonLimits& limits,
                                                       JsonFailure* why) {
  return parse_bounded<ordered_json>(text, limits, why);
}

std::optional<std::int64_t> truncate_to_int64(double d) {
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

size_t json_depth(const json& value) {
  size_t deepest = 0;
  // Each entry carries the number of containers around it. For [[1]] the outer array at 0 makes
  // deepest 1, the inner at 1 makes it 2, and the scalar is skipped.
  std::vector<std::pair<const json*, size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (d + 1 > deepest) deepest = d + 1;
    for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

std::string cut_for_log(std::string_view text, size_t max_chars) {
  size_t cut = utf8_cut_point(text, max_chars);
  if (cut == text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  // Comes on top of max_chars: the mark adds three bytes in UTF-8.
  out += "…";
  return out;
}

std::string dump_for_log(const json& value, size_t max_chars, size_t max_depth) {
  if (json_depth(value) > max_depth) return "<nested too deep>";
  try {
    // The whole value is printed before the cut, so the cost follows its size, not max_chars.
    return cut_for_log(value.dump(-1, ' ', false, json::error_handler_t::replace), max_chars);
  } catch (const std::exception&) {
    return "<not printable>";
  }
}

}  // namespace orvalis
