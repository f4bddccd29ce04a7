/*
 * Checks the guards around JSON from outside and around JSON on its way to the log. Parsing is
 * bounded by text size and nesting depth and names the kind of failure; the logging helpers bound
 * depth and length and keep the output valid UTF-8. Several cases sit right on a limit and one
 * past it, so a shifted comparison shows up.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace orvalis {
namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Moving the inner value adds one level without copying those beneath it, which keeps the loops
// that wrap thousands of times cheap.
json wrap(json inner) {
  json outer = json::array();
  outer.push_back(std::move(inner));
  return outer;
}

TEST(ParseOutsideJson, AnswersTheFailureForEachKindOfHostileText) {
  struct Case {
    std::string name;
    std::string text;
    JsonLimits limits;
    JsonFailure want;
  };
  // Deep enough to exhaust the stack of a parser that recurses per level, so the depth has to be
  // refused before such a parser sees the text.
  std::string deep_call = "{\"name\":\"get_platform\",\"args\":[" + nested(1'000'000) + "]}";
  // Limits are given as bytes, then depth. The text [1,2,3] has 7 bytes, so 7 passes and 6 fails.
  // In the escaped quote case the depth limit is 1: taking \" for the end of the string would
  // count the four brackets after it and reach 5. The unclosed run of braces must answer TooDeep,
  // not Malformed.
  const Case cases[] = {
      {"plain object", R"({"a":[1,2,{"b":null}]})", {}, JsonFailure::None},
      {"at the depth limit", nested(128), {}, JsonFailure::None},
      {"one past the depth limit", nested(129), {}, JsonFailure::TooDeep},
      {"a million arrays in a call", deep_call, {}, JsonFailure::TooDeep},
      {"deep objects", std::string(200'000, '{'), {}, JsonFailure::TooDeep},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", {}, JsonFailure::None},
      {"escaped quote keeps the string open", R"(["\"[[[[", 1])", {1u << 20, 1}, JsonFailure::None},
      {"over the size limit", "[1,2,3]", {6, 128}, JsonFailure::TooLarge},
      {"at the size limit", "[1,2,3]", {7, 128}, JsonFailure::None},
      {"truncated", R"({"a":)", {}, JsonFailure::Malformed},
      {"trailing text", R"({} x)", {}, JsonFailure::Malformed},
      {"empty", "", {}, JsonFailure::Malformed},
      {"number out of range", "1e999999", {}, JsonFailure::Malformed},
      {"stray closers", "]]]]", {}, JsonFailure::Malformed},
  };
  for (const auto& c : cases) {
    // Starts as a failure, so a successful parse has to write None itself to pass.
    JsonFailure why = JsonFailure::Malformed;
    auto value = parse_outside_json(c.text, c.limits, &why);
    EXPECT_EQ(why, c.want) << c.name;
    EXPECT_EQ(value.has_value(), c.want == JsonFailure::None) << c.name;
  }
}

TEST(ParseOutsideJson, KeepsKeyOrderWhenAskedFor) {
  // The key z stands before a because an object that sorts its keys would swap them.
  auto v = parse_outside_ordered_json(R"({"type":"x","data":{"z":1,"a":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"type":"x","data":{"z":1,"a":2}})");
}

// Fractions are dropped toward zero, so -2.9 gives -2. The range is lopsided: -2^63 is accepted,
// but INT64_MAX has no exact double and rounds up to 2^63, so comparing against it with <= would
// let 2^63 through.
TEST(TruncateToInt64, RefusesWhatHasNoInt64Value) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {0.0, 0},
      {-2.9, -2},
      {1.5e15, 1'500'000'000'000'000},
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854775808.0, std::nullopt},  // 2^63: one past the range
      {1.5e300, std::nullopt},
      {-1.5e300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_to_int64(c.in), c.out) << c.in;
}

TEST(JsonDepth, CountsWithoutRecursion) {
  EXPECT_EQ(json_depth(json(1)), 0u);
  EXPECT_EQ(json_depth(json::array()), 1u);
  // The object is level 1, the array under a is level 2 and [2] is level 3; scalars add nothing.
  EXPECT_EQ(json_depth(json::parse(R"({"a":[1,[2]],"b":{}})")), 3u);
  json deep = json::array();
  for (int i = 0; i < 5000; ++i) deep = wrap(std::move(deep));
  EXPECT_EQ(json_depth(deep), 5001u);
}

TEST(DumpForLog, RefusesDeepValuesCutsLongOnesAndReplacesBadUtf8) {
  json deep = json::array();
  for (int i = 0; i < 300; ++i) deep = wrap(std::move(deep));
  EXPECT_EQ(dump_for_log(deep), "<nested too deep>");

  // The limit counts the opening quote, leaving room for 99 of the x characters, and the ellipsis
  // comes on top of it.
  auto cut = dump_for_log(json(std::string(10'000, 'x')), 100);
  EXPECT_EQ(cut.substr(0, 100), "\"" + std::string(99, 'x'));
  EXPECT_EQ(cut.substr(100), "…");

  EXPECT_EQ(dump_for_log(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(CutForLog, NeverSplitsAUtf8Sequence) {
  EXPECT_EQ(cut_for_log("short", 10), "short");
  EXPECT_EQ(cut_for_log("音频设备", 4), "音…");  // 3-byte characters: a cut at 4 falls back to 3
  EXPECT_EQ(cut_for_log("abcdef", 3), "abc…");
}

}  // namespace
}  // namespace orvalis
