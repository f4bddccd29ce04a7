#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/signal.h"
#include "services/ai/dify_client.h"
#include "peers/workflow_peer.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::WorkflowKind;
using testing::WorkflowPeer;
using testing::WorkflowReply;

const std::string TOKEN = "wf-token-SENTINEL-7c1";

// A clock that moves one second every time it is read, so that a stream "lasts" as many
// seconds as it has lines.
class SteppingClock final : public Clock {
 public:
  // The first reading is 1 s and the twentieth 20 s, whatever real time passes; now() is const,
  // hence the mutable counter.
  SteadyTime now() const override { return SteadyTime{} + std::chrono::seconds(++reads_); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(Duration, const Signal*) override { return false; }

 private:
  mutable std::atomic<long long> reads_{0};
};

// The callbacks made by call() write here by reference, so a Recorded must outlive the run it is
// passed to.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> chunks;
  std::vector<std::string> finishes;
  std::vector<std::pair<std::string, json>> errors;
};

class DifyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.start();
    config_ = {{"dify_url", peer_.base_url()}, {"dify_user", "user-42"}, {"dify_answer_workflow_token", TOKEN}};
  }

  // Looks the key up at each call instead of copying the map, so a test may change config_ after
  // the client is built. A missing key reads as an empty string, which the client treats as not
  // configured.
  DifySource source() {
    return {[this](const std::string& key) {
              std::lock_guard lk(mu_);
              auto it = config_.find(key);
              return it == config_.end() ? std::string() : it->second;
            },
            [this] { return shutting_down_.load(); }};
  }

  WorkflowCall call(Recorded& rec) {
    WorkflowCall c;
    c.token_key = "dify_answer_workflow_token";
    c.inputs = {{"input", "你好"}, {"cur_question", "怎么学"}};
    c.on_chunk = [&rec](const std::string& t) {
      std::lock_guard lk(rec.mu);
      rec.chunks.push_back(t);
    };
    c.on_finish = [&rec](const std::string& t, const json&) {
      std::lock_guard lk(rec.mu);
      rec.finishes.push_back(t);
    };
    c.on_error = [&rec](const std::string& ev, const json& d) {
      std::lock_guard lk(rec.mu);
      rec.errors.emplace_back(ev, d);
    };
    return c;
  }

  WorkflowPeer peer_{{{TOKEN, WorkflowKind::Answer}}};
  std::mutex mu_;
  std::map<std::string, std::string> config_;
  std::atomic<bool> shutting_down_{false};
  ManualClock clock_;
};

TEST_F(DifyClientTest, SendsTheRunRequestWithTokenUserAndStreamingMode) {
  DifyClient client(source(), clock_);
  Recorded rec;
  auto r = client.stream_workflow(call(rec));
  ASSERT_EQ(peer_.request_count(), 1u);
  auto req = peer_.requests()[0];
  EXPECT_EQ(req.authorization, "Bearer " + TOKEN);
  EXPECT_EQ(req.content_type, "application/json");
  EXPECT_EQ(req.body, json({{"inputs", {{"input", "你好"}, {"cur_question", "怎么学"}}},
                            {"response_mode", "streaming"},
                            {"user", "user-42"}}));
  EXPECT_FALSE(r.text.empty());
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status(), 200);
}

TEST_F(DifyClientTest, MissingUserFallsBackToTheDefault) {
  config_.erase("dify_user");
  DifyClient client(source(), clock_);
  Recorded rec;
  client.stream_workflow(call(rec));
  EXPECT_EQ(peer_.requests().at(0).body["user"], "default-user");
}

// finishes counts the on_finish calls, and errors lists the event names on_error got:
// workflow_failed for a run that finished badly, error for an error event.
struct StreamCase {
  const char* name;
  std::vector<testing::StreamPiece> pieces;
  std::string text;
  std::vector<std::string> chunks;
  int finishes;
  std::vector<std::string> errors;
  std::string usage_status;  // "" when the usage record is empty
};

