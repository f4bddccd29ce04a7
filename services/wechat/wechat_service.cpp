/*
 * Keeps a browser window on the WeChat live console, injects a script into it, and turns what that
 * script reports into comment records, live status broadcasts and the comment window's status. A
 * start reuses or creates the window; each load then waits for the bridge, injects the script,
 * checks the login and steers towards the liveBuild page. A periodic check and a reloading
 * recovery loop keep it there until a live is confirmed. Background work carries a generation or
 * load number and pins the service through guard_, so a stop, a new window or a logout makes older
 * work drop out. Broadcasts and window syncs run with mu_ released, because both build a snapshot
 * that takes it.
 */
#include "services/wechat/wechat_service.h"

#include <cmath>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/strings.h"

namespace orvalis {

namespace {

// A text with every invalid UTF-8 sequence replaced by U+FFFD (page texts reach logs and events).
std::string clean_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xE4 >> 4 is 0xE, so three bytes
    // follow the rule for length 3. Stray continuation bytes and bytes from 0xF8 up match no
    // pattern and get 0, which marks them invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are invalid too.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Indexed by sequence length, this is the smallest code point that needs that many bytes.
      // The pair C0 80 decodes to 0, which is below 0x80 for length 2, and is rejected as
      // overlong.
      const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skips one byte and not the presumed length, so a valid character right after a broken lead
      // byte survives. A text ending in the cut sequence E4 BD yields two replacement characters.
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The first n code points of a valid UTF-8 text.
std::string first_code_points(const std::string& s, size_t n) {
  // Each step passes a lead byte and then its continuation bytes, so the cut falls between
  // characters. With n = 1, a three-byte Chinese character followed by "a" gives three bytes back;
  // a text shorter than n comes back whole.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// A field of outside JSON as text: anything that is not a text reads as missing.
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return clean_utf8(it->get_ref<const std::string&>());
}

// An integral field; anything else (texts, fractions, booleans) reads as missing.
std::optional<std::int64_t> int_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // A float counts when it holds a whole number within range: 1.0 gives 1, while 1.5 truncates
    // to 1, differs from the original and reads as missing.
    if (auto i = truncate_to_int64(d); i && static_cast<double>(*i) == d) return i;
  }
  return std::nullopt;
}

// A value as plain text for comparisons ("close", 1 -> "1").
std::string plain_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// A detail value as the log shows it: texts quoted, everything else as JSON.
std::string printable(const json& v) {
  if (v.is_string()) {
    std::string out = "'";
    for (char c : clean_utf8(v.get_ref<const std::string&>())) {
      // Quotes and backslashes are escaped so that the end of a quoted value stays recognisable in
      // a log line with several key=value pairs.
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return dump_for_log(v, 400);
}

bool contains(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }
// Searches the whole address without regard to case, so the word counts in a path or a query as
// well as in a host name.
bool has_login(const std::string& url) { return contains_icase(url, "login"); }
bool is_ip_literal(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
  });
}

// WeChat's page workers stop once the application is closing.
windows::PageWindowProfile wechat_profile() {
  // The profile is built while the base class is being constructed, so this callback captures
  // nothing and goes through the static _log.
  auto line = [](log::Level level, const std::string& message, const std::string& error) {
    if (error.empty()) WechatService::_log(level, message);
    else WechatService::_log(level, message, {{"error", error}});
  };
  return {windows::WindowControlProfile::wechat(), WechatService::WECHAT_WINDOW_TITLE,
          windows::PageWindowProfile::WorkerStop::AppClosing, "前置微信后台窗口失败", "隐藏微信后台窗口失败", line};
}

// Events of a service built without a socket go nowhere.
EventSink& null_sink() {
  struct Null final : EventSink {
    void broadcast(const std::string&, const json&) override {}
    void broadcast_many(const std::vector<std::pair<std::string, json>>&) override {}
  };
  static Null* none = new Null();  // lives for the process
  return *none;
}

// typeof of the guarded expression gives "undefined" instead of throwing while window.orvalis is
// missing, and "object" once the api is there. _on_wechat_loaded compares with exactly that word.
constexpr const char* kBridgeReadyJs = "typeof (window.orvalis && window.orvalis.api)";
// Judges the login by the page's text: the scan-to-log-in prompt is tested before the log-in-again
// prompt. A missing or empty body answers "ok", which is why _get_wechat_page_state also looks for
// a login address.
constexpr const char* kLoginTestJs =
    "(function(){var b=document.body;var t=(b&&(b.innerText||b.textContent))||'';"
    "if(t.indexOf('微信扫码登录')>=0)return 'not_logged_in';"
    "if(t.indexOf('重新登录')>=0)return 'expired';return 'ok';})()";

}  // namespace

// --- endpoints ---------------------------------------------------------------------------------

std::string WechatEndpoints::host_with_port() const {
  const auto sep = origin.find("://");
  return sep == std::string::npos ? origin : origin.substr(sep + 3);
}

// Cuts the port at the last colon and lowers the case, since the cookie code compares domains in
// lower case.
std::string WechatEndpoints::host() const {
  std::string h = host_with_port();
  if (auto colon = h.rfind(':'); colon != std::string::npos) h = h.substr(0, colon);
  return to_lower(h);
}

// Drops the first label when there are at least three: "a.b.example" gives "b.example". Names of
// one or two labels stay whole, so the cleanup does not widen to a bare top-level domain, and
// numeric addresses are not split at their dots.
std::string WechatEndpoints::parent_domain() const {
  const std::string h = host();
  if (is_ip_literal(h)) return h;
  auto parts = split(h, '.');
  if (parts.size() <= 2) return h;
  return h.substr(h.find('.') + 1);
}

// Clicks the first button or link whose text contains the label, in the main document first and
// then in the frames. A frame of another origin has no readable contentDocument or throws on
// access, and the loop passes over it. Both success answers begin with "clicked", the prefix
// click_round tests for, so keep that if you add another.
const char* const WechatService::CLICK_ENTER_LIVE_JS = R"JS((function () {
  var label = '进入直播间';
  function textOf(el) {
    var t = el.innerText;
    if (!t) t = el.textContent || '';
    return t;
  }
  function clickIn(doc) {
    var list = doc.querySelectorAll('button, a, div[role="button"]');
    for (var i = 0; i < list.length; i++) {
      if (textOf(list[i]).indexOf(label) >= 0) { list[i].click(); return true; }
    }
    return false;
  }
  if (clickIn(document)) return 'clicked_main';
  var frames = document.querySelectorAll('iframe');
  for (var j = 0; j < frames.length; j++) {
    try {
      var d = frames[j].contentDocument;
      if (d && clickIn(d)) return 'clicked_iframe';
    } catch (e) {}
  }
  return 'not_found';
})())JS";

// The words _normalize_live_state lets through; any other becomes "confirming". A new state also
// needs its entry in _build_live_status_text and _resolve_live_status_confidence, otherwise it
// shows the confirming text with low confidence.
const std::vector<std::string> WechatService::WECHAT_VALID_LIVE_STATES = {"idle",    "live",       "ended",
                                                                          "stale",   "stopped",    "confirming",
                                                                          "need_login"};

// --- construction ------------------------------------------------------------------------------

WechatService::WechatService(host::WebviewHost& host, EventSink& ws, CommentHandler on_danmaku_message, Os os,
                             Clock& clock, std::shared_ptr<Lifecycle> lifecycle, Options options)
    : PageWindowSlot(wechat_profile(), host, os, clock, std::move(lifecycle)),
      ws_(&ws),
      on_danmaku_message_(std::move(on_danmaku_message)),
      clock_(clock),
      options_(std::move(options)) {}

// Without a socket and a comment handler the service still parses, filters and counts comments,
// but passes none on: events go to the null sink and the empty handler is tested before its call.
WechatService::WechatService(host::WebviewHost& host, Os os, Clock& clock, std::shared_ptr<Lifecycle> lifecycle)
    : WechatService(host, null_sink(), {}, os, clock, std::move(lifecycle)) {}

// Shutdown runs in three steps: raise the stop signal, wait for the workers to leave, then revoke
// the guard.
WechatService::~WechatService() {
  // Workers sleep on the clock and may be inside a page evaluation: they end at the stop
  // signal, and the clock must not go before they have left it.
  stop_->set();
  // Uses real sleeps and not the injected clock, so a clock that stands still cannot block the
  // destructor. The wait is bounded at 8000 rounds of at least a millisecond, some eight seconds.
  for (int i = 0; i < 8000 && live_workers_->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // From here on pin() gives nothing, so listeners and page calls that arrive late return without
  // touching the members.
  guard_.revoke();
}

// The pointer is not owned. comment_windows() hands it out and releases the lock before the caller
// uses it, so the object must outlive calls in progress even after another one, or null, is set
// here.
void WechatService::set_danmaku_window_service(CommentWindows* windows) {
  std::lock_guard lk(refs_mu_);
  _danmaku_window_service = windows;
}

void WechatService::set_show_comment_window(std::function<void()> show) {
  std::lock_guard lk(refs_mu_);
  show_comment_window_ = std::move(show);
}

// Needed on Windows, where start_wechat_monitor queues the window's creation and fails with an
// error while no queue is set. Elsewhere the window is created directly.
void WechatService::set_window_queue(WindowQueue queue) {
  std::lock_guard lk(refs_mu_);
  window_queue_ = std::move(queue);
}

CommentWindows* WechatService::comment_windows() const {
  std::lock_guard lk(refs_mu_);
  return _danmaku_window_service;
}

// Reads the wall time of the injected clock, so comment stamps, status times and the login cache
// interval all follow a replaced clock.
std::int64_t WechatService::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
}

void WechatService::broadcast(const std::string& event, const json& data) const { ws_->broadcast(event, data); }

// Static, so that callbacks which may outlive the service can still log. Details are appended
// after a bar: a reason of "x" gives " | reason='x'".
void WechatService::_log(log::Level level, const std::string& message, const Details& details) {
  std::string line = "[微信弹幕] " + message;
  if (!details.empty()) {
    line += " |";
    for (const auto& [key, value] : details) line += " " + key + "=" + printable(value);
  }
  log::main().write(level, line);
}

// True means the stop signal ended the sleep early; callers then leave at once instead of going on
// with the page.
bool WechatService::pause(double seconds) const { return clock_.sleep_for(seconds_d(seconds), stop_.get()); }

// The guard is pinned before the function runs, so a thread that starts after the service was
// revoked does nothing, and the service counts as in use for the whole call.
void WechatService::spawn(std::string name, std::function<void(WechatService&)> fn) {
  spawn_background(std::move(name), counted([ref = guard_.ref(), fn = std::move(fn), this] {
    auto pin = ref.pin();
    if (!pin) return;
    fn(*this);
  }));
}

// Compares the generation first, so work scheduled before a stop, a rebuild or a login reset is
// dropped even when the window itself would still pass the second test.
bool WechatService::_is_nav_task_active(std::int64_t generation, std::optional<std::int64_t> seq,
                                        const std::optional<host::WindowId>& window_ref) const {
  if (generation != _pending_nav_generation.load()) return false;
  return _is_runtime_active(seq, window_ref, true);
}

// Cancels by counting: nothing is interrupted, and each task finds at its next check that the
// number it captured is out of date. The rebuild in start_wechat_monitor passes false and so
// leaves loads that already have a number alone.
void WechatService::_invalidate_pending_work(const std::string& reason, bool invalidate_loaded) {
  if (invalidate_loaded) _loaded_event_seq.fetch_add(1);
  _pending_nav_generation.fetch_add(1);
  _log(log::Level::Debug, "失效微信后台异步任务",
       {{"reason", reason}, {"loaded_event_seq", _loaded_event_seq.load()},
        {"nav_generation", _pending_nav_generation.load()}});
}

// --- page evaluation ---------------------------------------------------------------------------

std::optional<json> WechatService::eval(const std::optional<host::WindowId>& window, const std::string& script,
                                        const std::string& label, double limit) {
  return _safe_evaluate_js(window, script, limit, label);
}

