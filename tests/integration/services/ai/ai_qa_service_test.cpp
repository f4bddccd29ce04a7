#include "ai_fixture.h"
#include "core/log.h"
#include "services/ai/ai_qa_service.h"

namespace orvalis {
namespace {

struct QaTest : AiFixture {
  std::shared_ptr<AIQAService> svc;
  void SetUp() override {
    AiFixture::SetUp();
    svc = std::make_shared<AIQAService>(sink, auth, session, clock);
  }
  // Leaves out the id and the creation time, which differ from run to run, so rows can be compared
  // whole.
  json stored() { return server->query("SELECT text, answer, session_id, view_type FROM questions ORDER BY created_at"); }
};

TEST_F(QaTest, ChunksAccumulateAndTheAnswerIsStored) {
  peer.push_reply(chunks({"先确认", "需求再回答"}));
  EXPECT_EQ(svc->generate_ai_qa_answer("怎么定价？", "danmaku"), "先确认需求再回答");
  auto ev = events("ai_qa_stream_update");
  // Two chunks and the final event; a chunk event carries the text so far, not just its own piece.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["text"], "先确认");
  EXPECT_EQ(ev[1]["text"], "先确认需求再回答");
  EXPECT_EQ(ev[1]["is_final"], false);
  EXPECT_EQ(ev[2]["is_final"], true);
  EXPECT_EQ(ev[2]["usage"]["status"], "success");
  EXPECT_EQ(ev[2]["question"], "怎么定价？");
  EXPECT_EQ(ev[2]["view_type"], "danmaku");
  EXPECT_EQ(inputs_of(0), json({{"input", "怎么定价？"}}));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], json({{"text", "怎么定价？"}, {"answer", "先确认需求再回答"}, {"session_id", session_id}, {"view_type", "danmaku"}}));
  EXPECT_EQ(svc->generate_ai_qa_answer(" "), "");
}

TEST_F(QaTest, FailuresEndTheStreamAndStoreNothing) {
  struct Case {
    const char* name;
    WorkflowReply reply;
    std::string first_error;
    size_t events;
  };
  // After one chunk a failure makes two events, a refusal just one. Failures inside the stream
  // show another prefix in the event than in the returned text, which starts with API错误 in all
  // three cases.
  std::vector<Case> cases = {
      {"failed run after chunks", failed_run("model down", {"半个"}), "AI 问答失败: model down", 2},
      {"error event", error_event("quota", {"半个"}), "AI 问答失败: quota", 2},
      {"refused", refused(502, R"({"message":"bad gateway"})"), "API错误: bad gateway", 1},
  };
  log::Capture logs;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    peer.push_reply(c.reply);
    auto r = svc->generate_ai_qa_answer("问题");
    EXPECT_EQ(r.rfind("API错误", 0), 0u) << r;
    auto ev = events("ai_qa_stream_update");
    ASSERT_EQ(ev.size(), c.events);
    EXPECT_EQ(ev.back()["text"], c.first_error);
    EXPECT_EQ(ev.back()["is_final"], true);
    EXPECT_EQ(ev.back()["is_error"], true);
  }
  EXPECT_TRUE(stored().empty());
  for (auto& [token, kind] : kWorkflowTokens) EXPECT_FALSE(logs.contains(token)) << token;
}

// SetUp calls env_args after construction, so this override decides the configuration: an address
// but no tokens.
struct QaWithoutTokenTest : QaTest {
  std::vector<std::string> env_args() override { return {"--env", "DIFY_API_URL=" + peer.base_url()}; }
};

TEST_F(QaWithoutTokenTest, MissingTokenReachesThePage) {
  EXPECT_EQ(svc->generate_ai_qa_answer("问题"), "未配置工作流 Token: dify_ai_qa_workflow_token");
  auto ev = events("ai_qa_stream_update");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["text"], "未配置工作流 Token: dify_ai_qa_workflow_token");
  EXPECT_EQ(ev[0]["is_error"], true);
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace orvalis
