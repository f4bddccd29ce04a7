#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/static_files.h"

namespace orvalis::net {
namespace {

TEST(DecodeUrlPath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases{
      {"/", "/"},
      {"/assets/x.js", "/assets/x.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/a+b", "/a+b"},  // '+' is a space only in forms
      {"/%2e%2e/x", "/../x"},
      {"/%2E%2e/x", "/../x"},
      {"/x%00.js", std::string("/x\0.js", 6)},
      {"/%E4%B8%AD.html", "/\xE4\xB8\xAD.html"},
      {"/100%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%g0", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_url_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvalis::net