std::string WechatService::read_url(const std::optional<host::WindowId>& window, const std::string& label) {
  // An answer that is missing or not a text becomes an empty address, which callers treat as
  // neither a login page nor a liveBuild page.
  auto v = eval(window, "window.location.href", label, PAGE_STATE_LIMIT);
  return v && v->is_string() ? clean_utf8(v->get<std::string>()) : std::string();
}

void WechatService::navigate_home(const std::optional<host::WindowId>& window) {
  // dump() turns the address into a quoted and escaped script literal. The closing void 0 keeps
  // the assigned address from becoming the script's result.
  eval(window, "window.location.href = " + json(WECHAT_HOME_URL()).dump() + "; void 0;", "wechat_nav_home");
}

void WechatService::reload(const std::optional<host::WindowId>& window) {
  eval(window, "window.location.reload(); void 0;", "wechat_reload");
}

// Reads the address and the login text in two separate evaluations and needs a login when either
// one says so. Without a window it reports "window_missing" and no login needed.
WechatService::PageState WechatService::_get_wechat_page_state() {
  auto window = wechat_window();
  if (!window) return {"", "window_missing", false};
  PageState s;
  s.url = read_url(window);
  auto status = eval(window, kLoginTestJs, "wechat_login_status", PAGE_STATE_LIMIT);
  s.login_status = status && status->is_string() ? status->get<std::string>() : "unknown";
  // Unexpected answers collapse to "unknown", which does not ask for a login by itself; the
  // address can still do so.
  if (s.login_status != "ok" && s.login_status != "not_logged_in" && s.login_status != "expired")
    s.login_status = "unknown";
  s.need_login = has_login(s.url) || s.login_status == "not_logged_in" || s.login_status == "expired";
  return s;
}

// --- the injected script and the page's bridge -------------------------------------------------

