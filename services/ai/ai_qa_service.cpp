/*
 * Answers one typed question on the caller's thread and reports progress as "ai_qa_stream_update"
 * events. Chunks from dify_.stream_workflow are gathered, and each event carries the whole text so
 * far, so the frontend replaces rather than appends. A final event closes the exchange, marked
 * is_error on failure, and the error text is also returned instead of thrown. Only then is a
 * non-empty answer sent to the product server, so saving does not delay the display. mu_ guards
 * just the stop_ pointer.
 */
#include "services/ai/ai_qa_service.h"

#include "core/log.h"
#include "services/ai/ai_common.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

const char* const AI_QA_TOKEN = "dify_ai_qa_workflow_token";
const auto kSaveQa = ProductEndpoint("POST").within(60);


}  // namespace

AIQAService::AIQAService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                         std::shared_ptr<SessionService> session, Clock& clock, DifySource source)
    : AIWorkflowService(std::move(ws), std::move(auth), std::move(session), clock, std::move(source)) {}

void AIQAService::set_stop_event(std::shared_ptr<Signal> stop) {
  std::lock_guard lk(mu_);
  stop_ = std::move(stop);
}

std::string AIQAService::generate_ai_qa_answer(const std::string& question, const std::string& view_type) {
  if (is_blank(question)) return "";
  std::shared_ptr<Signal> stop;
  {
    std::lock_guard lk(mu_);
    stop = stop_;
  }
  if (stop) stop->reset();
  auto event = [&](const std::string& text, bool final, json extra = json::object()) {
    json data = {{"text", text}, {"is_final", final}, {"question", question}, {"view_type", view_type}};
    data.update(extra);
    ws_->broadcast("ai_qa_stream_update", data);
  };
  auto response = std::make_shared<WorkflowResponse>();
  CloseOnExit close_at_end{response};
  try {
    std::string accumulated;
    bool error_reported = false;
    WorkflowCall c;
    c.token_key = AI_QA_TOKEN;
    c.inputs = {{"input", question}};
    // At most 10 s to connect, then at most 60 s of silence between pieces of the stream.
    c.connect_timeout = 10s;
    c.read_timeout = 60s;
    if (stop) c.stop = [stop] { return stop->is_set(); };
    c.on_chunk = [&](const std::string& t) {
      accumulated += t;
      event(accumulated, false);
    };
    c.on_error = [&](const std::string&, const json& data) {
      error_reported = true;
      event("AI 问答失败: " + workflow_error_text(data), true, {{"is_error", true}});
    };
    c.response = response;
    auto result = dify_.stream_workflow(std::move(c));
    // The error event was the stream's end: what came before it is no answer to keep.
    if (error_reported) return result.text;
    // A status other than 200 does not reach on_error: its text comes back as the result, so the
    // error event has to be sent here.
    if (is_api_error(result.text)) {
      event(result.text, true, {{"is_error", true}});
      return result.text;
    }
    // The result's text comes first because a finished workflow may replace the joined chunks with
    // its own output text; the chunks serve when the result is empty.
    std::string answer = result.text.empty() ? accumulated : result.text;
    event(answer, true, {{"usage", result.usage}});
    if (!answer.empty()) store(question, answer, view_type);
    return answer;
  } catch (const DifyConfigError& e) {
    // Raised before any request is sent, when the workflow token or the URL is not configured.
    event(e.what(), true, {{"is_error", true}});
    return e.what();
  } catch (const net::HttpError& e) {
    if (e.is_timeout()) {
      log::error("AI 问答请求超时: {}", e.what());
      const std::string text = "AI 回答生成超时，请稍后重试";
      event(text, true, {{"is_error", true}});
      return text;
    }
    log::error("生成 AI 问答回答失败: {}", e.what());
    event(e.what(), true, {{"is_error", true}});
    return e.what();
  } catch (const std::exception& e) {
    log::error("生成 AI 问答回答失败: {}", e.what());
    event(e.what(), true, {{"is_error", true}});
    return e.what();
  }
}

void AIQAService::store(const std::string& question, const std::string& answer, const std::string& view_type) {
  if (auth_->is_shutting_down()) {
    log::info("[AI问答] 应用关闭中，跳过问答记录云端保存");
    return;
  }
  // The outcome is only logged; the host has the answer already, whether or not the save succeeds.
  auto r = api_.call(kSaveQa, "/questions",
                     {{"text", question}, {"answer", answer}, {"sessionId", session_->current_session_id()},
                      {"view_type", view_type}});
  if (r.outcome == ProductAnswer::Outcome::Error) log::error("保存AI问答记录到云端失败: {}", r.error);
  else if (r.outcome == ProductAnswer::Outcome::Failed || r.outcome == ProductAnswer::Outcome::Unauthorized)
    log::error("[AI问答] 保存到云端失败: {}", r.status);
}

}  // namespace orvalis
