#include <algorithm>

#include "ai_fixture.h"
#include "services/ai/ai_background_service.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

using testing::wait_until;

struct BackgroundTest : AiFixture {
  std::shared_ptr<AIBackgroundService> svc;
  void SetUp() override {
    AiFixture::SetUp();
    svc = std::make_shared<AIBackgroundService>(sink, auth, session, clock);
    svc->set_transcript_fn(transcript_fn());
    svc->set_is_running_fn(running_fn());
  }
  // The transcript callback holds a plain pointer to the fixture, so the service is stopped while
  // the fixture still exists. GoogleTest runs TearDown even after a failed SetUp, when svc may
  // still be null.
  void TearDown() override {
    if (svc) svc->stop();
  }
  json stored() {
    return server->query("SELECT content FROM bg_history WHERE viewer_id = " + viewer.dump() + " ORDER BY id");
  }
  json viewer_index() {
    return server->query("SELECT current_bg_index FROM viewers WHERE id = " + viewer.dump())[0]["current_bg_index"];
  }
};

TEST_F(BackgroundTest, TwoExtractionsBuildTheHistoryAndAreStoredInOrder) {
  add_lines(2);
  auto first = svc->extract_student_background();
  EXPECT_EQ(first, "学生背景：本场共 2 句发言，最近提到“第2句，我想转行做产品经理”。");
  EXPECT_EQ(inputs_of(0)["previous_background"], "暂无历史背景信息");
  EXPECT_EQ(inputs_of(0)["input"], "[主播]: 第1句，我想转行做产品经理\n[观众]: 第2句，我想转行做产品经理");
  add_lines(1);
  auto second = svc->extract_student_background();
  EXPECT_EQ(inputs_of(1)["previous_background"], first);
  EXPECT_EQ(svc->bg_history().size(), 2u);
  EXPECT_EQ(svc->current_bg_index(), 1);
  EXPECT_EQ(svc->last_bg_extract_index(), 3u);

  auto ev = events("bg_stream_update");
  auto final = ev.back();
  EXPECT_EQ(final["text"], second);
  EXPECT_EQ(final["is_final"], true);
  EXPECT_EQ(final["history_count"], 2);
  EXPECT_EQ(final["current_index"], 1);
  EXPECT_EQ(final["usage"]["status"], "success");
  EXPECT_EQ(ev.front()["is_final"], false);
  EXPECT_EQ(ev.front().size(), 4u);  // text, is_final, history_count, current_index

  ASSERT_TRUE(svc->wait_storage_idle(seconds_d(10)));
  // Pasting the summaries into JSON text works because their curly quotes need no escaping.
  EXPECT_EQ(stored(), json::parse(R"([{"content":")" + first + R"("},{"content":")" + second + R"("}])"));
  EXPECT_EQ(viewer_index(), 1);
  auto stamp = svc->bg_history()[0].timestamp;
  EXPECT_EQ(stamp.find('/'), 4u) << stamp;
  // With eight characters of time at the end, as in 10:00:00, the ninth from the end is the space
  // after the date.
  EXPECT_EQ(stamp.substr(stamp.size() - 9, 1), " ");
}

TEST_F(BackgroundTest, WithoutAViewerTheSummaryIsKeptButNotStored) {
  session->set_current_viewer_id(nullptr);
  add_lines(1);
  EXPECT_FALSE(svc->extract_student_background().empty());
  EXPECT_EQ(svc->bg_history().size(), 1u);
  EXPECT_EQ(events("bg_stream_update").back()["is_final"], true);
  // Waiting first gives an unwanted upload time to show up; counting at once could pass too early.
  ASSERT_TRUE(svc->wait_storage_idle(seconds_d(10)));
  EXPECT_EQ(server->count_requests("POST", "/api/bg-history"), 0);
}

TEST_F(BackgroundTest, ResultsTable) {
  struct Case {
    const char* name;
    WorkflowReply reply;
    std::string result;
    size_t history;
  };
  // The cases share one service, so history is the running total and the one case that adds to it
  // comes last. The transcript stays at one line: a direct call runs again without new lines,
  // unlike the timer.
  std::vector<Case> cases = {
      {"api error is returned as it is", refused(500, R"({"message":"busy"})"), "API错误: busy", 0},
      {"failed run", failed_run("model down"), "API错误: model down", 0},
      {"empty result", WorkflowReply::stream({}, 0, ""), "暂无法提取背景信息", 0},
      {"summary", chunks({"学生", "28岁"}), "学生28岁", 1},
  };
  add_lines(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    peer.push_reply(c.reply);
    EXPECT_EQ(svc->extract_student_background(), c.result);
    EXPECT_EQ(svc->bg_history().size(), c.history);
    auto ev = events("bg_stream_update");
    EXPECT_EQ(!ev.empty() && ev.back()["is_final"] == true, c.history == 1);
  }
  running->store(false);
  EXPECT_EQ(svc->extract_student_background(), "暂无法提取背景信息");
}

