#pragma once
// One call to the product server, as every cloud service makes it: the login check, the
// authenticated JSON request, the limit (shortened while the program exits), the 401 reaction,
// the keep-alive pool with its log line and reset, and the failure lines. What a service adds
// is its endpoint table (method, limit, texts) and what it does with the answer's data:
//
//   const auto kCreateViewer = ProductEndpoint("POST").through_pool("create_viewer")
//                                  .if_logged_out(log::Level::Warning, "❌ 未登录，无法创建 viewer")
//                                  .on_failure("❌ 创建 viewer 失败");
//   auto answer = api_.call(kCreateViewer, "/viewers", {{"name", name}});
//   if (answer.ok()) ... answer.data() ...
//
// Threading: call() may be called from any thread. Pooled calls run one at a time (the pool's
// connections are shared); the others use connections of their own.
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "net/http_client.h"
#include "services/common/event_sink.h"
#include "services/cloud/auth_service.h"

namespace orvalis {

struct ProductLogLine {
  log::Level level = log::Level::Debug;
  std::string text;  // empty: no line
};

struct ProductEndpoint {
  std::string method = "GET";
  double limit = 60.0;                   // seconds
  std::optional<double> shutdown_limit;  // seconds while the program exits (none: the same limit)
  bool pooled = false;                   // through the keep-alive pool
  std::string label;                     // name in the pool's line (none: the URL)
  ProductLogLine not_logged_in;          // no token: this line, no request
  std::string unauthorized;              // non-empty: a 401 logs this (WARNING) and reports the auth error
  std::string failed;                    // "{failed}: {status}" / "{failed}: {error}" at ERROR; empty: none
  bool log_failed_status = true;         // false: an unsuccessful status is not logged (errors still are)

  explicit ProductEndpoint(std::string m = "GET") : method(std::move(m)) {}
  ProductEndpoint within(double seconds) const { return with([&](auto& e) { e.limit = seconds; }); }
  ProductEndpoint on_exit_within(double seconds) const { return with([&](auto& e) { e.shutdown_limit = seconds; }); }
  ProductEndpoint through_pool(std::string name) const {
    return with([&](auto& e) {
      e.pooled = true;
      e.label = std::move(name);
    });
  }
  ProductEndpoint if_logged_out(log::Level level, std::string text) const {
    return with([&](auto& e) { e.not_logged_in = {level, std::move(text)}; });
  }
  ProductEndpoint on_unauthorized(std::string text) const { return with([&](auto& e) { e.unauthorized = std::move(text); }); }
  ProductEndpoint on_failure(std::string text, bool log_status = true) const {
    return with([&](auto& e) {
      e.failed = std::move(text);
      e.log_failed_status = log_status;
    });
  }

 private:
  template <class F>
  ProductEndpoint with(F&& change) const {
    ProductEndpoint copy = *this;
    change(copy);
    return copy;
  }
};

struct ProductAnswer {
  enum class Outcome { NotLoggedIn, Ok, Unauthorized, Failed, Error };
  Outcome outcome = Outcome::Error;
  int status = 0;     // HTTP status when an answer arrived
  json body;          // the answer as JSON (null when it is not JSON)
  std::string error;  // Error: what went wrong

  bool ok() const { return outcome == Outcome::Ok; }
  // The payload under "data", or null.
  json data() const;
  // data().id, or null.
  json data_id() const;
};

class ProductApi {
 public:
  // pool_log_tag starts the line of each pooled request ("[会话HTTP]").
  ProductApi(AuthService& auth, EventSink& events, Clock& clock = system_clock(), std::string pool_log_tag = "");
  ProductApi(const ProductApi&) = delete;
  ProductApi& operator=(const ProductApi&) = delete;

  // Never raises: every failure is an outcome (and its line, as the endpoint says).
  ProductAnswer call(const ProductEndpoint& endpoint, const std::string& path, const json& body = nullptr);

  AuthService& auth() { return auth_; }

 private:
  net::HttpResponse send_pooled(const ProductEndpoint& endpoint, net::HttpRequest& request);

  AuthService& auth_;
  EventSink& events_;
  Clock& clock_;
  const std::string pool_log_tag_;
  net::HttpClient pool_{true};
  net::HttpClient http_;
};

}  // namespace orvalis
