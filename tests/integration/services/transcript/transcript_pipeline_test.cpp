// Recognition batches through the facade's wiring: transcript_update on a real event-socket
// client, lines stored on the devserver under the current viewer in simplified Chinese, in order,
// once each, also when the server fails or answers slowly.
#include <gtest/gtest.h>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/session_service.h"
#include "services/transcript/transcript_processor.h"
#include "support/devserver_process.h"
#include "support/test_support.h"
#include "support/ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;
using testing::wait_until;

// Each test gets its own server, facade and viewer. Members are destroyed in reverse order, so the
// facade goes before the server it talks to.
struct Pipeline : ::testing::Test {
  DevServerProcess server;
  std::unique_ptr<TranscriptionAPI> api;
  json viewer;

  void SetUp() override {
    FacadeConfig cfg;
    cfg.ws_port = testing::free_loopback_port();
    cfg.host = host::FakeWebviewHost::create();
    cfg.os = Os::Linux;
    cfg.device_id = "02:00:00:00:00:12";
    cfg.cloud.server_url = server.api_url();
    api = std::make_unique<TranscriptionAPI>(cfg);
    auto r = api->call("login_to_server", {DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD});
    ASSERT_EQ(r["success"], true) << r;
    ASSERT_EQ(api->call("start_broadcast")["success"], true);
    viewer = api->session->create_viewer("观众甲");
    ASSERT_FALSE(viewer.is_null());
    // Set before any batch is delivered, since lines are stored under the viewer that is current;
    // WithoutViewerNothingIsStored takes it away again.
    api->session->set_current_viewer_id(viewer);
    api->ensure_runtime_services_started();
    // The batches below come straight from the test, as a running recording's clients would
    // deliver them; the processor drops batches while no recording runs.
    api->transcript->set_is_running_fn([] { return true; });
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so the facade may
    // not exist yet.
    if (api) api->ws->stop();
  }
  // Call it after SetUp has started the runtime services, as it asks for the port really bound.
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is only
  // recorded here and the caller must check the pointer.
  std::unique_ptr<testing::WsTestClient> client() {
    testing::WsTestClientOptions o;
    o.port = static_cast<uint16_t>(api->ws->bound_port());
    std::string error;
    auto c = testing::WsTestClient::connect(o, &error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  // Reads the server's database directly. Ordering by id gives the order of insertion, which lets
  // the tests compare rows by index with the lines they sent.
  json stored_rows() {
    return server.query("SELECT item_id, speaker, text FROM transcripts WHERE viewer_id = " + viewer.dump() +
                        " ORDER BY id");
  }
};

TEST_F(Pipeline, LinesArriveOnceAsEventsAndAreStoredSimplifiedUnderTheViewer) {
  // The client connects before the first batch, so that no event is sent while nobody listens.
  auto ws = client();
  ASSERT_TRUE(ws);
  auto cb = api->transcript->create_callback("0", "主播");
  // The true and false at the end mark a finished and a pending segment; only the finished one may
  // become a line.
  cb("", {{"這是第一句", 0.0, 1.0, true}, {"正在說", 1.0, 1.5, false}});
  cb("", {{"這是第一句", 0.0, 1.0, true}});  // delivered again: no second line
  cb("", {{"第二句話", 1.0, 2.0, true}});
  std::vector<json> updates;
  // Other event types are skipped. If the repeated batch produced an event of its own, updates[1]
  // would be the first sentence again and the text check below would fail.
  while (updates.size() < 2) {
    auto m = ws->read(10s);
    ASSERT_TRUE(m) << "no transcript_update";
    auto ev = json::parse(*m);
    if (ev["type"] == "transcript_update") updates.push_back(ev["data"]);
  }
  EXPECT_EQ(updates[0]["text"], "这是第一句");
  EXPECT_EQ(updates[1]["text"], "第二句话");
  EXPECT_EQ(updates[0]["viewer_id"], viewer);
  ASSERT_TRUE(wait_until([&] { return stored_rows().size() == 2; }, 10000ms)) << stored_rows();
  auto rows = stored_rows();
  EXPECT_EQ(rows[0]["text"], "这是第一句");
  // The event and the stored row carry the same id, so one can be matched to the other.
  EXPECT_EQ(rows[0]["item_id"], updates[0]["id"]);
  EXPECT_EQ(rows[1]["text"], "第二句话");
  EXPECT_EQ(rows[1]["speaker"], "主播");
  // Four segments went in, but the repeat and the pending text add no line, which leaves two.
  EXPECT_EQ(api->transcript->full_transcript().size(), 2u);
}

TEST_F(Pipeline, FailedAndSlowRequestsKeepEveryLineInOrder) {
  // Two failures, then a slow answer: the first line is retried, the others wait behind it.
  server.add_fault({{"method", "POST"}, {"path", "/transcripts"}, {"status", 500}, {"count", 2}});
  server.add_fault({{"method", "POST"}, {"path", "/transcripts"}, {"delay_ms", 300}, {"count", 3}});
  auto cb = api->transcript->create_callback("0", "主播");
  const std::vector<std::string> texts = {"一句", "两句", "三句", "四句"};
  // Text and times differ for each line (0.0 to 0.5, then 1.0 to 1.5, up to 3.0 to 3.5), so none
  // can pass for a repeat of another.
  for (size_t i = 0; i < texts.size(); ++i) cb("", {{texts[i], double(i), i + 0.5, true}});
  // The wait also ends on too many rows, so a line stored twice by a retry shows up as a wrong
  // count in the next assertion.
  ASSERT_TRUE(wait_until([&] { return stored_rows().size() >= texts.size(); }, 30000ms)) << stored_rows();
  auto rows = stored_rows();
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(rows[i]["text"], texts[i]);
  // Polled, because a row can be visible in the database before the sender has taken in the answer
  // to its request.
  EXPECT_TRUE(wait_until([&] { return api->transcript->unsent_line_count() == 0; }));
}

TEST_F(Pipeline, WithoutViewerNothingIsStored) {
  api->session->set_current_viewer_id(nullptr);
  auto cb = api->transcript->create_callback("0", "主播");
  cb("", {{"没有观众", 0.0, 1.0, true}});
  // Waiting for the line in the local transcript shows that the batch was processed, so the zero
  // counts below do not just come from looking too early.
  ASSERT_TRUE(wait_until([&] { return api->transcript->full_transcript().size() == 1; }));
  // No request at all may go out; an empty table alone would also fit a request that the server
  // refused.
  EXPECT_EQ(server.count_requests("POST", "/transcripts"), 0);
  EXPECT_TRUE(server.query("SELECT id FROM transcripts").empty());
}

TEST_F(Pipeline, FrontendCallsConvertSaveAndClear) {
  EXPECT_EQ(api->call("to_simplified", {"軟體"}), "软体");
  // ".." names a parent directory, not a file, and the call must answer false.
  EXPECT_EQ(api->call("save_transcript", {".."}), false);
  // Clearing succeeds even though no line was ever added.
  EXPECT_EQ(api->call("clear_transcript"), true);
  EXPECT_TRUE(api->transcript->full_transcript().empty());
  EXPECT_EQ(api->call("get_overlay_html").get<std::string>().find("<title>实时字幕</title>") != std::string::npos, true);
  // The fixture never creates an overlay window, so the toggle reports an error and stays
  // invisible instead of opening one.
  EXPECT_EQ(api->call("toggle_overlay"), (json{{"visible", false}, {"error", "悬浮窗未初始化"}}));
}

}  // namespace
}  // namespace orvalis
