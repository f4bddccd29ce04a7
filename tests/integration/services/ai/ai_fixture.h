#pragma once
// The AI services against the workflow stand-in and the devserver: a logged-in account whose
// cloud configuration points at the stand-in, a broadcast with a current viewer, a transcript
// the test writes and a recording event sink.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "peers/workflow_peer.h"
#include "services/ai/ai_common.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/session_service.h"
#include "services/common/event_sink.h"
#include "services/transcript/transcript_processor.h"
#include "support/devserver_process.h"

namespace orvalis {

using testing::DevServerProcess;
using testing::WorkflowKind;
using testing::WorkflowPeer;
using testing::WorkflowReply;

inline const std::map<std::string, WorkflowKind> kWorkflowTokens = {
    {"SENTINEL-q-tok-3f1", WorkflowKind::Question},  {"SENTINEL-a-tok-8d2", WorkflowKind::Answer},
    {"SENTINEL-d-tok-5e7", WorkflowKind::Danmaku},   {"SENTINEL-b-tok-1c9", WorkflowKind::Background},
    {"SENTINEL-qa-tok-6b4", WorkflowKind::AiQa},
};

struct AiFixture : ::testing::Test {
  WorkflowPeer peer{kWorkflowTokens};
  std::unique_ptr<DevServerProcess> server;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<SessionService> session;
  ManualClock clock;
  json viewer;
  json session_id;
  std::mutex mu;
  std::vector<TranscriptEntry> lines;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

  // Which workflows the account's configuration names (all five unless a test says otherwise).
  virtual std::vector<std::string> env_args() {
    std::vector<std::string> args = {"--env", "DIFY_API_URL=" + peer.base_url()};
    const std::map<WorkflowKind, std::string> vars = {{WorkflowKind::Question, "DIFY_QUESTION_WORKFLOW_TOKEN"},
                                                      {WorkflowKind::Answer, "DIFY_ANSWER_WORKFLOW_TOKEN"},
                                                      {WorkflowKind::Danmaku, "DIFY_DANMAKU_WORKFLOW_TOKEN"},
                                                      {WorkflowKind::Background, "DIFY_BACKGROUND_WORKFLOW_TOKEN"},
                                                      {WorkflowKind::AiQa, "DIFY_AI_QA_WORKFLOW_TOKEN"}};
    // The table is keyed by token, so the variable name is looked up by kind; at() throws when a
    // new kind has no variable above.
    for (auto& [token, kind] : kWorkflowTokens) {
      args.push_back("--env");
      args.push_back(vars.at(kind) + "=" + token);
    }
    return args;
  }

  void SetUp() override {
    peer.set_development_delay_ms(0);
    peer.start();
    server = std::make_unique<DevServerProcess>(env_args());
    CloudDefaults defaults;
    defaults.server_url = server->api_url();
    auth = std::make_shared<AuthService>(defaults, "02:00:00:00:00:61");
    auto r = auth->login_to_server(DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
    // An ASSERT leaves only this function: a derived SetUp goes on after it, and GoogleTest then
    // skips the test body.
    ASSERT_EQ(r["success"], true) << r;
    session = std::make_shared<SessionService>(*sink, *auth, clock);
    ASSERT_EQ(session->start_broadcast()["success"], true);
    session_id = session->current_session_id();
    viewer = session->create_viewer("观众甲");
    ASSERT_FALSE(viewer.is_null());
    session->set_current_viewer_id(viewer);
  }

  TranscriptFn transcript_fn() {
    // Returns a copy made under the lock, so the service works on a snapshot while add_lines goes
    // on. The closure points to the fixture and must not be called after it is gone.
    return [this] {
      std::lock_guard lk(mu);
      return lines;
    };
  }
  std::function<bool()> running_fn() {
    auto r = running;
    return [r] { return r->load(); };
  }
  void add_lines(int n, const std::string& text = "第{}句，我想转行做产品经理") {
    std::lock_guard lk(mu);
    for (int i = 0; i < n; ++i) {
      // Numbering goes on from the lines already there: with 2 present, the next is line-3 at
      // 10:00:03, spoken by 主播 as odd lines are. The seconds use k % 10 and so repeat after ten
      // lines.
      auto k = lines.size() + 1;
      std::string t = text;
      if (auto p = t.find("{}"); p != std::string::npos) t.replace(p, 2, std::to_string(k));
      lines.push_back({"line-" + std::to_string(k), "2026-01-02 10:00:0" + std::to_string(k % 10),
                       k % 2 ? "主播" : "观众", t});
    }
  }
  std::vector<json> events(const std::string& type) const { return sink->data_of(type); }
  // The inputs of the n-th run the stand-in received.
  json inputs_of(size_t n) const { return peer.requests().at(n).body["inputs"]; }
};

// A stream of the given chunks whose finish repeats their concatenation.
inline WorkflowReply chunks(std::vector<std::string> parts, int delay_ms = 0) {
  return WorkflowReply::stream(parts, delay_ms);
}
inline WorkflowReply refused(int status, const std::string& body) {
  WorkflowReply r;
  r.status = status;
  r.body = body;
  return r;
}
inline WorkflowReply failed_run(const std::string& error, std::vector<std::string> before = {}) {
  WorkflowReply r;
  for (auto& c : before) r.pieces.push_back({WorkflowReply::chunk_line(c)});
  // The run does finish, but with status failed and no output text, after any chunks in before.
  r.pieces.push_back({WorkflowReply::finished_line("failed", "", error)});
  return r;
}
inline WorkflowReply error_event(const std::string& message, std::vector<std::string> before = {}) {
  WorkflowReply r;
  for (auto& c : before) r.pieces.push_back({WorkflowReply::chunk_line(c)});
  // Here the stream ends in an error event with no finish line, a path separate from a failed run.
  r.pieces.push_back({WorkflowReply::error_line(message)});
  return r;
}

}  // namespace orvalis
