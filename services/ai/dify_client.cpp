/*
 * Runs a Dify workflow over HTTP and turns its event stream into callbacks and one WorkflowResult.
 * DifyClient checks the configuration, posts the inputs and, once a 200 status arrives, creates a
 * WorkflowEventReader that receives each body chunk. The reader cuts chunks into lines, parses the
 * "data:" ones and acts on the event name until the run finishes, fails or is stopped. Missing
 * configuration and transport failures are thrown, while refused requests and failed runs come
 * back as text beginning "API错误: ". All callbacks must be set before send, which drives the whole
 * exchange.
 */
#include "services/ai/dify_client.h"

#include <cmath>

#include "core/log.h"
#include "services/cloud/auth_service.h"

namespace orvalis {

namespace {

// Lines are parsed as outside JSON: one line never nests deeper than a run's outputs need.
const JsonLimits LINE_LIMITS{WorkflowEventReader::MAX_LINE_BYTES, 64};
// What is kept of a refused request's body for its error text.
constexpr size_t MAX_ERROR_BODY = 64u << 10;

std::string text_or_dump(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dump_for_log(v, 500);
}

// A missing key or a value of another type gives the fallback instead of an exception, so an odd
// usage figure cannot spoil a finished run. The string "12" counts as no number.
template <class T>
T number_or(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<T>();
}

}  // namespace

// Holds the account weakly, so the client does not keep it alive. Once it is gone the source
// reports shutting down, and stream_workflow then returns an empty result rather than a
// missing-token error.
DifySource dify_source_of(std::weak_ptr<AuthService> auth) {
  return {[auth](const std::string& key) {
            auto a = auth.lock();
            return a ? a->config_value(key) : std::string();
          },
          [auth] {
            auto a = auth.lock();
            return !a || a->is_shutting_down();
          }};
}

// The clock starts when the 200 headers arrive, so stream_limit and response_time_ms leave out
// connecting and waiting for the headers.
WorkflowEventReader::WorkflowEventReader(const WorkflowCall& call, Clock& clock)
    : call_(call), clock_(clock), start_(clock.now()) {
  result_.response = call.response;
}

// Chunks may break anywhere, so an unfinished line waits in pending_. If "data: {" arrives first
// and "}" with a line feed next, the first call stores seven bytes and the second parses the
// joined line. After Done, further bytes are ignored.
WorkflowEventReader::Step WorkflowEventReader::feed(std::string_view bytes) {
  if (done_) return Step::Done;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + bytes.size() > MAX_LINE_BYTES) {
        log::warning("Dify 流式响应的一行超过 {} 字节，中断", MAX_LINE_BYTES);
        done_ = true;
        return Step::Done;
      }
      pending_.append(bytes);
      return Step::More;
    }
    Step step;
    if (pending_.empty()) {
      step = line(bytes.substr(0, nl));
    } else {
      if (pending_.size() + nl > MAX_LINE_BYTES) {
        log::warning("Dify 流式响应的一行超过 {} 字节，中断", MAX_LINE_BYTES);
        done_ = true;
        return Step::Done;
      }
      pending_.append(bytes.substr(0, nl));
      // A moved-from string has an unspecified value, so the clear is needed before the next
      // partial line is appended.
      std::string whole = std::move(pending_);
      pending_.clear();
      step = line(whole);
    }
    if (step == Step::Done) {
      done_ = true;
      return Step::Done;
    }
    bytes.remove_prefix(nl + 1);
  }
  return Step::More;
}

// Handles a last line that the body ended without a line feed; without this a closing
// workflow_finished event could be lost.
void WorkflowEventReader::finish_body() {
  if (done_ || pending_.empty()) return;
  std::string last = std::move(pending_);
  pending_.clear();
  if (line(last) == Step::Done) done_ = true;
}

WorkflowEventReader::Step WorkflowEventReader::line(std::string_view l) {
  // Checked before each complete line, whatever it holds, so a stop takes effect when the next
  // line arrives. Text gathered so far is dropped from the result, though on_chunk has already
  // passed it on.
  if (call_.stop && call_.stop()) {
    if (call_.response) call_.response->close();
    stopped_ = true;
    text_.clear();
    result_.usage = json::object();
    return Step::Done;
  }
  if (call_.stream_limit > Duration::zero() && clock_.since(start_) > call_.stream_limit) {
    log::warning("Dify 流式读取超时(>{:g}s)，中断", in_seconds(call_.stream_limit));
    stopped_ = true;
    text_.clear();
    result_.usage = json::object();
    return Step::Done;
  }
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.rfind("data:", 0) != 0) return Step::More;
  l.remove_prefix(5);
  if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  // Lines that are not a JSON object are skipped without ending the stream.
  auto msg = parse_outside_json(l, LINE_LIMITS);
  if (!msg || !msg->is_object()) return Step::More;
  ++events_seen_;
  event(*msg);
  return done_ ? Step::Done : Step::More;
}

