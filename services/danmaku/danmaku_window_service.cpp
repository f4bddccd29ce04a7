/*
 * Keeps one comment window per platform, with its messages and connection status cached in a slot
 * from which the page can be refilled. A show request either queues a creation, whose callback
 * settles the slot, or runs a transition that changes the native window first and the slot after.
 * New messages and status go into the slot, then to the page as script calls. danmaku_window_lock
 * guards the slots and refs_mu_ the sink, script API and page source; window calls are made with
 * both released. Callbacks that come back into the service go through guard_, which the destructor
 * revokes.
 */
#include "services/danmaku/danmaku_window_service.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/best_effort.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"

namespace orvalis {

namespace {

std::string slot_prefix(const std::string& platform) { return fmt::format("[{}弹幕窗口]", platform); }

}  // namespace

// A null lifecycle is replaced by a fresh one. The queue is given the member, not the parameter,
// which may be null or already moved from.
DanmakuWindowService::DanmakuWindowService(host::WebviewHost& host, Os os, Clock& clock,
                                           std::shared_ptr<Lifecycle> lifecycle)
    : host_(host),
      lifecycle_(lifecycle ? std::move(lifecycle) : Lifecycle::create()),
      control_(windows::WindowControlProfile::comment_windows(), os, host, clock),
      queue_(std::make_shared<windows::WindowCreationQueue>(host, clock, lifecycle_)) {
  douyin_slot_.platform = PLATFORM_DOUYIN;
  douyin_slot_.status_text = _default_status_text(PLATFORM_DOUYIN);
  wechat_slot_.platform = PLATFORM_WECHAT;
  wechat_slot_.status_text = _default_status_text(PLATFORM_WECHAT);
  // The creator captures a raw this, so it pins the guard first. Once the guard is revoked it
  // throws, which reports a failed creation instead of touching a destroyed service.
  set_window_creator("danmaku", [ref = guard_.ref(), this](const json& config) {
    auto pin = ref.pin();
    if (!pin) throw std::runtime_error("弹幕窗口服务已停止");
    create_danmaku_window_sync(config);
  });
}

// Listeners, closing handlers and queued creations can outlive the service; revoking the guard is
// what stops them from using their captured this.
DanmakuWindowService::~DanmakuWindowService() { guard_.revoke(); }

// The sink is held as a plain pointer and not owned. broadcast() copies it and calls it after
// releasing the lock, so a sink must stay alive until broadcasts already under way have returned,
// even after it was replaced here.
void DanmakuWindowService::set_event_sink(EventSink* ws) {
  std::lock_guard lk(refs_mu_);
  ws_ = ws;
}

// Held weakly: the caller must keep the object alive, or windows created later get no script API.
void DanmakuWindowService::set_js_api(std::shared_ptr<host::ExposedObject> api) {
  std::lock_guard lk(refs_mu_);
  js_api_ = api;
}

// Read when a page is built or a window is precreated, so a change here does not reach pages that
// are already loaded.
void DanmakuWindowService::set_page_source(std::filesystem::path data_dir, bool show_debug) {
  std::lock_guard lk(refs_mu_);
  data_dir_ = std::move(data_dir);
  show_debug_ = show_debug;
}

std::filesystem::path DanmakuWindowService::page_path() const {
  std::lock_guard lk(refs_mu_);
  return data_dir_ / PAGE_FILE_NAME;
}

// The sink is called with no lock held, so it may call back into the service. A std::exception
// from it is logged at debug level and goes no further: a failed broadcast does not undo the
// window change it reports.
void DanmakuWindowService::broadcast(const std::string& event, const json& data) const {
  EventSink* ws;
  {
    std::lock_guard lk(refs_mu_);
    ws = ws_;
  }
  if (!ws) return;
  try {
    ws->broadcast(event, data);
  } catch (const std::exception& e) {
    log::debug("[弹幕窗口] 广播 {} 失败: {}", event, e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Slots

DanmakuWindowService::Slot* DanmakuWindowService::slot(const std::string& platform) {
  // Never null: every name other than PLATFORM_WECHAT lands on the douyin slot. The slots are
  // members, so the pointer stays valid as long as the service, but the window, state and message
  // fields behind it are to be used under danmaku_window_lock.
  return _normalize_platform(platform) == PLATFORM_WECHAT ? &wechat_slot_ : &douyin_slot_;
}

const DanmakuWindowService::Slot* DanmakuWindowService::slot(const std::string& platform) const {
  return const_cast<DanmakuWindowService*>(this)->slot(platform);
}

// Exact comparison, so an empty, unknown or differently cased name becomes PLATFORM_DOUYIN. Public
// methods run their argument through this before using it in events or scripts.
std::string DanmakuWindowService::_normalize_platform(const std::string& platform) {
  return platform == PLATFORM_WECHAT ? PLATFORM_WECHAT : PLATFORM_DOUYIN;
}

// Adopts a window that was created elsewhere. Without an explicit state, it follows from visible.
// The bound mark is cleared so that the bind below does not skip the new window, and the bind runs
// after the lock is released because it takes the lock itself.
void DanmakuWindowService::attach_window(const std::string& platform, const host::WindowId& window, bool visible,
                                         std::optional<std::string> state) {
  const std::string p = _normalize_platform(platform);
  {
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(p);
    s->window = window;
    s->visible = visible;
    s->state = state ? *state : (visible ? "visible" : "hidden");
    s->native_events_bound_uid.reset();
  }
  _bind_native_window_events(p, window);
}

// Returns a copy of the SlotState part, so the caller needs no lock to read it; it may be out of
// date as soon as it is returned.
DanmakuWindowService::SlotState DanmakuWindowService::slot_state(const std::string& platform) const {
  std::lock_guard lk(danmaku_window_lock);
  return static_cast<const SlotState&>(*slot(platform));
}

// A copy, oldest message first, which is the order in which the page receives them.
std::vector<json> DanmakuWindowService::cached_messages(const std::string& platform) const {
  std::lock_guard lk(danmaku_window_lock);
  const Slot* s = slot(platform);
  return {s->messages.begin(), s->messages.end()};
}

std::string DanmakuWindowService::_window_title(const std::string& platform) {
  return platform == PLATFORM_WECHAT ? "视频号弹幕窗口" : "抖音弹幕窗口";
}

std::string DanmakuWindowService::_platform_label(const std::string& platform) {
  return platform == PLATFORM_WECHAT ? "视频号弹幕" : "抖音弹幕";
}

std::string DanmakuWindowService::_default_status_text(const std::string& platform) {
  return platform == PLATFORM_WECHAT ? "未启动" : "未连接";
}

// Makes text fit inside a double-quoted script string, and only there: single quotes are left
// alone. For example, the three characters a, quote, line break become a, backslash, quote,
// backslash, n. Other bytes are copied one by one, so multi-byte UTF-8 passes through intact.
std::string DanmakuWindowService::_escape_js(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

json DanmakuWindowService::window_result(bool success, const std::string& platform, bool visible,
                                         const std::string& message) const {
  return {{"success", success}, {"platform", platform}, {"visible", visible}, {"message", message}};
}

// The action is copied into the task, and callers capture window ids by value, because the task
// may run after this call has returned. A UiTimeout is logged and not rethrown, so the caller goes
// on to its next step; other exceptions reach the caller.
void DanmakuWindowService::on_ui_thread(const std::function<void(host::WebviewHost&)>& action) {
  // Waited for (within the main-thread limit) so that the slot records what the window is, not
  // what was asked; the task holds the host weakly in case it runs after the limit.
  std::weak_ptr<host::WebviewHost> weak = host_.weak_from_this();
  try {
    host_.run_on_ui_thread(
        [weak, action] {
          if (auto h = weak.lock()) action(*h);
        },
        seconds_d(control_.profile().main_thread_limit));
  } catch (const host::UiTimeout& e) {
    log::warning("[弹幕窗口] 等待界面线程超时: {}", e.what());
  }
}

void DanmakuWindowService::set_slot_state(const std::string& platform, const std::string& state) {
  std::lock_guard lk(danmaku_window_lock);
  slot(platform)->state = state;
}

// ---------------------------------------------------------------------------------------------
// Show, hide, toggle

std::string DanmakuWindowService::display_platform() const {
  std::lock_guard lk(danmaku_window_lock);
  return display_platform_;
}

// Changes which platform is used by calls that name none. With clear set, the cached messages of
// the newly chosen platform are dropped, not those of the one left behind.
bool DanmakuWindowService::set_platform(const std::string& platform, bool clear) {
  const std::string p = _normalize_platform(platform);
  {
    std::lock_guard lk(danmaku_window_lock);
    display_platform_ = p;
  }
  if (clear) clear_messages_of(p);
  return true;
}

bool DanmakuWindowService::set_generic_platform_value(const std::string& platform) {
  std::lock_guard lk(danmaku_window_lock);
  generic_platform_ = _normalize_platform(platform);
  return true;
}

// Normalised again on reading, so the result is one of the two platform names whatever the field
// started as.
std::string DanmakuWindowService::get_generic_platform() const {
  std::lock_guard lk(danmaku_window_lock);
  return _normalize_platform(generic_platform_);
}

// Overwrites the cached visibility with the native one, but only when a native reading was
// possible. A slot without a window gives no reading, so a "creating" state is left alone here.
json DanmakuWindowService::_reconcile_platform_visibility(const std::string& platform) {
  json snap = _get_native_visibility_snapshot(platform);
  if (snap.value("available", false)) {
    const bool native = snap.value("visible", false);
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(platform);
    log::debug("{} 可见性校准: cached={} native={}", slot_prefix(platform), s->visible, native);
    s->visible = native;
    // The snapshot was taken without holding the lock, so the window is tested again: one
    // destroyed in between is recorded as not_created.
    s->state = !s->window ? "not_created" : (native ? "visible" : "hidden");
  }
  return snap;
}

// Ends a creation queued by show_platform_window. On success the window id is already in the slot,
// put there by create_danmaku_window_sync. On failure the slot must leave "creating", because
// show_platform_window would otherwise keep answering that the window is on its way and never
// queue another.
void DanmakuWindowService::on_creation_done(const std::string& platform, bool success, const std::string& error) {
  if (success) {
    {
      std::lock_guard lk(danmaku_window_lock);
      Slot* s = slot(platform);
      s->state = "visible";
      s->visible = true;
    }
    broadcast("danmaku_window_created", {{"platform", platform}, {"visible", true}});
    return;
  }
  {
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(platform);
    s->state = "not_created";
    s->visible = false;
    s->window.reset();
    s->native_events_bound_uid.reset();
  }
  broadcast("danmaku_window_error", {{"platform", platform}, {"error", error}});
}

// Makes the platform the displayed one and refreshes its slot, so that the show or toggle that
// follows decides on the window's real visibility where it can be read. Expects a normalised name.
void DanmakuWindowService::_address(const std::string& platform) {
  {
    std::lock_guard lk(danmaku_window_lock);
    display_platform_ = platform;
  }
  _reconcile_platform_visibility(platform);
}

// Creates, shows or leaves alone. With no window, the first call sets "creating" and queues; a
// second call before the creation ends gets the same reply and queues nothing. In both cases
// success means the request was accepted, and the outcome arrives as a danmaku_window_created or
// danmaku_window_error event.
json DanmakuWindowService::show_platform_window(const std::string& platform) {
  const std::string p = _normalize_platform(platform);
  try {
    _address(p);
    const std::string creating = _platform_label(p) + "窗口创建中...";
    bool queue = false;
    {
      // The test for "creating" and the write of it happen under one hold of the lock, so two
      // simultaneous calls cannot both queue a window. The queueing itself waits until the lock is
      // released, since its callback takes the same lock and may run at once.
      std::lock_guard lk(danmaku_window_lock);
      Slot* s = slot(p);
      if (!s->window) {
        if (s->state == "creating") return window_result(true, p, false, creating);
        s->state = "creating";
        queue = true;
      } else if (s->visible) {
        log::debug("{} 已显示: state={}", slot_prefix(p), s->state);
        return window_result(true, p, true, _platform_label(p) + "窗口已显示");
      }
    }
    if (queue) {
      auto id = queue_window_creation("danmaku", {{"platform", p}},
                                      [ref = guard_.ref(), this, p](bool ok, const std::string& error) {
                                        ref.run([&] { on_creation_done(p, ok, error); });
                                      });
      // Refused at once (closing): the callback already put the slot back.
      (void)id;
      return window_result(true, p, false, creating);
    }
    return _run_transition(p, true, "show");
  } catch (const std::exception& e) {
    log::error("显示 {} 弹幕窗口失败: {}", p, e.what());
    return window_result(false, p, false, e.what());
  }
}

// Works from the cached visibility, without the native check that show and toggle make. A slot
// without a window gives a failure reply. The reason is passed on in the broadcast, with an empty
// one sent as "hide".
json DanmakuWindowService::hide_platform_window(const std::string& platform, const std::string& reason) {
  const std::string p = _normalize_platform(platform);
  {
    std::lock_guard lk(danmaku_window_lock);
    display_platform_ = p;
  }
  return _run_transition(p, false, reason.empty() ? "hide" : reason);
}

// The slot is refreshed before its visibility is inverted. On Windows, a window cached as visible
// but since minimised reads as not visible, so the toggle shows it instead of hiding it.
json DanmakuWindowService::toggle_platform_window(const std::string& platform) {
  const std::string p = _normalize_platform(platform);
  try {
    _address(p);
    bool has_window, visible;
    {
      std::lock_guard lk(danmaku_window_lock);
      const Slot* s = slot(p);
      has_window = s->window.has_value();
      visible = s->visible;
    }
    if (!has_window) return show_platform_window(p);
    return _run_transition(p, !visible, "toggle");
  } catch (const std::exception& e) {
    log::error("切换 {} 弹幕窗口失败: {}", p, e.what());
    return window_result(false, p, false, e.what());
  }
}

// Carries out one show or hide at a time per slot. A request that arrives during another is not
// queued: it gets a success reply with the current visibility, and its own target is dropped.
// transition_lock is held only while the flag changes, never during window work, and is taken
// before danmaku_window_lock when both are needed.
json DanmakuWindowService::_run_transition(const std::string& platform, bool target_visible,
                                           const std::string& reason) {
  Slot* s = slot(platform);
  {
    std::lock_guard tl(*s->transition_lock);
    if (s->transition_in_progress) {
      std::lock_guard lk(danmaku_window_lock);
      return window_result(true, platform, s->visible, "切换中");
    }
    s->transition_in_progress = true;
    s->target_visible = target_visible;
  }
  // Clears the flag on every way out, early returns and exceptions included; a flag left set would
  // make the slot answer "切换中" to all later requests. It runs after the broadcast, so a sink that
  // asks for a transition from inside that broadcast is also told one is in progress.
  struct Done {
    Slot* s;
    ~Done() {
      std::lock_guard tl(*s->transition_lock);
      s->transition_in_progress = false;
      s->target_visible.reset();
    }
  } done{s};

  bool cached_visible = false;
  try {
    std::optional<host::WindowId> window;
    {
      std::lock_guard lk(danmaku_window_lock);
      window = s->window;
      cached_visible = s->visible;
    }
    if (!window) return window_result(false, platform, false, _platform_label(platform) + "窗口未初始化");
    // Already in the wanted state counts as success, but nothing is broadcast.
    if (cached_visible == target_visible) return window_result(true, platform, target_visible, "已处于目标状态");
    if (target_visible) {
      // Queued before the show: the window never shows without its page (the page's load fills it).
      if (platform == PLATFORM_DOUYIN) load_held_page();
      // Refreshes a page that is already loaded while the window is still hidden, so it appears
      // with the current messages and status.
      _sync_slot_to_window(platform);
      // Windows always restores first; elsewhere only a minimised window needs it, since a
      // plain show leaves it iconified.
      try {
        // A failed restore or state read is dropped, so the show below is still attempted.
        if (control_.is_windows() || host_.native_visibility(*window).minimized) host_.restore(*window);
      } catch (const std::exception&) {
      }
      on_ui_thread([id = *window](host::WebviewHost& h) { h.show(id); });
      _bring_to_front(platform);
    } else {
      on_ui_thread([id = *window](host::WebviewHost& h) { h.hide(id); });
    }
    {
      std::lock_guard lk(danmaku_window_lock);
      // The lock was released during the window call, so the slot may have been emptied or given
      // another window meanwhile; the new state belongs only to the window that was changed.
      if (s->window == window) {
        s->visible = target_visible;
        s->state = target_visible ? "visible" : "hidden";
      }
    }
    // danmaku_window_created is sent for every completed show, not just for a new window; the
    // reason field tells which request led to it.
    broadcast(target_visible ? "danmaku_window_created" : "danmaku_window_closed",
              {{"platform", platform}, {"visible", target_visible}, {"reason", reason}});
    return window_result(true, platform, target_visible,
                         _platform_label(platform) + (target_visible ? "窗口已显示" : "窗口已隐藏"));
  } catch (const std::exception& e) {
    log::error("切换 {} 弹幕窗口失败: {}", platform, e.what());
    // Reports the visibility read at the start, or false if the failure came before that.
    return window_result(false, platform, cached_visible, e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Contents

namespace {

// Comments as a script argument: non-ASCII kept, invalid UTF-8 replaced rather than thrown on.
std::string batch_json(const json& items) { return items.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reduces a message to the two fields the page is sent. A missing or null field, or a message that
// is not an object, gives empty text, and an empty username becomes "匿名". Other types are written
// out as JSON, so a content of 42 turns into the text "42".
json comment_item(const json& m) {
  auto text = [&](const char* key) -> std::string {
    if (!m.is_object()) return {};
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string username = text("username");
  if (username.empty()) username = "匿名";
  return {{"username", std::move(username)}, {"content", text("content")}};
}

}  // namespace

// Rebuilds the page from the slot. The slot is copied first so that the lock is not held while
// scripts run, which can take until their timeout. The clear must come before the batch, or a
// repeated sync would show each message twice. The platform goes into the script unescaped, so it
// must be a normalised name.
void DanmakuWindowService::_sync_slot_to_window(const std::string& platform) {
  json messages = json::array();
  bool connected;
  std::string text;
  {
    std::lock_guard lk(danmaku_window_lock);
    const Slot* s = slot(platform);
    for (const auto& m : s->messages) messages.push_back(m);
    connected = s->status_connected;
    text = s->status_text;
  }
  _eval_window(platform, "setPlatform(\"" + platform + "\", false);", false);
  _eval_window(platform, "clearDanmaku();", false);
  if (!messages.empty()) _eval_window(platform, "addDanmakuBatch(" + batch_json(messages) + ");", false);
  _eval_window(platform, std::string("setStatus(") + (connected ? "true" : "false") + ", \"" + _escape_js(text) + "\");",
               false);
}

// Without a platform, the displayed one is used. Input that is not an array, or is empty, changes
// nothing. The result is true even if there is no window or the script fails: the messages are
// then in the slot, and the next sync delivers them.
bool DanmakuWindowService::add_messages_to(const json& messages, const std::optional<std::string>& platform) {
  const std::string p = _normalize_platform(platform ? *platform : display_platform());
  if (!messages.is_array() || messages.empty()) return true;
  json items = json::array();
  for (const auto& m : messages) items.push_back(comment_item(m));
  {
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(p);
    // The limit is applied after the whole batch is added, dropping from the old end: if the cache
    // is full, three new messages push out the three oldest.
    for (const auto& item : items) s->messages.push_back(item);
    while (s->messages.size() > MAX_MESSAGES) s->messages.pop_front();
  }
  // A hidden window keeps its page current too.
  _eval_window(p, "addDanmakuBatch(" + batch_json(items) + ");", false);
  return true;
}

bool DanmakuWindowService::add_message(const std::string& username, const std::string& content,
                                       const std::optional<std::string>& platform) {
  // The single comment is wrapped in an array because add_messages_to ignores anything else.
  return add_messages_to(json::array({{{"username", username}, {"content", content}}}), platform);
}

// A given text wins; an empty one is replaced by "已连接" when connected and by the platform's
// default otherwise. So false with empty text gives "未启动" for wechat and "未连接" for douyin. The
// chosen text is what gets stored, so a later sync shows the same words.
void DanmakuWindowService::update_status_of(bool connected, const std::string& text,
                                            const std::optional<std::string>& platform) {
  const std::string p = _normalize_platform(platform ? *platform : display_platform());
  const std::string shown = !text.empty() ? text : connected ? std::string("已连接") : _default_status_text(p);
  {
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(p);
    s->status_connected = connected;
    s->status_text = shown;
  }
  _eval_window(p, std::string("setStatus(") + (connected ? "true" : "false") + ", \"" + _escape_js(shown) + "\");",
               false);
}

// Drops the messages only; the connection status stays as it was, unlike in clear_platform_cache.
bool DanmakuWindowService::clear_messages_of(const std::optional<std::string>& platform) {
  const std::string p = _normalize_platform(platform ? *platform : display_platform());
  {
    std::lock_guard lk(danmaku_window_lock);
    slot(p)->messages.clear();
  }
  _eval_window(p, "clearDanmaku();", false);
  return true;
}

// Puts messages and status back to their starting values, in the slot first and then on the page,
// so a sync that comes later cannot bring the old ones back. The window itself is not touched.
bool DanmakuWindowService::clear_platform_cache(const std::string& platform) {
  const std::string p = _normalize_platform(platform);
  const std::string text = _default_status_text(p);
  {
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(p);
    s->messages.clear();
    s->status_connected = false;
    s->status_text = text;
  }
  _eval_window(p, "clearDanmaku();", false);
  _eval_window(p, "setStatus(false, \"" + _escape_js(text) + "\");", false);
  return true;
}

bool DanmakuWindowService::clear_all_platform_caches() {
  clear_platform_cache(PLATFORM_DOUYIN);
  clear_platform_cache(PLATFORM_WECHAT);
  return true;
}

// Answers from the slot without asking the native window. While a creation is queued, exists is
// false and state is "creating".
json DanmakuWindowService::get_platform_window_status(const std::string& platform) {
  const std::string p = _normalize_platform(platform);
  std::lock_guard lk(danmaku_window_lock);
  const Slot* s = slot(p);
  return {{"platform", p},
          {"exists", s->window.has_value()},
          {"visible", s->visible},
          {"state", s->state},
          {"status_text", s->status_text},
          {"connected", s->status_connected},
          {"message_count", s->messages.size()}};
}

// ---------------------------------------------------------------------------------------------
// Creation, native events, destruction

std::string DanmakuWindowService::build_page_html(const std::string& platform) const {
  // The path and the debug switch are copied together, so the file is read without holding the
  // lock.
  std::filesystem::path path;
  bool debug;
  {
    std::lock_guard lk(refs_mu_);
    path = data_dir_ / PAGE_FILE_NAME;
    debug = show_debug_;
  }
  std::ifstream in(path, std::ios::binary);
  // Thrown for any file that cannot be opened. In a queued creation this becomes the error of that
  // creation; precreate_douyin_window catches it itself.
  if (!in) throw std::runtime_error("弹幕窗口 HTML 文件不存在: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  const std::string globals = std::string("<script>window.__SHOW_DEBUG__ = ") + (debug ? "true" : "false") +
                              "; window.__DANMAKU_PLATFORM__ = \"" + _normalize_platform(platform) + "\";</script>";
  // The globals go directly behind the opening tag, ahead of any script in the head, so those
  // scripts can already read them. With the tag at offset 10, the insert is at 16, since "<head>"
  // has six characters. A page without exactly this tag is returned without the globals.
  if (auto at = html.find("<head>"); at != std::string::npos) html.insert(at + 6, globals);
  return html;
}

host::WindowOptions DanmakuWindowService::window_options(const std::string& platform, const std::string& html,
                                                         bool hidden) const {
  host::WindowOptions o;
  o.title = _window_title(platform);
  o.html = html;
  o.width = WINDOW_WIDTH;
  o.height = WINDOW_HEIGHT;
  o.resizable = true;
  o.on_top = true;
  o.hidden = hidden;
  o.background_color = "#101014";
  // Only the script API needs this lock. If its owner has let it go, lock() gives null and the
  // window is created without it.
  std::lock_guard lk(refs_mu_);
  o.js_api = js_api_.lock();
  return o;
}

// The work behind a queued creation; returns once the slot holds the window. The page is built
// before the slot is touched, so an unreadable file throws before any window exists.
host::WindowId DanmakuWindowService::create_danmaku_window_sync(const json& config) {
  const json cfg = config.is_object() ? config : json::object();
  const std::string p = _normalize_platform(cfg.value("platform", std::string()));
  const std::string html = build_page_html(p);
  // Only a JSON true hides the window; the text "true" or the number 1 leaves it visible.
  const bool hidden = cfg.contains("hidden") && cfg["hidden"].is_boolean() && cfg["hidden"].get<bool>();
  set_slot_state(p, "creating");

  host::WindowOptions o = window_options(p, html, hidden);
  host::WindowId id;
  try {
    id = host_.create_window(o);
  } catch (...) {
    // The slot is put back before the exception goes on to the caller, so a direct caller is not
    // left with a slot stuck in "creating".
    set_slot_state(p, "not_created");
    throw;
  }
  // A close by the user is turned into a hide, so the window and its page can be shown again. It
  // is let through when its destruction was requested, when the application is closing, when all
  // windows are being destroyed, or when the service is already gone.
  host_.add_closing_handler(id, [ref = guard_.ref(), this, p, id] {
    auto pin = ref.pin();
    if (!pin) return true;
    const bool allow = control_.consume_destroy_requested(id) || lifecycle_->closing() || _destroying_all_windows.load();
    return control_.answer_close(allow, [ref, this, p] {
      ref.run([&] {
        auto r = _run_transition(p, false, "user_close");
        if (!r.value("success", false)) log::error("隐藏 {} 弹幕窗口失败: {}", p, r.value("message", std::string()));
      });
    });
  });
  // The page is filled once it has loaded, and again after any reload.
  host_.add_listener(id, host::WindowEvent::Loaded, [ref = guard_.ref(), this, p, id] {
    ref.run([&] {
      std::optional<host::WindowId> current;
      {
        std::lock_guard lk(danmaku_window_lock);
        current = slot(p)->window;
      }
      // The sync writes to whichever window the slot holds, so a load in a window that has been
      // replaced must not trigger it.
      if (current == id) _sync_slot_to_window(p);
    });
  });
  {
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(p);
    s->window = id;
    s->visible = !hidden;
    s->state = hidden ? "hidden" : "visible";
    s->native_events_bound_uid.reset();
  }
  _bind_native_window_events(p, id);
  // A load that finished before the id was stored was ignored by the listener above, so the page
  // is also filled from here.
  _sync_slot_to_window(p);
  log::info("✅ {}窗口创建完成", _platform_label(p));
  return id;
}

// Prepares the douyin window hidden, outside the creation queue, so that a first show needs no
// creation. A missing file or a std::exception is logged and gives nullopt; no event is broadcast.
// With hold_page the window starts blank, and its page waits in held_page_ until the first show.
std::optional<host::WindowId> DanmakuWindowService::precreate_douyin_window(std::optional<host::WindowId> related_to,
                                                                           bool hold_page) {
  const std::filesystem::path path = page_path();
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  log::info("🔍 弹幕窗口 HTML 路径: {}, 存在: {}", path.string(), exists ? "True" : "False");
  if (!exists) {
    log::warning("⚠️ 弹幕窗口 HTML 文件不存在");
    return std::nullopt;
  }
  try {
    const std::string html = build_page_html(PLATFORM_DOUYIN);
    bool debug;
    {
      std::lock_guard lk(refs_mu_);
      debug = show_debug_;
    }
    log::info("🔍 弹幕窗口调试开关: should_show_debug_buttons={}, __SHOW_DEBUG__={}", debug ? "True" : "False",
              debug ? "true" : "false");
    host::WindowOptions o = window_options(PLATFORM_DOUYIN, html, true);
    o.width = PRECREATED_WIDTH;
    o.height = PRECREATED_HEIGHT;
    o.min_size = host::Size{300, 300};
    o.related_to = std::move(related_to);
    if (hold_page) o.html.clear();
    const host::WindowId id = host_.create_window(o);
    if (hold_page) {
      // Kept together with the window id, so that the page is not loaded into some other window
      // later.
      std::lock_guard lk(danmaku_window_lock);
      held_page_.emplace(id, html);
    }
    // Attached before the Loaded listener is added, because that listener ignores windows the slot
    // does not hold.
    attach_window(PLATFORM_DOUYIN, id, false, std::string("hidden"));
    host_.add_listener(id, host::WindowEvent::Loaded, [ref = guard_.ref(), this, id] {
      ref.run([&] {
        {
          std::lock_guard lk(danmaku_window_lock);
          // The blank document of a window whose page is still held has nothing to fill.
          if (douyin_slot_.window != id || (held_page_ && held_page_->first == id)) return;
        }
        _sync_slot_to_window(PLATFORM_DOUYIN);
      });
    });
    // Grants a close under the same conditions as the handler in create_danmaku_window_sync, but
    // hides the window directly instead of through _run_transition. It therefore also works while
    // a transition is in progress, and its event carries no reason.
    host_.add_closing_handler(id, [ref = guard_.ref(), this, id] {
      auto pin = ref.pin();
      if (!pin) return true;
      if (control_.consume_destroy_requested(id) || lifecycle_->closing() || _destroying_all_windows.load()) return true;
      log::info("🔍 弹幕窗口关闭事件触发，改为隐藏");
      return control_.answer_close(false, [ref, this, id] {
        ref.run([&] {
          try {
            on_ui_thread([id](host::WebviewHost& h) { h.hide(id); });
            // Passing the id limits the change to this window; a slot that now holds another one
            // is left as it is.
            mark_window_hidden(PLATFORM_DOUYIN, id);
            broadcast("danmaku_window_closed", {{"platform", PLATFORM_DOUYIN}, {"visible", false}});
            log::info("🔍 弹幕窗口已隐藏");
          } catch (const std::exception& e) {
            log::error("🔍 隐藏弹幕窗口失败: {}", e.what());
          }
        });
      });
    });
    log::info("✅ 弹幕窗口预创建完成");
    return id;
  } catch (const std::exception& e) {
    log::error("❌ 预创建弹幕窗口失败: {}", e.what());
    return std::nullopt;
  }
}

// Gives the held page to its window once. Later shows find nothing held and return without
// reloading.
void DanmakuWindowService::load_held_page() {
  std::optional<std::pair<host::WindowId, std::string>> held;
  {
    std::lock_guard lk(danmaku_window_lock);
    // Taken out before the load starts: the Loaded listener skips a window whose page is still
    // held, so leaving it here would keep the real page from being filled.
    held.swap(held_page_);
    // Only the window the slot still holds: a destroyed one has nothing to load.
    if (!held || douyin_slot_.window != held->first) return;
  }
  host_.load_html(held->first, held->second);
}

bool DanmakuWindowService::page_held() const {
  std::lock_guard lk(danmaku_window_lock);
  return held_page_.has_value();
}

// Returns false only when a window is named and the slot holds a different one or none. With no
// window named, the change applies to whatever the slot holds, and an empty slot becomes
// not_created even if visible is true.
bool DanmakuWindowService::_mark_window_visibility(const std::string& platform,
                                                   const std::optional<host::WindowId>& window, bool visible) {
  std::lock_guard lk(danmaku_window_lock);
  Slot* s = slot(platform);
  if (window && s->window != window) return false;
  if (!s->window) {
    s->visible = false;
    s->state = "not_created";
    return true;
  }
  s->visible = visible;
  s->state = visible ? "visible" : "hidden";
  return true;
}

bool DanmakuWindowService::mark_window_hidden(const std::string& platform, const std::optional<host::WindowId>& window) {
  return _mark_window_visibility(_normalize_platform(platform), window, false);
}

// Keeps the slot in step with changes made outside this service, such as the user minimising the
// window. A window already marked as bound is skipped, since a second set of listeners would
// handle each event twice.
void DanmakuWindowService::_bind_native_window_events(const std::string& platform, const host::WindowId& window) {
  {
    std::lock_guard lk(danmaku_window_lock);
    if (slot(platform)->native_events_bound_uid == window) return;
  }
  try {
    auto on = [&](host::WindowEvent event, bool visible, const char* what) {
      host_.add_listener(window, event, [ref = guard_.ref(), this, platform, window, visible, what] {
        ref.run([&] {
          // Events arrive on threads of their own, possibly after a later hide or show: only
          // one that still matches the window as it is now changes the slot.
          const auto now = host_.native_visibility(window);
          // If the native state cannot be read, the event itself decides.
          if (now.available && now.visible != visible) return;
          if (_mark_window_visibility(platform, window, visible))
            log::debug("[{}弹幕窗口] 捕获原生{}事件，已同步为 {}", platform, what, visible ? "visible" : "hidden");
        });
      });
    };
    // Minimised is stored as not visible, so a later show is not turned away as already done and
    // gets to restore the window.
    on(host::WindowEvent::Minimized, false, "最小化");
    on(host::WindowEvent::Restored, true, "恢复");
    on(host::WindowEvent::Shown, true, "显示");
  } catch (const std::exception& e) {
    log::debug("[{}弹幕窗口] 绑定原生窗口事件失败: {}", platform, e.what());
    return;
  }
  std::lock_guard lk(danmaku_window_lock);
  Slot* s = slot(platform);
  // Marked only after all the listeners were added, and only if the slot still holds this window;
  // a failed bind leaves the mark unset.
  if (s->window == window) s->native_events_bound_uid = window;
}

// Destroys both windows and empties their slots. The order matters: the flags go up first so that
// closing handlers stop turning closes into hides, then pending creations and the held page are
// dropped, and the windows go last. Only app_closing marks the lifecycle as closing, and that is
// not taken back here.
void DanmakuWindowService::destroy_all_windows(bool app_closing) {
  if (app_closing) lifecycle_->set_closing(true);
  _destroying_all_windows.store(true);
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{_destroying_all_windows};
  _clear_window_creation_queue();
  {
    std::lock_guard lk(danmaku_window_lock);
    held_page_.reset();
  }
  for (const char* p : {PLATFORM_DOUYIN, PLATFORM_WECHAT}) {
    std::optional<host::WindowId> window;
    {
      std::lock_guard lk(danmaku_window_lock);
      window = slot(p)->window;
    }
    if (window) {
      try {
        // Marked: the host runs the closing handler later on its own thread, after this returns.
        control_.destroy_window(window, true, true);
      } catch (const std::exception& e) {
        log::error("销毁 {} 弹幕窗口失败: {}", p, e.what());
      }
    }
    // Done even if the destruction failed. Messages and status are kept, so a window created later
    // is filled with them.
    std::lock_guard lk(danmaku_window_lock);
    Slot* s = slot(p);
    s->window.reset();
    s->visible = false;
    s->state = "not_created";
    s->native_events_bound_uid.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Window operations

bool DanmakuWindowService::_eval_window(const std::string& platform, const std::string& script,
                                        bool require_visible) {
  // True only if the script ran without error. A slot without a window gives false without a log
  // entry, which is normal for messages that arrive before a window exists; the callers here have
  // already stored them in the slot.
  std::optional<host::WindowId> window;
  bool visible = false;
  {
    std::lock_guard lk(danmaku_window_lock);
    const SlotState* s = slot(platform);
    if (!s) return false;
    window = s->window;
    visible = s->visible;
  }
  if (!window) return false;
  if (require_visible && !visible) return false;

  // Only the outcome is read: no value comes back to this process.
  auto outcome = control_.run(*window, script, EVAL_WINDOW_TIMEOUT);
  using Status = windows::ScriptOutcome::Status;
  if (outcome.status == Status::Timeout) {
    // A timeout says nothing about whether the window is there, so the slot keeps its state.
    log::warning("{} evaluate_js 超时 (3s)，可能 UI 线程已阻塞", slot_prefix(platform));
    return false;
  }
  if (outcome.status != Status::Ok) {
    log::debug("{} JS 执行失败: {}", slot_prefix(platform), outcome.error);
    std::lock_guard lk(danmaku_window_lock);
    SlotState* s = slot(platform);
    // Any other failure marks the window as not visible, provided the slot still holds it after
    // the unlocked script call. Only "visible" becomes "hidden"; other states are kept. The next
    // native reading corrects the slot if the window is in fact on screen.
    if (s && s->window == window) {
      s->visible = false;
      if (s->state == "visible") s->state = "hidden";
    }
    return false;
  }
  return true;
}

std::shared_ptr<WindowsForm> DanmakuWindowService::_invoke_on_windows_browser_ui_thread(
    const windows::FormAction& action, const std::optional<host::WindowId>& window, double timeout, bool wait) {
  return control_.invoke_on_form_thread(action, window, timeout, wait);
}

void DanmakuWindowService::_invoke_on_macos_browser_thread(const std::function<void(windows::BrowserView&)>& action,
                                                           const std::optional<host::WindowId>& window,
                                                           double timeout) {
  control_.invoke_on_main_thread(action, window, timeout);
}

std::shared_ptr<WindowsForm> DanmakuWindowService::_get_windows_browser_form(
    const std::optional<host::WindowId>& window) const {
  return control_.find_form(window);
}

std::optional<windows::BrowserView> DanmakuWindowService::_get_macos_browser_view(
    const std::optional<host::WindowId>& window) const {
  return control_.find_browser_view(window);
}

// Reports without changing the slot. The cached values are the starting point and are replaced
// only if a native reading succeeds, so callers must check available before treating visible as
// native.
json DanmakuWindowService::_get_native_visibility_snapshot(const std::string& platform) {
  SlotState cached;
  {
    std::lock_guard lk(danmaku_window_lock);
    if (const SlotState* s = slot(platform)) cached = *s;
  }
  json snap{{"platform", platform},        {"available", false},           {"cached_visible", cached.visible},
            {"cached_state", cached.state}, {"visible", cached.visible},    {"is_minimized", false},
            {"window_state", cached.state}};
  if (!cached.window) return snap;

  if (control_.is_windows()) {
    auto form = control_.find_form(cached.window);
    if (!form) return snap;
    try {
      // Plain property reads: no marshalling to the form's thread, so a busy UI cannot hold us.
      bool visible = form->Visible();
      std::string state = "unknown";
      try {
        state = form->WindowState();
      } catch (const WindowsFormError&) {
      }
      // Visible() alone is not enough: with Visible() true and a state of "Minimized", the result
      // is is_minimized true and visible false. If the state cannot be read it stays "unknown",
      // which counts as not minimised.
      bool minimized = to_lower(state).find("minimized") != std::string::npos;
      snap["window_state"] = state;
      snap["is_minimized"] = minimized;
      snap["visible"] = visible && !minimized;
      snap["available"] = true;
    } catch (const std::exception& e) {
      log::debug("{} 读取 Windows 原生窗口状态失败: {}", slot_prefix(platform), e.what());
    }
    return snap;
  }

  // The engine's main thread: the window as the windowing system last reported it.
  try {
    // The result and its mutex are shared with the task, because it may still run after the wait
    // has ended; locals on this stack would be gone by then.
    auto read = std::make_shared<host::NativeVisibility>();
    auto mu = std::make_shared<std::mutex>();
    control_.invoke_on_main_thread(
        [read, mu](windows::BrowserView& view) {
          auto nv = view.host->native_visibility(view.id);
          std::lock_guard lk(*mu);
          *read = nv;
        },
        cached.window, control_.profile().main_thread_limit);
    host::NativeVisibility nv;
    {
      std::lock_guard lk(*mu);
      nv = *read;
    }
    if (nv.available) {
      snap["visible"] = nv.visible;
      snap["is_minimized"] = nv.minimized;
      // Minimised takes precedence over the visible flag in the reported state.
      snap["window_state"] = nv.minimized ? "minimized" : (nv.visible ? "visible" : "hidden");
      snap["available"] = true;
    }
  } catch (const std::exception& e) {
    log::debug("{} 读取 macOS 原生窗口状态失败: {}", slot_prefix(platform), e.what());
  }
  return snap;
}

void DanmakuWindowService::_bring_to_front(const std::string& platform) {
  std::vector<std::string> titles{_window_title(platform)};
  if (platform == "douyin") titles.push_back("弹幕窗口");
  // By now the window has been shown, so this step goes through best_effort and is not treated as
  // part of the transition's outcome.
  best_effort("前置弹幕窗口失败", [&] { control_.bring_to_front(titles); });
}

// Does not touch the slot, so a caller must clear it separately. Unlike destroy_all_windows, it
// passes false as the last argument, so the window is not marked for its closing handler.
void DanmakuWindowService::_destroy_window_ref(const std::optional<host::WindowId>& window, bool fast) {
  control_.destroy_window(window, _should_use_fast_window_cleanup(fast), false);
}

}  // namespace orvalis
