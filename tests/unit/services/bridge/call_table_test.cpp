/*
 * Compares two fixed lists with what a freshly built facade reports: the calls the page may make
 * and the steps of the exit clean-up. Each test builds its own facade through make_facade and only
 * reads names and limits from it; no call or step is carried out. The calls are compared as a
 * sorted list, the steps in the order given.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "host/fake/fake_webview_host.h"
#include "services/bridge/transcription_api.h"

namespace orvalis {
namespace {

// Every frontend call the page may make, by family. A call is added here in the same change
// that registers it.
const std::vector<std::string> kExpectedCalls = {
    // bridge
    "start_runtime_services",
    "ensure_runtime_services_started",
    "start_websocket_server",
    "ws_broadcast",
    "stop_websocket_server",
    "set_shutdown_in_progress",
    "logout_from_server",
    // cloud
    "set_auth_token",
    "login_to_server",
    "record_logout_to_server",
    "create_session",
    "update_session",
    "get_sessions_by_month",
    "start_broadcast",
    "end_broadcast",
    "get_current_session_info",
    "get_current_session_id",
    "get_history_sessions",
    "get_session_danmaku_messages",
    "save_viewers_data",
    "save_onsite_viewers_data",
    "load_viewers_data",
    "notify_save_completed",
    "check_migration_status",
    "migrate_data_to_server",
    // settings
    "load_config",
    "save_config",
    "select_file",
    "save_audio_settings",
    "load_audio_settings",
    "save_app_settings",
    "load_app_settings",
    "set_window_opacity",
    "set_window_transparency",
    "set_window_on_top",
    // updates
    "get_current_version",
    "check_for_updates",
    "get_update_info",
    "download_and_install_update",
    "cancel_download",
    "restart_and_install",
    // audio
    "load_audio_devices",
    "get_audio_devices",
    "get_platform",
    "start_transcription",
    "stop_transcription",
    "start_audio_test",
    "stop_audio_test",
    "get_audio_test_status",
    "play_audio_test_tone",
    // windows
    "process_window_queue",
    // floating comment windows
    "show_danmaku_window",
    "toggle_danmaku_window",
    "hide_danmaku_window_on_view_switch",
    "show_douyin_danmaku_window",
    "toggle_douyin_danmaku_window",
    "hide_douyin_danmaku_window",
    "show_wechat_danmaku_window",
    "toggle_wechat_danmaku_window",
    "hide_wechat_danmaku_window",
    // live comments
    "start_danmaku",
    "stop_danmaku",
    "get_danmaku_status",
    "get_douyin_signature",
    "save_danmaku_url",
    "get_saved_danmaku_url",
    "mark_danmaku_user_read",
    // Douyin monitor
    "start_douyin_monitor",
    "stop_douyin_monitor",
    "get_douyin_monitor_status",
    "navigate_douyin_room",
    "get_douyin_capture_mode",
    "cycle_douyin_capture_mode",
    // transcript
    "to_simplified",
    "save_transcript",
    "clear_transcript",
    "toggle_overlay",
    "get_overlay_html",
    // wechat
    "start_wechat_monitor",
    "stop_wechat_monitor",
    "get_wechat_monitor_status",
    "on_wechat_api_response",
    "on_wechat_live_status_event",
    "show_wechat_backend_window",
    "clear_wechat_login_state_and_refresh",
    // AI
    "extract_student_background",
    "extract_question",
    "set_auto_extract_intervals",
    "generate_answer",
    "generate_answer_for_question",
    "extract_background_from_danmaku",
    "generate_answer_for_message",
    "cancel_answer_requests",
    "generate_ai_qa_answer",
    // douyin
    "on_douyin_raw_ws_data",
    "toggle_douyin_window",
    "refresh_douyin_page",
    "clear_douyin_cache",
};

// The exit clean-up's steps of what is built, in their order.
const std::vector<std::string> kExpectedExitSteps = {
    "取消回答请求",
    "停止录音",
    "停止弹幕",
    "停止 WebSocket 服务",
    "保存 session 结束时间",
    "记录退出登录",
    "销毁悬浮窗",
    "销毁抖音/视频号窗口",
};

// Builds a facade with a fake window host, a fixed device id and Linux as the system, so the
// result does not depend on the machine running the test. Port 0 names no fixed port, so a test
// cannot collide with a running program over one.
std::unique_ptr<TranscriptionAPI> make_facade() {
  FacadeConfig cfg;
  cfg.ws_port = 0;
  cfg.device_id = "02:00:00:00:00:01";
  cfg.cloud.server_url = "http://127.0.0.1:9/api";
  cfg.host = host::FakeWebviewHost::create();
  cfg.os = Os::Linux;
  return std::make_unique<TranscriptionAPI>(cfg);
}

TEST(CallTable, HoldsExactlyTheFrontendCalls) {
  auto api = make_facade();
  // Sorted in a copy, because the constant is grouped by family. The comparison holds only if
  // names() returns its names sorted too.
  auto expected = kExpectedCalls;
  std::sort(expected.begin(), expected.end());
  // Stops here on a name listed twice; otherwise the comparison below would fail on a long list
  // without saying why. After sorting, equal names are neighbours, which is what adjacent_find
  // looks for.
  ASSERT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end()) << "a name listed twice";
  // Equality of the whole lists fails both ways: on a registered call that is not listed and on a
  // listed call that is not registered.
  EXPECT_EQ(api->js_api()->names(), expected);
}

TEST(CallTable, ExitStepsRunInTheirOrder) {
  auto api = make_facade();
  std::vector<std::string> names;
  for (const auto& s : api->exit_steps()) names.push_back(s.name);
  // Not sorted, unlike the calls: a step moved to another place fails the test even when no step
  // is added or removed.
  EXPECT_EQ(names, kExpectedExitSteps);
  // Each step may take at most 0.15 s, the bound included. With the eight steps listed, run one
  // after another, the limits add up to at most 1.2 s; a new step adds to that.
  for (const auto& s : api->exit_steps()) EXPECT_LE(s.limit, seconds_d(0.15)) << s.name;
}

}  // namespace
}  // namespace orvalis