void WorkflowEventReader::event(const json& msg) {
  auto ev = msg.find("event");
  if (ev == msg.end() || !ev->is_string()) return;
  const std::string& name = ev->get_ref<const std::string&>();
  static const json EMPTY = json::object();
  auto d = msg.find("data");
  const json& data = (d != msg.end() && d->is_object()) ? *d : EMPTY;

  if (name == "text_chunk") {
    auto t = data.find("text");
    if (t == data.end() || !t->is_string()) return;
    const auto& chunk = t->get_ref<const std::string&>();
    if (chunk.empty()) return;
    text_ += chunk;
    if (call_.on_chunk) call_.on_chunk(chunk);
    return;
  }
  if (name == "workflow_finished") {
    json usage = {{"workflow_run_id", data.contains("id") ? text_or_dump(data["id"]) : std::string()},
                  {"total_tokens", number_or<long long>(data, "total_tokens", 0)},
                  {"total_steps", number_or<long long>(data, "total_steps", 0)},
                  {"elapsed_time", number_or<double>(data, "elapsed_time", 0.0)},
                  {"response_time_ms",
                   static_cast<long long>(std::llround(clock_.seconds_since(start_) * 1000.0))},
                  {"status", "success"}};
    std::string status = data.contains("status") ? text_or_dump(data["status"]) : std::string();
    // Only a run that says it succeeded is a success: "failed" without an error text,
    // "stopped" and "partial-succeeded" are failures too. A peer that names no status is taken
    // at its word.
    if (!status.empty() && status != "succeeded") {
      std::string error = data.contains("error") ? text_or_dump(data["error"]) : std::string();
      std::string reason = error.empty() ? "工作流运行未成功（状态: " + status + "）" : error;
      usage["status"] = "failed";
      usage["error_message"] = reason;
      log::error("Dify 工作流运行失败: {}", cut_for_log(reason, 500));
      if (call_.on_error) call_.on_error("workflow_failed", data);
      result_.usage = std::move(usage);
      result_.failed = true;
      text_ = "API错误: " + reason;
      done_ = true;
      return;
    }
    // A non-empty final output replaces the joined chunks; otherwise they stand. Chunks "Hel" and
    // "lo" with no output text give "Hello".
    auto outputs = data.find("outputs");
    if (outputs != data.end() && outputs->is_object()) {
      auto t = outputs->find("text");
      if (t != outputs->end() && t->is_string() && !t->get_ref<const std::string&>().empty())
        text_ = t->get<std::string>();
    }
    result_.usage = std::move(usage);
    if (call_.on_finish) call_.on_finish(text_, data);
    done_ = true;
    return;
  }
  if (name == "error" || name == "workflow_error") {
    // The host puts an error's fields either under data or on the event itself.
    json fields = data;
    if (fields.empty()) {
      fields = msg;
      fields.erase("event");
    }
    // The first field with text wins: an empty `error` beside `message` "quota" gives "quota".
    std::string reason;
    for (const char* key : {"error", "message"}) {
      if (fields.contains(key) && !text_or_dump(fields[key]).empty()) {
        reason = text_or_dump(fields[key]);
        break;
      }
    }
    if (reason.empty()) reason = "工作流返回错误事件 (" + name + ")";
    log::error("Dify 流式错误事件 {}: {}", name, cut_for_log(reason, 500));
    if (call_.on_error) call_.on_error(name, fields);
    result_.usage = json::object();
    result_.failed = true;
    text_ = "API错误: " + reason;
    done_ = true;
    return;
  }
}

WorkflowResult WorkflowEventReader::take_result() {
  result_.text = std::move(text_);
  text_.clear();
  return std::move(result_);
}

DifyClient::DifyClient(DifySource source, Clock& clock) : source_(std::move(source)), clock_(clock) {}

