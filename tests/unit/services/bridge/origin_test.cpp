#include <gtest/gtest.h>

#include "services/bridge/ws_service.h"

namespace orvalis {
namespace {

TEST(CanonicalOrigin, NormalisesSchemeHostAndDefaultPorts) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://localhost", "http://localhost:80"},
      {"https://App.Example.com/", "https://app.example.com:443"},
      {"https://app.example.com:443/path?q=1#f", "https://app.example.com:443"},
      {"HTTPS://app.example.com:0443", "https://app.example.com:443"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]:80"},
      {"  http://127.0.0.1:18080  ", "http://127.0.0.1:18080"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"localhost:5173", std::nullopt},
      {"http://", std::nullopt},
      {"http://user@evil.example", std::nullopt},
      {"http://host:99999", std::nullopt},
      {"http://host:12a", std::nullopt},
      {"file://", std::nullopt},
      {"chrome-extension://abc", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(canonical_origin(c.in), c.out) << c.in;
}

TEST(CanonicalOrigin, AllowListComparesExactly) {
  WSService svc(0);
  svc.set_allowed_origins({"https://app.example.com/index.html"});
  svc.add_allowed_origin("not an origin");
  EXPECT_TRUE(svc.origin_allowed("https://app.example.com"));
  EXPECT_FALSE(svc.origin_allowed("https://app.example.com.evil"));
  EXPECT_FALSE(svc.origin_allowed("https://evil.app.example.com"));
  EXPECT_FALSE(svc.origin_allowed("http://app.example.com"));
  EXPECT_FALSE(svc.origin_allowed("not an origin"));
}

}  // namespace
}  // namespace orvalis
