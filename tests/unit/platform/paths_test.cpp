#include <gtest/gtest.h>

#include "app/logging.h"
#include "platform/paths.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

PathContext ctx(Os os, std::optional<std::string> local = std::nullopt, std::optional<std::string> roaming = std::nullopt) {
  PathContext c;
  c.os = os;
  c.home = "/home/u";
  c.localappdata = std::move(local);
  c.appdata = std::move(roaming);
  return c;
}

TEST(Paths, WindowsDataFoldersAndFallbacks) {
  EXPECT_EQ(local_app_data_dir(ctx(Os::Windows, "C:/L")), fs::path("C:/L"));
  EXPECT_EQ(local_app_data_dir(ctx(Os::Windows)), fs::path("/home/u/AppData/Local"));
  EXPECT_EQ(local_app_data_dir(ctx(Os::Windows, "")), fs::path("/home/u/AppData/Local"));
  EXPECT_EQ(roaming_app_data_dir(ctx(Os::Windows, std::nullopt, "C:/R")), fs::path("C:/R"));
  EXPECT_EQ(roaming_app_data_dir(ctx(Os::Windows)), fs::path("/home/u/AppData/Roaming"));
}

TEST(Paths, RuntimeDataAndLogFoldersPerSystem) {
  struct Case {
    Os os;
    std::optional<std::string> local;
    const char* runtime;
    const char* packaged_logs;
  } cases[] = {
      {Os::Windows, "C:/L", "C:/L/Orvalis", "C:/L/Orvalis/Logs"},
      {Os::Windows, std::nullopt, "/home/u/AppData/Local/Orvalis", "/home/u/AppData/Local/Orvalis/Logs"},
      {Os::MacOS, std::nullopt, "/home/u/Library/Application Support/Orvalis", "/home/u/Library/Logs/Orvalis"},
      {Os::Linux, std::nullopt, "/home/u/.local/share/Orvalis", "/home/u/.Orvalis/logs"},
  };
  for (auto& c : cases) {
    auto p = ctx(c.os, c.local);
    EXPECT_EQ(runtime_data_dir_for(p, "Orvalis"), fs::path(c.runtime)) << os_name(c.os);
    EXPECT_EQ(packaged_log_dir_for(p, "Orvalis"), fs::path(c.packaged_logs)) << os_name(c.os);
    EXPECT_EQ(log_dir_for(p, "Orvalis", true, "/work/dir"), fs::path(c.packaged_logs)) << os_name(c.os);
    EXPECT_EQ(log_dir_for(p, "Orvalis", false, "/work/dir"), fs::path("/work/dir/logs")) << os_name(c.os);
  }
  EXPECT_EQ(packaged_log_dir_for(ctx(Os::Linux), "Orvalis 内测"), fs::path("/home/u/.Orvalis 内测/logs"));
}

TEST(Paths, ContextFromEnvironment) {
  auto win = PathContext::from_environment(Os::Windows, {{"USERPROFILE", "C:/Users/u"}, {"HOME", "/h"}, {"LOCALAPPDATA", "C:/L"}});
  EXPECT_EQ(win.home, fs::path("C:/Users/u"));
  EXPECT_EQ(win.localappdata, "C:/L");
  EXPECT_FALSE(win.appdata.has_value());
  auto lin = PathContext::from_environment(Os::Linux, {{"USERPROFILE", "C:/Users/u"}, {"HOME", "/h"}});
  EXPECT_EQ(lin.home, fs::path("/h"));
  auto none = PathContext::from_environment(Os::Linux, {});
  EXPECT_FALSE(none.home.empty());  // the password database answers
}

}  // namespace
}  // namespace orvalis
