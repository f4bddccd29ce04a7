#include "net/url.h"

#include <gtest/gtest.h>

namespace orvalis::net {
namespace {

TEST(UrlOrigin, WritesWhatLocationOriginWould) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:8080/index.html?ws_port=1#x", "http://127.0.0.1:8080"},
      {"HTTPS://App.Example/desktop/", "https://app.example"},
      {"https://app.example:443/", "https://app.example"},
      {"http://app.example:80", "http://app.example"},
      {"https://app.example:8443", "https://app.example:8443"},
      {"http://[::1]:5173/", "http://[::1]:5173"},
      {"http://user:pw@app.example/", "http://app.example"},
      {"file:///etc/hostname", std::nullopt},
      {"gopher://app.example/", std::nullopt},
      {"about:blank", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(UrlOrigin, MembershipComparesWholeOrigins) {
  const std::vector<std::string> origins{"http://127.0.0.1:5173"};
  EXPECT_TRUE(origin_in("http://127.0.0.1:5173/a?b", origins));
  EXPECT_FALSE(origin_in("http://127.0.0.1:5174/", origins));
  EXPECT_FALSE(origin_in("http://localhost:5173/", origins));
  EXPECT_FALSE(origin_in("https://127.0.0.1:5173/", origins));
  EXPECT_FALSE(origin_in("http://127.0.0.1:5173.evil.example/", origins));
}

}  // namespace
}  // namespace orvalis::net