TEST_F(BackgroundTest, TimerRunsOnlyWhenTheTranscriptGrew) {
  add_lines(1);
  svc->set_auto_extract_interval(5s);
  // The timer must be asleep on the manual clock before the clock moves, or the 5 s step could
  // pass before its wait begins.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(seconds_d(5));
  ASSERT_TRUE(wait_until([&] { return svc->bg_history().size() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(seconds_d(5));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Two periods of 5 s have passed, but the transcript still has one line, so the second period
  // sent nothing.
  EXPECT_EQ(peer.request_count(), 1u);
  add_lines(1);
  clock.advance(seconds_d(5));
  ASSERT_TRUE(wait_until([&] { return svc->bg_history().size() == 2; }));
  svc->stop();
  EXPECT_FALSE(svc->auto_extract_running());
}

TEST_F(BackgroundTest, CommentUserCases) {
  const json comments = json::array({{{"content", "我在北京"}}, {{"content", "做设计三年了"}}});
  struct Case {
    const char* name;
    json messages;
    std::optional<WorkflowReply> reply;
    std::string result;
    std::vector<std::string> shapes;  // start, chunk, failure, end, empty
  };
  std::vector<Case> cases = {
      {"empty list", json::array(), std::nullopt, "", {"empty"}},
      {"blank comments", json::array({{{"content", "  "}}}), std::nullopt, "", {"empty"}},
      {"summary", comments, chunks({"北京", "设计师"}), "北京设计师", {"start", "chunk", "end"}},
      {"error event", comments, error_event("bad", {"北"}), "", {"start", "chunk", "failure", "end"}},
      {"refused", comments, refused(500, "oops"), "", {"start", "failure"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    if (c.reply) peer.push_reply(*c.reply);
    EXPECT_EQ(svc->extract_background_from_danmaku("dy-user-1", c.messages), c.result);
    std::vector<std::string> shapes;
    for (auto& e : events("danmaku_bg_stream_update")) {
      // Failure is tested first because such events also carry user_id. Without user_id an event
      // is the start, or the empty result when it is already final.
      if (e.contains("is_error")) {
        shapes.push_back("failure");
        EXPECT_EQ(e["user_id"], "dy-user-1");
      } else if (!e.contains("user_id")) {
        shapes.push_back(e["is_final"] == true ? "empty" : "start");
      } else if (e["is_final"] == true) {
        shapes.push_back("end");
        EXPECT_EQ(e["text"], "");
        EXPECT_TRUE(e.contains("usage"));
      } else {
        shapes.push_back("chunk");
      }
    }
    // Adjacent repeats merge, so the two chunks 北京 and 设计师 count as one "chunk" and the table need
    // not say how many events a reply makes.
    shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
    EXPECT_EQ(shapes, c.shapes);
  }
  EXPECT_EQ(inputs_of(0)["input"], "我在北京\n做设计三年了");
  EXPECT_EQ(inputs_of(0)["previous_background"], "暂无历史背景信息");
  auto row = server->query("SELECT background, session_id FROM danmaku_users WHERE user_id = 'dy-user-1'");
  ASSERT_EQ(row.size(), 1u);
  // The two failed runs after the summary left the stored text alone.
  EXPECT_EQ(row[0]["background"], "北京设计师");
  EXPECT_EQ(row[0]["session_id"], session_id);
  EXPECT_EQ(events("danmaku_bg_stream_update").back()["error"], "API错误: 500");
}

TEST_F(BackgroundTest, ClearHistoryStartsOver) {
  add_lines(1);
  svc->extract_student_background();
  svc->clear_history();
  EXPECT_TRUE(svc->bg_history().empty());
  EXPECT_EQ(svc->current_bg_index(), -1);
  EXPECT_EQ(svc->last_bg_extract_index(), 0u);
  svc->extract_student_background();
  EXPECT_EQ(inputs_of(1)["previous_background"], "暂无历史背景信息");
}

}  // namespace
}  // namespace orvalis