std::string WechatService::inject_script() {
  // The lock is held across the file read, so callers arriving together read it once and later
  // ones get the cached text. A missing file throws, which start_wechat_monitor turns into a
  // failed answer.
  std::lock_guard lk(refs_mu_);
  if (_inject_js) return *_inject_js;
  const auto path = inject_script_path();
  _log(log::Level::Info, "定位微信注入脚本", {{"path", path.string()}});
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("拦截器文件不存在: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  _inject_js = text.str();
  _log(log::Level::Info, "读取微信注入脚本完成", {{"length", _inject_js->size()}});
  return *_inject_js;
}

std::shared_ptr<host::ExposedObject> WechatService::page_api() {
  std::lock_guard lk(refs_mu_);
  // One object serves every window this service creates, so a rebuilt window gets the same two
  // operations.
  if (page_api_) return page_api_;
  // The console page reaches these two operations and nothing else of the service.
  auto api = std::make_shared<host::ExposedObject>();
  auto ref = guard_.ref();
  auto gone = json{{"success", false}, {"error", "service_unavailable"}};
  // The guard is pinned per call: a page that calls after the service has gone gets
  // "service_unavailable". A call without arguments passes null, which the handler accepts as a
  // response without data.
  api->def("on_wechat_api_response", [ref, gone, this](const json& args) -> json {
    auto pin = ref.pin();
    if (!pin) return gone;
    return on_wechat_api_response(args.empty() ? json(nullptr) : args[0]);
  });
  api->def("on_wechat_live_status_event", [ref, gone, this](const json& args) -> json {
    auto pin = ref.pin();
    if (!pin) return gone;
    return on_wechat_live_status_event(args.empty() ? json(nullptr) : args[0]);
  });
  page_api_ = api;
  return api;
}

// --- comment intake ----------------------------------------------------------------------------

json WechatService::on_wechat_api_response(const json& response) {
  // Takes the text messages out of data.msgList, drops the repeats and passes each remaining
  // comment to the handler as a record. A response without data is a success with 0 processed;
  // exceptions become an error answer, so the page's call still gets a result.
  try {
    const bool has_data = response.is_object() && response.contains("data") && response["data"].is_object();
    // The level is tested first so that the key list, at most ten names, is not built for nothing
    // on each response.
    if (log::main().enabled(log::Level::Debug)) {
      json keys = json::array();
      if (response.is_object())
        for (auto it = response.begin(); it != response.end() && keys.size() < 10; ++it) keys.push_back(clean_utf8(it.key()));
      _log(log::Level::Debug, "收到微信 API 响应", {{"has_data", has_data}, {"keys", keys}});
    }
    if (!has_data) {
      _log(log::Level::Debug, "微信 API 响应缺少 data 字段，跳过");
      return {{"success", true}, {"processed", 0}};
    }
    const json& data = response["data"];
    // Both branches below must be lasting objects for the reference to bind without a copy; a
    // temporary array in its place would make the expression copy the whole message list.
    static const json empty = json::array();
    const json& list = data.contains("msgList") && data["msgList"].is_array() ? data["msgList"] : empty;
    int processed = 0;
    for (const auto& item : list) {
      // A type that is missing or not integral counts as 0 and is skipped like any other message
      // that is not a text.
      if (int_of(item, "type").value_or(0) != 1) {
        _log(log::Level::Debug, "跳过非文本微信消息");
        continue;
      }
      std::string id = text_of(item, "clientMsgId");
      // A message without an id cannot be recognised again, so it passes each time it is
      // delivered. With an id, lookup and insertion share one lock, and two threads delivering the
      // same message cannot both accept it.
      if (!id.empty()) {
        std::lock_guard lk(mu_);
        if (wechat_processed_msg_ids.count(id)) {
          _log(log::Level::Debug, "跳过重复微信弹幕", {{"clientMsgId", id}});
          continue;
        }
        // The set answers lookups and the queue remembers arrival order for trimming, so they must
        // change together. The id is recorded before the content is tested: a message skipped
        // below for missing fields is treated as a repeat if it comes again.
        wechat_processed_msg_ids.insert(id);
        wechat_processed_msg_order_.push_back(id);
        if (wechat_processed_msg_ids.size() > MAX_PROCESSED_MSG_IDS) {
          _log(log::Level::Debug, "微信去重缓存超过上限，开始裁剪", {{"size", wechat_processed_msg_ids.size()}});
          // Drops the oldest ids in one batch, so trimming does not run again for each new comment
          // at the limit. A message whose id was dropped here would be accepted again.
          for (size_t k = 0; k < PROCESSED_MSG_IDS_TRIM && !wechat_processed_msg_order_.empty(); ++k) {
            wechat_processed_msg_ids.erase(wechat_processed_msg_order_.front());
            wechat_processed_msg_order_.pop_front();
          }
        }
      }
      std::string content = text_of(item, "content");
      std::string username = text_of(item, "username");
      // Both are needed: username becomes the record's user_id, and a comment without text has
      // nothing to show. A missing nickname or picture is tolerated.
      if (content.empty() || username.empty()) {
        _log(log::Level::Debug, "跳过缺少内容或用户名的微信弹幕");
        continue;
      }
      std::string head = text_of(item, "headUrl");
      std::string nickname = text_of(item, "nickname");
      _log(log::Level::Debug, "微信弹幕", {{"user", nickname}, {"content", first_code_points(content, 50)}});
      // Filled in place: a brace list would copy every value once more, per comment.
      json record = json::object();
      auto& fields = record.get_ref<json::object_t&>();
      fields.emplace("id", std::move(id));
      // The names shift here: the message's username is the record's user_id, and its nickname is
      // the record's username. The strings are moved out, so log or read them before this point.
      fields.emplace("user_id", std::move(username));
      fields.emplace("user_short_id", "");
      fields.emplace("username", std::move(nickname));
      fields.emplace("secUid", "");
      json avatars = json::array();
      if (!head.empty()) avatars.push_back(std::move(head));
      fields.emplace("avatarThumb", std::move(avatars));
      fields.emplace("content", std::move(content));
      // The time of receipt on this machine; the message's own time is not read.
      fields.emplace("timestamp", now_ms());
      fields.emplace("platform", "wechat");
      // Runs on the calling thread with mu_ released, so the handler may call back into the
      // service without blocking on that lock.
      if (on_danmaku_message_) on_danmaku_message_(record);
      ++processed;
    }
    _log(log::Level::Info, "微信 API 响应处理完成", {{"processed", processed}});
    return {{"success", true}, {"processed", processed}};
  } catch (const std::exception& e) {
    _log(log::Level::Error, "处理失败", {{"error", e.what()}});
    return {{"success", false}, {"error", clean_utf8(e.what())}};
  }
}

// --- live state --------------------------------------------------------------------------------

std::string WechatService::_normalize_live_state(const std::string& state) {
  // Trims and lowers before the lookup: " LIVE " gives "live", while an empty or unknown word
  // gives "confirming".
  const std::string s = trim_lower(state);
  for (const auto& v : WECHAT_VALID_LIVE_STATES)
    if (v == s) return s;
  return "confirming";
}

// Expects a normalised state. "confirming" and "stale" have no line of their own and share the
// last text.
std::string WechatService::_build_live_status_text(const std::string& state) {
  if (state == "stopped") return "未启动";
  if (state == "need_login") return "等待登录";
  if (state == "idle") return "未开播";
  if (state == "live") return "直播中";
  if (state == "ended") return "直播已结束";
  return "状态确认中";
}

std::string WechatService::_resolve_live_status_confidence(const std::string& state) {
  if (state == "idle" || state == "live" || state == "ended" || state == "need_login") return "high";
  return "low";
}

// Gathers status, liveStatus and result from data, then status, result and state from the top
// level; one closing word among them is enough. Numbers are compared as text, so a status of 2
// becomes "2" and matches nothing.
bool WechatService::_detect_explicit_end_from_payload(const json& payload) {
  if (!payload.is_object()) return false;
  std::vector<json> values;
  auto collect = [&](const json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (obj.contains(k) && !obj[k].is_null()) values.push_back(obj[k]);
  };
  if (payload.contains("data") && payload["data"].is_object()) collect(payload["data"], {"status", "liveStatus", "result"});
  collect(payload, {"status", "result", "state"});
  for (const auto& v : values) {
    const std::string t = trim_lower(plain_text(v));
    if (t == "close" || t == "ended" || t == "closed" || t == "finish" || t == "finished") return true;
  }
  return false;
}

// The order is the rule: a monitor that is not running beats a needed login, and that beats
// whatever the page last reported.
std::string WechatService::_resolve_effective_live_state(bool running, bool need_login) const {
  if (!running) return "stopped";
  if (need_login) return "need_login";
  std::string stored;
  {
    std::lock_guard lk(mu_);
    stored = _normalize_live_state(_live_state);
  }
  // A running, logged-in monitor cannot be stopped or waiting for a login, so these leftovers show
  // as "confirming". After a new window the stored state is "stopped"; once the script runs, the
  // snapshot says "confirming" until a status arrives.
  if (stored == "stale" || stored == "stopped" || stored == "need_login") return "confirming";
  return stored;
}

std::string WechatService::live_state() const {
  std::lock_guard lk(mu_);
  return _live_state;
}

std::string WechatService::live_status_url() const {
  std::lock_guard lk(mu_);
  return _live_status_url;
}

size_t WechatService::processed_msg_id_count() const {
  std::lock_guard lk(mu_);
  return wechat_processed_msg_ids.size();
}

std::vector<std::string> WechatService::processed_msg_ids() const {
  std::lock_guard lk(mu_);
  return {wechat_processed_msg_order_.begin(), wechat_processed_msg_order_.end()};
}

// Forgets the page's reports, including the confirmed mark that _mark_confirming_unless_confirmed
// respects. The broadcast signature goes too, so the next status is sent even if it equals the
// last one.
void WechatService::_reset_live_status_tracking() {
  std::lock_guard lk(mu_);
  _live_state = "stopped";
  _live_is_live.reset();
  _live_state_updated_at = 0;
  _live_state_source.clear();
  _live_state_phase.clear();
  _live_status_url.clear();
  _live_raw_status = nullptr;
  _live_id.clear();
  _live_object_id.clear();
  _live_status_confidence = "low";
  _has_confirmed_live_status = false;
  _last_confirmed_live_status_at = 0;
  _live_request_id.clear();
  _live_frame_context.clear();
  _live_http_status = nullptr;
  _live_response_ok = nullptr;
  _last_broadcast_live_signature.reset();
}

// Lets page checks announce "confirming" without overwriting a status that was confirmed since the
// last reset; a reload during a confirmed "idle" therefore changes nothing.
void WechatService::_mark_confirming_unless_confirmed(const char* source, const char* phase, bool force_broadcast,
                                                      bool keep_raw_status) {
  LiveChange c;
  {
    std::lock_guard lk(mu_);
    if (_has_confirmed_live_status) return;
    // _apply_live_state overwrites the raw status with whatever the change carries, so keeping the
    // old one means copying it in. The lock ends with this block, because _apply_live_state takes
    // mu_ itself.
    if (keep_raw_status) c.raw_status = _live_raw_status;
  }
  c.state = "confirming", c.source = source, c.phase = phase;
  c.confidence = "low", c.confirmed = false, c.force_broadcast = force_broadcast;
  _apply_live_state(c);
}

// Stores one change under the lock and then, with the lock released, logs it, broadcasts it and
// updates the comment window.
void WechatService::_apply_live_state(const LiveChange& c) {
  const std::int64_t at = c.timestamp && *c.timestamp > 0 ? *c.timestamp : now_ms();
  const std::string state = _normalize_live_state(c.state);
  std::string previous;
  Details details;
  {
    std::lock_guard lk(mu_);
    previous = _live_state;
    _live_state = state;
    // Three values: true for "live", false for "idle", "ended" and "stale", and unset for the
    // rest, which the payload sends as null.
    if (state == "live") _live_is_live = true;
    else if (state == "idle" || state == "ended" || state == "stale") _live_is_live = false;
    else _live_is_live.reset();
    _live_state_updated_at = at;
    _live_state_source = c.source;
    _live_state_phase = c.phase;
    // An empty or null field here and below means the change did not carry it, and the last known
    // value stays. Source, phase and raw status are replaced each time.
    if (!c.url.empty()) _live_status_url = c.url;
    _live_raw_status = c.raw_status;
    _live_status_confidence = c.confidence ? *c.confidence : _resolve_live_status_confidence(state);
    if (!c.live_id.empty()) _live_id = c.live_id;
    if (!c.live_object_id.empty()) _live_object_id = c.live_object_id;
    if (!c.request_id.empty()) _live_request_id = c.request_id;
    if (!c.frame_context.empty()) _live_frame_context = c.frame_context;
    if (!c.http_status.is_null()) _live_http_status = c.http_status;
    if (!c.response_ok.is_null()) _live_response_ok = c.response_ok;
    // An explicit flag wins; otherwise idle, live and ended confirm. "need_login" has high
    // confidence but confirms nothing. A change that is not confirmed leaves an earlier mark
    // standing; _reset_live_status_tracking clears it.
    const bool confirmed = c.confirmed ? *c.confirmed : (state == "idle" || state == "live" || state == "ended");
    if (confirmed) {
      _has_confirmed_live_status = true;
      _last_confirmed_live_status_at = at;
    }
    details = {{"previous", previous},       {"state", state},
               {"source", c.source},         {"phase", c.phase},
               {"confidence", _live_status_confidence}, {"confirmed", _has_confirmed_live_status},
               {"raw_status", _live_raw_status}, {"live_id", _live_id},
               {"live_object_id", _live_object_id}, {"request_id", _live_request_id},
               {"frame_context", _live_frame_context}, {"http_status", _live_http_status},
               {"response_ok", _live_response_ok}, {"url", _live_status_url}};
  }
  _log(log::Level::Info, "更新直播状态", details);
  // The broadcast comes before the comment window's update, and both need mu_ free for their
  // snapshots.
  _broadcast_live_status(c.force_broadcast);
  _sync_display_window_status();
}

// Two kinds of report change the state: a close_live request or successful response leads to
// "confirming", and a check_live_status response decides the state. Others answer with the current
// state. For example, a check_live_status response with errCode 0 and data.status 1 stores "live",
// confirms it and ends the recovery loop.
json WechatService::on_wechat_live_status_event(const json& event) {
  try {
    const json ev = event.is_object() ? event : json::object();
    const std::string source = text_of(ev, "source");
    const std::string phase = text_of(ev, "phase");
    std::int64_t at = int_of(ev, "timestamp").value_or(0);
    if (at <= 0) at = now_ms();
    _log(log::Level::Debug, "收到直播状态事件",
         {{"source", source}, {"phase", phase}, {"url", text_of(ev, "url")}, {"request_id", text_of(ev, "request_id")}});
    const json payload = ev.contains("payload") ? ev["payload"] : json(nullptr);

    // Fills the fields both branches share. An HTTP status that is not integral or an "ok" that is
    // not a boolean stays null, so _apply_live_state keeps the previous value.
    auto base = [&](std::string state) {
      LiveChange c;
      c.state = std::move(state);
      c.source = source;
      c.phase = phase;
      c.timestamp = at;
      c.url = text_of(ev, "url");
      c.request_id = text_of(ev, "request_id");
      c.frame_context = text_of(ev, "frame_context");
      if (auto s = int_of(ev, "http_status")) c.http_status = *s;
      if (ev.contains("ok") && ev["ok"].is_boolean()) c.response_ok = ev["ok"];
      return c;
    };
    auto answer = [this] { return json{{"success", true}, {"state", live_state()}}; };

    if (source == "close_live" && (phase == "request" || phase == "response")) {
      if (phase == "response") {
        _log(log::Level::Debug, "收到 close_live 响应，保持确认中等待后续 check_live_status");
        // A response whose errCode is missing or not 0 proves no closing, so the state stays and
        // no loop is started.
        if (int_of(payload, "errCode") != std::optional<std::int64_t>(0)) return answer();
      }
      LiveChange c = base("confirming");
      {
        std::lock_guard lk(mu_);
        c.raw_status = _live_raw_status;
      }
      c.confidence = phase == "request" ? "low" : "medium";
      // A close call shows the intention and not the result: it neither confirms a state nor
      // clears an earlier confirmation. The broadcast is forced so that the frontend shows the
      // change at once, and the loop then reloads the page until a status settles it.
      c.confirmed = false;
      c.force_broadcast = true;
      _apply_live_state(c);
      _start_close_live_recovery_loop();
      return answer();
    }
    if (source == "check_live_status" && phase == "response") {
      if (!payload.is_object()) {
        _log(log::Level::Warning, "check_live_status 响应 payload 非对象，忽略");
        return {{"success", false}, {"error", "invalid_payload"}};
      }
      // A missing errCode also fails here. An error answer says nothing about the live, so the
      // stored state is left alone and the page is told why.
      if (int_of(payload, "errCode") != std::optional<std::int64_t>(0)) {
        _log(log::Level::Warning, "check_live_status 响应 errCode 非 0，忽略状态变更");
        return {{"success", false}, {"error", "err_code_not_zero"}};
      }
      const json data = payload.contains("data") && payload["data"].is_object() ? payload["data"] : json::object();
      const auto status = int_of(data, "status");
      std::string state = "confirming";
      bool definite = true;
      // The numbers 1 and 0 decide before closing words are looked for. A status of 2 with a
      // result of "finished" gives "ended"; a status of 2 alone stays "confirming", with low
      // confidence and unconfirmed.
      if (status == std::optional<std::int64_t>(1)) state = "live";
      else if (status == std::optional<std::int64_t>(0)) state = "idle";
      else if (_detect_explicit_end_from_payload(payload)) state = "ended";
      else definite = false;
      LiveChange c = base(state);
      c.raw_status = data.contains("status") ? data["status"] : json(nullptr);
      // The raw status is later dumped into the broadcast signature, and the JSON library's dump
      // throws on invalid UTF-8, so a text is cleaned before it is stored.
      if (c.raw_status.is_string()) c.raw_status = clean_utf8(c.raw_status.get<std::string>());
      c.live_id = text_of(data, "liveId");
      c.live_object_id = text_of(data, "liveObjectId");
      c.confidence = definite ? "high" : "low";
      c.confirmed = definite;
      c.force_broadcast = definite;
      _apply_live_state(c);
      // "live" alone ends the reloading. Idle and ended keep the loop going, so that the start of
      // a later live is noticed.
      if (state == "live") _stop_close_live_recovery_loop("live_status_confirmed_live");
      else _start_close_live_recovery_loop();
      return answer();
    }
    _log(log::Level::Debug, "收到未触发状态变更的直播状态事件", {{"source", source}, {"phase", phase}});
    return answer();
  } catch (const std::exception& e) {
    _log(log::Level::Error, "处理直播状态事件失败", {{"error", e.what()}});
    return {{"success", false}, {"error", clean_utf8(e.what())}};
  }
}

// Combines the stored live state with the page's login state. Without a given page state it
// evaluates scripts in the page, which can take time, so callers that already know the page pass
// it in; none may hold mu_.
json WechatService::_build_monitor_status_snapshot(const std::optional<PageState>& given) {
  std::optional<PageState> page = given;
  if (!page && wechat_window()) {
    try {
      page = _get_wechat_page_state();
    } catch (const std::exception& e) {
      _log(log::Level::Debug, "构建状态快照时读取页面状态失败", {{"error", e.what()}});
    }
  }
  // When the page could not be read, the last reported login state decides; the unknown value -1
  // counts as no login needed.
  const bool need_login = page ? page->need_login : _last_need_login.load() == 1;
  const bool running = wechat_monitor_running.load() && wechat_window().has_value();
  const std::string effective = _resolve_effective_live_state(running, need_login);
  const std::string text = _build_live_status_text(effective);
  json s = json::object();
  std::lock_guard lk(mu_);
  const std::string stored = _normalize_live_state(_live_state);
  std::string source = _live_state_source, phase = _live_state_phase;
  // States worked out here did not come from a page event, so the stored source and phase would
  // mislead and are replaced. A "confirming" state keeps its stored source if it has one.
  if (effective == "stopped") source = "monitor", phase = "stopped";
  else if (effective == "need_login") source = "page_state", phase = "need_login";
  else if (effective == "confirming" && source.empty()) source = "page_state", phase = "awaiting_signal";
  s["running"] = running;
  s["need_login"] = need_login;
  s["state"] = effective;
  s["live_state"] = effective;
  s["live_status_text"] = text;
  s["status_text"] = text;
  // The stored confidence belongs to the stored state. If "live" is stored but a login is needed,
  // the effective state differs and its confidence is worked out afresh, here "high".
  s["confidence"] = effective == stored ? _live_status_confidence : _resolve_live_status_confidence(effective);
  s["raw_status"] = _live_raw_status;
  s["source"] = source;
  s["phase"] = phase;
  s["updated_at"] = _live_state_updated_at;
  s["has_confirmed_live_status"] = _has_confirmed_live_status;
  s["live_id"] = _live_id;
  s["live_object_id"] = _live_object_id;
  s["request_id"] = _live_request_id;
  s["frame_context"] = _live_frame_context;
  s["http_status"] = _live_http_status;
  s["response_ok"] = _live_response_ok;
  {
    // This lock is taken while mu_ is held. Code that holds the visibility lock must therefore not
    // take mu_, or two threads could block each other.
    std::lock_guard vl(_backend_window_visibility_lock);
    s["backend_visible"] = _backend_window_visible;
  }
  s["backend_url"] = page && !page->url.empty() ? page->url : _live_status_url;
  return s;
}

json WechatService::_get_live_status_payload(const std::optional<PageState>& page_state) {
  json s = _build_monitor_status_snapshot(page_state);
  std::lock_guard lk(mu_);
  // An unset value is sent as null, so the frontend can tell "not known" from "not live".
  s["is_live"] = _live_is_live ? json(*_live_is_live) : json(nullptr);
  s["url"] = _live_status_url;
  return s;
}

// Sends the status unless its signature equals the last one sent. The update time is part of the
// signature, so a fresh report of the same state still goes out when its time differs.
void WechatService::_broadcast_live_status(bool force, const std::optional<PageState>& page_state) {
  json payload = _get_live_status_payload(page_state);
  const std::string signature =
      json::array({payload["state"], payload["status_text"], payload["source"], payload["phase"],
                   payload["raw_status"], payload["updated_at"], payload["request_id"]})
          .dump();
  {
    std::lock_guard lk(mu_);
    // force skips the comparison but still stores the signature. After a reset the optional is
    // empty and equals no text, so the first status passes.
    if (!force && _last_broadcast_live_signature == signature) {
      _log(log::Level::Debug, "抑制重复直播状态广播");
      return;
    }
    _last_broadcast_live_signature = signature;
  }
  _log(log::Level::Info, "广播直播状态",
       {{"state", payload["state"]}, {"status_text", payload["status_text"]}, {"source", payload["source"]},
        {"phase", payload["phase"]}, {"running", payload["running"]}, {"need_login", payload["need_login"]}});
  broadcast("wechat_live_status", payload);
}

void WechatService::_sync_display_window_status(const std::optional<PageState>& page_state) {
  auto* windows = comment_windows();
  if (!windows) return;
  json s = _build_monitor_status_snapshot(page_state);
  // The comment window counts as connected during a confirmed live on a running, logged-in page;
  // in the other cases it gets the status text with connected false.
  const bool connected = s["running"].get<bool>() && !s["need_login"].get<bool>() && s["state"] == "live";
  windows->update_status("wechat", connected, s["status_text"].get<std::string>());
}

// --- close-live recovery loop --------------------------------------------------------------------

bool WechatService::close_live_recovery_active() const {
  std::lock_guard lk(_close_live_recovery_lock);
  return _close_live_recovery_active;
}

// Starts the loop that reloads the console until a live is confirmed. A loop that is already
// active is left alone, so repeated reports do not add threads, and the first round comes after a
// full interval.
void WechatService::_start_close_live_recovery_loop() {
  std::int64_t generation;
  {
    std::lock_guard lk(_close_live_recovery_lock);
    if (_close_live_recovery_active) {
      _log(log::Level::Debug, "close_live 恢复循环已在运行，忽略重复启动");
      return;
    }
    _close_live_recovery_active = true;
    _close_live_recovery_started_at = now_ms();
    generation = ++_close_live_recovery_generation;
    _log(log::Level::Info, "启动 close_live 恢复循环",
         {{"interval", WECHAT_CLOSE_LIVE_RECOVERY_INTERVAL_SECONDS}, {"generation", generation}});
    // The thread sleeps on its own copies of the stop signal and the clock pointer and pins the
    // service after waking, so a sleeping loop does not hold the guard.
    auto ref = guard_.ref();
    auto stop = stop_;
    Clock* clock = &clock_;
    _close_live_recovery_thread.start("wechat-recover", counted([ref, stop, clock, generation, this] {
      while (true) {
        if (clock->sleep_for(seconds_d(WECHAT_CLOSE_LIVE_RECOVERY_INTERVAL_SECONDS), stop.get())) return;
        auto pin = ref.pin();
        if (!pin) return;
        bool go_on = false;
        try {
          run_close_live_recovery(generation);
          std::lock_guard lk(_close_live_recovery_lock);
          go_on = _close_live_recovery_active && _close_live_recovery_generation == generation;
        } catch (const std::exception& e) {
          _log(log::Level::Warning, "close_live 恢复循环执行失败", {{"error", e.what()}});
          // A failed round does not end the loop. If it was stopped or replaced meanwhile, the
          // next round returns at its first check and the loop then ends.
          go_on = true;
        }
        if (!go_on) {
          end_recovery_generation(generation, "", false);
          _log(log::Level::Info, "close_live 恢复循环线程已退出", {{"generation", generation}});
          return;
        }
      }
    }));
  }
}

void WechatService::_stop_close_live_recovery_loop(const std::string& reason) {
  std::lock_guard lk(_close_live_recovery_lock);
  if (!_close_live_recovery_active && !_close_live_recovery_thread.alive()) return;
  _close_live_recovery_active = false;
  // Raising the number matters as much as clearing the flag: with the flag alone, a stop and a
  // restart within one interval would let the old sleeping thread carry on beside the new one.
  ++_close_live_recovery_generation;
  _close_live_recovery_thread = BackgroundThread();
  _log(log::Level::Info, "停止 close_live 恢复循环",
       {{"reason", reason}, {"generation", _close_live_recovery_generation}});
}

bool WechatService::end_recovery_generation(std::int64_t generation, const std::string& reason, bool log_stop) {
  std::lock_guard lk(_close_live_recovery_lock);
  // A loop that was replaced must not clear the flag or the thread handle of its successor, so a
  // different number changes nothing.
  if (_close_live_recovery_generation != generation) return false;
  if (log_stop && _close_live_recovery_active)
    _log(log::Level::Info, "停止 close_live 恢复循环", {{"reason", reason}, {"generation", generation}});
  _close_live_recovery_active = false;
  _close_live_recovery_thread = BackgroundThread();
  return true;
}

// One round of the loop; the loop goes on while its generation stays active.
void WechatService::run_close_live_recovery(std::int64_t generation) {
  {
    // A stop during the sleep is noticed here, before the page is touched. The tests that follow
    // go from cheap flags to the page evaluation, and each one that fails ends the loop for good,
    // not just this round.
    std::lock_guard lk(_close_live_recovery_lock);
    if (!_close_live_recovery_active || _close_live_recovery_generation != generation) return;
  }
  auto stop = [&](const char* reason) { end_recovery_generation(generation, reason, true); };
  if (!_wechat_monitor_requested.load() || !wechat_monitor_running.load()) return stop("monitor_stopped");
  if (!wechat_window()) return stop("window_missing");
  if (app_closing()) return stop("app_closing");
  if (live_state() == "live") return stop("live_status_confirmed_live");
  PageState page;
  try {
    page = _get_wechat_page_state();
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "读取微信页面状态失败，跳过本轮刷新", {{"error", e.what()}});
    // An unreadable page costs this round alone; the loop tries again after the next interval.
    return;
  }
  if (page.need_login) return stop("need_login");
  // Reloading another page would not bring back the live room, so this round tries to enter it and
  // leaves the reload to a later one.
  if (!contains(page.url, "liveBuild")) {
    _log(log::Level::Info, "close_live 恢复循环检测到页面已偏离 liveBuild，立即尝试恢复", {{"url", page.url}});
    try {
      bool ok = _try_enter_livebuild();
      _log(log::Level::Info, "close_live 恢复循环触发 liveBuild 恢复结果", {{"success", ok}});
    } catch (const std::exception& e) {
      _log(log::Level::Warning, "close_live 恢复循环触发 liveBuild 恢复失败", {{"error", e.what()}});
    }
    return;
  }
  _log(log::Level::Info, "close_live 恢复循环执行页面刷新", {{"generation", generation}});
  // Reading the page can take a while, so the request is tested again; a monitor stopped meanwhile
  // must not have its page reloaded.
  if (!_wechat_monitor_requested.load()) return stop("monitor_stopped");
  try {
    // The reload raises a new Loaded event, and _on_wechat_loaded then injects the script into the
    // fresh page.
    reload(wechat_window());
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "close_live 恢复循环刷新页面失败", {{"error", e.what()}});
  }
}

