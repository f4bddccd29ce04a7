/*
 * Supplies the text helpers, transcript access, extraction timer and stream cancellation that the
 * AI services are built on. A TranscriptView fetches the transcript afresh through its callback on
 * each read and keeps no lines itself. ExtractionTimer gives each loop a Run token of its own;
 * restart and stop retire the old token before a new loop begins. StreamRequests holds the live
 * requests, and cancelling one flags its StreamRequest and closes the WorkflowResponse it is
 * reading.
 */
#include "services/ai/ai_common.h"

#include "core/best_effort.h"
#include "core/log.h"

namespace orvalis {

namespace {
// How long a restart or a stop waits for the previous loop to end.
constexpr auto TIMER_JOIN_LIMIT = std::chrono::seconds(1);
}  // namespace

TranscriptFn transcript_fn_of(std::weak_ptr<TranscriptProcessor> processor) {
  return [processor] {
    auto p = processor.lock();
    return p ? p->full_transcript() : std::vector<TranscriptEntry>{};
  };
}

std::string transcript_lines(const std::vector<TranscriptEntry>& lines, size_t from, bool with_time) {
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    const auto& e = lines[i];
    if (with_time) out += "[" + e.timestamp + "] ";
    out += "[" + e.speaker + "]: " + e.text;
  }
  return out;
}

std::string local_timestamp(WallTime t) { return format_local_time(t, "%Y-%m-%d %H:%M:%S"); }

bool is_blank(const std::string& s) {
  // The ideographic space takes three bytes in UTF-8, so it is compared and skipped as a whole
  // while ASCII spaces advance by one. An empty string counts as blank.
  static const std::string IDEOGRAPHIC_SPACE = "\u3000";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (s.compare(i, IDEOGRAPHIC_SPACE.size(), IDEOGRAPHIC_SPACE) == 0) {
      i += IDEOGRAPHIC_SPACE.size();
    } else {
      return false;
    }
  }
  return true;
}

std::string workflow_error_text(const json& data) {
  for (const char* key : {"error", "message"}) {
    auto it = data.find(key);
    if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return dump_for_log(data, 500);
}

std::string join_contents(const json& items) {
  std::string out;
  if (!items.is_array()) return out;
  bool first = true;
  for (auto& item : items) {
    std::string content;
    if (item.is_object()) {
      auto it = item.find("content");
      if (it != item.end() && it->is_string()) content = it->get<std::string>();
    }
    // An item without a string `content` still takes a line: contents "a", none, "b" give "a", an
    // empty line, "b". Testing out.empty() instead of `first` would drop the separator after an
    // empty first item.
    if (!first) out += '\n';
    out += content;
    first = false;
  }
  return out;
}

void TranscriptView::set_transcript_fn(TranscriptFn fn) {
  std::lock_guard lk(mu_);
  transcript_ = std::move(fn);
}

void TranscriptView::set_is_running_fn(std::function<bool()> fn) {
  std::lock_guard lk(mu_);
  running_ = std::move(fn);
}

std::vector<TranscriptEntry> TranscriptView::lines() const {
  TranscriptFn fn;
  {
    std::lock_guard lk(mu_);
    // Copied so that the callback runs without mu_: reading the transcript may take time or other
    // locks, and must not block the setters.
    fn = transcript_;
  }
  return fn ? fn() : std::vector<TranscriptEntry>{};
}

bool TranscriptView::running() const {
  std::function<bool()> fn;
  {
    std::lock_guard lk(mu_);
    fn = running_;
  }
  return fn && fn();
}

AIWorkflowService::AIWorkflowService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                                     std::shared_ptr<SessionService> session, Clock& clock, DifySource source)
    : ws_(std::move(ws)),
      auth_(std::move(auth)),
      session_(std::move(session)),
      clock_(clock),
      dify_(source.config_value ? std::move(source) : dify_source_of(auth_), clock),
      api_(*auth_, *ws_, clock) {}

