/*
 * Drives the AI answer service against a scripted workflow peer, a data server and a hand-moved
 * clock, and checks what it returns, which events reach the sink and what gets stored. A test adds
 * transcript lines, queues replies on the peer, calls the service and then reads the events and
 * the recorded request inputs, which are numbered from 0 in order of arrival. Extraction turns
 * transcript lines into questions, directly or from a timer, and answers run in a quick and an
 * expanded phase or as one free answer. Replies that arrive slowly keep a run open while another
 * thread stops or cancels it.
 */
#include <chrono>
#include <thread>

#include "ai_fixture.h"
#include "core/log.h"
#include "core/signal.h"
#include "services/ai/ai_answer_service.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

struct AnswerTest : AiFixture {
  std::shared_ptr<AIAnswerService> svc;
  // The base set-up comes first because the service is built from the sink, auth, session and
  // clock it prepares.
  void SetUp() override {
    AiFixture::SetUp();
    svc = std::make_shared<AIAnswerService>(sink, auth, session, clock);
    svc->set_transcript_fn(transcript_fn());
    svc->set_is_running_fn(running_fn());
  }
  // Stopping here ends the timer loop while the clock, sink and peer it works with still exist.
  void TearDown() override {
    if (svc) svc->stop();
  }
  // Gives a null json when there is no such row; indexing that yields null, so a wait_until on a
  // column simply polls again until the row appears.
  json question_row(const std::string& id) {
    auto rows = server->query("SELECT text, quick_answer, answer, viewer_id, session_id FROM questions WHERE id = '" + id + "'");
    return rows.empty() ? json() : rows[0];
  }
  // The names of the answer events in order: "start:quick", "chunk:quick", "final:quick", ...
  std::vector<std::string> answer_sequence() {
    std::vector<std::string> out;
    for (auto& e : events("answer_stream_update")) {
      std::string kind = e["is_start"] ? "start" : e["is_chunk"] ? "chunk" : e["is_final"] ? (e["is_error"] ? "error" : "final") : "?";
      // Free answers carry no phase, so their names end in a bare colon, as in "start:".
      out.push_back(kind + ":" + e.value("phase", ""));
    }
    // Neighbouring repeats collapse, so two "chunk:quick" events count as one and the expected
    // order does not depend on how the peer cuts its reply.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

TEST_F(AnswerTest, AcceptedQuestionIsAnnouncedStoredAndRemembered) {
  add_lines(3);
  auto q = svc->extract_question();
  ASSERT_EQ(q, "请问“第3句，我想转行做产品经理”具体应该怎么做？");
  // An empty history is sent as this word rather than as an empty string.
  EXPECT_EQ(inputs_of(0)["history_questions"], "无");
  // rfind with position 0 can match only at the start, so this and the similar checks below are
  // prefix tests.
  EXPECT_EQ(inputs_of(0)["input"].get<std::string>().rfind("[2026-01-02 10:00:01] [主播]: 第1句", 0), 0u);

  auto updates = events("question_stream_update");
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates.front(), json({{"text", ""}, {"is_start", true}, {"is_chunk", false}, {"is_final", false}, {"is_valid", false}}));
  EXPECT_EQ(updates[1]["is_chunk"], true);
  auto final = updates.back();
  EXPECT_EQ(final["text"], q);
  EXPECT_EQ(final["is_final"], true);
  EXPECT_EQ(final["is_valid"], true);
  EXPECT_EQ(final["usage"]["status"], "success");
  for (auto& u : updates)
    for (const char* k : {"text", "is_start", "is_chunk", "is_final", "is_valid"}) EXPECT_TRUE(u.contains(k)) << u;

  auto added = events("question_added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["text"], q);
  EXPECT_EQ(added[0]["status"], "completed");
  // The four fields are id, text, status and timestamp; an extra one would fail here.
  EXPECT_EQ(added[0].size(), 4u);
  EXPECT_EQ(added[0]["timestamp"].get<std::string>().size(), 19u);
  auto row = question_row(added[0]["id"]);
  EXPECT_EQ(row["text"], q);
  EXPECT_EQ(row["viewer_id"], viewer);
  EXPECT_EQ(row["session_id"], session_id);
  EXPECT_EQ(svc->history_questions(), std::vector<std::string>{q});
  // The index counts the transcript lines already used, so it equals the three lines added.
  EXPECT_EQ(svc->last_q_extract_index(), 3u);

  // The next run sends the history; the same question again counts as none new.
  add_lines(1, "第3句，我想转行做产品经理");
  // The repeated question is still received from the peer, but a match in the history turns it
  // into the text for no question.
  EXPECT_EQ(svc->extract_question(), "暂无明确问题（学生可能在陈述或咨询中）");
  EXPECT_EQ(inputs_of(1)["history_questions"], q);
}

TEST_F(AnswerTest, ExtractionResultsTable) {
  struct Case {
    const char* name;
    WorkflowReply reply;
    std::string result;
    bool accepted;
  };
  // Blank text becomes the no-question message while a truly empty result stays empty. A failed
  // run without its own error text falls back to naming its status. In the last row the two pieces
  // are joined into one question, the single accepted result.
  std::vector<Case> cases = {
      {"marker inside a longer sentence", chunks({"老师好，", "学生可能在咨询课程安排"}), "暂无明确问题（学生可能在陈述或咨询中）", false},
      {"any result with 无", chunks({"有无优惠？"}), "暂无明确问题（学生可能在陈述或咨询中）", false},
      {"blank result", WorkflowReply::stream({}, 0, "   "), "暂无明确问题（学生可能在陈述或咨询中）", false},
      {"empty result", WorkflowReply::stream({}, 0, ""), "", false},
      {"refused request", refused(500, R"({"message":"server busy"})"), "API错误: server busy", false},
      {"failed run without error text", failed_run(""), "API错误: 工作流运行未成功（状态: failed）", false},
      {"error event", error_event("quota"), "API错误: quota", false},
      {"accepted", chunks({"学费", "怎么交？"}), "学费怎么交？", true},
  };
  // Two lines serve all eight passes, because a direct call runs again even when nothing was
  // added, unlike the timer.
  add_lines(2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    peer.push_reply(c.reply);
    EXPECT_EQ(svc->extract_question(), c.result);
    auto updates = events("question_stream_update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front()["is_start"], true);
    EXPECT_EQ(updates.back()["is_final"], true);
    EXPECT_EQ(updates.back()["is_valid"], c.accepted);
    // Usage goes out with accepted questions only, so its presence follows the same flag as
    // is_valid.
    EXPECT_EQ(updates.back().contains("usage"), c.accepted);
    EXPECT_EQ(events("question_added").size(), c.accepted ? 1u : 0u);
  }
}

TEST_F(AnswerTest, NextInputStartsFiveLinesBeforeTheLastExtraction) {
  add_lines(12);
  svc->extract_question();
  ASSERT_EQ(svc->last_q_extract_index(), 12u);
  add_lines(2);
  svc->extract_question();
  auto input = inputs_of(1)["input"].get<std::string>();
  EXPECT_EQ(input.rfind("[2026-01-02 10:00:08] [观众]: 第8句", 0), 0u) << input;
  EXPECT_NE(input.find("第14句"), std::string::npos);
}

TEST_F(AnswerTest, ExtractionWhileNotRunningEndsAtTheFirstLine) {
  add_lines(2);
  // The running flag is looked at after the start event has gone out, so the stream gets its start
  // and an empty final event with nothing between.
  running->store(false);
  EXPECT_EQ(svc->extract_question(), "");
  auto updates = events("question_stream_update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates.back(), json({{"text", ""}, {"is_start", false}, {"is_chunk", false}, {"is_final", true}, {"is_valid", false}}));
  // After stop the flag stays set until the timer starts again.
  running->store(true);
  svc->stop();
  EXPECT_EQ(svc->extract_question(), "");
  // Starting the timer is what clears the stop flag. The clock is not moved afterwards, so the
  // timer adds no run and the next call is the direct one.
  svc->set_auto_extract_interval(5s);
  EXPECT_NE(svc->extract_question(), "");
}

TEST_F(AnswerTest, FailuresAfterTheStartStillEndTheQuestionStream) {
  add_lines(2);
  peer.stop();  // nothing listens any more: a transport error
  auto r = svc->extract_question();
  EXPECT_EQ(r.rfind("网络请求失败: ", 0), 0u) << r;
  auto updates = events("question_stream_update");
  // Only the start and the final event are expected: the failure came before any chunk, and its
  // text is in the return value.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates.back()["is_final"], true);
}

TEST_F(AnswerTest, TimerExtractsEveryIntervalAndARestartLeavesOneLoop) {
  add_lines(2);
  svc->set_auto_extract_interval(5s);
  // The loop has to be asleep before the clock moves, otherwise the advance could pass before the
  // loop has set its wake-up time.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(seconds_d(5));
  ASSERT_TRUE(peer.wait_requests(1));
  // A request seen by the peer only shows that the run began; the index moves once the result has
  // been handled.
  ASSERT_TRUE(wait_until([&] { return svc->last_q_extract_index() == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  // Nothing new in the transcript: the timer starts no run.
  clock.advance(seconds_d(5));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(peer.request_count(), 1u);

  // A new interval: exactly one loop sleeps, and one interval brings exactly one run.
  svc->set_auto_extract_interval(3s);
  // Two changes in a row would leave two sleepers if the 3s loop were not replaced by the 2s one.
  svc->set_auto_extract_interval(2s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.sleepers(), 1);
  add_lines(1);
  // Two seconds are enough for the new interval but not for the 3s or 5s ones, so this run has to
  // come from the latest loop.
  clock.advance(seconds_d(2));
  ASSERT_TRUE(peer.wait_requests(2));
  ASSERT_TRUE(wait_until([&] { return svc->last_q_extract_index() == 3; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(clock.sleepers(), 1);
  // An interval of zero switches the timer off instead of making it run without pause.
  svc->set_auto_extract_interval(0s);
  EXPECT_FALSE(svc->auto_extract_running());
}

TEST_F(AnswerTest, StopInterruptsARunningExtraction) {
  add_lines(2);
  WorkflowReply slow;
  // The second piece is held back for a long time, so the run is still open when stop is called
  // and must be interrupted rather than finish by itself.
  slow.pieces = {{WorkflowReply::chunk_line("学费")}, {WorkflowReply::chunk_line("怎么交？"), 30000}};
  peer.push_reply(slow);
  svc->set_auto_extract_interval(5s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(seconds_d(5));
  // Two events mean the start and the first chunk have arrived, so the extraction is certainly in
  // mid-stream.
  ASSERT_TRUE(wait_until([&] { return events("question_stream_update").size() >= 2; }));
  svc->stop();
  EXPECT_FALSE(svc->auto_extract_running());
  // The final event is polled for, since the extraction ends on the timer's own thread.
  ASSERT_TRUE(wait_until([&] { return events("question_stream_update").back()["is_final"] == true; }));
  EXPECT_EQ(events("question_added").size(), 0u);
  EXPECT_EQ(svc->history_questions().size(), 0u);
}

TEST_F(AnswerTest, RestartedTimerNeverRevivesTheOldLoopsExtraction) {
  add_lines(2);
  WorkflowReply slow;
  // Left alone, this reply completes as a valid question, 学费怎么交？. A run that watched only the
  // shared flag would miss a stop that is cleared within the 300 delays and would accept it.
  slow.pieces = {{WorkflowReply::chunk_line("学费")}, {WorkflowReply::chunk_line("怎么"), 300},
                 {WorkflowReply::chunk_line("交？"), 300}, {WorkflowReply::finished_line("succeeded", "")}};
  peer.push_reply(slow);
  svc->set_auto_extract_interval(5s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(seconds_d(5));
  ASSERT_TRUE(wait_until([&] { return events("question_stream_update").size() >= 2; }));
  // The old loop is inside its extraction; the restart clears the shared stop flag again.
  svc->set_auto_extract_interval(60s);
  ASSERT_TRUE(wait_until([&] { return events("question_stream_update").back()["is_final"] == true; }));
  // The old run must end as not valid and leave the history empty, although the stop flag is clear
  // again by then.
  EXPECT_EQ(events("question_stream_update").back()["is_valid"], false);
  EXPECT_TRUE(svc->history_questions().empty());
}

TEST_F(AnswerTest, TwoStageAnswerStreamsBothPhasesAndStoresThem) {
  add_lines(2);
  ASSERT_FALSE(svc->extract_question().empty());
  std::string qid = events("question_added").at(0)["id"];
  // Dropping the extraction's events leaves only those of the answer to be checked.
  sink->clear();
  auto r = svc->generate_answer_for_question(qid, "学费怎么交？", viewer);
  EXPECT_EQ(r.rfind("展开回答：快速回答：", 0), 0u) << r;
  EXPECT_EQ(answer_sequence(), (std::vector<std::string>{"start:quick", "chunk:quick", "final:quick", "start:expanded",
                                                         "chunk:expanded", "final:expanded"}));
  for (auto& e : events("answer_stream_update")) {
    EXPECT_EQ(e["question_id"], qid);
    for (const char* k : {"text", "is_start", "is_chunk", "is_final", "is_error"}) EXPECT_TRUE(e.contains(k)) << e;
  }
  // Request 0 was the extraction, 1 is the quick phase and 2 the expanded one. Only the last
  // carries pre_answer, which is the quick answer it builds on.
  EXPECT_EQ(inputs_of(1)["cur_question"], "学费怎么交？");
  EXPECT_FALSE(inputs_of(1).contains("pre_answer"));
  // Unlike the extraction input, the transcript is sent here without time stamps.
  EXPECT_EQ(inputs_of(1)["input"], "[主播]: 第1句，我想转行做产品经理\n[观众]: 第2句，我想转行做产品经理");
  // The row is polled because the answer may be stored after the call has returned.
  ASSERT_TRUE(wait_until([&] { return question_row(qid)["answer"] == r; }));
  EXPECT_EQ(question_row(qid)["quick_answer"].get<std::string>().rfind("快速回答：", 0), 0u);
  EXPECT_EQ(inputs_of(2)["pre_answer"], question_row(qid)["quick_answer"]);

  // A re-answer that fails keeps what is stored.
  peer.push_reply(refused(500, R"({"message":"busy"})"));
  EXPECT_EQ(svc->generate_answer_for_question(qid, "学费怎么交？"), "未获取到回答");
  EXPECT_EQ(question_row(qid)["answer"], r);
}

TEST_F(AnswerTest, QuickPhaseApiErrorClosesTheExpandedPhase) {
  peer.push_reply(refused(401, R"({"message":"Access token is invalid"})"));
  sink->clear();
  EXPECT_EQ(svc->generate_answer_for_question("q-1", "怎么报名？"), "未获取到回答");
  auto ev = events("answer_stream_update");
  // The three events are the start of the quick phase, its error and an empty final event for the
  // expanded phase. That phase never started, but a listener waiting for its end is still
  // released.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]["text"], "API错误: Access token is invalid");
  EXPECT_EQ(ev[1]["is_error"], true);
  EXPECT_EQ(ev[1]["phase"], "quick");
  EXPECT_EQ(ev[2], json({{"text", ""}, {"is_start", false}, {"is_chunk", false}, {"is_final", true}, {"is_error", false},
                         {"question_id", "q-1"}, {"phase", "expanded"}}));
}

TEST_F(AnswerTest, CancelDuringTheExpandedPhaseReturnsTheQuickAnswerAndANewRequestStreams) {
  peer.push_reply(chunks({"先交定金"}));
  WorkflowReply slow;
  slow.pieces = {{WorkflowReply::chunk_line("再")}, {WorkflowReply::chunk_line("补尾款"), 30000}};
  peer.push_reply(slow);
  std::string result;
  Signal done;
  std::thread t([&] {
    result = svc->generate_answer_for_question("q-2", "怎么交费？");
    done.set();
  });
  // Waiting for an expanded chunk makes sure the quick answer is complete, so the cancel falls
  // into the second phase.
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : events("answer_stream_update"))
      if (e.value("phase", "") == "expanded" && e["is_chunk"] == true) return true;
    return false;
  }));
  auto t0 = std::chrono::steady_clock::now();
  svc->cancel_answer_requests();
  const bool ended = done.wait_for(10s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The join comes before the assertion because ASSERT_TRUE returns on failure, and destroying a
  // thread that is still joinable ends the program. It also makes result ready to read here.
  t.join();
  ASSERT_TRUE(ended);
  RecordProperty("cancel_seconds", std::to_string(took));
  // The partial expanded text 再 is dropped, and the finished quick answer is returned instead.
  EXPECT_EQ(result, "先交定金");
  auto last = events("answer_stream_update").back();
  EXPECT_EQ(last["phase"], "expanded");
  EXPECT_EQ(last["is_final"], true);
  EXPECT_EQ(last["text"], "");

  sink->clear();
  // A cancel does not carry over: the next request streams from start to final as usual.
  EXPECT_EQ(svc->generate_answer("怎么交费？").rfind("回答：", 0), 0u);
  EXPECT_EQ(answer_sequence(), (std::vector<std::string>{"start:", "chunk:", "final:"}));
}

TEST_F(AnswerTest, ACancelledRequestStaysCancelledWhenANewOneStarts) {
  WorkflowReply slow;
  // After its delay this reply would finish successfully, so a stream that came back to life would
  // return text instead of the empty string expected below.
  slow.pieces = {{WorkflowReply::chunk_line("慢")}, {WorkflowReply::chunk_line("慢慢"), 400},
                 {WorkflowReply::finished_line("succeeded", "")}};
  peer.push_reply(slow);
  std::string first;
  std::thread t([&] { first = svc->generate_answer("第一个问题"); });
  ASSERT_TRUE(wait_until([&] { return events("answer_stream_update").size() >= 2; }));
  svc->cancel_answer_requests();
  // The next request clears the shared event at once; the cancelled stream must stay ended.
  auto second = svc->generate_answer("第二个问题");
  t.join();
  // The chunk already received is not handed back as an answer.
  EXPECT_EQ(first, "");
  EXPECT_EQ(second.rfind("回答：", 0), 0u);
}

TEST_F(AnswerTest, FreeAnswerInputsAndEndings) {
  struct Case {
    const char* name;
    std::optional<WorkflowReply> reply;
    std::string result;
    bool error;
  };
  // The row without a reply queues nothing, so the peer answers in its default way. In both
  // outcomes the final event repeats the returned text, and only a success adds usage.
  std::vector<Case> cases = {
      {"answer", std::nullopt, "回答：关于“报名流程”，可以从目标、方法和节奏三方面入手。", false},
      {"refused", refused(400, R"({"error":{"message":"bad"}})"), "API错误: bad", true},
      {"failed run", failed_run(""), "API错误: 工作流运行未成功（状态: failed）", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    if (c.reply) peer.push_reply(*c.reply);
    EXPECT_EQ(svc->generate_answer("报名流程"), c.result);
    auto last = events("answer_stream_update").back();
    EXPECT_EQ(last["is_final"], true);
    EXPECT_EQ(last["is_error"], c.error);
    EXPECT_EQ(last["text"], c.result);
    EXPECT_EQ(last.contains("usage"), !c.error);
    EXPECT_FALSE(last.contains("question_id"));
  }
  EXPECT_EQ(inputs_of(0)["input"], "学生问题：报名流程");
  add_lines(1);
  svc->generate_answer("报名流程");
  // The three cases took inputs 0 to 2, so this is number 3. The background block appears only
  // once there are transcript lines.
  EXPECT_EQ(inputs_of(3)["input"], "对话背景：\n[主播]: 第1句，我想转行做产品经理\n\n学生问题：报名流程");
  // A question of blanks gives an empty answer.
  EXPECT_EQ(svc->generate_answer("  "), "");
}

TEST_F(AnswerTest, CommentAnswersAreStoredByTheIdsKind) {
  server->exec("INSERT INTO transcripts (user_id, viewer_id, item_id, text, created_at) VALUES (1, NULL, 'transcript_7', '原文', 'x')");
  server->exec("INSERT INTO danmaku_messages (owner_id, id, content) VALUES (1, '弹幕 1', '能便宜吗')");
  sink->clear();
  // An id beginning with transcript_ is stored in transcripts, the other one in danmaku_messages.
  // Each call makes one request, so inputs 0 and 1 belong to the two messages. The content of the
  // passed history becomes the input, and a null history gives an empty one.
  auto a1 = svc->generate_answer_for_message("transcript_7", "原文", json::array({{{"content", "之前问过"}}}));
  auto a2 = svc->generate_answer_for_message("弹幕 1", "能便宜吗", nullptr);
  EXPECT_EQ(inputs_of(0)["input"], "之前问过");
  EXPECT_EQ(inputs_of(1)["input"], "");
  EXPECT_EQ(inputs_of(1)["cur_question"], "能便宜吗");
  EXPECT_EQ(server->query("SELECT answer FROM transcripts WHERE item_id = 'transcript_7'")[0]["answer"], a1);
  EXPECT_EQ(server->query("SELECT answer FROM danmaku_messages WHERE id = '弹幕 1'")[0]["answer"], a2);
  // The id holds a space and non-ASCII characters, so it has to survive being put into the request
  // path.
  EXPECT_EQ(server->count_requests("PUT", "/api/danmaku/messages/弹幕 1"), 1);
  auto ev = events("answer_stream_update");
  // There is no expanded run for a message, yet its stream also closes with an empty expanded
  // final event.
  EXPECT_EQ(ev.back(), json({{"text", ""}, {"is_start", false}, {"is_chunk", false}, {"is_final", true}, {"is_error", false},
                             {"question_id", "弹幕 1"}, {"phase", "expanded"}}));

  // A failed re-answer leaves the stored answer alone.
  peer.push_reply(refused(503, "unavailable"));
  EXPECT_EQ(svc->generate_answer_for_message("弹幕 1", "能便宜吗"), "未获取到回答");
  EXPECT_EQ(server->query("SELECT answer FROM danmaku_messages WHERE id = '弹幕 1'")[0]["answer"], a2);
}

TEST_F(AnswerTest, MissingConfigurationBecomesTheErrorText) {
  // Only the address is configured, so the error has to name the missing token, a different key
  // for extraction than for answers.
  auto src = DifySource{[](const std::string& key) { return key == "dify_url" ? std::string("http://127.0.0.1:9/v1") : ""; },
                        [] { return false; }};
  auto bare = std::make_shared<AIAnswerService>(sink, auth, session, clock, src);
  bare->set_transcript_fn(transcript_fn());
  bare->set_is_running_fn(running_fn());
  add_lines(1);
  EXPECT_EQ(bare->extract_question(), "未配置工作流 Token: dify_question_workflow_token");
  // The failure still closes the stream, so a listener is not left waiting after the start.
  EXPECT_EQ(events("question_stream_update").back()["is_final"], true);
  EXPECT_EQ(bare->generate_answer("问"), "未配置工作流 Token: dify_answer_workflow_token");
  EXPECT_EQ(events("answer_stream_update").back()["is_error"], true);
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(AnswerTest, WorkflowTokensNeverReachTheLog) {
  // The capture starts before the first request, so the accepted, refused and failed runs below
  // are all searched for the tokens.
  log::Capture logs;
  add_lines(2);
  svc->extract_question();
  peer.push_reply(refused(401, R"({"message":"Access token is invalid"})"));
  svc->generate_answer("问");
  peer.push_reply(failed_run("boom"));
  svc->generate_answer("问");
  for (auto& [token, kind] : kWorkflowTokens) EXPECT_FALSE(logs.contains(token)) << token;
}

}  // namespace
}  // namespace orvalis