// --- window creation and page loads ------------------------------------------------------------

host::WindowId WechatService::create_wechat_window_sync(const json&) {
  // Read first, so that a missing script fails before any tracking is reset or a window exists.
  const std::string script = inject_script();
  // On Windows a queued creation may get its turn after a stop or a login reset has withdrawn the
  // request; throwing here keeps the unwanted window from appearing.
  if (!_wechat_monitor_requested.load()) throw std::runtime_error("微信监听已取消");
  host::WindowOptions o;
  o.title = WECHAT_WINDOW_TITLE;
  // On Windows the window starts blank, and the first Loaded event makes _on_wechat_loaded
  // navigate home; elsewhere it opens the console directly.
  o.url = control().is_windows() ? "about:blank" : WECHAT_HOME_URL();
  o.width = WECHAT_WINDOW_WIDTH;
  o.height = WECHAT_WINDOW_HEIGHT;
  o.resizable = true;
  o.on_top = false;
  o.hidden = true;
  o.js_api = page_api();
  o.allowed_origins = {options_.endpoints.origin};
  // The new window starts with fresh tracking.
  {
    std::lock_guard lk(mu_);
    wechat_processed_msg_ids.clear();
    wechat_processed_msg_order_.clear();
  }
  wechat_periodic_check_running = false;
  // Check threads started for an earlier window compare this number after waking and leave.
  _periodic_check_generation.fetch_add(1);
  // -1 means not known yet, so the first login report of the new window is not compared with that
  // of the old one.
  _last_need_login = -1;
  _reset_live_status_tracking();
  _reset_login_cache_tracking();
  {
    std::lock_guard lk(_backend_window_visibility_lock);
    _backend_window_visible = false;
  }

  // Created, subscribed and adopted in one step on the UI thread, so that no load of the new
  // window can finish before its listener and its place as the page window are there. A step
  // that runs only after the wait gave up does nothing.
  struct Made {
    std::mutex mu;
    std::optional<host::WindowId> id;
    bool abandoned = false;
  };
  // Shared with the task on the UI thread, which may still run after this function has given up
  // and thrown.
  auto made = std::make_shared<Made>();
  auto ref = guard_.ref();
  auto create = [made, ref, o, script, this] {
    auto pin = ref.pin();
    // Held for the whole creation. If the wait times out halfway, the handler below blocks until
    // the window is finished and then uses it, so no half-adopted window is left behind.
    std::lock_guard lk(made->mu);
    if (made->abandoned || !pin) return;
    const host::WindowId id = host_.create_window(o);
    // Hooks the console's traffic before its own scripts run; the evaluation after each load
    // repeats it harmlessly (the script wraps once).
    host_.add_document_start_script(id, script);
    host_.add_listener(id, host::WindowEvent::Loaded, [ref, id, script, this] {
      // Listeners run on a fresh thread per event.
      auto pin = ref.pin();
      if (!pin) return;
      // Each load takes the next number, so a handler still waiting on an earlier load can find
      // out that it has been overtaken.
      const std::int64_t seq = _next_loaded_seq();
      try {
        _on_wechat_loaded(id, seq, script);
      } catch (const std::exception& e) {
        _log(log::Level::Warning, "微信页面加载处理失败", {{"error", e.what()}});
      }
    });
    host_.add_closing_handler(id, [ref, id, this] {
      auto pin = ref.pin();
      // With the service gone nobody would hide the window, so the close is allowed.
      if (!pin) return true;
      return _on_wechat_window_closing(id);
    });
    set_page_window(id, "hidden");
    made->id = id;
  };
  try {
    host_.run_on_ui_thread(create, seconds_d(control().profile().form_limit));
  } catch (const host::UiTimeout&) {
    std::lock_guard lk(made->mu);
    made->abandoned = true;
    // The creation may have finished just as the wait ran out; with an id present it counts as a
    // success. Otherwise the abandoned mark makes the task return when it runs.
    if (!made->id) throw std::runtime_error("创建微信后台窗口超时");
  }
  const host::WindowId id = *made->id;

  _log(log::Level::Info, "微信后台窗口已创建", {{"window", id}, {"url", o.url}});
  return id;
}

