/*
 * Picks questions out of the live transcript with a workflow, answers questions and single
 * comments, and streams the results to the page as start, chunk and final events. An extraction
 * sends recent transcript lines with the questions already found, then remembers, stores and
 * announces a new one. Each answer call first opens a scope in answer_requests_, so that a
 * cancellation can reach its stream, and runs one or two workflow calls inside it. The question
 * history and the extraction index are shared under mu_, which is never held across a workflow
 * call, a broadcast or an upload.
 */
#include "services/ai/ai_answer_service.h"

#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

const char* const QUESTION_TOKEN = "dify_question_workflow_token";
// Shared by free answers and by both phases of a question's answer; the phases differ in their
// inputs, the second one adding pre_answer.
const char* const ANSWER_TOKEN = "dify_answer_workflow_token";
const char* const DANMAKU_TOKEN = "dify_danmaku_workflow_token";

const auto kSaveQuestion = ProductEndpoint("POST").within(10).on_failure("[问题识别] 保存问题到云端失败");
const auto kSaveAnswer = ProductEndpoint("PUT").within(10).on_failure("[问题回答] 保存答案到云端失败");
const auto kSaveMessageAnswer = ProductEndpoint("PUT").within(60).on_failure("[消息] 保存答案失败");

// The caller supplies the two timeout texts. An error that dify_timeout_kind does not class as a
// timeout leaves the switch and gets the general network text with the exception's own message.
std::string timeout_text(const net::HttpError& e, const char* connect, const char* read) {
  switch (dify_timeout_kind(e)) {
    case DifyTimeout::Connect:
      return connect;
    case DifyTimeout::Read:
      return read;
    case DifyTimeout::None:
      break;
  }
  return std::string("网络请求失败: ") + e.what();
}

}  // namespace

// Looked for anywhere in the workflow's text, so a reply such as "暂无问题。" still counts as no
// question despite its full stop.
const std::vector<std::string>& AIAnswerService::invalid_question_markers() {
  static const std::vector<std::string> markers = {"无问题",       "无新增问题",     "暂无问题",
                                                   "没有问题",     "无明确问题",     "暂无明确问题",
                                                   "学生可能在陈述", "学生可能在咨询", "无"};
  return markers;
}

AIAnswerService::AIAnswerService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                                 std::shared_ptr<SessionService> session, Clock& clock, DifySource source)
    : TimedExtraction(std::move(ws), std::move(auth), std::move(session), clock, std::move(source),
                      "ai-question-timer", "问题识别循环收到停止信号", "自动提取问题失败") {}

// Returns a copy made under the lock, so the caller can walk it while an extraction appends.
std::vector<std::string> AIAnswerService::history_questions() const {
  std::lock_guard lk(mu_);
  return history_questions_;
}

// A count of transcript lines already handled, not the position of the last one: 0 means that
// nothing was extracted since the start or the last clear.
size_t AIAnswerService::last_q_extract_index() const {
  std::lock_guard lk(mu_);
  return last_q_extract_index_;
}

// Usage goes out only with the final event of an accepted question; otherwise the key is left out
// rather than sent empty.
void AIAnswerService::broadcast_question(const std::string& text, bool start, bool chunk, bool final, bool valid,
                                         const json& usage) {
  json data = {{"text", text}, {"is_start", start}, {"is_chunk", chunk}, {"is_final", final}, {"is_valid", valid}};
  if (final && valid && !usage.empty()) data["usage"] = usage;
  ws_->broadcast("question_stream_update", data);
}

// A free answer has neither id nor phase, so its events carry neither key; the page can tell it
// from a question's or comment's stream by that.
void AIAnswerService::broadcast_answer(const AnswerStream& which, const std::string& text, bool start, bool chunk,
                                       bool final, bool error, const json& usage) {
  json data = {{"text", text}, {"is_start", start}, {"is_chunk", chunk}, {"is_final", final}, {"is_error", error}};
  if (!which.id.empty()) data["question_id"] = which.id;
  if (!which.phase.empty()) data["phase"] = which.phase;
  if (final && !error && !usage.empty()) data["usage"] = usage;
  ws_->broadcast("answer_stream_update", data);
}

// ---- questions -------------------------------------------------------------------------------

std::string AIAnswerService::extract_question() { return _extract_question(nullptr); }

