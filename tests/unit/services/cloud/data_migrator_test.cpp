// Where the legacy database of each system and packaging lives.
#include "services/cloud/data_migrator.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

namespace fs = std::filesystem;

TEST(LegacyDbPath, PerSystemAndPackaging) {
  PathContext win;
  win.os = Os::Windows;
  win.home = "C:/Users/主播";
  win.appdata = "C:/Users/主播/AppData/Roaming";
  // Only home is set here and for Linux, so both data directories must be derived from it.
  PathContext mac;
  mac.os = Os::MacOS;
  mac.home = "/Users/host";
  PathContext linux_ctx;
  linux_ctx.os = Os::Linux;
  linux_ctx.home = "/home/host";
  // With the first field false, the database sits under the last field, "/work", in a data folder;
  // the cases with true use the system's per-user directory instead.
  EXPECT_EQ(DataMigrator::get_db_path({false, linux_ctx, "Orvalis", "/work"}), fs::path("/work/data/app_data.db"));
  // The non-ASCII user name must come through unchanged.
  EXPECT_EQ(DataMigrator::get_db_path({true, win, "Orvalis", "/"}), fs::path("C:/Users/主播/AppData/Roaming/Orvalis/app_data.db"));
  EXPECT_EQ(DataMigrator::get_db_path({true, mac, "Orvalis", "/"}),
            fs::path("/Users/host/Library/Application Support/Orvalis/app_data.db"));
  EXPECT_EQ(DataMigrator::get_db_path({true, linux_ctx, "Orvalis", "/"}), fs::path("/home/host/.local/share/Orvalis/app_data.db"));
}

}  // namespace
}  // namespace orvalis
