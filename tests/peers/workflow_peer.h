#pragma once
// A local stand-in for the AI workflow host: POST {base}/workflows/run with a bearer workflow
// token, answered as a server-sent event stream ("data: {json}" lines, text_chunk,
// workflow_finished with status and usage, error, "event: ping" keep-alives).
//
// Tests script each answer (slow chunks, a stall, an error mid-stream, a failed finish, HTTP
// refusals). Without a script it answers like the development stack's workflows: streamed
// Chinese text derived deterministically from the run's inputs, per workflow token.
//
// Self-contained (no test framework), so the devserver serves it too.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace orvalis::testing {

// The five workflows, as the stand-in tells them apart by their tokens.
enum class WorkflowKind { Question, Answer, Danmaku, Background, AiQa };

// One piece of a streamed answer: bytes written after a pause.
struct StreamPiece {
  std::string bytes;
  int delay_ms = 0;  // before writing
};

// A scripted answer to one run.
struct WorkflowReply {
  int status = 200;
  std::string body;                  // the whole body of a non-200 answer
  std::vector<StreamPiece> pieces;   // the stream of a 200 answer
  bool stall_at_end = false;         // keep the stream open without a byte until the client leaves

  // Builders of the host's lines (each ends with its blank line).
  static std::string chunk_line(const std::string& text);
  static std::string finished_line(const std::string& status, const std::string& outputs_text,
                                   const json& error = nullptr, long long total_tokens = 42,
                                   const std::string& run_id = "run-1");
  static std::string error_line(const std::string& message, const std::string& code = "internal_error");
  static std::string ping_line();
  // A typical run: a started event, the chunks, a finish with the concatenation.
  static WorkflowReply stream(const std::vector<std::string>& chunks, int delay_ms = 0,
                              std::optional<std::string> outputs_text = std::nullopt);
};

// What one run carried.
struct WorkflowRequest {
  std::string authorization;
  std::string content_type;
  std::string token;
  std::optional<WorkflowKind> kind;
  json body;  // null when not JSON
  bool client_left = false;  // the client closed the connection before the stream ended
};

class WorkflowPeer {
 public:
  using Script = std::function<WorkflowReply(const WorkflowRequest&)>;

  // tokens: workflow token -> kind; a run with another token is refused with 401.
  explicit WorkflowPeer(std::map<std::string, WorkflowKind> tokens);
  ~WorkflowPeer();
  WorkflowPeer(const WorkflowPeer&) = delete;
  WorkflowPeer& operator=(const WorkflowPeer&) = delete;

  // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own.
  void start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }
  // The base address the client is configured with ("http://127.0.0.1:N/v1").
  std::string base_url() const;

  // Scripted answers: the next runs take them in order, then the script (or the development
  // answer when none is set).
  void push_reply(WorkflowReply reply);
  void set_script(Script script);
  // Pause between streamed pieces of the development answers.
  void set_development_delay_ms(int ms) { dev_delay_ms_ = ms; }

  std::vector<WorkflowRequest> requests() const;
  size_t request_count() const;
  // Waits (real time, at most limit_ms) until n runs arrived / until n streams ended.
  bool wait_requests(size_t n, int limit_ms = 5000) const;
  bool wait_streams_ended(size_t n, int limit_ms = 5000) const;

  // The development answer of a run (also what the devserver serves).
  static WorkflowReply development_reply(WorkflowKind kind, const json& inputs, int delay_ms);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::map<std::string, WorkflowKind> tokens_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> dev_delay_ms_{40};
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::vector<WorkflowRequest> requests;
    size_t ended = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex script_mu_;
  std::vector<WorkflowReply> queued_;
  Script script_;
};

}  // namespace orvalis::testing
