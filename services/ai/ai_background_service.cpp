/*
 * Summarises a viewer's background from the live transcript, and a comment user's background from
 * that user's messages, with the same workflow. The viewer's summaries build on each other: each
 * request carries the latest one, the result is appended to a history in memory, and a queue
 * uploads it in the background. A comment user's summary is kept out of that history and saved on
 * the calling thread. The history, its current index and the extracted line count are guarded by
 * mu_ and change together.
 */
#include "services/ai/ai_background_service.h"

#include "core/log.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

const char* const BACKGROUND_TOKEN = "dify_background_workflow_token";
const char* const NO_PREVIOUS = "暂无历史背景信息";

// Has no failure text of its own, unlike the question and answer endpoints; store_user_background
// logs the outcomes itself.
const auto kSaveUserBackground = ProductEndpoint("PUT").within(60);


}  // namespace

// The conversion to a number drops leading zeros from the date, so month "03" becomes 3, while the
// time keeps them, as in 09:07:02.
std::string background_timestamp(WallTime t) {
  auto part = [&](const char* f) { return std::stoi(format_local_time(t, f)); };
  return std::to_string(part("%Y")) + "/" + std::to_string(part("%m")) + "/" + std::to_string(part("%d")) + " " +
         format_local_time(t, "%H:%M:%S");
}

AIBackgroundService::AIBackgroundService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                                         std::shared_ptr<SessionService> session, Clock& clock, DifySource source)
    : TimedExtraction(std::move(ws), std::move(auth), std::move(session), clock, std::move(source),
                      "ai-background-timer", "背景提取循环收到停止信号", "自动提取背景失败"),
      store_queue_(std::make_shared<SerialQueue>("ai-background-store", clock)) {}


std::vector<BackgroundEntry> AIBackgroundService::bg_history() const {
  std::lock_guard lk(mu_);
  return bg_history_;
}

int AIBackgroundService::current_bg_index() const {
  std::lock_guard lk(mu_);
  return current_bg_index_;
}

size_t AIBackgroundService::last_bg_extract_index() const {
  std::lock_guard lk(mu_);
  return last_bg_extract_index_;
}

// Takes mu_ itself, so call it without holding the lock. Count and index are read together and
// match: with two summaries kept, chunks of the third carry 2 and 1, its final event 3 and 2.
json AIBackgroundService::bg_event(const std::string& text, bool final) const {
  std::lock_guard lk(mu_);
  return {{"text", text},
          {"is_final", final},
          {"history_count", bg_history_.size()},
          {"current_index", current_bg_index_}};
}

// ---- the viewer's background -------------------------------------------------------------------

std::string AIBackgroundService::extract_student_background() { return _extract_student_background(nullptr); }

// Sends the whole transcript each time, not just the new lines. The outcome comes back as text,
// errors included; an error or a blank reply leaves the history and the line count as they were.
std::string AIBackgroundService::_extract_student_background(const std::shared_ptr<ExtractionTimer::Run>& run) {
  const auto lines = transcript();
  const size_t n = lines.size();
  const std::string input = transcript_lines(lines, 0, false);
  if (is_blank(input)) return "";
  std::string previous;
  {
    std::lock_guard lk(mu_);
    // Only the latest summary is sent, since it was itself made with the one before it.
    previous = bg_history_.empty() ? NO_PREVIOUS : bg_history_.back().content;
  }
  auto scope = extractions_.scope();
  const auto& request = scope.request();
  try {
    WorkflowCall c;
    c.token_key = BACKGROUND_TOKEN;
    c.inputs = {{"input", input}, {"previous_background", previous}};
    c.connect_timeout = 10s;
    c.read_timeout = 20s;
    c.stream_limit = 20s;
    // The run is set only when the timer started this extraction; a frontend call relies on the
    // other three tests.
    c.stop = [this, run, request] {
      return timer_.stop_requested() || request->cancelled() || (run && run->stopped.load()) || !is_running();
    };
    c.on_chunk = [this](const std::string& t) { ws_->broadcast("bg_stream_update", bg_event(t, false)); };
    c.response = request->open_stream();
    auto result = dify_.stream_workflow(std::move(c));
    // Returning before the append keeps error text out of the history, and so out of the next
    // request's previous_background.
    if (is_api_error(result.text)) return result.text;
    if (is_blank(result.text)) return "暂无法提取背景信息";

    BackgroundEntry entry{background_timestamp(clock_.wall_now()), result.text};
    int index;
    {
      std::lock_guard lk(mu_);
      bg_history_.push_back(entry);
      // Taken under the same lock as the append, so it is this entry's own position: the third
      // summary gets 2, even if another follows at once.
      index = static_cast<int>(bg_history_.size()) - 1;
      current_bg_index_ = index;
      last_bg_extract_index_ = n;
    }
    // With no current viewer the summary stays in memory only, but the page still gets its final
    // event.
    json viewer = session_->current_viewer_id();
    if (!viewer.is_null()) {
      // One worker stores the summaries in the order they were made, each with the index it
      // had when it was appended (a later summary may have moved the current index since).
      auto session = session_;
      // The job holds the services and copies of the data instead of this object, so it does not
      // depend on the object's lifetime.
      auto auth = auth_;
      store_queue_->post([session, auth, viewer, entry, index] {
        if (auth->is_shutting_down()) {
          log::info("[背景] 应用关闭中，跳过背景云端保存");
          return;
        }
        session->save_bg_history(viewer, entry.timestamp, entry.content);
        // Asked again because shutdown may begin while the first save is under way.
        if (auth->is_shutting_down()) {
          log::info("[背景] 应用关闭中，跳过背景索引更新");
          return;
        }
        session->update_viewer(viewer, {{"current_bg_index", index}});
        log::info("[背景] 已保存到云端，viewer_id: {}", viewer.is_string() ? viewer.get<std::string>() : viewer.dump());
      });
    }
    // Built after the append, so its count and index already include the new summary.
    json final_event = bg_event(result.text, true);
    if (!result.usage.empty()) final_event["usage"] = result.usage;
    ws_->broadcast("bg_stream_update", final_event);
    return result.text;
  } catch (const DifyConfigError& e) {
    log::error("{}", e.what());
    return e.what();
  } catch (const net::HttpError& e) {
    // Both timeouts return a fixed text without a log line; other network errors are logged and
    // passed on with their message.
    switch (dify_timeout_kind(e)) {
      case DifyTimeout::Connect:
        return "连接DIFY服务超时，请检查网络连接或稍后重试";
      case DifyTimeout::Read:
        return "读取DIFY响应超时，请检查网络连接或稍后重试";
      case DifyTimeout::None:
        break;
    }
    log::error("[网络] 提取背景信息网络错误: {}", e.what());
    return std::string("网络请求失败: ") + e.what();
  } catch (const std::exception& e) {
    log::error("提取背景信息失败: {}", e.what());
    return std::string("错误: ") + e.what();
  }
}

