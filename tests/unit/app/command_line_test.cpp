/*
 * Checks that answer_info_options answers help and version requests with text and status 0, and
 * leaves other arguments unanswered.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvalis {
namespace {

TEST(CommandLine, HelpAndVersionAreAnsweredAndEverythingElseGoesOn) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string starts_with;
  };
  const std::string version = std::string("orvalis ") + ORVALIS_VERSION + "\n";
  // With --version first and --help second the usage text is still expected: help wins.
  for (const auto& c : {Case{{"--help"}, 0, "Usage: orvalis"}, Case{{"-h"}, 0, "Usage: orvalis"},
                        Case{{"--version"}, 0, version}, Case{{"-V"}, 0, version},
                        Case{{"--version", "--help"}, 0, "Usage: orvalis"}, Case{{}, std::nullopt, ""},
                        Case{{"--something-else"}, std::nullopt, ""}}) {
    std::ostringstream out;
    EXPECT_EQ(answer_info_options(c.args, out), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str().substr(0, c.starts_with.size()), c.starts_with);
    // An empty starts_with matches whatever was printed, so silence needs a check of its own.
    if (!c.status) {
      EXPECT_TRUE(out.str().empty());
    }
  }
  EXPECT_EQ(version_text(), version);
  EXPECT_NE(usage_text().find("--version"), std::string::npos);
}

}  // namespace
}  // namespace orvalis