std::string started() { return "data: {\"event\":\"workflow_started\",\"data\":{\"id\":\"run-1\"}}\n\n"; }

TEST_F(DifyClientTest, StreamCases) {
  const std::string line_a = WorkflowReply::chunk_line("你好");
  const std::string line_b = WorkflowReply::chunk_line("世界");
  // What the table fixes: a non-empty output text replaces the joined chunks. Of the statuses here
  // only succeeded counts as success; stopped and partial-succeeded are failures even with output,
  // and usage then says failed while the text keeps the original status. An error event ends the
  // reading, so the 世界 chunk after it is not delivered. A last line with no line break still
  // counts, giving 你好尾, and a stream without a finish is no failure but has no usage.
  std::vector<StreamCase> cases = {
      {"line split across reads",
       {{started()}, {line_a.substr(0, 17)}, {line_a.substr(17), 30}, {line_b.substr(0, 5), 10}, {line_b.substr(5), 10},
        {WorkflowReply::finished_line("succeeded", "")}},
       "你好世界", {"你好", "世界"}, 1, {}, "success"},
      {"outputs text replaces the chunks",
       {{line_a}, {line_b}, {WorkflowReply::finished_line("succeeded", "最终答案")}},
       "最终答案", {"你好", "世界"}, 1, {}, "success"},
      {"keep-alives, comments, unknown events and bad lines are ignored",
       {{WorkflowReply::ping_line()}, {": comment\n\n"}, {"data: {not json\n\n"}, {"data: [1,2]\n\n"},
        {"data: {\"event\":\"node_started\",\"data\":{}}\n\n"}, {line_a}, {WorkflowReply::ping_line(), 20},
        {"data:{\"event\":\"text_chunk\",\"data\":{\"text\":\"\"}}\r\n\r\n"},
        {WorkflowReply::finished_line("succeeded", "")}},
       "你好", {"你好"}, 1, {}, "success"},
      {"failed run with an error text",
       {{line_a}, {WorkflowReply::finished_line("failed", "", "model overloaded")}},
       "API错误: model overloaded", {"你好"}, 0, {"workflow_failed"}, "failed"},
      {"failed run without an error text",
       {{WorkflowReply::finished_line("failed", "", "")}},
       "API错误: 工作流运行未成功（状态: failed）", {}, 0, {"workflow_failed"}, "failed"},
      {"stopped run", {{line_a}, {WorkflowReply::finished_line("stopped", "你好")}},
       "API错误: 工作流运行未成功（状态: stopped）", {"你好"}, 0, {"workflow_failed"}, "failed"},
      {"partially succeeded run", {{WorkflowReply::finished_line("partial-succeeded", "半个")}},
       "API错误: 工作流运行未成功（状态: partial-succeeded）", {}, 0, {"workflow_failed"}, "failed"},
      {"error event mid-stream",
       {{line_a}, {WorkflowReply::error_line("quota exceeded")}, {line_b}, {WorkflowReply::finished_line("succeeded", "")}},
       "API错误: quota exceeded", {"你好"}, 0, {"error"}, ""},
      {"stream ends without a finish", {{line_a}, {"data: {\"event\":\"text_chunk\",\"data\":{\"text\":\"尾\"}}"}},
       "你好尾", {"你好", "尾"}, 0, {}, ""},
  };
  DifyClient client(source(), clock_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowReply reply;
    reply.pieces = c.pieces;
    peer_.push_reply(reply);
    Recorded rec;
    auto r = client.stream_workflow(call(rec));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(rec.chunks, c.chunks);
    EXPECT_EQ(static_cast<int>(rec.finishes.size()), c.finishes);
    std::vector<std::string> errors;
    for (auto& [ev, d] : rec.errors) errors.push_back(ev);
    EXPECT_EQ(errors, c.errors);
    if (c.usage_status.empty()) {
      EXPECT_TRUE(r.usage.empty()) << r.usage.dump();
    } else {
      EXPECT_EQ(r.usage["status"], c.usage_status);
    }
    EXPECT_EQ(r.failed, !c.errors.empty());
  }
}