bool WechatService::_on_wechat_window_closing(const host::WindowId& window) {
  // False turns the user's close into a hide: the page lives on and monitoring continues.
  const bool allow = on_page_window_closing(window);
  if (allow) return true;
  // The slot hides the window after a moment; the transition then brings the cached state and
  // the manual mark along, and the frontend hears of it.
  auto ref = guard_.ref();
  auto stop = stop_;
  Clock* clock = &clock_;
  const double delay = control().profile().close_hide_delay;
  spawn_background("wechat-close", counted([ref, stop, clock, delay, this] {
    if (clock->sleep_for(seconds_d(delay), stop.get())) return;
    auto pin = ref.pin();
    if (!pin) return;
    // The "user_close" reason also clears the manual-open mark, so later automatic hiding applies
    // again.
    _run_backend_transition(false, "user_close");
    broadcast("wechat_window_closed", {{"running", wechat_monitor_running.load()}, {"hidden", true}});
  }));
  return false;
}

// Handles one page load from start to end: get off a blank page, wait for the bridge, inject the
// script, let the address settle, then report the login state or steer to liveBuild. It checks
// after its waits that this load is still the current one, since a newer load runs its own handler
// on another thread.
void WechatService::_on_wechat_loaded(const host::WindowId& window, std::int64_t seq, const std::string& script) {
  auto active = [&] { return _is_runtime_active(seq, window); };
  if (!active()) return;
  std::string url;
  try {
    url = read_url(window, "wechat_loaded_url");
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "读取 loaded 初始 URL 失败", {{"error", e.what()}});
    return;
  }
  // The navigation raises another Loaded event, which does the rest, so this handler ends here.
  if (url.rfind("about:blank", 0) == 0) {
    if (!active()) return;
    try {
      navigate_home(window);
    } catch (const std::exception& e) {
      _log(log::Level::Warning, "about:blank 导航失败", {{"error", e.what()}});
    }
    return;
  }
  bool ready = false;
  // Fifty tries with a 0.1 second pause give the bridge about five seconds, plus the time the
  // evaluations take. Errors count as not ready, because the page may still be building.
  for (int i = 0; i < 50; ++i) {
    if (!active()) return;
    try {
      auto t = eval(window, kBridgeReadyJs, "wechat_bridge_ready");
      if (t && *t == "object") {
        ready = true;
        break;
      }
    } catch (const std::exception&) {
    }
    if (pause(0.1)) return;
  }
  _log(ready ? log::Level::Info : log::Level::Warning, ready ? "微信页面桥接已就绪" : "等待微信页面桥接超时",
       {{"url", url}, {"seq", seq}});
  // Without the bridge the script could not report anything, so it is not injected and the monitor
  // is not marked as running by this load.
  if (!ready || !active()) return;
  try {
    eval(window, script, "wechat_inject");
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "微信注入脚本执行失败", {{"error", e.what()}});
    return;
  }
  wechat_monitor_running = true;
  _log(log::Level::Info, "微信注入脚本执行完成，监听状态已置为运行");
  _sync_display_window_status();

  try {
    // Let the address settle.
    std::string last, settled;
    // Reads the address at most six times, 0.2 seconds apart, to let redirects finish. Two equal
    // reads in a row end it, so A, B, B stops at the third; a login or liveBuild address ends it
    // at once.
    for (int i = 0; i < 6; ++i) {
      if (i > 0 && pause(0.2)) return;
      if (!active()) return;
      std::string now = read_url(window, "wechat_settle_url");
      settled = now;
      if (i > 0 && now == last) break;
      if (has_login(now) || contains(now, "liveBuild")) break;
      last = now;
    }
    if (has_login(settled)) {
      // Runs before the login broadcast, so that the status sent next no longer carries the old
      // session's live data. The true clears regardless of when the last clearing was.
      _maybe_reset_runtime_cache_for_login_page("loaded_login_page", settled, "login_url", true);
      _stop_close_live_recovery_loop("login_page_loaded");
      _broadcast_login_status(true, {{"reason", "login_page"}, {"url", settled}});
    } else {
      _broadcast_login_status(false, {{"source", "loaded"}, {"status", "ok"}, {"url", settled}});
    }
    if (contains(settled, options_.endpoints.host_with_port()) && !has_login(settled)) {
      if (contains(settled, "liveBuild")) {
        // loaded_livebuild starts the periodic check itself, hence the return before the one
        // below.
        loaded_livebuild(window, seq);
        return;
      }
      _log(log::Level::Info, "loaded 后检测到当前不在 liveBuild，准备异步恢复", {{"url", settled}});
      // Captured now and compared after the two-second wait, so a stop or a login reset in between
      // cancels the attempt.
      const std::int64_t generation = _pending_nav_generation.load();
      auto ref = guard_.ref();
      auto stop = stop_;
      Clock* clock = &clock_;
      spawn_background("wechat-enter", counted([ref, stop, clock, generation, seq, window, this] {
        if (clock->sleep_for(seconds_d(2.0), stop.get())) return;
        auto pin = ref.pin();
        if (!pin || !_is_nav_task_active(generation, seq, window)) return;
        try {
          _try_enter_livebuild(10, true, seq, generation, window);
        } catch (const std::exception& e) {
          _log(log::Level::Warning, "异步进入直播间失败", {{"error", e.what()}});
        }
      }));
    }
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "loaded 阶段自动跳转检测失败", {{"error", e.what()}});
  }
  // Also reached on a login page: the periodic check is what notices that the user has logged in
  // when no new load reports it.
  _start_periodic_check();
}

void WechatService::loaded_livebuild(const host::WindowId& window, std::int64_t seq) {
  _log(log::Level::Info, "当前已在 liveBuild 页面，刷新后无需恢复跳转");
  // Until the page confirms a live, the state is announced as "confirming", unless one was already
  // confirmed, and the recovery loop starts reloading.
  if (live_state() != "live") {
    _log(log::Level::Info, "检测到 liveBuild 页面当前未处于直播中，启动 5 秒状态刷新");
    _mark_confirming_unless_confirmed("loaded", "livebuild_detected", /*force_broadcast=*/true,
                                      /*keep_raw_status=*/true);
    _start_close_live_recovery_loop();
  }
  // Gives the page three seconds to settle and then checks that no newer load or stop has come,
  // since the steps below would hide the window.
  if (pause(3.0) || !_is_runtime_active(seq, window)) return;
  const std::string url = read_url(window, "wechat_livebuild_url");
  // The forced hide puts a window that popped up for the login away again; one the user opened by
  // hand stays.
  _apply_backend_visibility_for_login_state(false, false, true);
  _sync_display_window_status(PageState{url, "ok", false});
  _log(log::Level::Info, "liveBuild 页面二次确认完成", {{"url", url}});
  _start_periodic_check();
}

// --- entering the live room --------------------------------------------------------------------

bool WechatService::click_round(int attempts, const std::function<bool()>& active,
                                const std::optional<host::WindowId>& window) {
  // Each attempt waits two seconds first, so the page has time to draw the button: ten attempts
  // take at least twenty seconds. A failed evaluation uses up its attempt and nothing more.
  for (int i = 0; i < attempts; ++i) {
    if (pause(2.0) || !active()) return false;
    std::string answer;
    try {
      auto v = eval(window, CLICK_ENTER_LIVE_JS, "wechat_click_enter_live");
      if (v && v->is_string()) answer = v->get<std::string>();
    } catch (const std::exception& e) {
      _log(log::Level::Warning, "执行进入直播间脚本失败", {{"error", e.what()}});
    }
    if (answer.rfind("clicked", 0) == 0) {
      _log(log::Level::Info, "进入直播间成功", {{"result", answer}});
      return true;
    }
  }
  return false;
}

// True means the page is already on liveBuild or the button was clicked, not that the live room
// has finished loading. False covers a missing window, a cancelled task, a button that was not
// found and another attempt in progress.
bool WechatService::_try_enter_livebuild(int max_attempts, bool refresh_if_not_found, std::optional<std::int64_t> seq,
                                         std::optional<std::int64_t> generation,
                                         std::optional<host::WindowId> window) {
  bool expected = false;
  // One attempt at a time: a second caller gets false at once instead of clicking or reloading in
  // the middle of the first.
  if (!_nav_lock.compare_exchange_strong(expected, true)) {
    _log(log::Level::Debug, "已有进入直播间流程在执行，跳过重复请求");
    return false;
  }
  // Frees the flag on every way out, exceptions from the page included; left set, it would refuse
  // all later attempts.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{_nav_lock};
  auto active = [&] {
    if (stop_->is_set()) return false;
    // Callers without a generation, such as the recovery loop and the periodic check, are ended
    // here by the stop signal alone.
    return generation ? _is_nav_task_active(*generation, seq, window) : true;
  };
  if (!active()) return false;
  auto target = window ? window : wechat_window();
  if (!target) return false;
  const std::string url = read_url(target, "wechat_enter_url");
  if (contains(url, "liveBuild")) return true;
  // The entry button is looked for on the home page, so any other page is sent there first and
  // given two seconds.
  if (!contains(url, "live/home")) {
    if (!active()) return false;
    navigate_home(target);
    if (pause(2.0)) return false;
  }
  if (click_round(max_attempts, active, target)) return true;
  if (refresh_if_not_found) {
    _log(log::Level::Info, "多次未找到按钮，刷新页面后重试");
    if (!active()) return false;
    // The Loaded event this raises may start an attempt of its own, which the flag turns away
    // while this one is still running.
    reload(target);
    if (click_round(max_attempts, active, target)) {
      _log(log::Level::Info, "刷新后进入直播间成功");
      return true;
    }
  }
  _log(log::Level::Warning, "进入直播间失败，未找到可点击入口");
  return false;
}

// Checks the address once after a delay, on whatever page window exists by then. It acts when the
// page is on the WeChat host but neither a login nor a liveBuild page.
void WechatService::_navigate_to_livebuild(double wait) {
  const std::int64_t generation = _pending_nav_generation.load();
  auto ref = guard_.ref();
  auto stop = stop_;
  Clock* clock = &clock_;
  spawn_background("wechat-navcheck", counted([ref, stop, clock, generation, wait, this] {
    if (clock->sleep_for(seconds_d(wait), stop.get())) return;
    auto pin = ref.pin();
    if (!pin || !_is_nav_task_active(generation, std::nullopt, std::nullopt)) return;
    try {
      const std::string url = read_url(wechat_window(), "wechat_delayed_url");
      if (contains(url, options_.endpoints.host_with_port()) && !has_login(url) && !contains(url, "liveBuild"))
        _try_enter_livebuild(10, true, std::nullopt, generation, std::nullopt);
    } catch (const std::exception& e) {
      _log(log::Level::Warning, "延迟跳转检查失败", {{"error", e.what()}});
    }
  }));
}

// --- page check ----------------------------------------------------------------------------------

void WechatService::_start_periodic_check() {
  std::lock_guard lk(_periodic_check_lock);
  // A thread of an older generation (a stop or a new window since) ends at its next wake and
  // no longer counts.
  if (_periodic_check_thread.alive() && wechat_periodic_check_running.load()) {
    _log(log::Level::Debug, "微信巡检线程已存在，跳过重复启动");
    return;
  }
  // fetch_add gives the old value, so the sum is this thread's own number: from 4 the thread holds
  // 5, and a stop that raises the counter to 6 makes it leave at its next wake.
  const std::int64_t generation = _periodic_check_generation.fetch_add(1) + 1;
  wechat_periodic_check_running = true;
  _log(log::Level::Info, "启动微信巡检线程", {{"interval", WECHAT_CHECK_INTERVAL}});
  auto ref = guard_.ref();
  auto stop = stop_;
  Clock* clock = &clock_;
  _periodic_check_thread.start("wechat-check", counted([ref, stop, clock, generation, this] {
    while (true) {
      if (clock->sleep_for(seconds_d(WECHAT_CHECK_INTERVAL), stop.get())) return;
      // Pinned per round and released before the next sleep, so a waiting thread does not keep the
      // service in use.
      auto pin = ref.pin();
      if (!pin) return;
      // Leaves without touching the running flag, which by now may belong to a newer thread.
      if (generation != _periodic_check_generation.load()) return;
      if (!wechat_periodic_check_running.load() || !wechat_window() || !wechat_monitor_running.load() ||
          !_wechat_monitor_requested.load()) {
        _log(log::Level::Info, "微信巡检线程检测到窗口不存在或监听已停止，准备退出");
        break;
      }
      try {
        periodic_round();
      } catch (const std::exception& e) {
        _log(log::Level::Warning, "微信巡检单次执行失败", {{"error", e.what()}});
      }
    }
    // Lowers the flag only while this thread is still the current one; otherwise it would switch
    // off its successor.
    if (generation == _periodic_check_generation.load()) wechat_periodic_check_running = false;
    _log(log::Level::Info, "微信巡检线程已退出");
  }));
}