// Runs one extraction on the calling thread. Returns the question, an empty text when there was
// nothing to send or the reply was empty, or else a message for the user. The index moves on only
// after an accepted question or a rejected reply, so after an error the next extraction sends the
// same lines again.
std::string AIAnswerService::_extract_question(const std::shared_ptr<ExtractionTimer::Run>& run) {
  const auto lines = transcript();
  const size_t n = lines.size();
  if (n == 0) return "";
  size_t last;
  std::string history;
  {
    std::lock_guard lk(mu_);
    // The transcript may have been cleared and be shorter than the stored index; the limit keeps
    // the start within it.
    last = std::min(last_q_extract_index_, n);
    for (size_t i = 0; i < history_questions_.size(); ++i) {
      if (i > 0) history += '\n';
      history += history_questions_[i];
    }
  }
  if (history.empty()) history = "无";
  const size_t from = last > QUESTION_CONTEXT_LINES ? last - QUESTION_CONTEXT_LINES : 0;
  const std::string input = transcript_lines(lines, from, true);
  // Leaves before the start event, so the page sees no stream at all when there is nothing to
  // send.
  if (is_blank(input)) return "";

  // Held until the method returns, so stop() can cancel the extraction through question_requests_
  // while the stream is open.
  auto scope = question_requests_.scope();
  const auto& request = scope.request();
  broadcast_question("", true, false, false, false);
  auto invalid_end = [&] { broadcast_question("", false, false, true, false); };
  try {
    WorkflowCall c;
    c.token_key = QUESTION_TOKEN;
    c.inputs = {{"input", input}, {"history_questions", history}};
    c.connect_timeout = 10s;
    c.read_timeout = 20s;
    c.stream_limit = 20s;
    // Any one of these ends the stream. The run is null for a frontend call, while the other three
    // tests apply to both kinds; capturing the shared pointers by value keeps them alive as long
    // as the call holds this function.
    c.stop = [this, run, request] {
      return timer_.stop_requested() || request->cancelled() || (run && run->stopped.load()) || !is_running();
    };
    c.on_chunk = [this](const std::string& t) { broadcast_question(t, false, true, false, false); };
    c.response = request->open_stream();
    auto result = dify_.stream_workflow(std::move(c));
    const std::string& text = result.text;
    if (text.empty()) {
      invalid_end();
      return "";
    }
    // The caller gets the error text, but the page only sees the stream close as invalid, and the
    // index stays where it was.
    if (is_api_error(text)) {
      invalid_end();
      return text;
    }
    bool rejected = is_blank(text);
    for (auto& marker : invalid_question_markers())
      if (!rejected && text.find(marker) != std::string::npos) rejected = true;
    if (rejected) {
      // These lines count as handled although they held no question; otherwise each following
      // extraction would send them all again.
      invalid_end();
      std::lock_guard lk(mu_);
      last_q_extract_index_ = n;
      return "暂无明确问题（学生可能在陈述或咨询中）";
    }
    const std::string question = text;
    {
      // Remembered before the upload, so the next extraction is told about this question whatever
      // becomes of the save.
      std::lock_guard lk(mu_);
      history_questions_.push_back(question);
    }
    // The stored record and the event share this id, so an answer requested for it later is saved
    // under the same question.
    const std::string id = uuid4();
    store_question(id, question);
    ws_->broadcast("question_added", {{"id", id},
                                      {"text", question},
                                      {"status", "completed"},
                                      {"timestamp", local_timestamp(clock_.wall_now())}});
    broadcast_question(question, false, false, true, true, result.usage);
    {
      std::lock_guard lk(mu_);
      last_q_extract_index_ = n;
    }
    return question;
  } catch (const DifyConfigError& e) {
    invalid_end();
    return e.what();
  } catch (const net::HttpError& e) {
    invalid_end();
    return timeout_text(e, "连接DIFY服务超时", "读取DIFY响应超时");
  } catch (const std::exception& e) {
    log::error("识别问题失败: {}", e.what());
    // The page saw the start: it always gets the end too.
    invalid_end();
    return std::string("错误: ") + e.what();
  }
}

// Requests are cancelled before the timer is stopped, so an extraction running on the timer's
// thread already finds its stop test true.
void AIAnswerService::stop() {
  cancel_answer_requests();
  question_requests_.cancel_all();
  timer_.stop();
}

// Both are reset under one lock because an extraction reads them together; it never sees an
// emptied history with the old index.
void AIAnswerService::clear_history() {
  std::lock_guard lk(mu_);
  history_questions_.clear();
  last_q_extract_index_ = 0;
}

// ---- answers ---------------------------------------------------------------------------------

StreamRequests::Scope AIAnswerService::begin_answer_request() {
  // Clearing the event does not revive an earlier cancelled answer: the stop test in answer_call
  // looks at its own request, not at this event.
  stop_answer_event_.reset();
  return answer_requests_.scope();
}

// Reaches every answer registered in answer_requests_, whichever question or comment it belongs
// to; extractions are kept in a separate set and go on.
void AIAnswerService::cancel_answer_requests() {
  stop_answer_event_.set();
  answer_requests_.cancel_all();
}

