#pragma once
// HTTP client on libcurl for every cloud request: JSON calls with per-request limits, streamed
// bodies (server-sent events), downloads to a file, cancellation from another thread, and an
// optional keep-alive pool. Nothing here logs headers or bodies: they may carry secrets.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace orvalis::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class HttpErrorKind {
  Timeout,     // the whole-transfer, connect or idle limit passed
  Connection,  // could not connect, or the peer dropped the connection
  Cancelled,   // the request's cancel token was raised
  Aborted,     // a body callback asked to stop, or the body grew past its cap
  Other,
};

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, std::string message, int curl_code = 0)
      : std::runtime_error(std::move(message)), kind_(kind), curl_code_(curl_code) {}
  HttpErrorKind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }
  bool is_timeout() const { return kind_ == HttpErrorKind::Timeout; }

 private:
  HttpErrorKind kind_;
  int curl_code_;
};

// Raised by any thread to stop a running transfer within a few milliseconds.
class CancelToken {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  void reset() { cancelled_.store(false); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Whole transfer; zero means no limit.
  Duration timeout = seconds_d(60);
  // Connection set-up; zero means only `timeout` bounds it.
  Duration connect_timeout{0};
  // Longest wait for the next byte once connected; zero means no such limit.
  Duration idle_timeout{0};
  // Called once with the final status and headers, before the first body byte.
  std::function<void(int status, const Headers& headers)> on_headers;
  // When set, the body goes to this callback chunk by chunk as it arrives instead of being
  // kept in the response. Returning false stops the transfer (HttpErrorKind::Aborted).
  std::function<bool(std::string_view chunk)> on_body;
  // Bytes received so far and the announced total (0 when unknown).
  std::function<void(uint64_t received, uint64_t total)> on_progress;
  std::shared_ptr<const CancelToken> cancel;
  bool follow_redirects = false;
  // Cap for a body kept in memory.
  size_t max_body = 64u << 20;

  // Adds a header, replacing one of the same name (case-insensitive).
  HttpRequest& set_header(std::string name, std::string value);
  // Sets the JSON body and its content type.
  HttpRequest& set_json(const json& value);
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names in lower case
  std::string body;
  Duration elapsed{0};
  bool reused_connection = false;  // no new connection was opened for this request
  long local_port = 0;

  bool ok() const { return status > 0 && status < 400; }
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; throws std::runtime_error when it is not JSON.
  json json_body() const;
  // The body as JSON, or nothing when it is not JSON.
  std::optional<json> try_json() const;
};

class HttpClient {
 public:
  // keep_alive: connections stay open and are reused by later requests of this client (a
  // pool; its requests run one at a time). Otherwise each request opens and closes its own.
  explicit HttpClient(bool keep_alive = false);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throws HttpError when no HTTP answer arrived. Any status is an answer.
  HttpResponse send(const HttpRequest& request);

  // Streams the body into `file` (created or truncated). A status of 400 or more keeps the
  // body in the response instead and leaves no file; a failed transfer removes the partial
  // file and throws. on_progress is called after each chunk is written.
  HttpResponse download(HttpRequest request, const std::filesystem::path& file);

  // Closes every kept connection (keep-alive clients); the next request connects afresh.
  void reset();

  bool keep_alive() const { return keep_alive_; }

 private:
  struct Pool;
  bool keep_alive_;
  std::mutex pool_mu_;  // one pooled request at a time
  std::unique_ptr<Pool> pool_;
};

// base + path with exactly one slash between them.
std::string join_url(std::string_view base, std::string_view path);
// One path segment from outside input: everything but unreserved characters percent-encoded,
// and "." / ".." encoded too so that an id can never climb out of its resource.
std::string encode_path_segment(std::string_view segment);
// A query name or value (RFC 3986 unreserved characters kept).
std::string encode_query_component(std::string_view text);
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace orvalis::net
