/*
 * Carries one request to the product server from login check to classified answer. The endpoint
 * description decides the time limit, the client used and which log lines appear, while
 * AuthService builds the request and reacts to a rejected token. Exceptions inside the request
 * stage are turned into an outcome, so services branch on the answer instead of catching.
 */
#include "services/cloud/product_api.h"

#include "core/strings.h"

namespace orvalis {

// Null stands for a body that is not an object as well as for a missing "data" key, so callers
// test the type of the result once.
json ProductAnswer::data() const {
  if (!body.is_object()) return nullptr;
  return body.value("data", json());
}

json ProductAnswer::data_id() const {
  auto d = data();
  return d.is_object() ? d.value("id", json()) : json();
}

ProductApi::ProductApi(AuthService& auth, EventSink& events, Clock& clock, std::string pool_log_tag)
    : auth_(auth), events_(events), clock_(clock), pool_log_tag_(std::move(pool_log_tag)) {}

net::HttpResponse ProductApi::send_pooled(const ProductEndpoint& endpoint, net::HttpRequest& request) {
  request.set_header("Connection", "keep-alive");
  auto start = clock_.now();
  try {
    auto resp = pool_.send(request);
    log::info("{} {} {} status={} elapsed={:.2f}s", pool_log_tag_, to_upper(endpoint.method),
              endpoint.label.empty() ? request.url : endpoint.label, resp.status, clock_.seconds_since(start));
    return resp;
  } catch (...) {
    // The pool's connections are suspect now: the next request starts on fresh ones.
    pool_.reset();
    throw;
  }
}

ProductAnswer ProductApi::call(const ProductEndpoint& endpoint, const std::string& path, const json& body) {
  ProductAnswer answer;
  if (!auth_.is_logged_in()) {
    if (!endpoint.not_logged_in.text.empty()) log::main().write(endpoint.not_logged_in.level, endpoint.not_logged_in.text);
    answer.outcome = ProductAnswer::Outcome::NotLoggedIn;
    return answer;
  }
  try {
    // The shorter limit applies only when the program is exiting and the endpoint defines one;
    // otherwise the normal limit stays in force.
    const double limit =
        auth_.is_shutting_down() && endpoint.shutdown_limit ? *endpoint.shutdown_limit : endpoint.limit;
    auto request = auth_.make_request(endpoint.method, path, body, seconds_d(limit));
    auto resp = endpoint.pooled ? send_pooled(endpoint, request) : http_.send(request);
    answer.status = resp.status;
    // A body that is not JSON becomes null and does not change the outcome, which depends on the
    // status.
    answer.body = resp.try_json().value_or(json());
    if (resp.ok()) {
      answer.outcome = ProductAnswer::Outcome::Ok;
      return answer;
    }
    // An endpoint without an unauthorized text skips this branch: its 401 ends as Failed and the
    // auth error is not reported.
    if (resp.status == 401 && !endpoint.unauthorized.empty()) {
      log::warning("{}", endpoint.unauthorized);
      auth_.handle_auth_error(&events_);
      answer.outcome = ProductAnswer::Outcome::Unauthorized;
      return answer;
    }
    answer.outcome = ProductAnswer::Outcome::Failed;
    if (endpoint.log_failed_status && !endpoint.failed.empty()) log::error("{}: {}", endpoint.failed, resp.status);
  } catch (const std::exception& e) {
    answer.outcome = ProductAnswer::Outcome::Error;
    answer.error = e.what();
    if (!endpoint.failed.empty()) log::error("{}: {}", endpoint.failed, e.what());
  }
  return answer;
}

}  // namespace orvalis
