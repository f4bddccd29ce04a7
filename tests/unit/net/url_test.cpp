#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

#include "net/curl_library.h"
#include "platform/dynamic_library.h"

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


// Addresses that two readers could split differently, or that name the host in a form another
// reader would decode, have no origin: each of these passed as "localhost" somewhere.
TEST(UrlOrigin, HostileAddressesHaveNoOriginOrTheirRealOne) {
  const std::string nul_host("http://localhost\0.evil.example/", 31);
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  } cases[] = {
      // userinfo: the host is what follows the '@', and a second '@' is refused
      {"http://a@b/", "http://b"},
      {"http://localhost@evil.example/", "http://evil.example"},
      {"http://localhost:80@evil.example/", "http://evil.example"},
      {"http://user:p%4Fw@app.example/", "http://app.example"},
      {"http://a@b@c/", std::nullopt},
      {"http://us%zzer@app.example/", std::nullopt},
      {"http://us[er@app.example/", std::nullopt},
      {"http://@/", std::nullopt},
      // backslashes, which browsers read as '/'
      {"http://evil.example\\@localhost/", std::nullopt},
      {"http://localhost\\.evil.example/", std::nullopt},
      {"http:\\\\localhost/", std::nullopt},
      {"http://localhost/a\\b", std::nullopt},
      // escaped, foreign and look-alike hosts
      {"http://%6c%6f%63%61%6c%68%6f%73%74/", std::nullopt},
      {"http://local%2ehost/", std::nullopt},
      {"http://ex\xc3\xa4mple.com/", std::nullopt},
      {"http://a!b/", std::nullopt},
      {"http://a;b/", std::nullopt},
      {"http://localhost.evil.com/", "http://localhost.evil.com"},
      {"http://a_b.example/", "http://a_b.example"},
      {"http://h#x@evil.example", "http://h"},
      {"http://h/?@evil.example", "http://h"},
      {"http://evil.example#@h", "http://evil.example"},
      // empty hosts and missing authorities
      {"http:///path", std::nullopt},
      {"http://", std::nullopt},
      {"http://:8080/", std::nullopt},
      {"http://::1/", std::nullopt},
      {"http:app.example/", std::nullopt},
      {"http:/app.example/", std::nullopt},
      {"//app.example/", std::nullopt},
      {"1http://app.example/", std::nullopt},
      // ports
      {"http://h:0/", std::nullopt},
      {"http://h:65536/", std::nullopt},
      {"http://h:65535/", "http://h:65535"},
      {"http://h:00080/", "http://h"},
      {"http://h:/", "http://h"},
      {"http://h:-1/", std::nullopt},
      {"http://h:+80/", std::nullopt},
      {"http://h:0x50/", std::nullopt},
      {"http://h:80:80/", std::nullopt},
      {"http://h:99999999999999999999/", std::nullopt},
      {"https://EXAMPLE.com:443/", "https://example.com"},
      {"HTTP://EXAMPLE.com:443/", "http://example.com:443"},
      // control characters, spaces and DEL anywhere
      {"http://h /", std::nullopt},
      {" http://h/", std::nullopt},
      {"http://h\t/", std::nullopt},
      {"http://h\n.evil.example/", std::nullopt},
      {nul_host, std::nullopt},
      {"http://h/\x7f", std::nullopt},
      {"http://h/?a b", std::nullopt},
      // IPv6 literals, written in their shortest form
      {"http://[0:0:0:0:0:0:0:1]:5173/", "http://[::1]:5173"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:127.0.0.1]"},
      {"http://[::1/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://[::1]:0/", std::nullopt},
      {"http://[fe80::1%25eth0]/", std::nullopt},
      {"http://[v1.abc]/", std::nullopt},
      {"http://[127.0.0.1]/", std::nullopt},
      {"http://[::1]]/", std::nullopt},
      // IPv4 addresses in the forms browsers accept, and numbers that are none
      {"http://127.1/", "http://127.0.0.1"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1"},
      {"http://127.0.0.256/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://4294967296/", std::nullopt},
      {"http://evil.127/", std::nullopt},
      {"http://127.0.0.1.evil.example/", "http://127.0.0.1.evil.example"},
      // other schemes
      {"ws://app.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,x", std::nullopt},
      // sizes
      {"http://h/" + std::string(MAX_URL_LENGTH, 'a'), std::nullopt},
      {"http://" + std::string(MAX_URL_HOST_LENGTH + 1, 'a') + "/", std::nullopt},
      {"http://" + std::string(MAX_URL_HOST_LENGTH, 'a') + "/", "http://" + std::string(MAX_URL_HOST_LENGTH, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

// RFC 3986 5.4's examples against its base, then what the page's assets look like. Web
// addresses get "/" for an empty path ("//g" is "http://g/"), and a web address without a host
// ("http:g", read strictly) resolves to nothing.
TEST(ResolveUrl, ResolvesReferencesAsRfc3986Does) {
  struct Case {
    const char* base;
    const char* reference;
    std::optional<std::string> resolved;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
      {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
      {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
      {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
      {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
      {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
      {"http://a/b/c/d;p?q", "http:g", std::nullopt},
      {"http://127.0.0.1:9/app/", "assets/a.js", "http://127.0.0.1:9/app/assets/a.js"},
      {"http://127.0.0.1:9/app/", "assets/../../escape.txt", "http://127.0.0.1:9/escape.txt"},
      {"http://127.0.0.1:9/app/", "http://localhost:1/a.js", "http://localhost:1/a.js"},
      {"http://127.0.0.1:9/app/", "HTTP://Other.Example", "http://other.example/"},
      {"http://127.0.0.1:9/app/", "//evil.example/x", "http://evil.example/x"},
      {"http://127.0.0.1:9/app/", "http:/localhost:1/b.js", std::nullopt},
      {"http://127.0.0.1:9/app/", "https:/refx", std::nullopt},
      {"http://127.0.0.1:9/app/", "file:///etc/hostname", "file:///etc/hostname"},
      {"http://127.0.0.1:9/app/", "a b.js", std::nullopt},
      {"http://127.0.0.1:9/app/", "a\\..\\..\\b.js", std::nullopt},
      {"http://127.0.0.1:9/app/", "1a:b", std::nullopt},
      {"http://127.0.0.1:9/app/", "//a@b@c/", std::nullopt},
      {"http://127.0.0.1:9/app/", "///x", std::nullopt},
      {"http://127.0.0.1:9", "a.js", "http://127.0.0.1:9/a.js"},
      {"http://user@127.0.0.1:9/app/", "a.js", "http://user@127.0.0.1:9/app/a.js"},
      {"/app/", "a.js", std::nullopt},
      {"not a url", "a.js", std::nullopt},
      {"http:///app/", "a.js", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.reference), c.resolved) << c.base << " + " << c.reference;
}

TEST(ParseUrl, SplitsThePartsAndWritesThemBack) {
  auto u = parse_url("HTTPS://Me:pw@App.Example:8443/a/./b/../c?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "Me:pw");
  EXPECT_EQ(u->host, "app.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->str(), "https://Me:pw@app.example:8443/a/c?x=1&y#frag");
  EXPECT_EQ(u->effective_port(), 8443);

  auto plain = parse_url("http://h");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "/");
  EXPECT_FALSE(plain->port);
  EXPECT_FALSE(plain->query);
  EXPECT_EQ(plain->effective_port(), 80);
  // An empty query and fragment are kept apart from none.
  EXPECT_EQ(parse_url("http://h/p?#")->str(), "http://h/p?#");
  EXPECT_FALSE(parse_url("relative/path"));
  EXPECT_TRUE(parse_url_reference("relative/path"));
}

// Reading addresses needs nothing of libcurl: the page's address and origins are worked out
// before the window shows, and libcurl is opened by the first request only.
TEST(UrlOrigin, ParsingLeavesLibcurlUnloaded) {
  if (DynamicLibrary::if_loaded(CURL_LIBRARY)) GTEST_SKIP() << "an earlier test of this process made a request";
  EXPECT_EQ(url_origin("http://127.0.0.1:5173/"), "http://127.0.0.1:5173");
  EXPECT_EQ(resolve_url("http://127.0.0.1:5173/app/", "a.js"), "http://127.0.0.1:5173/app/a.js");
  EXPECT_FALSE(DynamicLibrary::if_loaded(CURL_LIBRARY));
}

}  // namespace
}  // namespace orvalis::net
