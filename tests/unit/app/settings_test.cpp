/*
 * Checks how settings are worked out from a runtime layout, a map of environment variables and up
 * to four .env files, and how they are then published. Most cases go through load(), which writes
 * the files into a temporary folder and passes load_settings an explicit variable map, so each
 * case states its own input. Some later cases touch state of the whole process instead:
 * import_env_files writes the real environment, while install_settings and
 * replace_volcengine_settings change a shared record. The rest cover the neighbours of the
 * settings: layout detection, the identity per environment and the .env parser.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/env_file.h"
#include "app/identity.h"
#include "app/settings.h"
#include "core/log.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// An empty member means the file is not written at all, so a file that exists but has no content
// can't be expressed here; a test that needs one has to write it through its TempDir.
struct Files {
  std::string base;     // content of .env, "" = no file
  std::string env_dev;  // .env.development
  std::string env_stg;  // .env.staging
  std::string env_prod; // .env.production
};

// Lets a table row build its Files inline when just the base file matters.
Files base_only(std::string base) {
  Files f;
  f.base = std::move(base);
  return f;
}

// The files have to be on disk before load_settings runs, because it finds them through the
// layout's folder. The caller owns the TempDir, so it can still compare env_file_paths() with
// dir.path() after the call.
Settings load(const TempDir& dir, bool packaged, const Files& files, EnvMap env = {}) {
  if (!files.base.empty()) dir.write(".env", files.base);
  if (!files.env_dev.empty()) dir.write(".env.development", files.env_dev);
  if (!files.env_stg.empty()) dir.write(".env.staging", files.env_stg);
  if (!files.env_prod.empty()) dir.write(".env.production", files.env_prod);
  return load_settings(SettingsSource{RuntimeLayout{packaged, dir.path()}, std::move(env)});
}

TEST(Settings, NoFilesPackagedIsProduction) {
  TempDir dir;
  Settings s = load(dir, true, {});
  EXPECT_EQ(s.environment(), "production");
  EXPECT_TRUE(s.is_prod());
  // app_env keeps what was configured, here nothing. environment() fills the gap from the layout,
  // and a packaged layout gives production.
  EXPECT_FALSE(s.app_env.has_value());
  EXPECT_EQ(s.server_url, "https://app.orvalis.example/api");
  EXPECT_EQ(s.frontend_url, "https://app.orvalis.example/desktop/");
  // ws_scheme is still "auto" here, so the scheme follows the frontend URL: https leads to wss.
  EXPECT_EQ(s.resolve_ws_scheme(), "wss");
  EXPECT_TRUE(s.should_use_secure_websocket());
  EXPECT_FALSE(s.should_show_debug_buttons());
  EXPECT_EQ(s.identity().display_name, "Orvalis");
  EXPECT_TRUE(s.env_file_paths().empty());
  EXPECT_EQ(s.ws_port, 8765);
  EXPECT_EQ(s.ws_scheme, "auto");
  EXPECT_EQ(s.volcengine_asr_url, "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel");
  EXPECT_EQ(s.dify_api_url, "https://api.dify.ai/v1");
}

// The same empty input as the case before, with packaged turned off. That alone switches the
// fallback environment, and with it the URLs, the debug buttons and, through the http frontend,
// the WebSocket scheme.
TEST(Settings, NoFilesFromSourceTreeIsDevelopment) {
  TempDir dir;
  Settings s = load(dir, false, {});
  EXPECT_EQ(s.environment(), "development");
  EXPECT_EQ(s.server_url, "http://localhost:3005/api");
  EXPECT_EQ(s.frontend_url, "http://localhost:5173");
  EXPECT_EQ(s.resolve_ws_scheme(), "ws");
  EXPECT_TRUE(s.should_show_debug_buttons());
}

// A row can supply its value through a file or through the variable map, which shows that a rule
// holds whichever source the value came from.
struct ErrorCase {
  const char* name;
  Files files;
  EnvMap env;
  const char* message;
};

TEST(Settings, RuleViolationsCarryTheirMessage) {
  // The port rows pin down which of two messages applies. An empty value is an error and does not
  // mean the default. 70000 would turn into 4464 if cut to 16 bits, so the range has to be checked
  // before narrowing. The 20-digit value exceeds 64 bits, yet it must be reported as out of range
  // and not as text that is no integer.
  const ErrorCase cases[] = {
      {"staging only server", {}, {{"APP_ENV", "staging"}, {"SERVER_URL", "https://s.example/api"}},
       "APP_ENV=staging requires explicit SERVER_URL and FRONTEND_URL"},
      {"staging nothing", base_only("APP_ENV=staging\n"), {}, "APP_ENV=staging requires explicit SERVER_URL and FRONTEND_URL"},
      {"bad app env", {}, {{"APP_ENV", "qa"}}, "APP_ENV must be one of: development, staging, production"},
      {"bad app env in file", base_only("APP_ENV=test\n"), {}, "APP_ENV must be one of: development, staging, production"},
      {"empty ws scheme", {}, {{"WS_SCHEME", ""}}, "WS_SCHEME must be one of: auto, ws, wss"},
      {"blank ws scheme", {}, {{"WS_SCHEME", "  "}}, "WS_SCHEME must be one of: auto, ws, wss"},
      {"http ws scheme", base_only("WS_SCHEME=http\n"), {}, "WS_SCHEME must be one of: auto, ws, wss"},
      {"port text", {}, {{"WS_PORT", "eighty"}}, "WS_PORT must be an integer, got \"eighty\""},
      {"port float", {}, {{"WS_PORT", "8765.5"}}, "WS_PORT must be an integer, got \"8765.5\""},
      {"port empty", {}, {{"WS_PORT", ""}}, "WS_PORT must be an integer, got \"\""},
      {"port zero", {}, {{"WS_PORT", "0"}}, "WS_PORT must be between 1 and 65535, got \"0\""},
      {"port negative", {}, {{"WS_PORT", "-1"}}, "WS_PORT must be between 1 and 65535, got \"-1\""},
      {"port above range", {}, {{"WS_PORT", "65536"}}, "WS_PORT must be between 1 and 65535, got \"65536\""},
      {"port wraps", base_only("WS_PORT=70000\n"), {}, "WS_PORT must be between 1 and 65535, got \"70000\""},
      {"port huge", {}, {{"WS_PORT", "99999999999999999999"}},
       "WS_PORT must be between 1 and 65535, got \"99999999999999999999\""},
  };
  for (auto& c : cases) {
    // A new folder for each row keeps the files of one row out of the next.
    TempDir dir;
    try {
      load(dir, false, c.files, c.env);
      // Reached when load returned normally. ADD_FAILURE does not end the test, so the remaining
      // rows still run; an exception of another type would leave the loop.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(Settings, PrecedenceEnvironmentOverEnvFileOverBaseOverDefault) {
  TempDir dir;
  Files f;
  // Each key is set in a different number of layers. SERVER_URL appears in all three, WS_PORT in
  // both files, and FRONTEND_URL and DIFY_API_URL in the base file alone, so each expectation
  // below isolates one step of the order.
  f.base = "SERVER_URL=http://base/api\nFRONTEND_URL=http://base-front\nWS_PORT=1111\nDIFY_API_URL=http://base-dify\n";
  f.env_dev = "SERVER_URL=http://envfile/api\nWS_PORT=2222\n";
  // Nothing sets APP_ENV and the layout is unpackaged, so the environment is development and
  // .env.development is the second file.
  Settings s = load(dir, false, f, {{"SERVER_URL", "http://process/api"}});
  EXPECT_EQ(s.server_url, "http://process/api");     // process beats both files
  EXPECT_EQ(s.ws_port, 2222);                         // environment file beats base
  EXPECT_EQ(s.frontend_url, "http://base-front");     // base beats default
  EXPECT_EQ(s.dify_api_url, "http://base-dify");
  EXPECT_EQ(s.volcengine_asr_url, "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel");  // default
  // An assertion that stops the test, because the next two lines index the list. The order is base
  // file first, then the environment file that overrides it.
  ASSERT_EQ(s.env_file_paths().size(), 2u);
  EXPECT_EQ(s.env_file_paths()[0], dir.path() / ".env");
  EXPECT_EQ(s.env_file_paths()[1], dir.path() / ".env.development");
}

// Key matching ignores case in the files as well as in the variable map, while the values are
// taken as written.
TEST(Settings, KeysMatchWithoutCase) {
  TempDir dir;
  Files f;
  f.base = "server_url=http://lower/api\nWs_Port=3333\n";
  Settings s = load(dir, false, f, {{"frontend_url", "http://proc-lower"}, {"Dify_Api_Key", "k"}});
  EXPECT_EQ(s.server_url, "http://lower/api");
  EXPECT_EQ(s.ws_port, 3333);
  EXPECT_EQ(s.frontend_url, "http://proc-lower");
  EXPECT_EQ(s.dify_api_key, "k");
}

TEST(Settings, StagingWrittenWithCapitalAndBlankInBaseFile) {
  TempDir dir;
  Files f;
  // "Staging " has to be trimmed and lower-cased before it is used to build a file name, or
  // .env.staging would not be found and the two URLs that staging requires would be missing.
  f.base = "APP_ENV=Staging \n";
  f.env_stg = "SERVER_URL=https://stg.example/api\nFRONTEND_URL=https://stg.example/desktop/\n";
  // Would win over nothing but the defaults if it were read; it is here to show that the
  // unpackaged fallback no longer applies once the base file names an environment.
  f.env_dev = "SERVER_URL=http://wrong/api\n";
  Settings s = load(dir, false, f);
  EXPECT_EQ(s.environment(), "staging");
  EXPECT_EQ(s.server_url, "https://stg.example/api");
  EXPECT_EQ(s.identity().display_name, "Orvalis 内测");
  EXPECT_EQ(s.identity().windows_mutex_name, "Global\\Corvane_Beta_SingleInstance_Mutex");
  EXPECT_TRUE(s.should_show_debug_buttons());
  EXPECT_EQ(s.env_file_paths().back(), dir.path() / ".env.staging");
}

TEST(Settings, ProcessAppEnvDiffersFromBaseFile) {
  // The file list follows the base file; environment, defaults and identity follow APP_ENV.
  TempDir dir;
  Files f;
  f.env_dev = "DIFY_API_KEY=from-dev\n";
  f.env_prod = "DIFY_API_KEY=from-prod\n";
  Settings s = load(dir, false, f, {{"APP_ENV", "PRODUCTION"}});
  EXPECT_EQ(s.environment(), "production");
  // There is no base file and the layout is unpackaged, so the values are read from
  // .env.development even though the process asks for production.
  EXPECT_EQ(s.dify_api_key, "from-dev");
  EXPECT_EQ(s.server_url, "https://app.orvalis.example/api");
  ASSERT_EQ(s.env_file_paths().size(), 1u);
  EXPECT_EQ(s.env_file_paths()[0], dir.path() / ".env.production");
}

TEST(Settings, WsSchemeValues) {
  struct Case {
    const char* raw;
    const char* field;
    const char* resolved;  // development frontend is http
  } cases[] = {{"WSS", "wss", "wss"}, {" ws ", "ws", "ws"}, {"Auto", "auto", "ws"}};
  for (auto& c : cases) {
    TempDir dir;
    Settings s = load(dir, false, {}, {{"WS_SCHEME", c.raw}});
    EXPECT_EQ(s.ws_scheme, c.field) << c.raw;
    EXPECT_EQ(s.resolve_ws_scheme(), c.resolved) << c.raw;
  }
}

// The first argument replaces the frontend URL and the second gives the hosting mode. An explicit
// ws or wss in ws_scheme is decisive; under "auto" the local mode gives ws, and otherwise the URL
// decides.
TEST(Settings, ResolveWsSchemeByModeAndUrl) {
  Settings s;
  s.frontend_url = "https://app.orvalis.example/desktop/";
  EXPECT_EQ(s.resolve_ws_scheme(), "wss");
  // The mode is trimmed and compared without case, and it outweighs the https frontend URL.
  EXPECT_EQ(s.resolve_ws_scheme(std::nullopt, std::string(" LOCAL ")), "ws");
  EXPECT_EQ(s.resolve_ws_scheme(std::string("https://x/"), std::string("local")), "ws");
  // The remote mode forces nothing, so the http URL still gives ws.
  EXPECT_EQ(s.resolve_ws_scheme(std::string("http://127.0.0.1:5000/"), std::string("remote")), "ws");
  EXPECT_EQ(s.resolve_ws_scheme(std::string("HTTPS://x/")), "wss");
  EXPECT_EQ(s.resolve_ws_scheme(std::string("")), "wss");  // empty means none given
  s.ws_scheme = "ws";
  EXPECT_EQ(s.resolve_ws_scheme(std::string("https://x/")), "ws");
  EXPECT_FALSE(s.should_use_secure_websocket());
  s.ws_scheme = "wss";
  // Both arguments speak for ws here, and the explicit setting still wins.
  EXPECT_EQ(s.resolve_ws_scheme(std::string("http://x/"), std::string("local")), "wss");
  EXPECT_TRUE(s.should_use_secure_websocket());
}

TEST(Settings, ShowDebugButtonsValues) {
  // field has three states. An empty or blank text leaves it unset, and then the environment
  // decides: shown in development, hidden in production. "2" counts as true, so the test for
  // numbers is not limited to 1.
  struct Case {
    const char* raw;
    std::optional<bool> field;
    bool dev, prod;
  } cases[] = {
      {"Off", false, false, false}, {"2", true, true, true},   {"", std::nullopt, true, false},
      {" yes ", true, true, true},  {"NO", false, false, false}, {"0", false, false, false},
      {"true", true, true, true},   {"on", true, true, true},   {"   ", std::nullopt, true, false},
  };
  for (auto& c : cases) {
    // APP_ENV is not set, so the packaged flag alone picks production or development.
    for (bool packaged : {false, true}) {
      TempDir dir;
      Settings s = load(dir, packaged, {}, {{"SHOW_DEBUG_BUTTONS", c.raw}});
      EXPECT_EQ(s.show_debug_buttons, c.field) << "'" << c.raw << "'";
      EXPECT_EQ(s.should_show_debug_buttons(), packaged ? c.prod : c.dev) << "'" << c.raw << "' packaged=" << packaged;
    }
  }
}

TEST(Settings, PortAcceptsIntegerTextWithinTheTcpRange) {
  // Blanks around the number and a leading plus are accepted. 1 and 65535 are the ends of the
  // range; their neighbours 0 and 65536 are refused in the error table above.
  for (auto [raw, port] : {std::pair{" 9000 ", 9000}, std::pair{"+8080", 8080}, std::pair{"1", 1}, std::pair{"65535", 65535}}) {
    TempDir dir;
    EXPECT_EQ(load(dir, false, {}, {{"WS_PORT", raw}}).ws_port, port) << raw;
  }
}

TEST(Settings, EnvFilePaths) {
  TempDir dir;
  // Neither file exists at this point, so the two helpers only put a path together.
  // env_file_paths() differs: it lists files that are there.
  EXPECT_EQ(get_base_env_file_path(dir.path()), dir.path() / ".env");
  EXPECT_EQ(get_env_file_path("staging", dir.path()), dir.path() / ".env.staging");
  dir.write(".env.production", "X=1\n");
  Settings s = load(dir, true, {});
  ASSERT_EQ(s.env_file_paths().size(), 1u);  // no base file: only the environment file
  EXPECT_EQ(s.env_file_paths()[0], dir.path() / ".env.production");
}

TEST(Settings, ImportCopiesEveryFileIntoTheProcessEnvironment) {
  TempDir dir;
  dir.write(".env", "ORVALIS_T_A=base\nORVALIS_T_B=base\nDESKTOP_FRONTEND_MODE=local\nDIFY_API_KEY=secret-base\n");
  dir.write(".env.development", "ORVALIS_T_B=dev\n");
  // The import changes the real process environment, so each of the four names used in the files
  // is put under a ScopedEnv first. Two start with a value that differs from the file, two start
  // unset.
  ScopedEnv a("ORVALIS_T_A", "process"), b("ORVALIS_T_B", std::nullopt), m("DESKTOP_FRONTEND_MODE", "remote"),
      k("DIFY_API_KEY", std::nullopt);
  // The snapshot is taken after the ScopedEnv objects have set their values and before the import
  // replaces them.
  Settings s = load_settings(SettingsSource{RuntimeLayout{false, dir.path()}, current_environment()});
  log::Capture cap;
  auto loaded = import_env_files(s);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_STREQ(std::getenv("ORVALIS_T_A"), "base");  // files replace existing variables
  // Both files set this name. The import goes through them in list order, so "base" is written
  // first and then replaced by "dev".
  EXPECT_STREQ(std::getenv("ORVALIS_T_B"), "dev");
  EXPECT_STREQ(std::getenv("DESKTOP_FRONTEND_MODE"), "local");  // not a field, still imported
  EXPECT_TRUE(cap.contains("环境变量加载成功: " + (dir.path() / ".env").string()));
  EXPECT_TRUE(cap.contains("环境变量加载成功: " + (dir.path() / ".env.development").string()));
  EXPECT_FALSE(cap.contains("secret-base"));  // values never reach the log
}

// Having no files is an ordinary state: the import returns an empty list and logs a notice.
TEST(Settings, ImportWithoutFiles) {
  TempDir dir;
  Settings s = load(dir, false, {});
  log::Capture cap;
  EXPECT_TRUE(import_env_files(s).empty());
  EXPECT_TRUE(cap.contains("未找到可加载的 .env 文件，使用进程环境变量和默认配置"));
}

TEST(Settings, ProcessWideRecordAndCloudReplacement) {
  Settings s;
  s.frontend_url = "https://f/";
  s.volcengine_api_key = "local";
  // The free functions called below take no Settings object; they answer from the record installed
  // here.
  install_settings(s);
  EXPECT_EQ(settings().frontend_url, "https://f/");
  EXPECT_EQ(resolve_ws_scheme(), "wss");
  EXPECT_TRUE(should_use_secure_websocket());
  // ws_scheme is "auto" in the installed record, so the local mode can turn the https result into
  // ws.
  EXPECT_FALSE(should_use_secure_websocket(std::nullopt, std::string("local")));
  // Leaving out the URL selects the built-in address, while the key replaces "local" from the
  // installed record.
  replace_volcengine_settings("cloud-key", std::nullopt);
  EXPECT_EQ(volcengine_settings().api_key, "cloud-key");
  EXPECT_EQ(volcengine_settings().asr_url, std::string(DEFAULT_VOLCENGINE_ASR_URL));
  replace_volcengine_settings("cloud-key2", std::string("wss://asr.example/x"));
  EXPECT_EQ(volcengine_settings().asr_url, "wss://asr.example/x");
}

TEST(RuntimeLayout, InstalledPrefixVersusBuildTree) {
  TempDir prefix;
  prefix.write("bin/orvalis", "");
  std::filesystem::create_directories(prefix.path() / "share/orvalis/data");
  const auto src = std::filesystem::path("/src/tree");

  auto installed = detect_runtime_layout({}, prefix.path() / "bin/orvalis", src);
  EXPECT_TRUE(installed.packaged);
  EXPECT_EQ(installed.resource_dir, prefix.path() / "share/orvalis");

  // build/orvalis sits one level below the same prefix as bin/orvalis, so share/orvalis/data is
  // just as near. Its presence alone therefore must not count as an installation.
  auto build_tree = detect_runtime_layout({}, prefix.path() / "build/orvalis", src);
  EXPECT_FALSE(build_tree.packaged);
  EXPECT_EQ(build_tree.resource_dir, src);

  // The two variables outweigh what the paths suggest, and the resource folder is taken as given.
  auto forced = detect_runtime_layout({{"ORVALIS_PACKAGED", "1"}, {"ORVALIS_RESOURCE_DIR", "/res"}},
                                      prefix.path() / "build/orvalis", src);
  EXPECT_TRUE(forced.packaged);
  EXPECT_EQ(forced.resource_dir, "/res");
  // "0" turns off the detection of a real installed prefix, and the resource folder then falls
  // back to the source tree.
  auto unforced = detect_runtime_layout({{"ORVALIS_PACKAGED", "0"}}, prefix.path() / "bin/orvalis", src);
  EXPECT_FALSE(unforced.packaged);
  EXPECT_EQ(unforced.resource_dir, src);
}

// The names of the two identities have to differ, the mutex name above all: it decides whether two
// programs count as the same instance.
TEST(AppIdentity, PerEnvironment) {
  const AppIdentity prod = get_app_identity("production");
  EXPECT_EQ(prod.display_name, "Orvalis");
  EXPECT_EQ(prod.app_storage_name, "Orvalis");
  EXPECT_EQ(prod.executable_name, "Orvalis");
  EXPECT_EQ(prod.windows_mutex_name, "Global\\Corvane_SingleInstance_Mutex");
  EXPECT_EQ(prod.mac_bundle_identifier, "com.orvalis.desktop");

  const AppIdentity stg = get_app_identity("staging");
  EXPECT_EQ(stg.display_name, "Orvalis 内测");
  EXPECT_EQ(stg.app_storage_name, "Orvalis 内测");
  EXPECT_EQ(stg.executable_name, "Orvalis 内测");
  EXPECT_EQ(stg.windows_mutex_name, "Global\\Corvane_Beta_SingleInstance_Mutex");
  EXPECT_EQ(stg.mac_bundle_identifier, "com.orvalis.desktop.beta");

  // Anything that is not staging gets the production identity, unknown and blank names included.
  // "Production" passes through this fallback too, so it does not prove that case is ignored; the
  // " STAGING " line below does.
  for (auto name : {"development", "", "  ", "qa", "Production"}) EXPECT_EQ(get_app_identity(name), prod) << name;
  EXPECT_EQ(get_app_identity(std::nullopt), prod);
  EXPECT_EQ(get_app_identity(" STAGING "), stg);
}

TEST(EnvFile, Format) {
  // The byte order mark must be skipped, or the first line would not start with "#". In E the "#"
  // follows a blank and starts a comment; in F it touches the text and stays. Double quotes decode
  // \" and \n and may span lines, while single quotes keep "#". A line without "=" is dropped, and
  // ${A} is not expanded.
  auto e = parse_env_text(
      "\xEF\xBB\xBF# comment\n"
      "A=1\n"
      "  export B = two words  \n"
      "C='single # kept'\n"
      "D=\"dq \\\"x\\\"\\nline\"\n"
      "E=value # trailing comment\n"
      "F=url#fragment\n"
      "no equals here\n"
      "G=\n"
      "H=\"multi\nline\"\r\n"
      "I=${A}\n");
  EnvEntries want = {{"A", "1"},       {"B", "two words"},        {"C", "single # kept"}, {"D", "dq \"x\"\nline"},
                     {"E", "value"},   {"F", "url#fragment"},     {"G", ""},              {"H", "multi\nline"},
                     {"I", "${A}"}};
  EXPECT_EQ(e, want);
}

TEST(Settings, DouyinStandInOrigins) {
  {
    TempDir dir;
    Settings s = load(dir, false, {});
    EXPECT_EQ(s.douyin_live_origin, "https://live.douyin.com");
    EXPECT_EQ(s.douyin_push_origin, "wss://webcast5-ws-web-lf.douyin.com");
  }
  {
    TempDir dir;
    // The capture starts before load, because load itself logs an origin that was overridden.
    log::Capture capture;
    Settings s = load(dir, false, base_only("ORVALIS_DOUYIN_LIVE_ORIGIN=http://127.0.0.1:4100\n"),
                      {{"ORVALIS_DOUYIN_PUSH_ORIGIN", "WS://127.0.0.1:4101"}});
    EXPECT_EQ(s.douyin_live_origin, "http://127.0.0.1:4100");
    EXPECT_EQ(s.douyin_push_origin, "ws://127.0.0.1:4101");
    EXPECT_TRUE(capture.contains("ORVALIS_DOUYIN_LIVE_ORIGIN=http://127.0.0.1:4100"));
  }
  // An origin is a scheme and host with an optional port. The three rows break this with a path,
  // with a scheme of the wrong kind and with no scheme.
  for (const char* bad : {"http://127.0.0.1:4100/live", "ws://127.0.0.1:1", "127.0.0.1:4100"}) {
    TempDir dir;
    EXPECT_THROW(load(dir, false, {}, {{"ORVALIS_DOUYIN_LIVE_ORIGIN", bad}}), SettingsError) << bad;
  }
  TempDir dir;
  // The push side is a WebSocket origin, so https is refused here just as ws is refused for the
  // live origin.
  EXPECT_THROW(load(dir, false, {}, {{"ORVALIS_DOUYIN_PUSH_ORIGIN", "https://push.example"}}), SettingsError);
}

TEST(Settings, WechatStandInOrigin) {
  {
    TempDir dir;
    EXPECT_EQ(load(dir, false, {}).wechat_origin, "https://channels.weixin.qq.com");
  }
  {
    TempDir dir;
    log::Capture capture;
    // The scheme is lower-cased before the value is stored, and the log line shows the stored
    // form.
    Settings s = load(dir, false, base_only("ORVALIS_WECHAT_ORIGIN=HTTP://127.0.0.1:5180\n"));
    EXPECT_EQ(s.wechat_origin, "http://127.0.0.1:5180");
    EXPECT_TRUE(capture.contains("ORVALIS_WECHAT_ORIGIN=http://127.0.0.1:5180"));
  }
  // The same three kinds of bad value as for the live origin: a path, a WebSocket scheme and a
  // missing scheme.
  for (const char* bad : {"http://127.0.0.1:5180/platform", "ws://127.0.0.1:1", "127.0.0.1"}) {
    TempDir dir;
    EXPECT_THROW(load(dir, false, {}, {{"ORVALIS_WECHAT_ORIGIN", bad}}), SettingsError) << bad;
  }
}

}  // namespace
}  // namespace orvalis
