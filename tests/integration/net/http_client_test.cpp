/*
 * Exercises HttpClient over real sockets against a server running in the test process, and the URL
 * helpers on plain strings. The fixture registers its routes, starts the server, and each test
 * then sends HttpRequest values and judges either the response or the HttpError thrown. Handlers
 * that must hold an answer back wait on two signals shared with the test body, which lets a test
 * decide when a stream goes on. TearDown sets both signals before it stops the server, and that
 * order has to stay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/signal.h"
#include "core/threads.h"
#include "net/curl_library.h"
#include "net/http_client.h"
#include "platform/dynamic_library.h"
#include "peers/local_http_server.h"
#include "support/test_support.h"

namespace orvalis::net {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::LocalHttpServer;

// Fractional seconds on the steady clock, so a change of the wall clock cannot upset the upper
// bounds that the tests put on a wait.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// GoogleTest builds a new fixture object for each test, so the signals start unset, sent_ starts
// at zero and client_ has no past requests.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = peer_.server();
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // The body is parsed with exceptions off: invalid JSON comes back as a discarded value, and
      // the raw text is then echoed as a JSON string instead.
      json out = {{"method", req.method},
                  {"body", json::parse(req.body, nullptr, false).is_discarded() ? json(req.body) : json::parse(req.body)},
                  {"content_type", req.get_header_value("Content-Type")},
                  {"x_test", req.get_header_value("X-Test")}};
      res.set_content(out.dump(), "application/json");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json{{"method", req.method}, {"body", req.body}}.dump(), "application/json");
    });
    s.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"message":"令牌无效"})", "application/json");
    });
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("not json", "text/plain"); });
    // Holds the answer for up to 3 s, far beyond the 200 ms the timeout test allows.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      release_.wait_for(3s);
      res.set_content("{}", "application/json");
    });
    // The capture takes slashes too and is matched against the decoded path, so
    // "/items/..%2Fsecret" yields the id "../secret".
    s.Get(R"(/items/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json{{"id", req.matches[1].str()}}.dump(), "application/json");
    });
    // The body "leaked" in an answer means that a path under /items was collapsed into this one.
    s.Get("/secret", [](const httplib::Request&, httplib::Response& res) { res.set_content("leaked", "text/plain"); });
    // Three chunks; the last one only once the client has seen the first.
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The provider is called again and again for one answer, and the count of calls picks the
        // step. It is not reset, so a second /stream request in the same test would end at once
        // with no data.
        int n = sent_++;
        if (n == 0) {
          std::string c = "data: one\n\n";
          sink.write(c.data(), c.size());
        } else if (n == 1) {
          // The wait is bounded, so a client that never reports the first chunk delays the server
          // by 3 s at most instead of hanging it.
          first_seen_.wait_for(3s);
          std::string c = "data: two\n\n";
          sink.write(c.data(), c.size());
        } else {
          sink.done();
        }
        return true;
      });
    });
    // One chunk, then silence until released.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // Offset counts the bytes already written: 0 on the first call, 1 after the "x", which
        // sends the second call into the wait.
        if (offset == 0) {
          sink.write("x", 1);
          return true;
        }
        release_.wait_for(3s);
        sink.done();
        return true;
      });
    });
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'f'), "application/octet-stream");
    });
    // Well-formed JSON of about 2 MB: a million arrays, one inside the other, under two objects.
    // Only its depth is unusual.
    s.Get("/deep", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"data\":{\"user\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}",
                      "application/json");
    });
    // Sends a client that follows redirects from http to a file address.
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    // Started last, so the server's threads do not read the route tables while they are still
    // being filled.
    peer_.start();
  }
  void TearDown() override {
    // A /slow or /stall handler whose client has given up would otherwise sit out the rest of its
    // 3 s wait.
    release_.set();
    first_seen_.set();
    peer_.stop();
  }

  // Members are destroyed in reverse order, so the signals go before the server does. The handlers
  // use them through `this`, which is why the server must already be stopped in TearDown.
  LocalHttpServer peer_;
  Signal release_;
  Signal first_seen_;
  // Atomic because the handlers run on the server's threads.
  std::atomic<int> sent_{0};
  // Made without the pooling flag: every send is expected to open its own connection.
  HttpClient client_;
};

// Clients are made while the window is built and the first request comes later: libcurl (and
// its TLS, SSH and LDAP libraries) is mapped by that request, not by the clients.
TEST_F(HttpClientTest, LibcurlIsOpenedByTheFirstRequest) {
  // Whether the library is mapped is a state of the whole process, so the test means something
  // only if no request came before it. The fixture's client_ already exists here and is covered by
  // the checks too.
  if (DynamicLibrary::if_loaded(CURL_LIBRARY)) GTEST_SKIP() << "an earlier test of this process made a request";
  HttpClient pooled(true);
  // A reset before any request must not map the library either.
  pooled.reset();
  EXPECT_FALSE(DynamicLibrary::if_loaded(CURL_LIBRARY));
  HttpRequest req;
  req.url = peer_.url() + "/plain";
  EXPECT_EQ(pooled.send(req).status, 200);
  EXPECT_TRUE(DynamicLibrary::if_loaded(CURL_LIBRARY));
  EXPECT_EQ(client_.send(req).body, "not json");
}

TEST_F(HttpClientTest, SendsJsonAndReadsJsonAnswers) {
  HttpRequest req;
  req.method = "POST";
  // Both sides bring a slash here; the join must leave just one, or the route would not match.
  req.url = join_url(peer_.url() + "/", "/echo");
  req.set_json({{"account", "张三"}, {"n", 1}});
  req.set_header("X-Test", "a");
  req.set_header("x-test", "b");  // replaces, not duplicates
  auto resp = client_.send(req);
  ASSERT_TRUE(resp.ok());
  auto j = resp.json_body();
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"]["account"], "张三");
  EXPECT_EQ(j["content_type"], "application/json");
  EXPECT_EQ(j["x_test"], "b");
  EXPECT_EQ(resp.header("Content-Type").value_or(""), "application/json");

  HttpRequest put;
  // Lower case on purpose: the server must be sent "PUT".
  put.method = "put";
  put.url = peer_.url() + "/echo";
  put.body = "";
  auto pj = client_.send(put).json_body();
  EXPECT_EQ(pj["method"], "PUT");
  EXPECT_EQ(pj["body"], "");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerAndNonJsonIsReported) {
  HttpRequest req;
  req.url = peer_.url() + "/denied";
  auto resp = client_.send(req);
  EXPECT_EQ(resp.status, 401);
  EXPECT_FALSE(resp.ok());
  // An error status does not throw, and its body stays readable as JSON.
  EXPECT_EQ(resp.json_body()["message"], "令牌无效");

  req.url = peer_.url() + "/plain";
  auto plain = client_.send(req);
  EXPECT_TRUE(plain.ok());
  // The two readers differ in how they report a body that is not JSON: try_json gives an empty
  // optional, json_body throws.
  EXPECT_FALSE(plain.try_json().has_value());
  EXPECT_THROW(plain.json_body(), std::runtime_error);
}

TEST_F(HttpClientTest, TimeLimitsAndRefusedConnectionsAreErrorsOfTheirKind) {
  HttpRequest req;
  req.url = peer_.url() + "/slow";
  req.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  try {
    client_.send(req);
    FAIL() << "expected a timeout";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Timeout);
  }
  // The bound lies between the 200 ms limit and the handler's 3 s, so a client that waited for the
  // answer would fail here.
  EXPECT_LT(seconds_since(start), 1.5);

  // A port that was just free: nothing listens there.
  LocalHttpServer gone;
  gone.start();
  auto url = gone.url();
  gone.stop();
  HttpRequest refused;
  refused.url = url + "/x";
  // Long enough that a refused connection is reported as such before the time limit could end the
  // request.
  refused.timeout = 2s;
  try {
    client_.send(refused);
    FAIL() << "expected a connection error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Connection);
  }
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
  std::vector<std::string> chunks;
  HttpRequest req;
  req.url = peer_.url() + "/stream";
  int header_status = 0;
  req.on_headers = [&](int status, const Headers&) { header_status = status; };
  req.on_body = [&](std::string_view c) {
    // Copied into a string because the pieces are compared after the request is over.
    chunks.emplace_back(c);
    first_seen_.set();  // the server sends the rest only after this
    return true;
  };
  auto resp = client_.send(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(header_status, 200);
  // With on_body set, the data goes to the callback alone and the response's own body stays empty.
  EXPECT_TRUE(resp.body.empty());
  std::string all;
  for (auto& c : chunks) all += c;
  // The joined text is compared, not each piece, since the transport may split data anywhere. Two
  // pieces are the least possible, because the second event is held until the first has been
  // delivered.
  EXPECT_EQ(all, "data: one\n\ndata: two\n\n");
  EXPECT_GE(chunks.size(), 2u);
}

TEST_F(HttpClientTest, CancelFromAnotherThreadAndIdleLimitStopAStalledStream) {
  auto token = std::make_shared<CancelToken>();
  HttpRequest req;
  req.url = peer_.url() + "/stall";
  req.cancel = token;
  req.on_body = [&](std::string_view) {
    // Cancelling starts with the first byte, when the request is surely under way and the server
    // has gone silent. The callback itself returns true, so only the token can end the request.
    // The thread holds its own shared pointer and may outlive the callback.
    spawn_background("canceller", [token] { token->cancel(); });
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  try {
    client_.send(req);
    FAIL() << "expected cancellation";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Cancelled);
  }
  EXPECT_LT(seconds_since(start), 1.5);

  HttpRequest idle;
  idle.url = peer_.url() + "/stall";
  // With the overall limit at 0, the idle limit is the one left to act: a single byte arrives,
  // then silence for up to 3 s, against 300 ms allowed.
  idle.timeout = 0s;
  idle.idle_timeout = 300ms;
  start = std::chrono::steady_clock::now();
  try {
    client_.send(idle);
    FAIL() << "expected the idle limit";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Timeout);
  }
  EXPECT_LT(seconds_since(start), 2.0);

  HttpRequest stopped;
  stopped.url = peer_.url() + "/file";
  // Refusing data from the callback is reported as Aborted, a kind apart from the token's
  // Cancelled.
  stopped.on_body = [](std::string_view) { return false; };
  try {
    client_.send(stopped);
    FAIL() << "expected an abort";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Aborted);
  }
}

TEST_F(HttpClientTest, KeepAliveClientReusesItsConnectionUntilReset) {
  HttpClient pool(true);
  HttpRequest req;
  req.method = "POST";
  req.url = peer_.url() + "/echo";
  req.set_json(json::object());
  req.set_header("Connection", "keep-alive");
  auto a = pool.send(req);
  auto b = pool.send(req);
  EXPECT_FALSE(a.reused_connection);
  EXPECT_TRUE(b.reused_connection);
  // The same local port on both sends confirms the reuse independently of the client's own flag.
  EXPECT_EQ(a.local_port, b.local_port);
  pool.reset();
  auto c = pool.send(req);
  EXPECT_FALSE(c.reused_connection);

  // The request still carries its keep-alive header, yet a client without pooling opens a
  // connection for each send.
  auto d = client_.send(req);
  auto e = client_.send(req);
  EXPECT_FALSE(d.reused_connection);
  EXPECT_FALSE(e.reused_connection);
}

TEST_F(HttpClientTest, DownloadsToAFileAndLeavesNoFileOnErrorStatus) {
  orvalis::testing::TempDir dir;
  auto target = dir.path() / "setup.exe";
  uint64_t last = 0, total = 0;
  HttpRequest req;
  req.url = peer_.url() + "/file";
  // Keeps only the latest report, so the checks below see the final one: all 300000 bytes received
  // of 300000.
  req.on_progress = [&](uint64_t got, uint64_t of) {
    last = got;
    total = of;
  };
  auto resp = client_.download(req, target);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(std::filesystem::file_size(target), 300000u);
  EXPECT_EQ(last, 300000u);
  EXPECT_EQ(total, 300000u);

  auto none = dir.path() / "none.exe";
  req.url = peer_.url() + "/missing";
  auto miss = client_.download(req, none);
  EXPECT_EQ(miss.status, 404);
  // The text of an error answer lands in the response body instead of the target file.
  EXPECT_EQ(miss.body, "no such file");
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST(UrlHelpers, OutsideSegmentsAreEncodedWhole) {
  // Letters, digits and "-_.~" pass unchanged, and every other byte of the UTF-8 text is escaped:
  // 观 becomes %E8%A7%82. A segment that is just "." or ".." has its dots escaped as well, since it
  // would otherwise be a path step. In "../secret" escaping the slash is enough.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"123", "123"},
      {"abc-_.~", "abc-_.~"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"../secret", "..%2Fsecret"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"x y%", "x%20y%25"},
      {"观众", "%E8%A7%82%E4%BC%97"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
  EXPECT_EQ(join_url("http://h/api/", "/env"), "http://h/api/env");
  EXPECT_EQ(join_url("http://h/api", "env"), "http://h/api/env");
  // The first pair follows "?" unless the address already has a query, in which case "&" goes on.
  // Values are escaped, so the "&" in "a&b" cannot start another pair.
  EXPECT_EQ(with_query("http://h/s", {{"year", "2025"}, {"month", "3"}}), "http://h/s?year=2025&month=3");
  EXPECT_EQ(with_query("http://h/s?a=1", {{"q", "a&b"}}), "http://h/s?a=1&q=a%26b");
}

TEST_F(HttpClientTest, EncodedSegmentStaysInsideItsResource) {
  HttpRequest req;
  req.url = peer_.url() + "/items/" + encode_path_segment("../secret");
  auto resp = client_.send(req);
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.json_body()["id"], "../secret");

  // "%2E%2E" counts as a dot segment for some URL parsers, which would turn /items/%2E%2E/secret
  // into /secret. Any answer will do here except that resource's text.
  req.url = peer_.url() + "/items/" + encode_path_segment("..") + "/secret";
  auto dots = client_.send(req);
  EXPECT_NE(dots.body, "leaked");
}

}  // namespace
}  // namespace orvalis::net

namespace orvalis::net {
namespace {

TEST_F(HttpClientTest, AnswerNestedAMillionDeepIsNotJson) {
  HttpRequest req;
  req.url = peer_.url() + "/deep";
  auto resp = client_.send(req);
  ASSERT_TRUE(resp.ok());
  // The brackets balance, so it is the depth alone that must make both readers report the body as
  // not JSON, without bringing the process down.
  EXPECT_FALSE(resp.try_json().has_value());
  EXPECT_THROW(resp.json_body(), std::runtime_error);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetchedRedirectsIncluded) {
  orvalis::testing::TempDir tmp;
  // The file really exists, so a failure is not due to a missing one. The temporary stream closes
  // at the end of this statement, which puts the text on disk before the first request. The other
  // addresses use the live server's port, where a connection would be accepted.
  std::ofstream(tmp.path() / "secret") << "local file";
  const std::string refused[] = {
      "file://" + (tmp.path() / "secret").string(),
      "gopher://127.0.0.1:" + std::to_string(peer_.port()) + "/x",
      "dict://127.0.0.1:" + std::to_string(peer_.port()) + "/d:x",
      "ftp://127.0.0.1:" + std::to_string(peer_.port()) + "/x",
  };
  for (const auto& url : refused) {
    HttpRequest req;
    req.url = url;
    req.timeout = 5s;
    EXPECT_THROW(client_.send(req), HttpError) << url;
  }
  HttpRequest redirected;
  redirected.url = peer_.url() + "/to-file";
  // Following must be on, or the client would simply return the redirect and its target would go
  // untested.
  redirected.follow_redirects = true;
  EXPECT_THROW(client_.send(redirected), HttpError);
}

}  // namespace
}  // namespace orvalis::net