TEST_F(DifyClientTest, UsageRecordOfAFinishedRun) {
  WorkflowReply reply;
  // Sets the output 好, no error, 321 tokens and the run id; the 3 steps and 1.25 s checked below
  // are not passed here and come from finished_line itself.
  reply.pieces = {{WorkflowReply::finished_line("succeeded", "好", nullptr, 321, "run-9")}};
  peer_.push_reply(reply);
  DifyClient client(source(), clock_);
  Recorded rec;
  auto r = client.stream_workflow(call(rec));
  EXPECT_EQ(r.usage["workflow_run_id"], "run-9");
  EXPECT_EQ(r.usage["total_tokens"], 321);
  EXPECT_EQ(r.usage["total_steps"], 3);
  EXPECT_DOUBLE_EQ(r.usage["elapsed_time"].get<double>(), 1.25);
  EXPECT_EQ(r.usage["response_time_ms"], 0);  // the test clock did not move
  EXPECT_EQ(r.usage["status"], "success");
  EXPECT_FALSE(r.usage.contains("error_message"));

  reply.pieces = {{WorkflowReply::finished_line("failed", "", "boom")}};
  peer_.push_reply(reply);
  r = client.stream_workflow(call(rec));
  EXPECT_EQ(r.usage["status"], "failed");
  EXPECT_EQ(r.usage["error_message"], "boom");
}

TEST_F(DifyClientTest, RefusedRequestsBecomeApiErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The text comes from message, from error.message, or from error when that is a string. JSON
  // with none of these gives the status and the body; a body that is not JSON gives just the
  // status, and its content goes to the log.
  std::vector<Case> cases = {
      {401, R"({"code":"unauthorized","message":"Access token is invalid"})", "API错误: Access token is invalid"},
      {400, R"({"error":{"message":"bad input","code":1}})", "API错误: bad input"},
      {400, R"({"error":"plain error"})", "API错误: plain error"},
      {404, R"({"detail":"nothing"})", R"(API错误: 404 - {"detail":"nothing"})"},
      {500, "<html>oops</html>", "API错误: 500"},
  };
  DifyClient client(source(), clock_);
  log::Capture logs;
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    WorkflowReply reply;
    reply.status = c.status;
    reply.body = c.body;
    peer_.push_reply(reply);
    Recorded rec;
    auto r = client.stream_workflow(call(rec));
    EXPECT_EQ(r.text, c.text);
    EXPECT_TRUE(r.usage.empty());
    // A refusal still hands back the response, so a caller can tell it from a run skipped at
    // shutdown, which has none.
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status(), c.status);
  }
  EXPECT_TRUE(logs.contains("Dify API错误: Access token is invalid"));
  EXPECT_TRUE(logs.contains("Dify API错误: 500, 响应: <html>oops</html>"));
  EXPECT_FALSE(logs.contains(TOKEN)) << "the workflow token reached a log line";
  EXPECT_EQ(DifyClient::parse_error(403, R"({"message":"no"})", "[前缀] "), "[前缀] API错误: no");
}

TEST_F(DifyClientTest, ConfigurationErrorsComeBeforeAnyRequest) {
  DifyClient client(source(), clock_);
  Recorded rec;
  config_["dify_url"] = "";
  try {
    client.stream_workflow(call(rec));
    FAIL() << "no configuration error";
  } catch (const DifyConfigError& e) {
    EXPECT_STREQ(e.what(), "未配置 Dify API URL");
  }
  // With the address back in place, the second error can only come from the token key, which
  // config_ does not hold.
  config_["dify_url"] = peer_.base_url();
  auto c = call(rec);
  c.token_key = "dify_ai_qa_workflow_token";
  try {
    client.stream_workflow(c);
    FAIL() << "no configuration error";
  } catch (const DifyConfigError& e) {
    EXPECT_STREQ(e.what(), "未配置工作流 Token: dify_ai_qa_workflow_token");
  }
  EXPECT_EQ(peer_.request_count(), 0u);
}