// Builds the call but does not start it. The chunk callback holds its own copy of the id and
// phase, so each chunk is labelled with the stream it belongs to. Unlike an extraction, no
// stream_limit is set here.
WorkflowCall AIAnswerService::answer_call(const std::shared_ptr<StreamRequest>& request, const AnswerStream& which,
                                          const std::string& token_key, json inputs) {
  WorkflowCall c;
  c.token_key = token_key;
  c.inputs = std::move(inputs);
  c.connect_timeout = 120s;
  c.read_timeout = 60s;
  c.stop = [request] { return request->cancelled(); };
  c.on_chunk = [this, which](const std::string& t) { broadcast_answer(which, t, false, true, false, false); };
  c.response = request->open_stream();
  return c;
}

// Answers free text with the whole transcript as background. The result is returned and broadcast
// but not stored, and failures come back as text too.
std::string AIAnswerService::generate_answer(const std::string& question) {
  if (is_blank(question)) return "";
  auto scope = begin_answer_request();
  const auto& request = scope.request();
  const AnswerStream which{};
  broadcast_answer(which, "", true, false, false, false);
  try {
    const auto lines = transcript();
    std::string input = lines.empty() ? "学生问题：" + question
                                      : "对话背景：\n" + transcript_lines(lines, 0, false) + "\n\n学生问题：" + question;
    auto result = dify_.stream_workflow(answer_call(request, which, ANSWER_TOKEN, {{"input", input}}));
    if (is_api_error(result.text)) {
      broadcast_answer(which, result.text, false, false, true, true);
      return result.text;
    }
    // An empty answer (a cancellation, a stop) still closes the stream for the page.
    broadcast_answer(which, result.text, false, false, true, false, result.text.empty() ? json::object() : result.usage);
    return result.text;
  } catch (const DifyConfigError& e) {
    broadcast_answer(which, e.what(), false, false, true, true);
    return e.what();
  } catch (const std::exception& e) {
    log::error("生成答案失败: {}", e.what());
    std::string text = std::string("错误: ") + e.what();
    broadcast_answer(which, text, false, false, true, true);
    return text;
  }
}

// Runs one phase and returns its text, or an empty text after a cancellation, an error or an empty
// reply. An error closes the phase for the page, an empty reply does not; final_sent tells the
// caller which happened, so that it can send the missing end itself.
std::string AIAnswerService::_stream_answer(const std::shared_ptr<StreamRequest>& request, const AnswerStream& which,
                                            const std::string& token_key, json inputs, bool* final_sent) {
  if (final_sent) *final_sent = false;
  // A cancellation between the two phases is caught here, before a second workflow call is made.
  if (request->cancelled()) return "";
  auto sent = [&] {
    if (final_sent) *final_sent = true;
  };
  try {
    auto result = dify_.stream_workflow(answer_call(request, which, token_key, std::move(inputs)));
    if (is_api_error(result.text)) {
      broadcast_answer(which, result.text, false, false, true, true);
      sent();
      return "";
    }
    if (!result.text.empty()) {
      broadcast_answer(which, result.text, false, false, true, false, result.usage);
      sent();
    }
    return result.text;
  } catch (const std::exception& e) {
    log::error("流式请求失败: {}", e.what());
    broadcast_answer(which, std::string("请求失败: ") + e.what(), false, false, true, true);
    sent();
    return "";
  }
}

// Answers in two passes: the quick answer is shown and saved first, then handed to the second call
// as pre_answer. Returns the expanded answer, the quick one if the second pass gave nothing, or a
// fixed text if the first did not.
std::string AIAnswerService::generate_answer_for_question(const std::string& question_id, const std::string& question,
                                                          const json& viewer_id) {
  if (is_blank(question)) return "";
  auto scope = begin_answer_request();
  const auto& request = scope.request();
  try {
    // The live transcript is the conversation the question came from (a stored viewer's
    // transcript cannot be looked up without its session).
    const std::string input = transcript_lines(transcript(), 0, false);
    const AnswerStream quick_phase{question_id, "quick"};
    const AnswerStream expanded_phase{question_id, "expanded"};
    broadcast_answer(quick_phase, "", true, false, false, false);
    std::string quick = _stream_answer(request, quick_phase, ANSWER_TOKEN, {{"input", input}, {"cur_question", question}});
    // Without a quick answer there is no pre_answer to build on, so the second call is skipped and
    // the expanded phase only gets its end.
    if (quick.empty()) {
      broadcast_answer(expanded_phase, "", false, false, true, false);
      return "未获取到回答";
    }
    store_answers(question_id, quick, "");
    broadcast_answer(expanded_phase, "", true, false, false, false);
    // Becomes true when _stream_answer has already sent the end, as it does on an error, so the
    // page does not get a second one.
    bool expanded_closed = false;
    std::string expanded = _stream_answer(request, expanded_phase, ANSWER_TOKEN,
                                          {{"input", input}, {"cur_question", question}, {"pre_answer", quick}},
                                          &expanded_closed);
    if (expanded.empty()) {
      // Cancelled or empty: the quick answer stands, and the expanded phase is closed for the page.
      if (!expanded_closed) broadcast_answer(expanded_phase, "", false, false, true, false);
      return quick;
    }
    store_answers(question_id, "", expanded);
    return expanded;
  } catch (const std::exception& e) {
    log::error("生成答案失败: {}", e.what());
    std::string text = std::string("错误: ") + e.what();
    // The phase is left empty because the exception may have come from before, between or after
    // the two streams.
    broadcast_answer(AnswerStream{question_id, ""}, text, false, false, true, true);
    return text;
  }
}

