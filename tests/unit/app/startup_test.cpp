/*
 * Runs the program's start from configuration to UI loop inside the test process, with hooks in
 * place of the windows, the loop and the Windows API. A SimProcess plays one packaged Windows
 * program; several of them share a SimulatedWindowsSystem and so see each other's mutexes and
 * windows. The tests then check what was built, logged and written, and in which order. The
 * working folder, the log file, the environment variables and startup_state() are real and belong
 * to the whole test process, so they have to be put back or closed between starts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/logging.h"
#include "app/runtime_dirs.h"
#include "app/startup.h"
#include "core/log.h"
#include "platform/simulated_windows_api.h"
#include "services/audio/transcription_client.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Opening the folder with an error code makes a missing folder yield an empty list instead of an
// exception. Tests use this to show that a start wrote no log.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// One simulated Windows "process" of the packaged program, with its own per-user folders.
struct SimProcess {
  // Each instance has its own api and folders on top of a system it may share, so calls and log
  // files can be told apart per process.
  SimulatedWindowsApi api;
  TempDir root;
  StartupHooks hooks;
  std::string environment;
  // Set by the hooks below; they tell how far a start got.
  bool built_main_window = false;
  bool ran_loop = false;

  // The hooks capture this, so the object has to stay where it was constructed and must not be
  // copied or moved.
  SimProcess(std::shared_ptr<SimulatedWindowsSystem> sys, std::string env = "production")
      : api(std::move(sys)), environment(std::move(env)) {
    fs::create_directories(root.path() / "res");
    fs::create_directories(root.path() / "home");
    hooks.os = Os::Windows;
    hooks.windows = &api;
    EnvMap e;
    // Staging is refused without both URLs. Production needs no variables, since the packaged
    // layout already leads to it.
    if (environment == "staging") {
      e = {{"APP_ENV", "staging"}, {"SERVER_URL", "https://s/api"}, {"FRONTEND_URL", "https://s/desktop/"}};
    }
    hooks.settings_source = SettingsSource{RuntimeLayout{true, root.path() / "res"}, e};
    PathContext p;
    p.os = Os::Windows;
    p.home = root.path() / "home";
    // Unlike res and home, this folder is not created here, so what lies under it was made by the
    // start.
    p.localappdata = (root.path() / "local").string();
    hooks.paths = p;
    hooks.build_main_window = [this] {
      built_main_window = true;
      // The window carries the display name as its title, because a later instance looks for the
      // first one's window by that title.
      api.create_window(get_app_identity(environment).display_name);
      return false;
    };
    hooks.run_ui_loop = [this](bool) { ran_loop = true; };
  }
  fs::path local() const { return root.path() / "local"; }
  fs::path cwd_after;  // the packaged start moves to the home folder; start() moves back
  // Records the folder the start moved to and then goes back, so that the next start is not
  // affected. If run_program throws, the way back is left to the fixture's TearDown.
  int start() {
    char arg0[] = "orvalis";
    char* argv[] = {arg0, nullptr};
    auto before = fs::current_path();
    int status = run_program(1, argv, hooks);
    cwd_after = fs::current_path();
    fs::current_path(before);
    return status;
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = fs::current_path(); }
  void TearDown() override {
    // The log file is open for the whole process, so it would otherwise still be open when the
    // next test starts.
    close_log_file();
    fs::current_path(cwd_);  // the packaged start moves to the home folder
  }
  // The framework builds a new fixture for each test, so no mutex or window is carried over from
  // one test to the next.
  std::shared_ptr<SimulatedWindowsSystem> sys_ = std::make_shared<SimulatedWindowsSystem>();

 private:
  fs::path cwd_;
};

TEST_F(StartupTest, SecondStartRestoresFirstWindowAndExitsWithoutLog) {
  // Never terminated in this test, so its mutex stays held and its window stays open through all
  // the cases.
  SimProcess first(sys_);
  ASSERT_EQ(first.start(), 0);
  ASSERT_TRUE(first.ran_loop);
  ASSERT_EQ(files_under(first.local()).size(), 1u);  // the first start's log
  WinHwnd main_window = first.api.FindWindowW("Orvalis");
  ASSERT_NE(main_window, 0u);

  // Each case brings the first window into a state that the second start has to undo; the checks
  // after it are the same for all three.
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"minimised", [&] { first.api.ShowWindow(main_window, WIN_SW_MINIMIZE); }},
      {"hidden", [&] { first.api.ShowWindow(main_window, WIN_SW_HIDE); }},
      {"behind another", [&] { first.api.SetForegroundWindow(first.api.create_window("记事本")); }},
  };
  for (auto& c : cases) {
    c.arrange();
    SimProcess second(sys_);
    log::Capture cap;
    EXPECT_EQ(second.start(), 0) << c.name;
    auto w = sys_->window(main_window);
    EXPECT_FALSE(w->minimized) << c.name;
    EXPECT_TRUE(w->visible) << c.name;
    EXPECT_EQ(sys_->foreground(), main_window) << c.name;
    EXPECT_FALSE(second.built_main_window) << c.name;
    // The second instance leaves before it opens a log, so its own folder stays empty.
    EXPECT_TRUE(files_under(second.local()).empty()) << c.name;
    EXPECT_TRUE(cap.lines().empty()) << cap.text();  // nothing logged before the log exists
    second.api.terminate();
  }
}

TEST_F(StartupTest, SecondStartExitsWhenTheWindowTitleChanged) {
  SimProcess first(sys_);
  ASSERT_EQ(first.start(), 0);
  // The window can no longer be found by title, so the mutex alone has to show that an instance is
  // running.
  sys_->update_window(first.api.FindWindowW("Orvalis"), [](SimWindow& w) { w.title = "别的标题"; });
  SimProcess second(sys_);
  EXPECT_EQ(second.start(), 0);
  EXPECT_FALSE(second.built_main_window);
  EXPECT_TRUE(files_under(second.local()).empty());
}

TEST_F(StartupTest, FailingSystemCallsLetTheStartGoOn) {
  // raise chooses between a call that returns failure and one that throws, and the two are worded
  // differently in the log. The first instance is really running, yet a check that can't be
  // completed must not keep the user from starting, so each row expects a full start.
  struct Case {
    const char* call;
    bool raise;
    const char* logged;  // expected line of the second check, "" for none
  } cases[] = {
      {"CreateMutexW", false, "单例检查失败: CreateMutexW 失败 (错误码 5)"},
      {"CreateMutexW", true, "单例检查失败: CreateMutexW failed (error 5)"},
      {"GetLastError", true, "✅ 单例检查通过，继续启动"},
      {"FindWindowW", true, "✅ 单例检查通过，继续启动"},
      {"ShowWindow", true, "✅ 单例检查通过，继续启动"},
  };
  SimProcess first(sys_);
  ASSERT_EQ(first.start(), 0);
  for (auto& c : cases) {
    SimProcess second(sys_);
    // A count of -1 keeps the call failing, so the early check and the second one both meet the
    // error. The early check runs before the log exists, so the expected line comes from the
    // second.
    second.api.fail(c.call, {.error_code = WIN_ERROR_ACCESS_DENIED, .raise = c.raise, .times = -1});
    log::Capture cap;
    EXPECT_EQ(second.start(), 0) << c.call;
    EXPECT_TRUE(second.built_main_window) << c.call;
    EXPECT_TRUE(second.ran_loop) << c.call;
    EXPECT_EQ(files_under(second.local()).size(), 1u) << c.call;
    EXPECT_TRUE(cap.contains(c.logged)) << c.call << "\n" << cap.text();
    EXPECT_TRUE(cap.contains("应用启动完成")) << c.call;
    // The next pass opens a log in another folder, and each pass expects exactly one file in its
    // own.
    close_log_file();
    second.api.terminate();
  }
}

TEST_F(StartupTest, SecondCheckFindsInstanceThePreflightMissed) {
  for (bool with_window : {true, false}) {
    SimulatedWindowsApi other(sys_);
    // The other instance is made from bare calls, which allows the case where the mutex is held
    // but no window exists yet.
    other.CreateMutexW(false, "Global\\Corvane_SingleInstance_Mutex");
    if (with_window) other.create_window("Orvalis");
    SimProcess p(sys_);
    // Just the first CreateMutexW fails. The preflight therefore lets the start pass, and the
    // second check, made once the log is open, gets an answer and finds the other instance.
    p.api.fail("CreateMutexW", {.error_code = WIN_ERROR_ACCESS_DENIED, .raise = false, .times = 1});
    log::Capture cap;
    EXPECT_EQ(p.start(), 0);
    EXPECT_FALSE(p.built_main_window);
    EXPECT_TRUE(cap.contains("⚠️ 检测到已有实例在运行，尝试激活窗口..."));
    // The window decides only which message is logged; the start ends with status 0 and builds
    // nothing in both passes.
    EXPECT_EQ(cap.contains("✅ 已激活现有窗口"), with_window);
    EXPECT_EQ(cap.contains("⚠️ 未找到窗口，但检测到实例在运行"), !with_window);
    close_log_file();
    other.terminate();
    p.api.terminate();
  }
}

TEST_F(StartupTest, StagingAndProductionRunSideBySide) {
  SimProcess prod(sys_);
  ASSERT_EQ(prod.start(), 0);
  SimProcess staging(sys_, "staging");
  log::Capture cap;
  EXPECT_EQ(staging.start(), 0);
  EXPECT_TRUE(staging.built_main_window);
  EXPECT_TRUE(cap.contains("✅ 单例检查通过，继续启动"));
  EXPECT_TRUE(cap.contains("========== Orvalis 内测 启动 =========="));
  // Each mutex is open once: the two programs use different names, so neither sees the other as an
  // earlier instance.
  EXPECT_EQ(sys_->mutex_open_count("Global\\Corvane_Beta_SingleInstance_Mutex"), 1);
  EXPECT_EQ(sys_->mutex_open_count("Global\\Corvane_SingleInstance_Mutex"), 1);
  auto logs = files_under(staging.local());
  ASSERT_EQ(logs.size(), 1u);
  // The folder is named after the identity, so the logs of the two environments don't mix.
  EXPECT_EQ(logs[0].parent_path(), staging.local() / "Orvalis 内测" / "Logs");
}

TEST_F(StartupTest, PackagedStartMovesToHomeAndLogsIt) {
  SimProcess p(sys_);
  log::Capture cap;
  ASSERT_EQ(p.start(), 0);
  // The system reports the working folder with symbolic links resolved, and the temporary folder
  // may lie behind one. The log line below shows the path as configured.
  EXPECT_EQ(p.cwd_after, fs::canonical(p.root.path() / "home"));
  EXPECT_TRUE(cap.contains("工作目录: " + (p.root.path() / "home").string()));
  // The log stays in the per-user folder.
  auto logs = files_under(p.local());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].parent_path(), p.local() / "Orvalis" / "Logs");
  EXPECT_EQ(startup_state().log_file_path, logs[0]);
}

TEST_F(StartupTest, ReleaseClosesTheMutexOnce) {
  SimulatedWindowsApi api(sys_);
  // Used on its own here, without run_program, so that taking and releasing the mutex can be
  // repeated.
  SingleInstanceGuard guard(Os::Windows, &api, get_app_identity("production"));
  guard.preflight();
  ASSERT_TRUE(guard.holds_handle());
  log::Capture cap;
  guard.release();
  EXPECT_FALSE(guard.holds_handle());
  EXPECT_EQ(sys_->mutex_open_count("Global\\Corvane_SingleInstance_Mutex"), 0);
  EXPECT_EQ(cap.count("✅ 已释放单例互斥锁"), 1u);
  guard.release();  // nothing held: nothing to do
  EXPECT_EQ(cap.count("✅ 已释放单例互斥锁"), 1u);

  // Takes the mutex again, because release() returns early when nothing is held and would not
  // reach the failing CloseHandle.
  guard.preflight();
  api.fail("CloseHandle", {.error_code = WIN_ERROR_INVALID_HANDLE, .raise = false, .times = 1});
  guard.release();
  // A failed close is logged and not thrown, so it can't stop a shutdown or relaunch.
  EXPECT_TRUE(cap.contains("释放单例互斥锁失败: CloseHandle 失败 (错误码 6)"));

  // The guard gets a working api on purpose: an unchanged call count then shows that it chose by
  // system and not because the api was missing.
  SingleInstanceGuard linux_guard(Os::Linux, &api, get_app_identity("production"));
  auto before = api.calls().size();
  linux_guard.preflight();
  linux_guard.ensure();
  linux_guard.release();
  EXPECT_EQ(api.calls().size(), before);  // off Windows the guard touches nothing
}

TEST_F(StartupTest, RelaunchOnWindowsStartsChildWithoutConsoleAfterReleasingTheMutex) {
  SimulatedWindowsApi api(sys_);
  SingleInstanceGuard guard(Os::Windows, &api, get_app_identity("production"));
  guard.preflight();
  RelaunchRequest req;
  req.os = Os::Windows;
  req.windows = &api;
  req.executable = "C:/Program Files/Orvalis/Orvalis.exe";
  // The second argument contains a blank and must reach the child as one element.
  req.arguments = {"--a", "b c"};
  // The marker starts as "0", so the "1" found in the child below must have been written by the
  // relaunch; PATH has to pass through as it is.
  req.environment = {{"PATH", "C:/Windows"}, {"CORVANE_CERT_RESTARTED", "0"}};
  req.working_dir = "C:/Users/u";
  req.guard = &guard;
  log::Capture cap;
  relaunch_process(req, "根证书已更新");
  auto started = api.started_processes();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].argv, (std::vector<std::string>{"C:/Program Files/Orvalis/Orvalis.exe", "--a", "b c"}));
  EXPECT_EQ(started[0].env.at("CORVANE_CERT_RESTARTED"), "1");
  EXPECT_EQ(started[0].env.at("PATH"), "C:/Windows");
  EXPECT_EQ(started[0].working_dir, "C:/Users/u");
  EXPECT_TRUE(cap.contains("✅ 已释放单例互斥锁"));
  EXPECT_TRUE(cap.contains("🔄 准备重启应用: 根证书已更新"));
  // The release comes before the start, so the child's guard lets it through.
  auto calls = api.calls();
  auto close_at = std::find(calls.begin(), calls.end(), "CloseHandle");
  auto start_at = std::find(calls.begin(), calls.end(), "start_process_without_console");
  // If the child started while the mutex was still held, it would take its parent for a running
  // instance and leave.
  EXPECT_LT(close_at, start_at);
  // Shares sys_ with the parent, so it would meet a mutex that was still open.
  SimulatedWindowsApi child(sys_);
  SingleInstanceGuard child_guard(Os::Windows, &child, get_app_identity("production"));
  EXPECT_NO_THROW(child_guard.preflight());
  EXPECT_TRUE(child_guard.holds_handle());

  // A child that can't be started is an error for the caller. The guard holds nothing by now, so
  // the release inside this second call has nothing to do.
  api.set_start_process_result(false);
  EXPECT_THROW(relaunch_process(req, "again"), std::runtime_error);
}

TEST_F(StartupTest, FatalHandlerLogsAndPrintsTheError) {
  TempDir root;
  StartupHooks hooks;
  hooks.os = Os::Linux;
  hooks.settings_source = SettingsSource{RuntimeLayout{true, root.path()}, {}};
  PathContext p;
  p.os = Os::Linux;
  p.home = root.path();
  hooks.paths = p;
  // The error comes from the window step, late enough for the log to be open, so the message can
  // be expected there as well as on the console.
  hooks.build_main_window = []() -> bool { throw std::runtime_error("窗口创建失败"); };
  log::Capture cap;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  char arg0[] = "orvalis";
  char* argv[] = {arg0, nullptr};
  int status = run_program(1, argv, hooks);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // Standard output carries exactly one line; the stack trace goes to standard error.
  EXPECT_EQ(out, "致命错误: 窗口创建失败\n");
  EXPECT_NE(err.find("Stack trace:"), std::string::npos);
  EXPECT_TRUE(cap.contains("[ERROR] 致命错误: 窗口创建失败"));
  EXPECT_FALSE(cap.contains("应用启动完成"));

  // A requested end passes through the handler unchanged.
  EXPECT_THROW(run_with_fatal_handler([] { throw ProcessExit(0); }), ProcessExit);
  EXPECT_EQ(run_with_fatal_handler([] {}), 0);
}

TEST_F(StartupTest, ErrorPageReplacesTheMainWindow) {
  TempDir root;
  StartupHooks hooks;
  hooks.os = Os::Linux;
  hooks.settings_source = SettingsSource{RuntimeLayout{true, root.path()}, {}};
  PathContext p;
  p.os = Os::Linux;
  p.home = root.path();
  hooks.paths = p;
  std::optional<ErrorWindowRequest> shown;
  bool built = false;
  // Optional, so that a loop that never ran can be told from one that ran with false.
  std::optional<bool> loop_devtools;
  // Returning a page instead of nothing means the preparation failed. The start then goes on with
  // an error window, so the user sees the reason.
  hooks.prepare_secure_socket = [] { return std::optional<std::string>("<p>证书准备失败</p>"); };
  hooks.show_error_window = [&](const ErrorWindowRequest& s) { shown = s; };
  hooks.build_main_window = [&] {
    built = true;
    // Would ask for true, so the false seen by the loop can't have come from here.
    return true;
  };
  hooks.run_ui_loop = [&](bool devtools) { loop_devtools = devtools; };
  log::Capture cap;
  char arg0[] = "orvalis";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(run_program(1, argv, hooks), 0);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Orvalis");
  EXPECT_EQ(shown->html, "<p>证书准备失败</p>");
  EXPECT_EQ(shown->width, 860);
  EXPECT_EQ(shown->height, 640);
  EXPECT_EQ(shown->min_width, 760);
  EXPECT_EQ(shown->min_height, 540);
  EXPECT_TRUE(shown->resizable);
  EXPECT_EQ(shown->background, "#f7f2ef");
  EXPECT_FALSE(shown->developer_tools);
  EXPECT_FALSE(built);
  EXPECT_EQ(loop_devtools, false);
  EXPECT_TRUE(cap.contains("❌ 启动前置检查失败，显示阻塞错误页"));
  EXPECT_EQ(startup_state().startup_error_page, "<p>证书准备失败</p>");
  auto text = cap.text();
  // The failure is noted first and the start still counts as complete, since the loop runs with
  // the error page.
  EXPECT_LT(text.find("❌ 启动前置检查失败"), text.find("应用启动完成"));
}

TEST_F(StartupTest, EnvFilesAreInTheEnvironmentBeforeTheWebviewHostIsMadeAndLoggedAfterIt) {
  SimProcess p(sys_);
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the start reads it.
  std::ofstream(p.root.path() / "res" / ".env") << "ORVALIS_STARTUP_ENV_MARK=from-file\nDESKTOP_FRONTEND_MODE=LOCAL \n";
  testing::ScopedEnv mark("ORVALIS_STARTUP_ENV_MARK", std::nullopt);
  testing::ScopedEnv mode("DESKTOP_FRONTEND_MODE", "remote");
  std::optional<std::string> seen_by_guard;
  // Reads the real environment at the moment the hook runs, which shows whether the import had
  // already happened.
  p.hooks.install_bridge_guard = [&] {
    const char* v = std::getenv("ORVALIS_STARTUP_ENV_MARK");
    seen_by_guard = v ? std::optional<std::string>(v) : std::nullopt;
    log::info("bridge guard installed");
  };
  log::Capture cap;
  ASSERT_EQ(p.start(), 0);
  EXPECT_EQ(seen_by_guard, "from-file");
  // The hosting mode is resolved once from the imported value and written back normalised.
  EXPECT_EQ(startup_state().frontend_mode, "local");
  EXPECT_STREQ(std::getenv("DESKTOP_FRONTEND_MODE"), "local");
  auto text = cap.text();
  // find() returns the largest value when nothing matches, and the comparison below would then
  // pass without the line being there.
  ASSERT_NE(text.find("环境变量加载成功: "), std::string::npos);
  // The variables are set before the hook runs, but the lines that report them come after it.
  EXPECT_LT(text.find("bridge guard installed"), text.find("环境变量加载成功: "));
}

// The recognition client's debug lines follow ORVALIS_ASR_DEBUG as the start finds it, the .env
// files included; each case starts from the other level, so a start that set nothing shows.
TEST_F(StartupTest, RecognitionLogLevelIsReadOnceAtTheStartWithTheEnvFilesApplied) {
  struct Case {
    std::optional<std::string> in_file, in_process;
    bool debug;
  };
  // In the last row the file says "0" and the process "1". The file wins, because the import
  // replaces existing variables. " YES " is trimmed and read without case.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"on", std::nullopt, true},
      {std::nullopt, " YES ", true},
      {"0", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_file.value_or("-") + " / " + c.in_process.value_or("-"));
    SimProcess p(std::make_shared<SimulatedWindowsSystem>());  // each a first start
    if (c.in_file) std::ofstream(p.root.path() / "res" / ".env") << "ORVALIS_ASR_DEBUG=" << *c.in_file << "\n";
    testing::ScopedEnv env("ORVALIS_ASR_DEBUG", c.in_process);
    asr_log().set_level(c.debug ? log::Level::Info : log::Level::Debug);
    ASSERT_EQ(p.start(), 0);
    EXPECT_EQ(asr_log().enabled(log::Level::Debug), c.debug);
    // Debug lines are switched on in addition to Info, which stays on in each case.
    EXPECT_TRUE(asr_log().enabled(log::Level::Info));
    close_log_file();
  }
  // The logger is shared by the whole process, so its level is put back for later tests.
  asr_log().set_level(log::Level::Info);
}

// Settings are loaded first, so a bad port must end the start before any hook, window or mutex is
// involved.
TEST_F(StartupTest, BadConfigurationStopsBeforeEverything) {
  TempDir root;
  StartupHooks hooks;
  hooks.os = Os::Windows;
  SimulatedWindowsApi api(sys_);
  hooks.windows = &api;
  hooks.settings_source = SettingsSource{RuntimeLayout{false, root.path()}, {{"WS_PORT", "abc"}}};
  bool bridge = false;
  hooks.install_bridge_guard = [&] { bridge = true; };
  ::testing::internal::CaptureStderr();
  char arg0[] = "orvalis";
  char* argv[] = {arg0, nullptr};
  int status = run_program(1, argv, hooks);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  // The whole output is the message of the settings error, with neither the prefix nor the stack
  // trace of the fatal handler.
  EXPECT_EQ(err, "WS_PORT must be an integer, got \"abc\"\n");
  EXPECT_FALSE(bridge);
  EXPECT_TRUE(api.calls().empty());  // not even the single-instance guard ran
}

TEST(RuntimeDirs, CreatedOnFirstUse) {
  TempDir root;
  PathContext p;
  p.os = Os::Linux;
  p.home = root.path();
  auto dir = get_runtime_data_dir(p, "Orvalis");
  EXPECT_EQ(dir, root.path() / ".local/share/Orvalis");
  EXPECT_TRUE(fs::is_directory(dir));
  // The folder holds data of one user, so access is limited to the owner, which is mode 0700.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  // home stays set, so the result shows that the Windows branch builds on localappdata instead.
  p.os = Os::Windows;
  p.localappdata = (root.path() / "L").string();
  EXPECT_TRUE(fs::is_directory(get_runtime_data_dir(p, "Orvalis 内测")));
  EXPECT_TRUE(fs::is_directory(root.path() / "L" / "Orvalis 内测"));
}

}  // namespace
}  // namespace orvalis