// Cancels the extractions first, so one running on the timer's thread can end. Uploads already
// posted to store_queue_ are not touched here.
void AIBackgroundService::stop() {
  extractions_.cancel_all();
  timer_.stop();
}

void AIBackgroundService::clear_history() {
  std::lock_guard lk(mu_);
  bg_history_.clear();
  // No summary is current; the first one appended afterwards sets this to 0.
  current_bg_index_ = -1;
  last_bg_extract_index_ = 0;
}

// ---- a live-comment user's background ----------------------------------------------------------

std::string AIBackgroundService::extract_background_from_danmaku(const std::string& user_id, const json& messages) {
  const std::string joined = join_contents(messages);
  // With nothing to summarise the page still gets a final event, so it is not left waiting.
  if (user_id.empty() || !messages.is_array() || messages.empty() || is_blank(joined)) {
    ws_->broadcast("danmaku_bg_stream_update", {{"text", ""}, {"is_final", true}});
    return "";
  }
  auto failure = [&](const std::string& error) {
    ws_->broadcast("danmaku_bg_stream_update",
                   {{"user_id", user_id}, {"error", error}, {"is_final", true}, {"is_error", true}});
  };
  ws_->broadcast("danmaku_bg_stream_update", {{"text", ""}, {"is_final", false}});
  // Made here rather than through a scope in extractions_, so stop() does not cancel this stream.
  WorkflowResponsePtr response = std::make_shared<WorkflowResponse>();
  CloseOnExit close_at_end{response};
  try {
    // Set by on_error below, which reports the failure during the stream; the code after the call
    // then knows not to store the text.
    bool error_reported = false;
    WorkflowCall c;
    c.token_key = BACKGROUND_TOKEN;
    c.inputs = {{"input", joined}, {"previous_background", NO_PREVIOUS}};
    c.connect_timeout = 120s;
    c.read_timeout = 60s;
    c.on_chunk = [&](const std::string& t) {
      ws_->broadcast("danmaku_bg_stream_update", {{"user_id", user_id}, {"text", t}, {"is_final", false}});
    };
    c.on_error = [&](const std::string&, const json& data) {
      error_reported = true;
      failure("背景提取失败: " + workflow_error_text(data));
    };
    c.response = response;
    auto result = dify_.stream_workflow(std::move(c));
    // The chunks have already carried the text, so this end holds only the usage; the viewer's
    // final event repeats the full text instead.
    auto end = [&] {
      ws_->broadcast("danmaku_bg_stream_update",
                     {{"user_id", user_id}, {"text", ""}, {"is_final", true}, {"usage", result.usage}});
    };
    if (error_reported) {
      // The failure went out already; the workflow's error text is not a summary to keep.
      end();
      return "";
    }
    if (is_api_error(result.text)) {
      failure(result.text);
      return "";
    }
    // Sent before the upload, so the page does not wait for the server to finish its stream.
    end();
    if (result.text.empty()) return "";
    store_user_background(user_id, result.text);
    return result.text;
  } catch (const DifyConfigError& e) {
    log::error("[弹幕背景] {}", e.what());
    ws_->broadcast("danmaku_bg_stream_update", {{"text", e.what()}, {"is_final", true}, {"is_error", true}});
    return "";
  } catch (const std::exception& e) {
    log::error("从弹幕消息提取背景失败: {}", e.what());
    failure(std::string("提取背景失败: ") + e.what());
    return "";
  }
}

// The outcome is only logged: the caller returns the summary whether or not the save succeeded.
void AIBackgroundService::store_user_background(const std::string& user_id, const std::string& background) {
  if (auth_->is_shutting_down()) {
    log::info("[弹幕背景] 应用关闭中，跳过云端保存: {}", user_id);
    return;
  }
  auto answer = api_.call(kSaveUserBackground, "/danmaku/users/" + net::encode_path_segment(user_id),
                          {{"background", background}, {"session_id", session_->current_session_id()}});
  switch (answer.outcome) {
    case ProductAnswer::Outcome::Ok:
      log::info("[弹幕背景] 提取并保存到云端完成，用户ID: {}", user_id);
      break;
    case ProductAnswer::Outcome::Error:
      log::error("[弹幕背景] 保存到云端失败: {}", answer.error);
      break;
    // Not being logged in is passed over without a log line, unlike the other failures.
    case ProductAnswer::Outcome::NotLoggedIn:
      break;
    default:
      log::error("[弹幕背景] 云端保存失败: {}", answer.status);
      break;
  }
}

}  // namespace orvalis