// Blocks until the stream ends; callbacks run during send. A shutdown is tested before the token,
// so closing the application yields an empty result, not a configuration error.
WorkflowResult DifyClient::stream_workflow(WorkflowCall call) {
  if (source_.shutting_down && source_.shutting_down()) {
    log::info("Dify 请求已跳过：应用正在关闭 ({})", call.token_key);
    return {};
  }
  const std::string token = source_.config_value ? source_.config_value(call.token_key) : std::string();
  if (token.empty()) throw DifyConfigError("未配置工作流 Token: " + call.token_key);
  const std::string base = source_.config_value ? source_.config_value("dify_url") : std::string();
  if (base.empty()) throw DifyConfigError("未配置 Dify API URL");
  std::string user = source_.config_value("dify_user");
  if (user.empty()) user = "default-user";
  if (!call.response) call.response = std::make_shared<WorkflowResponse>();

  net::HttpRequest req;
  req.method = "POST";
  req.url = net::join_url(base, "/workflows/run");
  req.set_header("Authorization", "Bearer " + token);
  req.set_json({{"inputs", call.inputs.is_object() ? call.inputs : json::object()},
                {"response_mode", "streaming"},
                {"user", user}});
  req.timeout = Duration::zero();
  req.connect_timeout = call.connect_timeout;
  req.idle_timeout = call.read_timeout;
  req.cancel = call.response->token();

  std::optional<WorkflowEventReader> reader;
  std::string error_body;
  int status = 0;
  req.on_headers = [&](int st, const net::Headers&) {
    status = st;
    call.response->set_status(st);
    if (st == 200) reader.emplace(call, clock_);
  };
  req.on_body = [&](std::string_view chunk) {
    if (status != 200) {
      // Keeps at most the first 64 KiB but goes on accepting the body, so the transfer ends
      // normally and the status can be reported.
      if (error_body.size() < MAX_ERROR_BODY) error_body.append(chunk.substr(0, MAX_ERROR_BODY - error_body.size()));
      return true;
    }
    return reader->feed(chunk) == WorkflowEventReader::Step::More;
  };

  try {
    http_.send(req);
  } catch (const net::HttpError& e) {
    // Returning false from on_body ends the transfer with Aborted, which is the normal end once
    // the reader is done. Closing the response gives Cancelled. Any other failure, including a
    // time-out, goes to the caller.
    const bool ended_by_us = reader && reader->done() && e.kind() == net::HttpErrorKind::Aborted;
    const bool closed = e.kind() == net::HttpErrorKind::Cancelled && call.response->closed();
    if (!ended_by_us && !closed) throw;
    if (closed && (!reader || !reader->done())) {
      // Closed from another thread (a cancellation or a stop): the run's text is not wanted.
      WorkflowResult r;
      r.response = call.response;
      return r;
    }
  }
  if (status != 200) {
    WorkflowResult r;
    r.response = call.response;
    r.text = parse_error(status, error_body);
    return r;
  }
  // Reached also after an expected abort; finish_body then does nothing because the reader is
  // done.
  reader->finish_body();
  return reader->take_result();
}

// Picks the most readable text available: a `message`, then `error` (or the message inside it),
// then the status with the raw body. Status 400 with {"error":{"message":"bad input"}} gives
// "API错误: bad input"; a body that is not JSON gives "API错误: 400".
std::string DifyClient::parse_error(int status, const std::string& body, const std::string& prefix) {
  auto parsed = parse_outside_json(body);
  if (!parsed) {
    log::error("Dify API错误: {}, 响应: {}", status, cut_for_log(body, 500));
    return prefix + "API错误: " + std::to_string(status);
  }
  std::string text;
  if (parsed->is_object() && parsed->contains("message")) {
    text = prefix + "API错误: " + text_or_dump((*parsed)["message"]);
  } else if (parsed->is_object() && parsed->contains("error")) {
    const json& err = (*parsed)["error"];
    text = prefix + "API错误: " + (err.is_object() ? text_or_dump(err.value("message", json())) : text_or_dump(err));
  } else {
    text = prefix + "API错误: " + std::to_string(status) + " - " + body;
  }
  log::error("Dify {}", cut_for_log(text, 500));
  return text;
}

DifyTimeout dify_timeout_kind(const net::HttpError& error) {
  if (!error.is_timeout()) return DifyTimeout::None;
  // No whole-transfer limit is set, so libcurl's own time-out can only be the connection's;
  // the idle limit is the client's own (no curl code).
  return error.curl_code() == 0 ? DifyTimeout::Read : DifyTimeout::Connect;
}

}  // namespace orvalis
