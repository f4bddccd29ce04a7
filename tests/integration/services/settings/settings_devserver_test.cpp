// Audio and application settings through the facade's calls, stored on the devserver.
#include <gtest/gtest.h>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "services/bridge/transcription_api.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

// Each test gets a new facade and a new account on one server process shared by the whole suite,
// so settings saved by one test cannot show up in another. Writes go through the facade's calls,
// while stored() reads the settings table directly; that separates the text a save really wrote
// from the values a load converts it back to. A test calls login() first, because a save without a
// token returns false and a load gives "{}".
class SettingsOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::DevServerProcess(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    FacadeConfig cfg;
    cfg.ws_port = 0;
    cfg.device_id = "02:00:00:00:00:01";
    cfg.cloud.server_url = server_->api_url();
    cfg.host = host_;
    cfg.os = Os::Linux;
    api_ = std::make_unique<TranscriptionAPI>(cfg);
    // The counter is static because gtest builds a new fixture object for each test; a plain
    // member would start over and ask the shared server for the same account again. The accounts
    // run settings1, settings2 and so on.
    static int n = 0;
    account_ = "settings" + std::to_string(++n) + "@example.test";
    server_->add_user(account_, "pw-123456");
  }
  void login() { ASSERT_EQ(api_->call("login_to_server", json::array({account_, "pw-123456"}))["success"], true); }
  // What the server holds for this account: group -> key -> stored text.
  json stored() const {
    json out = json::object();
    // The join limits the rows to this test's account, since the table also holds those of earlier
    // tests. With no rows the result is an empty object.
    for (auto& row : server_->query("SELECT s.grp, s.key, s.value FROM settings s JOIN users u ON u.id = s.user_id "
                                    "WHERE u.account = '" + account_ + "'"))
      out[row["grp"].get<std::string>()][row["key"].get<std::string>()] = row["value"];
    return out;
  }

  static testing::DevServerProcess* server_;
  // Declared before api_, so the facade is destroyed while the fixture still holds the host.
  std::shared_ptr<host::FakeWebviewHost> host_ = host::FakeWebviewHost::create();
  std::unique_ptr<TranscriptionAPI> api_;
  std::string account_;
};

testing::DevServerProcess* SettingsOnServer::server_ = nullptr;

TEST_F(SettingsOnServer, AppSettingsRoundTripAsTextOnTheServer) {
  login();
  json sent = {{"theme", "dark"}, {"fontSize", 16}, {"名字", "主播小王"}, {"layout", {{"left", 0.25}, {"panels", {"a", "b"}}}}};
  EXPECT_EQ(api_->call("save_app_settings", json::array({sent.dump()})), true);
  auto s = stored();
  EXPECT_EQ(s["app"]["theme"], "dark");
  // A value that is not text is stored as its JSON dump, so the number 16 becomes the text "16",
  // and layout below becomes a JSON document in one column.
  EXPECT_EQ(s["app"]["fontSize"], "16");
  EXPECT_EQ(s["app"]["名字"], "主播小王");  // a text value is kept as it is
  EXPECT_EQ(json::parse(s["app"]["layout"].get<std::string>()), sent["layout"]);

  // Only the keys sent change.
  EXPECT_EQ(api_->call("save_app_settings", json::array({json{{"theme", "light"}}.dump()})), true);
  // Planted directly in the table, because a save would not leave such text for a nested value.
  // The user id is looked up from the account, the only key the test has.
  server_->exec("INSERT INTO settings (user_id, grp, key, value, updated_at) SELECT id, 'app', 'note', '不是 JSON {', 'x' "
                "FROM users WHERE account = '" + account_ + "'");
  server_->exec("INSERT INTO settings (user_id, grp, key, value, updated_at) SELECT id, 'app', 'empty', '', 'x' "
                "FROM users WHERE account = '" + account_ + "'");
  auto loaded = json::parse(api_->call("load_app_settings").get<std::string>());
  EXPECT_EQ(loaded["theme"], "light");
  // The load parses each stored text as JSON, so "16" is a number again; text that does not parse,
  // such as light or the planted note, comes back unchanged.
  EXPECT_EQ(loaded["fontSize"], 16);
  EXPECT_EQ(loaded["名字"], "主播小王");
  EXPECT_EQ(loaded["layout"], sent["layout"]);
  EXPECT_EQ(loaded["note"], "不是 JSON {");
  EXPECT_TRUE(loaded["empty"].is_null());
}