void WechatService::periodic_round() {
  // The page is read once and that state serves the whole round: clear old data on a login page,
  // report the login, restart the recovery loop if needed, then return to liveBuild.
  PageState page = _get_wechat_page_state();
  _log(log::Level::Info, "微信巡检页面状态", {{"url", page.url}, {"login_status", page.login_status},
                                                {"need_login", page.need_login}});
  if (page.need_login)
    _maybe_reset_runtime_cache_for_login_page("periodic_check_login_page", page.url, page.login_status, false);
  _broadcast_login_status(page.need_login,
                          {{"source", "periodic_check"}, {"status", page.login_status}, {"url", page.url}});
  if (page.need_login) {
    _stop_close_live_recovery_loop("need_login");
  } else if (!page.url.empty() && contains(page.url, "liveBuild") && live_state() != "live" &&
             !close_live_recovery_active()) {
    // The recovery loop is missing although no live is confirmed, so it is started again. The
    // state is not broadcast by force, because this is routine and often repeats what was sent.
    _mark_confirming_unless_confirmed("periodic_check", "awaiting_confirmation", /*force_broadcast=*/false,
                                      /*keep_raw_status=*/true);
    _log(log::Level::Info, "微信巡检检测到高频确认循环未运行，重新拉起");
    _start_close_live_recovery_loop();
  }
  // The host test leaves blank, unreadable and foreign pages alone.
  if (contains(page.url, options_.endpoints.host_with_port()) && !has_login(page.url) &&
      !contains(page.url, "liveBuild")) {
    _log(log::Level::Info, "微信巡检发现页面偏离 liveBuild，准备重新进入", {{"url", page.url}});
    _try_enter_livebuild();
  }
}

// --- start, stop, status ------------------------------------------------------------------------

json WechatService::start_wechat_monitor() {
  // Reuses the page window if it still answers and otherwise builds a new one. On Windows a
  // success means the creation was queued, not that the window exists.
  try {
    // A start by the user allows one more automatic login popup, even if this logged-out phase has
    // already had its own.
    _rearm_login_popup("start_wechat_monitor_user_request");
    if (auto* windows = comment_windows()) {
      windows->set_display_platform("wechat", false);
      std::function<void()> show;
      {
        std::lock_guard lk(refs_mu_);
        // Copied under the lock and called outside it, so the function may use the service's
        // setters.
        show = show_comment_window_;
      }
      if (show) {
        try {
          show();
        } catch (const std::exception& e) {
          _log(log::Level::Warning, "显示视频号弹幕窗失败", {{"error", e.what()}});
        }
      }
    }
    // Set before anything is created, because both the window creation and the automatic showing
    // refuse to act without a request.
    _wechat_monitor_requested = true;

    if (auto window = wechat_window()) {
      try {
        wechat_monitor_running = true;
        PageState page = _get_wechat_page_state();
        if (page.need_login)
          _maybe_reset_runtime_cache_for_login_page("start_wechat_monitor_reuse", page.url, page.login_status, true);
        // Without a previous state the visibility is settled afresh: a needed login shows the
        // window, a valid one hides it unless the user opened it by hand.
        _apply_backend_visibility_for_login_state(page.need_login, std::nullopt, !page.need_login);
        _sync_display_window_status(page);
        if (page.url.rfind("about:blank", 0) == 0) navigate_home(window);
        _navigate_to_livebuild(0.5);
        _start_periodic_check();
        // A try of its own, so that a failure in this extra step does not reach the outer handler,
        // which would discard a window that works.
        try {
          if (!page.need_login && contains(page.url, "liveBuild") && live_state() != "live") {
            _log(log::Level::Info, "复用微信窗口时检测到当前未处于直播中，启动 5 秒状态刷新");
            _mark_confirming_unless_confirmed("start_wechat_monitor", "reuse_livebuild", /*force_broadcast=*/true,
                                              /*keep_raw_status=*/false);
            _start_close_live_recovery_loop();
          }
        } catch (const std::exception& e) {
          _log(log::Level::Warning, "复用微信窗口后读取页面状态失败", {{"error", e.what()}});
        }
        return {{"success", true}, {"message", "微信弹幕监听已恢复"}};
      } catch (const std::exception& e) {
        _log(log::Level::Warning, "复用现有微信窗口失败，准备重建", {{"error", e.what()}});
        // Forgetting the window that did not answer lets the code below treat this as a first
        // start.
        set_page_window(std::nullopt, "not_created");
        mark_visibility(false, "not_created");
      }
    }

    _stop_close_live_recovery_loop("start_wechat_monitor_rebuild");
    _invalidate_pending_work("start_wechat_monitor_rebuild", false);
    // Loads the script now, so that a missing file fails this call directly instead of a creation
    // that runs later.
    inject_script();
    // A creation is already queued, and a second one would lead to two page windows. The request
    // set above also serves the queued one.
    if (window_state() == "creating") return {{"success", true}, {"message", "微信监听窗口创建中..."}};
    if (control().is_windows()) {
      WindowQueue queue;
      {
        std::lock_guard lk(refs_mu_);
        queue = window_queue_;
      }
      if (!queue) throw std::runtime_error("窗口创建队列不可用");
      // Set before the queue gets the job, so a second start sees "creating" and the callback
      // below finds the state it expects.
      set_page_window(std::nullopt, "creating");
      auto ref = guard_.ref();
      queue("wechat_backend", json::object(), [ref, this](bool ok, const std::string& error) {
        auto pin = ref.pin();
        if (!pin) return;
        if (ok) {
          _log(log::Level::Info, "微信后台窗口排队创建完成");
          return;
        }
        // The state is reset only if it still says "creating": a login reset or a later step may
        // have moved it on.
        if (window_state() == "creating") set_page_window(std::nullopt, "not_created");
        _wechat_monitor_requested = false;
        _log(log::Level::Error, "微信后台窗口排队创建失败", {{"error", error}});
      });
      return {{"success", true}, {"message", "微信监听窗口创建中..."}};
    }
    create_wechat_window_sync();
    return {{"success", true}, {"message", "微信监听窗口已打开"}};
  } catch (const std::exception& e) {
    // A start that failed leaves nothing requested behind.
    _wechat_monitor_requested = false;
    if (window_state() == "creating") set_page_window(std::nullopt, "not_created");
    _log(log::Level::Error, "启动失败", {{"error", e.what()}});
    return {{"success", false}, {"message", clean_utf8(e.what())}};
  }
}

// Does nothing without a window. The destroying mark is up during the destroy call and comes down
// after the window has been forgotten; fast skips the short pause beforehand.
void WechatService::destroy_page_window(bool fast, const std::string& line, const std::string& failure) {
  auto window = wechat_window();
  if (!window) return;
  _log(log::Level::Info, line, {{"window", *window}});
  _destroying_window = true;
  try {
    if (!fast) pause(0.1);
    _destroy_window_ref(window, fast);
  } catch (const std::exception& e) {
    _log(log::Level::Warning, failure, {{"error", e.what()}});
  }
  // Forgotten in every case: a window that would not go is no longer this service's.
  set_page_window(std::nullopt, "not_created");
  _destroying_window = false;
  mark_visibility(false, "not_created");
}

json WechatService::stop_wechat_monitor() {
  try {
    const bool fast = _should_use_fast_window_cleanup(false);
    // The request falls first and the counters move next, so workers that wake during the cleanup
    // find themselves out of date and do not navigate or rebuild.
    _wechat_monitor_requested = false;
    _wechat_backend_manual_open = false;
    _invalidate_pending_work("stop_wechat_monitor");
    _stop_close_live_recovery_loop("stop_wechat_monitor");
    wechat_periodic_check_running = false;
    _periodic_check_generation.fetch_add(1);
    // Read before the flag is cleared, and it affects only the log and the answer: the cleanup
    // runs in either case, as a window can exist before its script does.
    const bool was_running = wechat_monitor_running.load();
    if (!was_running) _log(log::Level::Info, "微信监听未运行，忽略停止请求");
    destroy_page_window(fast, "销毁微信监听窗口", "销毁微信监听窗口失败");
    wechat_monitor_running = false;
    // Done after the window is destroyed, so that reports from the page up to that point are wiped
    // as well.
    _reset_live_status_tracking();
    _reset_login_cache_tracking();
    if (auto* windows = comment_windows()) {
      try {
        windows->clear_messages("wechat");
      } catch (const std::exception& e) {
        _log(log::Level::Warning, "停止微信监听时清理视频号弹幕窗消息失败", {{"error", e.what()}});
      }
    }
    _sync_display_window_status();
    // Forced, so the frontend hears "stopped" even if nothing seems to have changed since the last
    // status.
    _broadcast_live_status(true);
    _log(log::Level::Info, "微信监听已暂停");
    return {{"success", true},
            {"message", was_running ? "微信弹幕监听页面已关闭" : "微信弹幕监听未在运行，后台窗口已关闭"}};
  } catch (const std::exception& e) {
    _destroying_window = false;
    _log(log::Level::Error, "停止失败", {{"error", e.what()}});
    return {{"success", false}, {"message", clean_utf8(e.what())}};
  }
}

json WechatService::get_wechat_monitor_status() { return _build_monitor_status_snapshot(); }

// --- login state and visibility ----------------------------------------------------------------

bool WechatService::backend_window_visible() const {
  std::lock_guard lk(_backend_window_visibility_lock);
  return _backend_window_visible;
}

