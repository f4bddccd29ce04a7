/*
 * Answers workflow runs over HTTP as a server-sent event stream, with replies that are queued,
 * scripted or composed from the request's inputs. handle() records a request, picks its reply and
 * sends the pieces with their delays. The reply sources are guarded by script_mu_. The request
 * log, the count of ended replies and the stop flag sit in a shared state with its own mutex and
 * condition variable, which the waiting calls and the running streams both use. A test calls
 * start() before it takes base_url().
 */
#include "peers/workflow_peer.h"

#include <chrono>
#include <stdexcept>

namespace orvalis::testing {

namespace {

// The longest a stalled stream is held open when nobody stops the peer.
constexpr auto MAX_STALL = std::chrono::seconds(60);

// The blank line ends the event. dump() escapes line breaks inside strings, so the JSON stays on
// one data line; it throws on broken UTF-8, so text must be cut between whole characters.
std::string sse(const json& msg) { return "data: " + msg.dump() + "\n\n"; }

// UTF-8 code points of a text, in order.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE5 >> 4 is 14, so three bytes. A stray continuation byte
    // counts as one, so the loop always advances.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A character cut off at the end of the text yields the bytes that are left.
    if (i + n > s.size()) n = s.size() - i;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// At most max code points of a text, without line breaks.
std::string fragment(const std::string& s, size_t max) {
  std::string out;
  size_t n = 0;
  for (auto& cp : code_points(s)) {
    // Skipped before counting, so line breaks do not use up the limit.
    if (cp == "\n" || cp == "\r") continue;
    if (n++ >= max) break;
    out += cp;
  }
  // A trailing full stop or question mark reads badly inside the quotes.
  for (const char* tail : {"。", "？", "！", "，", "?", ".", "!"}) {
    // Each mark is tried once, in list order, so "吗！？" loses the question mark and then the
    // exclamation mark.
    std::string t = tail;
    if (out.size() >= t.size() && out.compare(out.size() - t.size(), t.size(), t) == 0) out.erase(out.size() - t.size());
  }
  return out;
}

// Empty lines are left out: "a\n\nb\n" gives "a" and "b". After a final line break start equals
// the size, which substr accepts and turns into an empty line.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    auto nl = s.find('\n', start);
    auto line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The spoken text of a transcript line "[...] [speaker]: text".
std::string spoken(const std::string& line) {
  // Searches from the end to get past the bracketed parts: "[00:01] [A]: hi" gives "hi". A line
  // without the mark is returned whole.
  auto p = line.rfind("]: ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

// A missing key and a value that is not a string both read as empty, so the texts below need no
// error path.
std::string input_text(const json& inputs, const char* key) {
  auto it = inputs.find(key);
  return it != inputs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string development_text(WorkflowKind kind, const json& inputs) {
  const std::string input = input_text(inputs, "input");
  switch (kind) {
    case WorkflowKind::Question: {
      auto lines = lines_of(input);
      if (lines.empty()) return "暂无问题";
      std::string q = "请问“" + fragment(spoken(lines.back()), 24) + "”具体应该怎么做？";
      // The question depends only on the last line, so the same transcript gives the same wording,
      // and finding it in the history means nothing new was asked.
      if (input_text(inputs, "history_questions").find(q) != std::string::npos) return "暂无新增问题";
      return q;
    }
    case WorkflowKind::Answer: {
      const std::string question = input_text(inputs, "cur_question");
      const std::string pre = input_text(inputs, "pre_answer");
      // The order matters: an earlier answer selects the expanded reply even when a current
      // question is also present. With neither, the question is taken from the text after the last
      // marker in the input.
      if (!pre.empty())
        return "展开回答：" + pre + "具体来说，第一步梳理现状和目标；第二步列出可选方案并比较利弊；第三步定下时间表，每周复盘一次。";
      if (!question.empty())
        return "快速回答：关于“" + fragment(question, 30) + "”，建议先明确目标，再分步推进。";
      auto p = input.rfind("学生问题：");
      std::string q = p == std::string::npos ? input : input.substr(p + std::string("学生问题：").size());
      return "回答：关于“" + fragment(q, 30) + "”，可以从目标、方法和节奏三方面入手。";
    }
    case WorkflowKind::Danmaku: {
      const std::string comment = input_text(inputs, "cur_question");
      // Counts the non-empty lines of the input, which the reply mentions only when there are
      // some.
      auto earlier = lines_of(input).size();
      return "感谢提问！关于“" + fragment(comment, 30) + "”，主播的建议是先说清楚自己的情况" +
             (earlier > 0 ? "（已参考这位观众的 " + std::to_string(earlier) + " 条弹幕）" : std::string()) + "。";
    }
    case WorkflowKind::Background: {
      auto lines = lines_of(input);
      const std::string previous = input_text(inputs, "previous_background");
      std::string out = "学生背景：";
      if (!previous.empty() && previous != "暂无历史背景信息") out += "延续此前的了解；";
      out += "本场共 " + std::to_string(lines.size()) + " 句发言";
      if (!lines.empty()) out += "，最近提到“" + fragment(spoken(lines.back()), 20) + "”";
      return out + "。";
    }
    case WorkflowKind::AiQa:
      return "关于“" + fragment(input, 30) + "”：建议先确认需求，再给出两到三个可执行的步骤。";
  }
  return "";
}

}  // namespace

std::string WorkflowReply::chunk_line(const std::string& text) {
  return sse({{"event", "text_chunk"},
              {"workflow_run_id", "run-1"},
              {"task_id", "task-1"},
              {"data", {{"text", text}, {"from_variable_selector", {"llm", "text"}}}}});
}

// error is JSON so that a success can carry null. Apart from the arguments the fields are
// constants, which keeps replies identical between runs.
std::string WorkflowReply::finished_line(const std::string& status, const std::string& outputs_text, const json& error,
                                         long long total_tokens, const std::string& run_id) {
  return sse({{"event", "workflow_finished"},
              {"workflow_run_id", run_id},
              {"task_id", "task-1"},
              {"data",
               {{"id", run_id},
                {"workflow_id", "wf-1"},
                {"status", status},
                {"outputs", {{"text", outputs_text}}},
                {"error", error},
                {"elapsed_time", 1.25},
                {"total_tokens", total_tokens},
                {"total_steps", 3},
                {"created_at", 1700000000},
                {"finished_at", 1700000001}}}});
}

// The 500 is a field inside the event; the HTTP status is whatever the reply sets.
std::string WorkflowReply::error_line(const std::string& message, const std::string& code) {
  return sse({{"event", "error"}, {"task_id", "task-1"}, {"status", 500}, {"code", code}, {"message", message}});
}

// Has no data line, so a client following the event-stream rules dispatches nothing for it.
std::string WorkflowReply::ping_line() { return "event: ping\n\n"; }

// The opening event goes out at once, and each chunk and the closing event wait delay_ms first:
// three chunks at 50 ms take about 200 ms. Passing outputs_text lets the final text differ from
// the streamed one, while the token count still follows the chunks' code points.
WorkflowReply WorkflowReply::stream(const std::vector<std::string>& chunks, int delay_ms,
                                    std::optional<std::string> outputs_text) {
  WorkflowReply r;
  r.pieces.push_back({sse({{"event", "workflow_started"},
                           {"workflow_run_id", "run-1"},
                           {"task_id", "task-1"},
                           {"data", {{"id", "run-1"}, {"workflow_id", "wf-1"}}}}),
                      0});
  std::string all;
  for (auto& c : chunks) {
    r.pieces.push_back({chunk_line(c), delay_ms});
    all += c;
  }
  r.pieces.push_back({finished_line("succeeded", outputs_text.value_or(all), nullptr,
                                    static_cast<long long>(code_points(all).size())),
                      delay_ms});
  return r;
}

WorkflowReply WorkflowPeer::development_reply(WorkflowKind kind, const json& inputs, int delay_ms) {
  auto text = development_text(kind, inputs.is_object() ? inputs : json::object());
  std::vector<std::string> chunks;
  std::string cur;
  int n = 0;
  for (auto& cp : code_points(text)) {
    cur += cp;
    // Groups of four code points: a text of ten is sent as 4, 4 and 2.
    if (++n == 4) {
      chunks.push_back(cur);
      cur.clear();
      n = 0;
    }
  }
  if (!cur.empty()) chunks.push_back(cur);
  // The stream has at least an opening and a closing event, so there is always a position after
  // the first for the keep-alive.
  auto reply = WorkflowReply::stream(chunks, delay_ms, text);
  // A keep-alive in the middle, as the host sends them during long model calls.
  reply.pieces.insert(reply.pieces.begin() + 1, {WorkflowReply::ping_line(), 0});
  return reply;
}

WorkflowPeer::WorkflowPeer(std::map<std::string, WorkflowKind> tokens)
    : tokens_(std::move(tokens)), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/v1/workflows/run", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

WorkflowPeer::~WorkflowPeer() { stop(); }

// Binds before the thread starts, so failure throws to the caller and port_ is valid on return.
// The wait for the listener is limited to about one second.
void WorkflowPeer::start(const std::string& host, int port) {
  if (port == 0) port_ = server_->bind_to_any_port(host);
  else port_ = server_->bind_to_port(host, port) ? port : -1;
  if (port_ <= 0) throw std::runtime_error("workflow stand-in: could not bind " + host + ":" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void WorkflowPeer::stop() {
  {
    // The flag is set under the mutex and announced before the join, because the join waits for
    // running handlers. A stalled stream would otherwise hold it for up to MAX_STALL.
    std::lock_guard lk(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string WorkflowPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

// Queued replies are used in order, one per request, and go ahead of the script.
void WorkflowPeer::push_reply(WorkflowReply reply) {
  std::lock_guard lk(script_mu_);
  queued_.push_back(std::move(reply));
}

void WorkflowPeer::set_script(Script script) {
  std::lock_guard lk(script_mu_);
  script_ = std::move(script);
}

std::vector<WorkflowRequest> WorkflowPeer::requests() const {
  std::lock_guard lk(shared_->mu);
  return shared_->requests;
}

size_t WorkflowPeer::request_count() const {
  std::lock_guard lk(shared_->mu);
  return shared_->requests.size();
}

// True means the requests have arrived and been logged, not that they have been answered;
// wait_streams_ended() covers that. False means the time ran out.
bool WorkflowPeer::wait_requests(size_t n, int limit_ms) const {
  std::unique_lock lk(shared_->mu);
  return shared_->cv.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] { return shared_->requests.size() >= n; });
}

bool WorkflowPeer::wait_streams_ended(size_t n, int limit_ms) const {
  std::unique_lock lk(shared_->mu);
  return shared_->cv.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] { return shared_->ended >= n; });
}

void WorkflowPeer::handle(const httplib::Request& req, httplib::Response& res) {
  WorkflowRequest r;
  r.authorization = req.get_header_value("Authorization");
  r.content_type = req.get_header_value("Content-Type");
  // 7 is the length of "Bearer "; without that prefix the token stays empty.
  if (r.authorization.rfind("Bearer ", 0) == 0) r.token = r.authorization.substr(7);
  if (auto it = tokens_.find(r.token); it != tokens_.end()) r.kind = it->second;
  r.body = json::parse(req.body, nullptr, false);
  // Malformed JSON is logged as null, so a test can still inspect the request.
  if (r.body.is_discarded()) r.body = nullptr;

  WorkflowReply reply;
  bool scripted = false;
  {
    std::lock_guard lk(script_mu_);
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.erase(queued_.begin());
      scripted = true;
    } else if (script_) {
      // Runs with script_mu_ held, so a script must not call push_reply() or set_script(). Reading
      // requests() is possible, but the current request is not in the log yet.
      reply = script_(r);
      scripted = true;
    }
  }
  // Queued and scripted replies skip these checks, so a test can answer an unknown token too.
  // Otherwise the token is judged before the body: a request wrong in both gets 401.
  if (!scripted) {
    if (!r.kind) {
      reply.status = 401;
      reply.body = R"({"code":"unauthorized","message":"Access token is invalid","status":401})";
    } else if (!r.body.is_object() || !r.body.contains("inputs")) {
      reply.status = 400;
      reply.body = R"({"code":"invalid_param","message":"inputs is required","status":400})";
    } else {
      reply = development_reply(*r.kind, r.body["inputs"], dev_delay_ms_.load());
    }
  }

  size_t index;
  {
    std::lock_guard lk(shared_->mu);
    // Position and append share one lock, so the index belongs to this request. The stream keeps
    // an index rather than a reference because later appends may move the elements.
    index = shared_->requests.size();
    shared_->requests.push_back(r);
  }
  shared_->cv.notify_all();

  // The stream callbacks hold their own share of the state, so they do not depend on this object's
  // member.
  auto shared = shared_;
  if (reply.status != 200) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
    std::lock_guard lk(shared->mu);
    // An immediate reply counts as ended too, so wait_streams_ended() can be used for refusals.
    ++shared->ended;
    shared->cv.notify_all();
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  // The provider runs after handle() has returned and has to be copyable, so the pieces live
  // behind a shared pointer.
  auto pieces = std::make_shared<std::vector<StreamPiece>>(std::move(reply.pieces));
  const bool stall = reply.stall_at_end;
  res.set_chunked_content_provider(
      "text/event-stream",
      [shared, pieces, stall, index](size_t, httplib::DataSink& sink) {
        auto left = [&] {
          std::lock_guard lk(shared->mu);
          // Set when a write fails, so a departure is noticed at the next piece. The flag is
          // settled once the stream has been counted as ended.
          shared->requests[index].client_left = true;
          return false;
        };
        for (auto& p : *pieces) {
          if (p.delay_ms > 0) {
            std::unique_lock lk(shared->mu);
            // Waits on the condition instead of sleeping, so stop() cuts a long delay short.
            // Notifications for other requests do not, as stopping is still false.
            if (shared->cv.wait_for(lk, std::chrono::milliseconds(p.delay_ms), [&] { return shared->stopping; }))
              return false;
          }
          if (!sink.write(p.bytes.data(), p.bytes.size())) return left();
        }
        if (stall) {
          std::unique_lock lk(shared->mu);
          shared->cv.wait_for(lk, MAX_STALL, [&] { return shared->stopping; });
          // Returning false without done() drops the connection, so the client sees a stream that
          // broke off rather than a completed one.
          return false;
        }
        sink.done();
        return true;
      },
      [shared](bool) {
        // The library calls this whether the stream finished or was aborted, so each one is
        // counted once.
        std::lock_guard lk(shared->mu);
        ++shared->ended;
        shared->cv.notify_all();
      });
}

}  // namespace orvalis::testing