TEST_F(DifyClientTest, ShuttingDownSkipsTheRequest) {
  shutting_down_ = true;
  DifyClient client(source(), clock_);
  Recorded rec;
  log::Capture logs;
  auto r = client.stream_workflow(call(rec));
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.response);
  EXPECT_TRUE(r.usage.empty());
  EXPECT_EQ(peer_.request_count(), 0u);
  EXPECT_TRUE(logs.contains("Dify 请求已跳过：应用正在关闭 (dify_answer_workflow_token)"));
}

TEST_F(DifyClientTest, StopTestEndsTheReadAtTheNextLineAndClosesTheResponse) {
  peer_.push_reply(WorkflowReply::stream({"一", "二", "三", "四"}));
  DifyClient client(source(), clock_);
  Recorded rec;
  auto c = call(rec);
  // Takes the same lock as on_chunk. A std::mutex cannot be locked twice by one thread, so the
  // client must ask this between callbacks, not from inside one.
  c.stop = [&rec] {
    std::lock_guard lk(rec.mu);
    return rec.chunks.size() >= 2;
  };
  auto r = client.stream_workflow(c);
  // The two chunks already delivered do not appear in the result: an interrupted run returns no
  // partial text.
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.usage.empty());
  EXPECT_EQ(rec.chunks, (std::vector<std::string>{"一", "二"}));
  EXPECT_TRUE(rec.finishes.empty());
  ASSERT_TRUE(r.response);
  EXPECT_TRUE(r.response->closed());
}

TEST_F(DifyClientTest, StreamLimitEndsTheReadAtTheFirstLinePastIt) {
  // 25 lines, each read "one second" after the one before.
  std::vector<std::string> chunks;
  for (int i = 0; i < 25; ++i) chunks.push_back("字");
  peer_.push_reply(WorkflowReply::stream(chunks));
  SteppingClock stepping;
  DifyClient client(source(), stepping);
  Recorded rec;
  auto c = call(rec);
  c.stream_limit = 20s;
  log::Capture logs;
  auto r = client.stream_workflow(c);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.usage.empty());
  // The count depends on how often the client reads the clock, so it is given as a range: at one
  // reading a line about 20 chunks arrive, at four about 5.
  EXPECT_LT(rec.chunks.size(), 25u);
  EXPECT_GE(rec.chunks.size(), 5u);
  EXPECT_TRUE(rec.finishes.empty());
  EXPECT_TRUE(logs.contains("Dify 流式读取超时(>20s)，中断"));
}

TEST_F(DifyClientTest, SilentStreamEndsByTheReadLimit) {
  WorkflowReply reply;
  reply.pieces = {{WorkflowReply::chunk_line("开头")}};
  reply.stall_at_end = true;
  peer_.push_reply(reply);
  DifyClient client(source(), clock_);
  Recorded rec;
  auto c = call(rec);
  // Counted in real time: the manual clock given to the client stands still here, so it cannot be
  // what ends the silence.
  c.read_timeout = 300ms;
  try {
    client.stream_workflow(c);
    FAIL() << "no read time-out";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(dify_timeout_kind(e), DifyTimeout::Read);
  }
  EXPECT_EQ(rec.chunks, std::vector<std::string>{"开头"});
}

