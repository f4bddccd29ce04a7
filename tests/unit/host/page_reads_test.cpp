// The host's page readings in their portable form (asking the page), on the fake, and the
// origin a document at an address has.
#include <gtest/gtest.h>

#include "host/fake/fake_webview_host.h"

namespace orvalis::host {
namespace {

using namespace std::chrono_literals;

TEST(DocumentOrigin, IsWhatLocationOriginWrites) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:5173/app/?ws_port=8765#x", "http://127.0.0.1:5173"},
      {"HTTP://Example.COM/", "http://example.com"},
      {"http://example.com:80/a", "http://example.com"},
      {"https://example.com:443/a", "https://example.com"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://example.com:443/", "http://example.com:443"},
      {"http://user:secret@example.com:81/", "http://example.com:81"},
      {"http://[::1]:3005/api", "http://[::1]:3005"},
      {"blob:https://example.com:444/5f6e", "https://example.com:444"},
      {"blob:null/5f6e", "null"},
      {"about:blank", "null"},
      {"data:text/html,<p>x</p>", "null"},
      {"file:///tmp/index.html", "null"},
      {"javascript:1", "null"},
      {"", "null"},
      {"not a url", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_origin(c.url), c.origin) << c.url;
}

struct PortableReads : ::testing::Test {
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  WindowId w = [this] {
    WindowOptions o;
    o.html = "<p>x</p>";
    return host->create_window(o);
  }();
};

TEST_F(PortableReads, RunJsKeepsTheOutcomeAndDropsTheValue) {
  host->set_eval_result(w, "value", json{{"a", 1}});
  host->set_eval_failure(w, "throw", "Error: boom");
  host->set_eval_hang(w, "while");
  auto ok = host->run_js_sync(w, "value()", 2s);
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value.is_null());
  auto failed = host->run_js_sync(w, "throw 1", 2s);
  EXPECT_EQ(failed.status, EvalResult::Status::Error);
  EXPECT_EQ(failed.error, "Error: boom");
  EXPECT_EQ(host->run_js_sync(w, "while (1) {}", 100ms).status, EvalResult::Status::Timeout);
  EXPECT_EQ(host->run_js_sync("w0-none", "1", 1s).status, EvalResult::Status::NoWindow);
  EXPECT_EQ(host->evaluated_scripts(w), (std::vector<std::string>{"value()", "throw 1", "while (1) {}"}));
}

TEST_F(PortableReads, OriginAndAreaAskThePage) {
  host->set_eval_result(w, "location.origin", "http://127.0.0.1:5173");
  host->set_eval_result(w, "innerWidth", json{{"innerWidth", 1300}, {"innerHeight", 800}});
  EXPECT_EQ(host->page_origin(w, 2s).value, "http://127.0.0.1:5173");
  EXPECT_EQ(host->page_area(w, 2s).value["innerWidth"], 1300);
  // An origin that is not text is no origin.
  host->set_eval_result(w, "location.origin", 5);
  EXPECT_EQ(host->page_origin(w, 2s).status, EvalResult::Status::Error);
}

}  // namespace
}  // namespace orvalis::host
