#include "platform/private_files.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvalis {
namespace {

TEST(PrivateFiles, FoldersAndFilesLeftReadableByOthersAreMadePrivate) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  auto root = tmp.path() / "data";
  make_private_dir(root / "webview");
  EXPECT_EQ(fs::status(root / "webview").permissions(), fs::perms::owner_all);
  tmp.write("data/webview/webkit/cookies.sqlite", "c");
  tmp.write("data/webview/webkit/data/localstorage/x.localstorage", "s");
  tmp.write("outside.txt", "o");
  fs::permissions(tmp.path() / "outside.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(root / "webview/webkit/cookies.sqlite", fs::perms::all);
  fs::create_symlink(tmp.path() / "outside.txt", root / "webview/link");
  make_tree_private(root / "webview");
  for (auto& p : {root / "webview/webkit", root / "webview/webkit/data", root / "webview/webkit/data/localstorage"})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  for (auto& p : {root / "webview/webkit/cookies.sqlite", root / "webview/webkit/data/localstorage/x.localstorage"})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;
  // A link is not followed out of the tree.
  EXPECT_NE(fs::status(tmp.path() / "outside.txt").permissions() & fs::perms::others_read, fs::perms::none);
}

}  // namespace
}  // namespace orvalis