// Comments get a single pass. The expanded phase is closed without ever starting, so a page that
// follows both phases sees the second one end.
std::string AIAnswerService::generate_answer_for_message(const std::string& message_id, const std::string& message,
                                                         const json& user_messages) {
  if (is_blank(message)) return "";
  auto scope = begin_answer_request();
  const auto& request = scope.request();
  try {
    const AnswerStream quick_phase{message_id, "quick"};
    broadcast_answer(quick_phase, "", true, false, false, false);
    std::string answer = _stream_answer(request, quick_phase, DANMAKU_TOKEN,
                                        {{"input", join_contents(user_messages)}, {"cur_question", message}});
    broadcast_answer(AnswerStream{message_id, "expanded"}, "", false, false, true, false);
    store_message_answer(message_id, message, answer);
    return answer.empty() ? "未获取到回答" : answer;
  } catch (const std::exception& e) {
    log::error("生成消息回答失败: {}", e.what());
    std::string text = std::string("错误: ") + e.what();
    broadcast_answer(AnswerStream{message_id, ""}, text, false, false, true, true);
    return text;
  }
}

// ---- storage ---------------------------------------------------------------------------------

void AIAnswerService::store_question(const std::string& id, const std::string& text) {
  if (auth_->is_shutting_down()) {
    log::info("[问题识别] 应用关闭中，跳过问题云端保存: {}", id);
    return;
  }
  json viewer = session_->current_viewer_id();
  if (viewer.is_null()) return;
  auto answer = api_.call(kSaveQuestion, "/questions",
                          {{"id", id}, {"text", text}, {"viewerId", viewer}, {"sessionId", session_->current_session_id()}});
  if (answer.ok()) log::info("[问题识别] 问题已保存到云端: {}", id);
}

// Only fields that have text go into the body. The quick and expanded answers are saved by
// separate calls, so the second body does not carry an empty quick_answer over the first.
void AIAnswerService::store_answers(const std::string& question_id, const std::string& quick, const std::string& answer) {
  json body = json::object();
  if (!quick.empty()) body["quick_answer"] = quick;
  if (!answer.empty()) body["answer"] = answer;
  // An empty or failed answer never replaces one already stored.
  if (body.empty() || question_id.empty()) return;
  if (auth_->is_shutting_down()) {
    log::info("[问题回答] 应用关闭中，跳过答案云端保存: {}", question_id);
    return;
  }
  auto r = api_.call(kSaveAnswer, "/questions/" + net::encode_path_segment(question_id), body);
  if (r.ok()) log::info("[问题回答] 答案已保存到云端: {}", question_id);
}

void AIAnswerService::store_message_answer(const std::string& message_id, const std::string& message,
                                           const std::string& answer) {
  // An empty answer (failed, cancelled) would wipe an answer stored by an earlier request.
  if (answer.empty() || message_id.empty()) return;
  if (auth_->is_shutting_down()) {
    log::info("[消息] 应用关闭中，跳过消息答案云端保存: {}", message_id);
    return;
  }
  // The id's prefix picks the endpoint and the name of the text field: "transcript_17" goes to
  // /transcripts/transcript_17 with "text", other ids go to /danmaku/messages/ with "content". The
  // prefix stays part of the id in the path.
  const bool transcript_line = message_id.rfind("transcript_", 0) == 0;
  const std::string path = (transcript_line ? "/transcripts/" : "/danmaku/messages/") + net::encode_path_segment(message_id);
  json body = transcript_line ? json{{"text", message.empty() ? json(nullptr) : json(message)}, {"answer", answer}}
                              : json{{"content", message}, {"answer", answer}};
  api_.call(kSaveMessageAnswer, path, body);
}

}  // namespace orvalis
