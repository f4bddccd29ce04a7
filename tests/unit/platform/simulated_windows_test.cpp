#include <gtest/gtest.h>

#include "platform/simulated_windows_api.h"

namespace orvalis {
namespace {

TEST(SimulatedWindows, NamedMutexIsSharedAcrossProcesses) {
  auto sys = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi a(sys), b(sys);
  EXPECT_NE(a.pid(), b.pid());
  WinHandle ha = a.CreateMutexW(false, "Global\\M");
  ASSERT_NE(ha, 0u);
  EXPECT_EQ(a.GetLastError(), 0u);
  WinHandle hb = b.CreateMutexW(false, "Global\\M");
  ASSERT_NE(hb, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(b.GetLastError(), WIN_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(a.GetLastError(), 0u);  // the last error is per process
  EXPECT_EQ(sys->mutex_open_count("Global\\M"), 2);

  EXPECT_FALSE(b.CloseHandle(ha));  // not b's handle
  EXPECT_EQ(b.GetLastError(), WIN_ERROR_INVALID_HANDLE);
  EXPECT_TRUE(b.CloseHandle(hb));
  a.terminate();  // a process end closes its handles
  EXPECT_EQ(sys->mutex_open_count("Global\\M"), 0);
  b.CreateMutexW(false, "Global\\M");
  EXPECT_EQ(b.GetLastError(), 0u);
  b.CreateMutexW(false, "Global\\Other");
  EXPECT_EQ(b.GetLastError(), 0u);
}

TEST(SimulatedWindows, WindowTable) {
  auto sys = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi a(sys), b(sys);
  WinHwnd w1 = a.create_window("Orvalis");
  WinHwnd w2 = a.create_window("弹幕", false);
  EXPECT_EQ(b.FindWindowW("Orvalis"), w1);
  EXPECT_EQ(b.FindWindowW("Orvalis "), 0u);  // exact title only
  EXPECT_EQ(b.FindWindowW("弹幕"), w2);       // hidden windows are found too

  ASSERT_FALSE(b.ShowWindow(w1, WIN_SW_MINIMIZE) == false);  // was visible
  EXPECT_TRUE(sys->window(w1)->minimized);
  b.ShowWindow(w1, WIN_SW_RESTORE);
  EXPECT_FALSE(sys->window(w1)->minimized);
  EXPECT_TRUE(b.SetForegroundWindow(w1));
  EXPECT_EQ(sys->foreground(), w1);
  EXPECT_FALSE(b.IsWindowVisible(w2));
  b.ShowWindow(w2, WIN_SW_SHOW);
  EXPECT_TRUE(b.IsWindowVisible(w2));
  b.ShowWindow(w2, WIN_SW_HIDE);
  EXPECT_FALSE(b.IsWindowVisible(w2));

  uint32_t pid = 0;
  EXPECT_NE(b.GetWindowThreadProcessId(w2, &pid), 0u);
  EXPECT_EQ(pid, a.pid());
  std::vector<WinHwnd> seen;
  EXPECT_TRUE(b.EnumWindows([&](WinHwnd h) {
    seen.push_back(h);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<WinHwnd>{w1, w2}));
  seen.clear();
  b.EnumWindows([&](WinHwnd h) {
    seen.push_back(h);
    return false;
  });
  EXPECT_EQ(seen.size(), 1u);

  // Alpha only for layered windows.
  EXPECT_FALSE(a.SetLayeredWindowAttributes(w1, 0, 128, WIN_LWA_ALPHA));
  EXPECT_EQ(a.GetLastError(), WIN_ERROR_INVALID_PARAMETER);
  long style = a.GetWindowLongW(w1, WIN_GWL_EXSTYLE);
  EXPECT_EQ(a.SetWindowLongW(w1, WIN_GWL_EXSTYLE, style | WIN_WS_EX_LAYERED), style);
  EXPECT_TRUE(a.SetLayeredWindowAttributes(w1, 0, 128, WIN_LWA_ALPHA));
  EXPECT_EQ(sys->window(w1)->alpha, 128);
  EXPECT_TRUE(sys->window(w1)->layered_attributes_set);

  EXPECT_FALSE(a.ShowWindow(0xdead, WIN_SW_SHOW));
  EXPECT_EQ(a.GetLastError(), WIN_ERROR_INVALID_WINDOW_HANDLE);
  a.terminate();
  EXPECT_EQ(b.FindWindowW("Orvalis"), 0u);
  EXPECT_EQ(sys->foreground(), 0u);
}

TEST(SimulatedWindows, FailureInjection) {
  auto sys = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi a(sys);
  a.fail("CreateMutexW", {.error_code = WIN_ERROR_ACCESS_DENIED, .raise = false, .times = 1});
  EXPECT_EQ(a.CreateMutexW(false, "M"), 0u);
  EXPECT_EQ(a.GetLastError(), WIN_ERROR_ACCESS_DENIED);
  EXPECT_NE(a.CreateMutexW(false, "M"), 0u);  // only once
  a.fail("FindWindowW", {.error_code = 127, .raise = true, .times = -1});
  EXPECT_THROW(a.FindWindowW("x"), WindowsApiError);
  EXPECT_THROW(a.FindWindowW("x"), WindowsApiError);
  a.clear_failures();
  EXPECT_EQ(a.FindWindowW("x"), 0u);
  auto calls = a.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "FindWindowW"), 3);
}

TEST(SimulatedWindows, ProcessesFilesAndCertutil) {
  auto sys = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi a(sys);
  EXPECT_TRUE(a.start_process_without_console({"C:/app/orvalis.exe", "--x"}, {{"A", "1"}}, "C:/work"));
  ASSERT_EQ(a.started_processes().size(), 1u);
  EXPECT_EQ(a.started_processes()[0].argv[1], "--x");
  EXPECT_EQ(a.started_processes()[0].env.at("A"), "1");
  EXPECT_EQ(a.started_processes()[0].working_dir, "C:/work");
  a.set_start_process_result(false);
  EXPECT_FALSE(a.start_process_without_console({"x"}, {}, ""));

  EXPECT_TRUE(a.open_with_default_action("C:/tmp/setup.exe"));
  EXPECT_EQ(a.opened_files(), std::vector<std::string>{"C:/tmp/setup.exe"});

  EXPECT_NE(a.run_certutil({"-user", "-store", "Root"}, std::chrono::seconds(5)).exit_code, 0);  // no handler: not found
  a.set_certutil_handler([](const std::vector<std::string>& args) {
    return WinProcessResult{0, "store " + args.back()};
  });
  auto r = a.run_certutil({"-user", "-store", "Root"}, std::chrono::seconds(5));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "store Root");
  EXPECT_EQ(a.certutil_calls().size(), 2u);
}

}  // namespace
}  // namespace orvalis