std::optional<bool> WechatService::last_need_login() const {
  // The stored number has three meanings: -1 not known, 0 logged in, 1 login needed.
  const int v = _last_need_login.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void WechatService::mark_visibility(std::optional<bool> visible, const std::string& state) {
  std::lock_guard lk(_backend_window_visibility_lock);
  // Without a value the flag stays and the state text alone changes. The text is applied to the
  // window present at this moment, and nothing happens to it when there is none.
  if (visible) _backend_window_visible = *visible;
  if (auto w = page_window()) set_state_if_current(*w, state);
}

void WechatService::_rearm_login_popup(const std::string& reason) {
  // One automatic popup is allowed per logged-out phase; a recovered login, a user start or a
  // login reset gives the right back.
  const bool previous = _login_popup_consumed.exchange(false);
  _log(log::Level::Debug, "重置微信登录自动弹窗资格", {{"reason", reason}, {"previous", previous}});
}

void WechatService::_reset_login_cache_tracking() {
  std::lock_guard lk(login_cache_mu_);
  // Zero stands for "never cleared", which makes the next login page clear the cache at once.
  _last_login_cache_reset_at = 0;
  _last_login_cache_reset_signature.clear();
}

// Records the login state, shows or hides the window to match, updates the live status and, when
// there is news, tells the frontend. The steps run even when the login event itself is then
// suppressed.
void WechatService::_broadcast_login_status(bool need_login, json details) {
  if (!details.is_object()) details = json::object();
  bool force = false;
  if (details.contains("force")) {
    // force is an instruction to this method and not a detail, so it is removed before the details
    // are sent on.
    force = details["force"].is_boolean() && details["force"].get<bool>();
    details.erase("force");
  }
  // Must be read before the new value is stored, since both the visibility rule and the change
  // test compare the two.
  const std::optional<bool> previous = last_need_login();
  _last_need_login = need_login ? 1 : 0;
  if (!need_login) _rearm_login_popup("login_recovered");
  std::optional<PageState> page;
  const std::string url = text_of(details, "url");
  // With an address in the details the page state is already known, which saves the snapshots
  // below from evaluating the page again.
  if (!url.empty()) page = PageState{url, text_of(details, "status"), need_login};
  _apply_backend_visibility_for_login_state(need_login, previous);
  const bool changed = previous != std::optional<bool>(need_login);
  _sync_display_window_status(page);
  _broadcast_live_status(force || changed, page);
  if (!force) {
    // From unknown to logged in is the normal start and no news; from unknown to login needed goes
    // out, as does each later change.
    if (!previous && !need_login) {
      _log(log::Level::Debug, "抑制首次已登录状态广播");
      return;
    }
    if (!changed) {
      _log(log::Level::Debug, "抑制重复登录状态广播", {{"need_login", need_login}});
      return;
    }
  }
  json data = {{"need_login", need_login}};
  // Details are copied last, so a detail named need_login would replace the value set above.
  for (auto it = details.begin(); it != details.end(); ++it) data[it.key()] = it.value();
  _log(log::Level::Info, "广播登录状态", {{"need_login", need_login}, {"details", details}});
  broadcast("wechat_login_status", data);
}

// Shows the window once per logged-out phase and hides it after the login, unless the user opened
// it by hand. Without a request or a manual opening it touches nothing.
void WechatService::_apply_backend_visibility_for_login_state(bool need_login, std::optional<bool> previous,
                                                              bool force_hide_when_logged_in) {
  if (!wechat_window()) {
    mark_visibility(false, "not_created");
    return;
  }
  if (!_wechat_monitor_requested.load() && !_wechat_backend_manual_open.load()) {
    _log(log::Level::Debug, "监听未请求且非手动打开，跳过自动显隐");
    return;
  }
  if (need_login) {
    if (_login_popup_consumed.load()) {
      _log(log::Level::Info, "当前未登录阶段已自动弹窗，跳过重复拉起");
      return;
    }
    if (backend_window_visible()) {
      // A window that is already open counts as this phase's popup, so closing it does not bring
      // it straight back.
      _login_popup_consumed = true;
      _log(log::Level::Info, "微信后台窗口已打开，消费本轮自动弹窗资格");
      return;
    }
    const bool ok = _run_backend_transition(true, "login_required", true);
    // A failed show leaves the right unused, and the next login report tries again.
    if (ok) _login_popup_consumed = true;
    _log(ok ? log::Level::Info : log::Level::Warning, "处理微信登录态自动弹窗", {{"success", ok}});
    return;
  }
  if (_wechat_backend_manual_open.load()) {
    _log(log::Level::Debug, "微信后台窗口处于手动打开状态，跳过自动隐藏");
    return;
  }
  // A repeated logged-in report does nothing. The hide runs when it is forced, when the previous
  // state is unknown, or when it was "login needed".
  if (force_hide_when_logged_in || !previous || *previous) _run_backend_transition(false, "login_recovered");
}

bool WechatService::_run_backend_transition(bool target_visible, const std::string& reason, bool force_on_top,
                                            bool manual) {
  // One transition at a time; the next waits for the running one, with a limit. No mutex is
  // held while a transition waits for the UI thread.
  {
    std::unique_lock lk(_backend_transition_lock);
    // Showing the window outside Windows can make two UI calls, each with the form limit, so a
    // waiting caller allows for both and one second more: a limit of 5 seconds gives 11.
    const auto limit = seconds_d(2 * control().profile().form_limit + 1.0);
    if (!transition_cv_.wait_for(lk, limit, [&] { return !transition_busy_; })) {
      _log(log::Level::Warning, "等待上一次微信后台窗口显隐超时", {{"reason", reason}});
      return false;
    }
    transition_busy_ = true;
  }
  // Runs on every return, so a failed transition cannot block the next one. The lock is released
  // before the notify, so the woken thread can take it straight away.
  struct Release {
    WechatService& s;
    ~Release() {
      s._backend_transition_in_progress = false;
      {
        std::lock_guard lk(s._backend_transition_lock);
        s.transition_busy_ = false;
      }
      s.transition_cv_.notify_all();
    }
  } release{*this};

  // A window marked visible is shown again, because it may be minimised or behind others; hiding a
  // hidden one is already done.
  if (backend_window_visible() == target_visible) {
    if (target_visible) {
      const bool ok = _show_backend_window_impl(force_on_top);
      if (ok && manual && reason == "manual_show") _wechat_backend_manual_open = true;
      return ok;
    }
    _log(log::Level::Debug, "微信后台窗口目标状态未变化，跳过重复显隐", {{"reason", reason}});
    return true;
  }
  // While this is set, show_backend_window answers further clicks at once instead of starting more
  // threads.
  _backend_transition_in_progress = true;
  _backend_target_visible = target_visible;
  const bool ok = target_visible ? _show_backend_window_impl(force_on_top) : _hide_backend_window_impl();
  // The manual mark follows a successful transition alone: "manual_show" sets it, "user_close" and
  // "stop_monitor" clear it, and automatic hiding leaves it as it is.
  if (ok) {
    if (target_visible && manual && reason == "manual_show") _wechat_backend_manual_open = true;
    if (!target_visible && (reason == "user_close" || reason == "stop_monitor")) _wechat_backend_manual_open = false;
  }
  _log(log::Level::Debug, "执行微信后台窗口显隐", {{"target_visible", target_visible}, {"reason", reason}, {"success", ok}});
  return ok;
}

bool WechatService::_show_backend_window_impl(bool force_on_top) {
  auto window = wechat_window();
  bool was_visible;
  {
    // Covers the flag alone and is released before the UI thread is waited for. A missing window
    // also corrects a flag that still says visible.
    std::lock_guard lk(_backend_window_visibility_lock);
    if (!window) {
      _backend_window_visible = false;
      return false;
    }
    was_visible = _backend_window_visible;
  }
  try {
    if (control().is_windows()) {
      json snapshot = _get_windows_backend_window_snapshot(window);
      if (was_visible) _log(log::Level::Debug, "微信后台窗口标记为可见，执行补偿 show", {{"snapshot", snapshot}});
      json restored = _restore_windows_backend_window(window, force_on_top);
      _log(log::Level::Debug, "执行微信后台窗口恢复/显示", {{"result", restored}});
    } else {
      // Staying on top is a nicety: if it fails, the error is dropped and the window is still
      // restored below.
      try {
        // Held by value and through a weak host: a task that outlives a timed-out wait may still run.
        host_.run_on_ui_thread([h = host_.weak_from_this(), id = *window, force_on_top] {
                                 if (auto host = h.lock()) host->set_on_top(id, force_on_top);
                               },
                               seconds_d(control().profile().form_limit));
      } catch (const std::exception&) {
      }
      host_.run_on_ui_thread([h = host_.weak_from_this(), id = *window] {
                               if (auto host = h.lock()) host->restore(id);
                             },
                             seconds_d(control().profile().form_limit));
    }
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "显示微信后台窗口失败", {{"error", e.what()}});
    return false;
  }
  // Recorded after the UI calls have succeeded, so a failed show leaves the flag as it was and a
  // later call tries again.
  mark_visibility(true, "visible");
  if (force_on_top) _bring_backend_window_to_front();
  return true;
}

bool WechatService::_hide_backend_window_impl() {
  auto window = wechat_window();
  {
    std::lock_guard lk(_backend_window_visibility_lock);
    if (!window) {
      _backend_window_visible = false;
      return false;
    }
    // Nothing to do on screen, but the state text is brought in line for the window if it is still
    // the current one.
    if (!_backend_window_visible) {
      _log(log::Level::Debug, "微信后台窗口已隐藏，跳过重复 hide");
      set_state_if_current(*window, "hidden");
      return true;
    }
  }
  try {
    if (control().is_windows()) {
      // Topmost is dropped before hiding, so the window does not come back above all others the
      // next time it is shown. The action holds the host weakly and the id by value, since it may
      // run after the wait has ended.
      windows::FormAction act{"hide_wechat_backend", [h = host_.weak_from_this(), id = *window](WindowsForm&) {
                                if (auto host = h.lock()) {
                                  host->set_on_top(id, false);
                                  host->hide(id);
                                }
                              }};
      _invoke_on_windows_browser_ui_thread(act, window, control().profile().form_limit, true);
    } else {
      host_.run_on_ui_thread(
          [h = host_.weak_from_this(), id = *window] {
            auto host = h.lock();
            if (!host) return;
            // Failing to drop topmost must not prevent the hide that follows.
            try {
              host->set_on_top(id, false);
            } catch (const std::exception&) {
            }
            host->hide(id);
          },
          seconds_d(control().profile().form_limit));
    }
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "隐藏微信后台窗口失败", {{"error", e.what()}});
    return false;
  }
  mark_visibility(false, "hidden");
  return true;
}

// Answers before the window is on screen: the transition waits for the UI thread, so it runs on a
// thread of its own, and a failure there is logged and not returned.
json WechatService::show_backend_window() {
  if (window_state() == "creating") return {{"success", true}, {"message", "微信后台窗口创建中"}};
  if (!wechat_window()) return {{"success", false}, {"message", "微信后台窗口尚未创建"}};
  if (_backend_transition_in_progress.load()) {
    log::debug("[微信监听] 窗口切换进行中，忽略重复点击");
    return {{"success", true}, {"message", "窗口切换进行中"}};
  }
  spawn("wechat-show", [](WechatService& self) {
    try {
      // Marks the opening as manual, which keeps the login logic from hiding the window again.
      self._run_backend_transition(true, "manual_show", true, true);
      self._sync_display_window_status();
    } catch (const std::exception& e) {
      log::warning("[微信监听] 后台显示窗口失败: {}", e.what());
    }
  });
  return {{"success", true}, {"message", "已显示微信后台窗口"}};
}

bool WechatService::_maybe_reset_runtime_cache_for_login_page(const std::string& reason, const std::string& url,
                                                              const std::string& login_status, bool force) {
  // The login status and the address together identify a login page, for example "expired|"
  // followed by the address, so a change in either counts as a new situation.
  const std::string signature = trim_lower(login_status) + "|" + trim(url);
  const std::int64_t now = now_ms();
  {
    std::lock_guard lk(login_cache_mu_);
    const bool never = _last_login_cache_reset_at == 0;
    const std::int64_t age = never ? 0 : now - _last_login_cache_reset_at;
    // The clearing is skipped only if all of this holds: not forced, a login was already reported
    // as needed, the signature is unchanged, and the last clearing is more recent than the
    // interval.
    const bool should = force || _last_need_login.load() != 1 || signature != _last_login_cache_reset_signature ||
                        never || age >= LOGIN_CACHE_RESET_INTERVAL_MS;
    if (!should) {
      _log(log::Level::Debug, "登录页缓存清理条件未满足，跳过", {{"reason", reason}, {"age_ms", age}});
      return false;
    }
  }
  // Called without the lock, because it ends up in _reset_login_cache_tracking, which takes
  // login_cache_mu_ too.
  _clear_wechat_runtime_state(reason, url, login_status, true);
  {
    std::lock_guard lk(login_cache_mu_);
    // Must come after the clearing, which sets this time to zero; recorded earlier, it would be
    // lost and each round would clear again.
    _last_login_cache_reset_at = now;
    _last_login_cache_reset_signature = signature;
  }
  _log(log::Level::Info, "已清理登录页相关缓存", {{"reason", reason}, {"url", url}, {"login_status", login_status}});
  return true;
}

// Drops what belongs to the old session: the ids of seen comments, the live state, the clearing
// time and the comment window's messages.
void WechatService::_clear_wechat_runtime_state(const std::string& reason, const std::string& url,
                                                const std::string& login_status, bool keep_need_login) {
  size_t dropped;
  {
    std::lock_guard lk(mu_);
    dropped = wechat_processed_msg_ids.size();
    wechat_processed_msg_ids.clear();
    wechat_processed_msg_order_.clear();
  }
  _reset_live_status_tracking();
  _reset_login_cache_tracking();
  if (auto* windows = comment_windows()) {
    try {
      windows->clear_messages("wechat");
    } catch (const std::exception& e) {
      _log(log::Level::Warning, "清理视频号弹幕窗消息失败", {{"error", e.what()}});
    }
    // The given values say that a login is needed, so the comment window is updated without asking
    // the page, which may no longer exist.
    if (keep_need_login) _sync_display_window_status(PageState{url, login_status, true});
  }
  _log(log::Level::Info, "已清理微信运行时状态", {{"reason", reason}, {"dropped_ids", dropped}});
}