ExtractionTimer::ExtractionTimer(std::string name, std::string stop_log, Clock& clock)
    : name_(std::move(name)), stop_log_(std::move(stop_log)), clock_(clock) {}

// Expects mu_ held and returns with it held, but releases it in between so that running() and
// current() do not block during the join. If the join times out, the old loop still ends by
// itself, since its own token is stopped.
void ExtractionTimer::stop_locked(std::unique_lock<std::mutex>& lk) {
  auto run = std::move(run_);
  run_.reset();
  auto thread = thread_;
  lk.unlock();
  if (run) {
    run->stopped.store(true);
    run->stop.set();
    // A loop inside an extraction ends after it; the caller never waits for itself.
    if (run->thread.load() != std::this_thread::get_id()) thread.join_for(TIMER_JOIN_LIMIT);
  }
  lk.lock();
}

void ExtractionTimer::restart(Duration interval, Body body) {
  // Held for the whole restart: stop_locked lets go of mu_ while it joins, and a second restart
  // entering there could leave two loops started.
  std::lock_guard restart(restart_mu_);
  stop_requested_.store(true);
  stop_event_.set();
  std::unique_lock lk(mu_);
  stop_locked(lk);
  if (interval <= Duration::zero()) return;
  auto run = std::make_shared<Run>();
  run_ = run;
  // The clock outlives the loop: it is the process clock, or a test's that the test keeps until
  // it stopped the timer.
  Clock* clock = &clock_;
  std::string stop_log = stop_log_;
  thread_.start(name_, [run, body = std::move(body), interval, clock, stop_log] {
    run->thread.store(std::this_thread::get_id());
    // The wait comes before each body, and the body's own time is added: with a 30 s interval and
    // a 5 s body, runs begin at 30 s, 65 s and 100 s.
    while (!run->stopped.load()) {
      if (clock->wait(run->stop, interval) || run->stopped.load()) {
        log::info("{}", stop_log);
        break;
      }
      body(run);
    }
  });
  // The old loop's token is stopped already, so clearing the shared flag cannot revive an
  // extraction the old loop still runs.
  stop_requested_.store(false);
  stop_event_.reset();
}

void ExtractionTimer::stop() {
  std::lock_guard restart(restart_mu_);
  stop_requested_.store(true);
  stop_event_.set();
  std::unique_lock lk(mu_);
  stop_locked(lk);
}

bool ExtractionTimer::running() const {
  std::lock_guard lk(mu_);
  return run_ != nullptr;
}

std::shared_ptr<ExtractionTimer::Run> ExtractionTimer::current() const {
  std::lock_guard lk(mu_);
  return run_;
}

void StreamRequest::cancel() {
  WorkflowResponsePtr current;
  {
    std::lock_guard lk(mu_);
    // Flag and stream share mu_ with open_stream, so no order lets a stream escape: either
    // current_ is already set and gets closed here, or open_stream sees the flag and closes the
    // new one.
    cancelled_.store(true);
    current = current_;
  }
  if (current) current->close();
}

WorkflowResponsePtr StreamRequest::open_stream() {
  auto r = std::make_shared<WorkflowResponse>();
  std::lock_guard lk(mu_);
  current_ = r;
  if (cancelled_.load()) r->close();
  return r;
}

std::shared_ptr<StreamRequest> StreamRequests::begin() {
  auto r = std::make_shared<StreamRequest>();
  std::lock_guard lk(mu_);
  live_.insert(r);
  return r;
}

void StreamRequests::end(const std::shared_ptr<StreamRequest>& r) {
  std::lock_guard lk(mu_);
  live_.erase(r);
}

size_t StreamRequests::cancel_all() {
  std::set<std::shared_ptr<StreamRequest>> taken;
  {
    std::lock_guard lk(mu_);
    // Taking the whole set first lets the streams be closed without mu_; a request that ends
    // meanwhile erases nothing.
    taken.swap(live_);
  }
  for (auto& r : taken) best_effort("关闭回答流失败", [&] { r->cancel(); });
  return taken.size();
}

}  // namespace orvalis
