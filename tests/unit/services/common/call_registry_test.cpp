/*
 * Tests the layer between page calls and services. PageArgs reads loosely typed JSON arguments by
 * position, and CallRegistry puts handlers into an ExposedObject, where the tests look them up by
 * name and call them with a JSON array. The registry also collects exit and logout steps and
 * returns them sorted by slot.
 */
#include <gtest/gtest.h>

#include "services/common/call_registry.h"

namespace orvalis {
namespace {

TEST(PageArgs, ReadsPositionalArgumentsAsThePageMeansThem) {
  json args = json::array({true, 0, "", "x", nullptr, json::object(), 2.9, json::array({1})});
  PageArgs a(args);
  struct Case {
    size_t i;
    bool flag;
    double number;
    std::string text;
    bool has;
  };
  // Index 8 lies one past the eight arguments and reads like the null at index 4. Truthiness
  // follows JavaScript: 0 and "" are false, while an empty object is true. A boolean is not
  // converted to a number, so index 0 reads as 0.
  const Case cases[] = {
      {0, true, 0, "true", true},    {1, false, 0, "0", true},   {2, false, 0, "", true},
      {3, true, 0, "x", true},       {4, false, 0, "", false},   {5, true, 0, "{}", true},
      {6, true, 2.9, "2.9", true},   {7, true, 0, "[1]", true},  {8, false, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    EXPECT_EQ(a.flag(c.i), c.flag);
    EXPECT_EQ(a.number(c.i), c.number);
    EXPECT_EQ(a.text(c.i), c.text);
    EXPECT_EQ(a.has(c.i), c.has);
  }
  // 2.9 is truncated, not rounded.
  EXPECT_EQ(a.integer(6), 2);
  EXPECT_EQ(a.number(3, 7), 7) << "a text is no number";
  EXPECT_TRUE(a.flag(4, true)) << "null takes the fallback";
  EXPECT_TRUE(a.flag(8, true)) << "a missing argument takes the fallback";
  EXPECT_EQ(a.value(4, "d"), "d");
  EXPECT_EQ(a.optional_text(3), "x");
  // Only a real string counts here, although text(6) turns the same number into "2.9".
  EXPECT_FALSE(a.optional_text(6));
  EXPECT_FALSE(a.optional_text(8));

  // Arguments that are not an array behave as an empty list.
  json not_a_list = json::object({{"a", 1}});
  PageArgs b(not_a_list);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_FALSE(b.has(0));
}

TEST(CallRegistry, RowsAnswerJsonAndVoidAnswersNull) {
  auto api = std::make_shared<host::ExposedObject>();
  int starts = 0;
  // The sum encodes the flags: one call with load true and force left at its default adds 1 + 1 +
  // 0 = 2.
  CallRegistry r(api, [&](bool load, bool force) { starts += 1 + load + force; });
  r.def("twice", [](const PageArgs& a) { return a.number(0) * 2; });
  r.def("nothing", [&r](const PageArgs&) { r.runtime_start(true); });
  r.def("text", [](const PageArgs& a) { return a.text(0) + "!"; });
  EXPECT_EQ((*api->find("twice"))(json::array({21})), json(42.0));
  EXPECT_TRUE((*api->find("nothing"))(json::array()).is_null());
  EXPECT_EQ(starts, 2);
  EXPECT_EQ((*api->find("text"))(json::array({"a"})), "a!");
  EXPECT_THROW(r.def("twice", [](const PageArgs&) { return 0; }), std::logic_error) << "a name is registered once";
}

TEST(CallRegistry, TheTableHoldsItsServicesWeakly) {
  struct Counter {
    int n = 0;
  };
  auto api = std::make_shared<host::ExposedObject>();
  CallRegistry r(api, {});
  auto counter = std::make_shared<Counter>();
  // The service is passed beside the handler; capturing the shared_ptr in the lambda would keep
  // the service alive and defeat the check below.
  r.def("bump", counter, [](Counter& c, const PageArgs&) { return ++c.n; });
  EXPECT_EQ((*api->find("bump"))(json::array()), 1);
  std::weak_ptr<Counter> weak = counter;
  counter.reset();
  EXPECT_TRUE(weak.expired()) << "a page keeping the table does not keep the service";
  // The entry stays in the table after its service is gone, and calling it throws.
  EXPECT_THROW((*api->find("bump"))(json::array()), std::runtime_error);
}

TEST(CallRegistry, StepsComeOutInTheirSlotsWhateverTheRegistrationOrder) {
  CallRegistry r(std::make_shared<host::ExposedObject>(), {});
  r.exit_step({ExitOrder::RecordLogout, "c"});
  // "a" and "b" share a slot, so they must keep their registration order between "first" and "c".
  r.exit_step({ExitOrder::StopWebsocket, "a"});
  r.exit_step({ExitOrder::StopWebsocket, "b"});
  r.exit_step({ExitOrder::CancelAnswerRequests, "first"});
  std::vector<std::string> names;
  for (auto& s : r.exit_steps()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "a", "b", "c"}));

  r.logout_step({LogoutOrder::DestroyManagerWindows, "管理窗口"});
  r.logout_step({LogoutOrder::ClearDouyinLogin, "抖音"});
  auto steps = r.logout_steps();
  // Stops the test here on a wrong size, before the indexing below could run out of range.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].error_label, "抖音");
  EXPECT_EQ(steps[1].error_label, "管理窗口");
}

}  // namespace
}  // namespace orvalis
