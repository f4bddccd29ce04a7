#pragma once
// The one place that runs an AI workflow: a streaming run on the workflow host, its server-sent
// event lines read as they arrive, text chunks, the finish and errors reported through
// callbacks, and the final text with the run's usage record.
//
// Threading: a DifyClient keeps no state between calls; several calls may run at once on
// different threads. Each call blocks its thread until the stream ends, and its callbacks run
// on that thread. A WorkflowResponse may be closed from any thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "net/http_client.h"

namespace orvalis {

class AuthService;

// The workflow token or the host's address is not configured.
class DifyConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a run needs from the account: the cloud configuration and the shutdown flag.
struct DifySource {
  std::function<std::string(const std::string& key)> config_value;  // "" when missing
  std::function<bool()> shutting_down;
};
// Reads both from the account service for as long as it lives.
DifySource dify_source_of(std::weak_ptr<AuthService> auth);

// One workflow run's stream. The caller creates it (so that a cancellation can find it before
// the request even starts), registers it where a cancel can close it, and closes it when done.
// Closing aborts a read in progress within a few milliseconds; a closed stream never reopens.
class WorkflowResponse {
 public:
  void close() { cancel_->cancel(); }
  bool closed() const { return cancel_->cancelled(); }
  int status() const { return status_.load(); }
  std::shared_ptr<const net::CancelToken> token() const { return cancel_; }
  void set_status(int status) { status_.store(status); }

 private:
  std::shared_ptr<net::CancelToken> cancel_ = std::make_shared<net::CancelToken>();
  std::atomic<int> status_{0};
};
using WorkflowResponsePtr = std::shared_ptr<WorkflowResponse>;

struct WorkflowCall {
  std::string token_key;  // which configuration key holds the workflow's token
  json inputs = json::object();
  Duration connect_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::seconds(20);  // without a byte
  Duration stream_limit{0};                          // of reading before giving up; 0: none
  std::function<bool()> stop;   // asked before each received line; true stops reading
  std::function<void(const std::string& chunk)> on_chunk;
  std::function<void(const std::string& final_text, const json& data)> on_finish;
  std::function<void(const std::string& event, const json& data)> on_error;
  // The stream to read into; a new one when none is given.
  WorkflowResponsePtr response;
};

struct WorkflowResult {
  // The final text; a text starting with "API错误" for a refused request, a failed run or an
  // error event; empty when stopped, cut by the stream limit, or skipped.
  std::string text;
  WorkflowResponsePtr response;  // none when the call was skipped
  json usage = json::object();   // the usage record; empty unless the run finished
  bool failed = false;           // the workflow itself reported a failure (run or error event)
};

// Reads the event lines of one run: the part of the client that needs no network (the
// benchmark and the tests feed it bytes directly).
class WorkflowEventReader {
 public:
  // A line longer than this is hostile: the stream is given up.
  static constexpr size_t MAX_LINE_BYTES = 4u << 20;
  enum class Step { More, Done };

  WorkflowEventReader(const WorkflowCall& call, Clock& clock);
  // The next bytes of the body; Done once the run ended (finished, failed, error, stopped,
  // limit) and the rest of the body must not be read.
  Step feed(std::string_view bytes);
  // The body ended: a last line without its line feed still counts.
  void finish_body();

  bool done() const { return done_; }
  bool stopped() const { return stopped_; }  // by the stop test or the stream limit
  WorkflowResult take_result();
  size_t events_seen() const { return events_seen_; }

 private:
  Step line(std::string_view line);
  void event(const json& msg);

  const WorkflowCall& call_;
  Clock& clock_;
  SteadyTime start_;
  std::string pending_;
  std::string text_;
  WorkflowResult result_;
  bool done_ = false;
  bool stopped_ = false;
  size_t events_seen_ = 0;
};

class DifyClient {
 public:
  explicit DifyClient(DifySource source, Clock& clock = system_clock());

  // Throws DifyConfigError when the token or the address is missing, and net::HttpError for
  // transport failures (connect time-out, read time-out, refused connection), unchanged. A
  // closed response is a stop, not an error.
  WorkflowResult stream_workflow(WorkflowCall call);

  // The readable text of a refused request: prefix + "API错误: ..." (logged).
  static std::string parse_error(int status, const std::string& body, const std::string& prefix = "");

 private:
  DifySource source_;
  Clock& clock_;
  net::HttpClient http_;
};

// Which limit a transport failure of stream_workflow ran into.
enum class DifyTimeout { None, Connect, Read };
DifyTimeout dify_timeout_kind(const net::HttpError& error);

inline bool is_api_error(std::string_view text) { return text.rfind("API错误", 0) == 0; }

}  // namespace orvalis