TEST_F(DifyClientTest, ClosingTheResponseAbortsAReadInProgress) {
  // The peer sends one chunk, then waits half a minute before the next.
  WorkflowReply reply;
  reply.pieces = {{WorkflowReply::chunk_line("慢")}, {WorkflowReply::chunk_line("很慢"), 30000},
                  {WorkflowReply::finished_line("succeeded", "")}};
  peer_.push_reply(reply);
  DifyClient client(source(), clock_);
  Recorded rec;
  Signal first_chunk;
  auto c = call(rec);
  // Longer than the 30 s pause and the 10 s wait below, so the read limit cannot be what ends the
  // run.
  c.read_timeout = 60s;
  c.on_chunk = [&](const std::string&) { first_chunk.set(); };
  // Made by the test and not left to the client, because the result with its response is returned
  // only when the run is over.
  c.response = std::make_shared<WorkflowResponse>();
  auto response = c.response;
  std::optional<WorkflowResult> result;
  Signal returned;
  std::thread reader([&] {
    result = client.stream_workflow(c);
    returned.set();
  });
  ASSERT_TRUE(first_chunk.wait_for(5s));
  auto t0 = std::chrono::steady_clock::now();
  response->close();
  const bool ended = returned.wait_for(10s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Joined before the assertion, since leaving the test with a joinable thread would end the
  // program. After the join, result can be read without a lock.
  reader.join();
  ASSERT_TRUE(ended) << "the read went on after the close";
  RecordProperty("cancel_seconds", std::to_string(took));
  EXPECT_EQ(result->text, "");
  EXPECT_TRUE(result->usage.empty());
  EXPECT_TRUE(rec.finishes.empty());
}

TEST_F(DifyClientTest, AResponseClosedBeforeTheRunNeverStarts) {
  DifyClient client(source(), clock_);
  Recorded rec;
  auto c = call(rec);
  c.response = std::make_shared<WorkflowResponse>();
  c.response->close();
  auto r = client.stream_workflow(c);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(rec.chunks.empty());
}

TEST(DifyTimeoutKind, TellsTheConnectLimitFromTheReadLimit) {
  // Two of these errors share the kind Timeout, so the kind alone does not settle it; the one with
  // code 28 is the connect limit. A refused connection has a code too, 7, but is no time-out.
  EXPECT_EQ(dify_timeout_kind(net::HttpError(net::HttpErrorKind::Timeout, "no data for 20.0 s")), DifyTimeout::Read);
  EXPECT_EQ(dify_timeout_kind(net::HttpError(net::HttpErrorKind::Timeout, "Connection timed out", 28)),
            DifyTimeout::Connect);
  EXPECT_EQ(dify_timeout_kind(net::HttpError(net::HttpErrorKind::Connection, "refused", 7)), DifyTimeout::None);
}

TEST(WorkflowEventReaderTest, BytesOneAtATimeAndAnOversizedLine) {
  ManualClock clock;
  WorkflowCall c;
  std::vector<std::string> chunks;
  c.on_chunk = [&](const std::string& t) { chunks.push_back(t); };
  std::string body = WorkflowReply::chunk_line("逐") + WorkflowReply::chunk_line("字") +
                     WorkflowReply::finished_line("succeeded", "");
  WorkflowEventReader reader(c, clock);
  // Single bytes split the lines as finely as possible, so the reader must collect a full line
  // before it parses. The loop ends at done(), which the finish line brings about.
  for (size_t i = 0; i < body.size() && !reader.done(); ++i) reader.feed(std::string_view(&body[i], 1));
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(chunks, (std::vector<std::string>{"逐", "字"}));
  EXPECT_EQ(reader.take_result().text, "逐字");

  WorkflowEventReader big(c, clock);
  // No line break is sent. The first feed holds 6 bytes of prefix plus half the limit and is
  // accepted; the second brings the line to about 6 bytes past the limit, and the reader gives up
  // instead of collecting more.
  std::string huge(WorkflowEventReader::MAX_LINE_BYTES / 2, 'x');
  EXPECT_EQ(big.feed("data: " + huge), WorkflowEventReader::Step::More);
  EXPECT_EQ(big.feed(huge), WorkflowEventReader::Step::Done);
}

}  // namespace
}  // namespace orvalis
