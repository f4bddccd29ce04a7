// The development stack's workflows: the devserver started with its workflow stand-in hands out a
// cloud configuration that points at it, and every AI service gets streamed Chinese answers
// derived from its inputs, stored on the devserver.
#include <gtest/gtest.h>

#include "services/ai/ai_answer_service.h"
#include "services/ai/ai_background_service.h"
#include "services/ai/ai_qa_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/session_service.h"
#include "support/devserver_process.h"

namespace orvalis {
namespace {

using testing::DevServerProcess;

TEST(DevStackWorkflows, ConfigurationPointsAtTheStandInAndEveryServiceStreams) {
  DevServerProcess server({"--workflow-port", "0"});
  CloudDefaults defaults;
  defaults.server_url = server.api_url();
  auto auth = std::make_shared<AuthService>(defaults, "02:00:00:00:00:62");
  ASSERT_EQ(auth->login_to_server(DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD)["success"], true);
  // rfind with position 0 is a starts-with test; the port is left open because port 0 lets the
  // system choose one.
  EXPECT_EQ(auth->config_value("dify_url").rfind("http://127.0.0.1:", 0), 0u);
  for (const char* key : {"dify_question_workflow_token", "dify_answer_workflow_token", "dify_danmaku_workflow_token",
                          "dify_background_workflow_token", "dify_ai_qa_workflow_token"})
    EXPECT_FALSE(auth->config_value(key).empty()) << key;

  auto sink = std::make_shared<RecordingEventSink>();
  auto session = std::make_shared<SessionService>(*sink, *auth);
  ASSERT_EQ(session->start_broadcast()["success"], true);
  auto viewer = session->create_viewer("观众乙");
  session->set_current_viewer_id(viewer);
  // Both transcript closures refer to this vector, so it is declared before the services and
  // outlives them.
  std::vector<TranscriptEntry> lines = {{"l1", "2026-01-02 10:00:01", "观众", "我想问一下考研复试怎么准备"}};
  auto answer = std::make_shared<AIAnswerService>(sink, auth, session);
  answer->set_transcript_fn([&] { return lines; });
  answer->set_is_running_fn([] { return true; });
  auto background = std::make_shared<AIBackgroundService>(sink, auth, session);
  background->set_transcript_fn([&] { return lines; });
  background->set_is_running_fn([] { return true; });
  AIQAService qa(sink, auth, session);

  auto q = answer->extract_question();
  EXPECT_EQ(q, "请问“我想问一下考研复试怎么准备”具体应该怎么做？");
  // The id comes from the event, as extract_question returns just the text; the answer must go to
  // that same question for the row check below.
  std::string qid = sink->data_of("question_added").at(0)["id"];
  auto a = answer->generate_answer_for_question(qid, q);
  EXPECT_EQ(a.rfind("展开回答：", 0), 0u) << a;
  // More than six events show that the answer came in pieces rather than at once.
  EXPECT_GT(sink->data_of("answer_stream_update").size(), 6u);
  EXPECT_EQ(background->extract_student_background().rfind("学生背景：", 0), 0u);
  // The summary is stored in the background; without this wait the bg_history query could run
  // before the row exists.
  EXPECT_TRUE(background->wait_storage_idle(seconds_d(10)));
  EXPECT_EQ(qa.generate_ai_qa_answer("直播怎么涨粉").rfind("关于“直播怎么涨粉”", 0), 0u);
  EXPECT_EQ(answer->generate_answer_for_message("dm-1", "多少钱").rfind("感谢提问！", 0), 0u);

  auto rows = server.query("SELECT text, quick_answer, answer FROM questions WHERE id = '" + qid + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["answer"], a);
  EXPECT_EQ(server.query("SELECT id FROM bg_history WHERE viewer_id = " + viewer.dump()).size(), 1u);
  // Both are stopped while the sink, the session and the transcript they were given still exist.
  answer->stop();
  background->stop();
}

}  // namespace
}  // namespace orvalis
