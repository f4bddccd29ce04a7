#include "services/transcript/opencc_library.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalis {
namespace {

// An OpenCC that cannot be opened, or a library that is not OpenCC, is an OpenCcError naming
// the reason; a later attempt tries again.
TEST(OpenCcLibrary, AMissingOrForeignLibraryIsAnOpenCcError) {
  struct Case {
    const char* library;
    const char* reason;
  };
  const Case cases[] = {
      {"libopencc-not-here.so.1.1", "libopencc-not-here.so.1.1"},
      {"/nonexistent/libopencc.so.1.1", "/nonexistent/libopencc.so.1.1"},
      {"libz.so.1", "opencc_open"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      try {
        OpenCcConverter converter("t2s.json", c.library);
      } catch (const OpenCcError& e) {
        error = e.what();
      }
      EXPECT_EQ(error.rfind("无法加载 OpenCC: ", 0), 0u) << c.library << ": " << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.library << ": " << error;
    }
  }
}

TEST(OpenCcLibrary, AnUnknownConfigurationIsAnOpenCcError) {
  std::string error;
  try {
    OpenCcConverter converter("no-such-config.json");
  } catch (const OpenCcError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("no-such-config.json"), std::string::npos) << error;
}

TEST(OpenCcLibrary, TraditionalTextBecomesSimplified) {
  const OpenCcConverter t2s("t2s.json");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"這個軟體很好用", "这个软体很好用"},
      {"", ""},
      {"plain ASCII 123", "plain ASCII 123"},
      {"已经是简体", "已经是简体"},
      {"直播間觀眾說：謝謝！", "直播间观众说：谢谢！"},
  };
  for (const auto& c : cases) EXPECT_EQ(t2s.convert(c.in), c.out) << c.in;
  // The converter is shared by the transcript's threads.
  EXPECT_EQ(t2s.convert(std::string(4000, 'a') + "體"), std::string(4000, 'a') + "体");
}

}  // namespace
}  // namespace orvalis