std::vector<WechatService::CookieTarget> WechatService::WECHAT_SESSION_COOKIE_TARGETS() const {
  const std::string h = options_.endpoints.host();
  // Two spellings of the name, each for the host itself and for the dotted form that covers
  // subdomains, make four targets.
  return {{"sessionid", h, "/"}, {"sessionid", "." + h, "/"}, {"sessionId", h, "/"}, {"sessionId", "." + h, "/"}};
}

std::vector<std::string> WechatService::_wechat_origins() const {
  const std::string& o = options_.endpoints.origin;
  return {o, o + "/platform", o + "/platform/live"};
}

std::vector<std::string> WechatService::_wechat_domain_tokens() const {
  const std::string h = options_.endpoints.host();
  const std::string p = options_.endpoints.parent_domain();
  // For "a.b.example" the list is that host, ".a.b.example", "b.example" and ".b.example". A
  // numeric address or a two-label host is its own parent and gives two entries.
  std::vector<std::string> out = {h, "." + h};
  if (p != h) out.insert(out.end(), {p, "." + p});
  return out;
}

// Deletes the session cookies one by one and then the site data of the host and its parent domain.
// An empty text means success; otherwise it is the reason for the failure.
std::string WechatService::clear_webkit_site_data(bool fast) {
  try {
    const auto tokens = _wechat_domain_tokens();
    const auto targets = WECHAT_SESSION_COOKIE_TARGETS();
    size_t deleted = 0;
    std::vector<host::Cookie> all;
    try {
      all = host_.list_cookies_sync(seconds_d(COOKIE_LIST_LIMIT));
    } catch (const host::UiTimeout&) {
      // A timeout leaves the list empty, and the site data removal below still runs.
      _log(log::Level::Warning, "读取 WebKit cookies 超时", {{"limit", COOKIE_LIST_LIMIT}});
    }
    for (const auto& c : all) {
      const std::string domain = to_lower(c.domain);
      bool in_domain = false;
      // A rough filter on the domain; the exact decision is the comparison of name, domain and
      // path that follows.
      for (const auto& t : tokens) in_domain = in_domain || contains(domain, to_lower(t));
      if (!in_domain) continue;
      const std::string path = c.path.empty() ? "/" : c.path;
      bool targeted = false;
      for (const auto& t : targets)
        targeted = targeted || (to_lower(c.name) == to_lower(t.name) && domain == to_lower(t.domain) && path == t.path);
      if (!targeted) continue;
      try {
        host_.delete_cookie_sync(c, seconds_d(COOKIE_DELETE_LIMIT));
        ++deleted;
      } catch (const std::exception& e) {
        // One cookie that will not go does not stop the others or the site data removal.
        _log(log::Level::Debug, "定向删除微信 session cookie 失败", {{"name", c.name}, {"error", e.what()}});
      }
    }
    std::vector<std::string> domains = {options_.endpoints.host()};
    if (options_.endpoints.parent_domain() != domains[0]) domains.push_back(options_.endpoints.parent_domain());
    if (fast) {
      // Logout: posted, the answer does not wait for it.
      host_.remove_website_data(domains, [](std::string error) {
        if (!error.empty()) WechatService::_log(log::Level::Warning, "macOS 定向清理微信站点数据失败", {{"error", error}});
      });
    } else {
      host_.remove_website_data_sync(domains, seconds_d(SITE_DATA_LIMIT));
    }
    _log(log::Level::Info, "已通过 macOS WebKit 定向清理微信站点数据",
         {{"deleted_cookies", deleted}, {"deleted_session_cookies", deleted}, {"waited", !fast}});
    return {};
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "macOS 定向清理微信站点数据失败", {{"error", e.what()}});
    // Callers read an empty text as success, so an exception without a message needs a text of its
    // own here.
    return e.what()[0] ? clean_utf8(e.what()) : "底层站点数据清理未执行成功";
  }
}

std::string WechatService::clear_windows_site_data(bool fast) {
  // The WeChat page window and the main window share one browser profile: the main window's
  // WebView2 removes the platform's data through the DevTools protocol.
  const auto main = main_window();
  // Checked before anything is posted: without the main window's form there is no WebView2 to send
  // the requests through.
  if (!_get_windows_browser_form(main)) {
    _log(log::Level::Warning, "Windows 定向清理微信站点数据失败", {{"error", "主窗口 BrowserForm 未就绪"}});
    return "底层站点数据清理未执行成功";
  }
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    int requested = 0, answered = 0, storage = 0, cookies = 0, session = 0;
    std::vector<std::string> errors;
    bool issued = false;
  };
  // Shared by the posted action, its answers and the waiting thread, because answers can still
  // arrive after a timeout or a fast return.
  auto tally = std::make_shared<Tally>();
  const auto origins = _wechat_origins();
  const auto tokens = _wechat_domain_tokens();
  const auto targets = WECHAT_SESSION_COOKIE_TARGETS();
  windows::FormAction act{"clear_wechat_site_data", [tally, origins, tokens, targets](WindowsForm& form) {
    auto view = form.web_view();
    if (!view) throw windows::WindowOpError("web_view.CoreWebView2 未就绪");
    auto answer = [tally](const char* failure, std::string what) {
      // Built per request. It counts failures as answers too, so an error cannot leave the wait
      // below hanging until its limit.
      return [tally, failure, what](std::string error) {
        std::lock_guard lk(tally->mu);
        ++tally->answered;
        if (!error.empty()) {
          WechatService::_log(log::Level::Debug, failure, {{"target", what}, {"error", error}});
          tally->errors.push_back(error);
        }
        tally->cv.notify_all();
      };
    };
    auto call = [&](const char* method, const json& params, const char* failure, const std::string& what) {
      {
        // Counted before the request is sent, so that answers cannot overtake the count. The lock
        // is released before the call, because the answer takes it as well.
        std::lock_guard lk(tally->mu);
        ++tally->requested;
      }
      view->CallDevToolsProtocolMethodAsync(method, params.dump(), answer(failure, what));
    };
    for (const auto& origin : origins) {
      call("Storage.clearDataForOrigin", {{"origin", origin}, {"storageTypes", "all"}}, "定向清理微信 origin 失败", origin);
      std::lock_guard lk(tally->mu);
      ++tally->storage;
    }
    for (const auto& token : tokens) {
      for (const auto& t : targets) {
        // The targets carry the host and its dotted form, so the parent domain's tokens match
        // none. With three origins and a host such as "a.b.example" this makes three storage
        // requests and four cookie deletions, seven answers in all.
        if (to_lower(t.domain) != to_lower(token)) continue;
        call("Network.deleteCookies", {{"name", t.name}, {"domain", t.domain}, {"path", t.path}},
             "定向删除微信 session cookie 失败", t.name + "@" + t.domain);
        std::lock_guard lk(tally->mu);
        ++tally->cookies;
        ++tally->session;
      }
    }
    std::lock_guard lk(tally->mu);
    // Tells the waiter that no more requests follow. Without it, one answer to one request so far
    // would look like the end.
    tally->issued = true;
    tally->cv.notify_all();
  }};
  // Takes the tally's lock, so it must not be called while that lock is held.
  auto counts = [tally]() -> Details {
    std::lock_guard lk(tally->mu);
    return {{"storage_clears", tally->storage}, {"cookie_deletions", tally->cookies},
            {"session_cookie_deletions", tally->session}};
  };
  try {
    if (fast) {
      // Logout: posted, not waited for; the numbers are those counted so far.
      _invoke_on_windows_browser_ui_thread(act, main, COOKIE_DELETE_LIMIT, false);
      _log(log::Level::Info, "已通过 Windows WebView2 定向清理微信站点数据", counts());
      return {};
    }
    _invoke_on_windows_browser_ui_thread(act, main, SITE_DATA_LIMIT, true);
    // A reset the user asked for waits for every answer, within the same limit.
    std::unique_lock lk(tally->mu);
    // This wait has the full limit to itself, after the action above has had its own.
    const bool done = tally->cv.wait_for(lk, seconds_d(SITE_DATA_LIMIT),
                                         [&] { return tally->issued && tally->answered >= tally->requested; });
    const std::vector<std::string> errors = tally->errors;
    // Released before counts(), which locks the same mutex.
    lk.unlock();
    _log(log::Level::Info, "已通过 Windows WebView2 定向清理微信站点数据", counts());
    // A timeout is reported ahead of single errors; without one, the first error stands for all of
    // them.
    if (!done) throw std::runtime_error("等待 WebView2 清理结果超时");
    if (!errors.empty()) throw std::runtime_error(errors.front());
    return {};
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "Windows 定向清理微信站点数据失败", {{"error", e.what()}});
    return e.what()[0] ? clean_utf8(e.what()) : "底层站点数据清理未执行成功";
  }
}

// Destroys the page window, wipes the tracking and removes the browser's data, in that order, so
// that no open page keeps using the old login while it is being removed. While the application
// closes, the fast path is used whatever the caller asked for.
json WechatService::clear_login_state_and_refresh(bool fast_requested) {
  const bool fast = fast_requested || app_closing();
  const auto main = main_window();
  // Read before the window is destroyed, because that step can change the state this depends on.
  const bool was_creating = window_state() == "creating";
  if (was_creating) {
    // The queued window must not come up on the old login: it is dropped when its turn comes,
    // and the data is cleared now.
    _wechat_monitor_requested = false;
    _log(log::Level::Info, "微信后台窗口创建中，取消创建并继续清除登录态");
  }
  const bool had_window = wechat_window().has_value();
  destroy_page_window(fast, "清除登录态前先销毁微信后台窗口", "清除登录态前销毁微信后台窗口失败");
  // Cancels navigation, and the loop and check below follow, so that no worker acts on the page
  // window during the reset.
  _invalidate_pending_work("manual_clear_login_state");
  _stop_close_live_recovery_loop("manual_clear_login_state");
  wechat_periodic_check_running = false;
  _periodic_check_generation.fetch_add(1);
  if (control().is_windows() && !main)
    return {{"success", false}, {"message", "主窗口 WebView2 未就绪，无法清除视频号登录态"}};
  // The next logged-out phase may open the login window by itself again.
  _rearm_login_popup("manual_clear_login_state");
  _clear_wechat_runtime_state("manual_clear_login_state", "", "", true);
  _wechat_backend_manual_open = false;
  // Leaves the "creating" state; otherwise the next start would answer that a window is on its way
  // and create none.
  if (was_creating) set_page_window(std::nullopt, "not_created");

  const std::string error = control().is_windows() ? clear_windows_site_data(fast) : clear_webkit_site_data(fast);
  // The text is the reason from the platform's cleanup and is passed on to the caller; the steps
  // below belong to a reset that succeeded.
  if (!error.empty()) return {{"success", false}, {"message", "视频号登录态清理失败: " + error}};
  wechat_monitor_running = false;
  _wechat_monitor_requested = false;
  _wechat_backend_manual_open = false;
  // Back to unknown, so the first report from the next window is handled as a first report and not
  // compared with the old account's.
  _last_need_login = -1;
  _sync_display_window_status();
  // Forced, so the frontend drops the old account's status even when the signature has not
  // changed.
  _broadcast_live_status(true);
  return {{"success", true},
          {"message", had_window ? "已销毁视频号后台窗口并清除登录态；下次打开后台页面时请重新扫码"
                                 : "已清除视频号登录态；下次打开后台页面时请重新扫码"}};
}

}  // namespace orvalis