TEST_F(SettingsOnServer, AudioSettingsAreStoredAsEscapedJsonAndComeBackAsGiven) {
  login();
  json sent = {{"selectedDevices", {{"mic", 3}, {"loopback", nullptr}}}, {"speakerNames", {{"mic", "主播"}}}};
  EXPECT_EQ(api_->call("save_audio_settings", json::array({sent.dump()})), true);
  auto s = stored();
  EXPECT_EQ(s["audio"]["speakerNames"], R"({"mic":"\u4e3b\u64ad"})");
  EXPECT_EQ(json::parse(s["audio"]["selectedDevices"].get<std::string>()), sent["selectedDevices"]);
  const std::string loaded = api_->call("load_audio_settings").get<std::string>();
  EXPECT_EQ(json::parse(loaded), sent);
  EXPECT_NE(loaded.find("主播"), std::string::npos);  // characters as they are toward the page

  // Missing parts are stored as empty objects.
  EXPECT_EQ(api_->call("save_audio_settings", json::array({"{}"})), true);
  EXPECT_EQ(json::parse(api_->call("load_audio_settings").get<std::string>()),
            (json{{"selectedDevices", json::object()}, {"speakerNames", json::object()}}));
  // Unparsable input is refused without a request.
  log::Capture cap;
  EXPECT_EQ(api_->call("save_audio_settings", json::array({"{not json"})), false);
  EXPECT_TRUE(cap.contains("[ERROR] 保存音频设置失败: "));
}

TEST_F(SettingsOnServer, TheTokenArgumentStandsInForALogin) {
  // A second facade logs in; this one has no login of its own but is handed the token.
  login();
  const std::string token = *api_->auth->server_token();
  FacadeConfig cfg;
  cfg.ws_port = 0;
  cfg.device_id = "02:00:00:00:00:02";
  cfg.cloud.server_url = server_->api_url();
  cfg.host = host::FakeWebviewHost::create();
  cfg.os = Os::Linux;
  TranscriptionAPI other(cfg);
  EXPECT_EQ(other.call("save_app_settings", json::array({R"({"theme":"blue"})"})), false);
  EXPECT_EQ(other.call("save_app_settings", json::array({R"({"theme":"blue"})", token})), true);
  EXPECT_EQ(json::parse(other.call("load_app_settings", json::array({token})).get<std::string>())["theme"], "blue");
  // The token counts only for the call it is passed to: after two successful calls with it, a call
  // without it still finds no login.
  EXPECT_EQ(other.call("load_app_settings"), "{}");

  // A token the server refuses: logged, no login reaction.
  log::Capture cap;
  // The caller gets the same "{}" as without a login, so only the log tells the two apart.
  EXPECT_EQ(other.call("load_app_settings", json::array({"not-a-token"})), "{}");
  EXPECT_TRUE(cap.contains("[WARNING] ☁️ [加载] Token 失效"));
  EXPECT_EQ(other.call("save_audio_settings", json::array({"{}", "not-a-token"})), false);
  EXPECT_TRUE(cap.contains("[WARNING] ☁️ [保存] Token 失效"));
  EXPECT_FALSE(cap.contains("not-a-token"));
}

TEST_F(SettingsOnServer, OnTopIsStoredAndAppliedToTheMainWindow) {
  login();
  // This window exists before the first call below, yet that call returns false: set_window is
  // what makes it the main one.
  host::WindowOptions o;
  o.title = "Orvalis";
  auto main = host_->create_window(o);
  EXPECT_EQ(api_->call("set_window_on_top", json::array({true})), false);  // no main window yet
  EXPECT_EQ(stored()["app"]["window_on_top"], "true");                     // but saved
  api_->set_window(main);
  EXPECT_EQ(api_->call("set_window_on_top", json::array({false})), true);
  // Checking for "false" here ensures that the final "true" comes from the last call and not from
  // the first.
  EXPECT_EQ(stored()["app"]["window_on_top"], "false");
  EXPECT_EQ(api_->call("set_window_on_top", json::array({true})), true);
  // The window change goes through the host's UI queue, so it is drained before the state is read.
  ASSERT_TRUE(host_->wait_ui_idle());
  EXPECT_TRUE(host_->window_state(main)->on_top);
  EXPECT_EQ(stored()["app"]["window_on_top"], "true");
}

}  // namespace
}  // namespace orvalis
