/*
 * Runs the subtitle window: its creation, showing, hiding and closing, and the drawing of
 * transcript lines in its page. An update reads the current lines through transcript_fn, builds a
 * script from them and puts it in a one-entry slot, from which a background thread evaluates it,
 * so callers do not wait for the page. Window callbacks, the render thread and queued work reach
 * the shared State through weak pointers. Two locks split that state: mu for the window and its
 * flags, render_mu for the slot; neither is taken while the other is held.
 */
#include "services/transcript/overlay_service.h"

#include <condition_variable>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"

namespace orvalis {

namespace {

// The waiting text stands both here and in kRenderFunction, so a change to one needs the same
// change in the other. The script finds its target by the id "content" and sets the classes "line"
// and "empty" styled here.
const char* kOverlayHtml = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>实时字幕</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; user-select: text; -webkit-user-select: text; }
html, body { height: 100%; }
body {
  background: #1a1a1a;
  color: #ffffff;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;
  font-size: 14px;
  padding: 10px 15px;
  overflow-y: auto;
  height: 100vh;
}
#content { height: 100%; display: flex; flex-direction: column; justify-content: flex-start; }
.line { color: #ffffff; line-height: 1.6; white-space: pre-wrap; word-break: break-all; overflow-wrap: anywhere; }
.empty { color: rgba(255, 255, 255, 0.5); }
</style>
</head>
<body>
<div id="content" class="empty">等待语音输入...</div>
</body>
</html>
)HTML";

// Text nodes show the texts as they are: nothing in them is read as markup.
const char* kRenderFunction =
    "(function(lines){var c=document.getElementById('content');if(!c)return false;"
    "while(c.firstChild)c.removeChild(c.firstChild);"
    "if(!lines.length){c.className='empty';c.textContent='等待语音输入...';return true;}"
    "c.className='';for(var i=0;i<lines.length;i++){var d=document.createElement('div');"
    "d.className=lines[i].pending?'line pending':'line';"
    "d.textContent='['+lines[i].speaker+']: '+lines[i].text;c.appendChild(d);}"
    "document.body.scrollTop=document.body.scrollHeight;return true;})(";

}  // namespace

// Owned through a shared_ptr, so a callback that has locked its weak pointer can finish even while
// the service is being destroyed.
struct OverlayService::State {
  State(std::shared_ptr<host::WebviewHost> h, EventSink& w, Os o, std::shared_ptr<const Lifecycle> l)
      : host(std::move(h)), ws(w), os(o), lifecycle(std::move(l)) {}

  std::shared_ptr<host::WebviewHost> host;
  EventSink& ws;
  Os os;
  std::shared_ptr<const Lifecycle> lifecycle;

  // Host calls, broadcasts and the wired functions run with this lock released. A closing handler
  // takes it too, so holding it across a host call that fires the handler on the same thread would
  // deadlock.
  mutable std::mutex mu;
  std::optional<host::WindowId> overlay_window;
  bool overlay_visible = false;
  bool creation_pending = false;
  // The pre-created window was made without its page and has not loaded it yet.
  bool page_held = false;
  QueueWindowFn queue_window_fn;
  TranscriptFn transcript_fn;
  std::atomic<bool> _app_closing{false};
  // Windows the service itself is destroying: their close goes through.
  std::optional<host::WindowId> destroying;

  // Latest-wins render slot.
  std::mutex render_mu;
  std::condition_variable render_cv;
  // Holds one script at most; an empty slot means the render thread has taken the last one.
  std::optional<std::pair<host::WindowId, std::string>> render_job;
  bool render_thread_started = false;
  bool stopped = false;
  size_t superseded = 0;

  bool is_windows() const { return os == Os::Windows; }
  // Either source is enough: the flag set by hand, or the lifecycle when one was given.
  bool closing() const { return _app_closing || (lifecycle && lifecycle->closing()); }

  std::optional<host::WindowId> window() const {
    std::lock_guard lk(mu);
    return overlay_window;
  }

  // The id is compared under the lock, so a late report about an old window leaves a newer one
  // untouched.
  void forget(const host::WindowId& id) {
    std::lock_guard lk(mu);
    if (overlay_window == id) {
      overlay_window.reset();
      overlay_visible = false;
      page_held = false;
    }
  }

  void load_held_page() {
    std::optional<host::WindowId> window;
    {
      std::lock_guard lk(mu);
      if (!page_held || !overlay_window) return;
      // Cleared under the lock before the load, so when the shell and the first show both ask,
      // just one of them loads the page.
      page_held = false;
      window = overlay_window;
    }
    host->load_html(*window, kOverlayHtml);
  }

  // Shows the current lines in the window when it is visible (after a show or a page load).
  static void refresh(const std::shared_ptr<State>& s, const std::optional<PendingText>& pending) {
    // Copies the window and transcript_fn under mu and calls the function after releasing it,
    // since it runs foreign code that takes locks of its own. A hidden or absent window gets
    // nothing; toggle_overlay() catches it up when it is shown. Without a transcript_fn the page
    // gets an empty list.
    std::optional<host::WindowId> window;
    TranscriptFn transcript_fn;
    {
      std::lock_guard lk(s->mu);
      if (!s->overlay_window || !s->overlay_visible) return;
      window = s->overlay_window;
      transcript_fn = s->transcript_fn;
    }
    auto transcript = transcript_fn ? transcript_fn() : std::vector<TranscriptEntry>{};
    submit_render(s, *window, render_script(transcript, pending));
  }

  static void render_loop(const std::shared_ptr<State>& s) {
    // The thread owns a State reference for as long as it loops, so it ends through the stopped
    // flag and not through the last reference going away.
    for (;;) {
      std::pair<host::WindowId, std::string> job;
      {
        std::unique_lock lk(s->render_mu);
        s->render_cv.wait_for(lk, std::chrono::seconds(1), [&] { return s->stopped || s->render_job.has_value(); });
        if (s->stopped) return;
        if (!s->render_job) continue;
        // The slot is emptied before the script runs. A render that arrives during the evaluation
        // therefore fills a free slot and is not counted as superseding anything.
        job = std::move(*s->render_job);
        s->render_job.reset();
      }
      // A timeout, a script error or an exception costs this one render; the loop goes on with the
      // next, which carries the full list again.
      try {
        auto r = s->host->run_js_sync(job.first, job.second, UPDATE_TIMEOUT);
        if (r.status == host::EvalResult::Status::Timeout) log::warning("[悬浮窗] evaluate_js 超时 (3s)");
        else if (!r.ok()) log::error("更新悬浮窗内容失败: {}", r.error);
      } catch (const std::exception& e) {
        log::error("更新悬浮窗失败: {}", e.what());
      }
    }
  }

  // Replaces whatever still waits in the slot. If A is being evaluated while B, C and D arrive, C
  // replaces B, D replaces C, superseded grows by 2 and D runs next. That loses nothing lasting,
  // because a script redraws the whole list rather than adding to it.
  static void submit_render(const std::shared_ptr<State>& s, host::WindowId id, std::string script) {
    bool start = false;
    {
      std::lock_guard lk(s->render_mu);
      if (s->render_job) ++s->superseded;
      s->render_job.emplace(std::move(id), std::move(script));
      // Tested and set under render_mu, so concurrent first renders start one thread between them.
      if (!s->render_thread_started) s->render_thread_started = start = true;
    }
    s->render_cv.notify_one();
    if (start) {
      std::weak_ptr<State> weak = s;
      spawn_background("OverlayRender", [weak] {
        if (auto st = weak.lock()) render_loop(st);
      });
    }
  }

  // Closing handler of a window created through the queue: the window goes; the service forgets it.
  static std::function<bool()> created_close_handler(const std::weak_ptr<State>& weak, host::WindowId id) {
    return [weak, id] {
      auto s = weak.lock();
      if (!s || s->closing()) return true;
      bool current;
      {
        std::lock_guard lk(s->mu);
        current = s->overlay_window == id;
        // Just the window the service still holds is reported as closed. destroy_overlay_window()
        // clears overlay_window first, so its close sends no overlay_closed.
        if (current) {
          s->overlay_window.reset();
          s->overlay_visible = false;
        }
      }
      if (current) s->ws.broadcast("overlay_closed", json{{"visible", false}});
      return true;
    };
  }

  // Closing handler of the pre-created window: a user's close hides it.
  static std::function<bool()> precreated_close_handler(const std::weak_ptr<State>& weak, host::WindowId id) {
    // Returning true lets the window go, false cancels the close. The cancelled close is turned
    // into a hide on a background thread, after the handler has returned.
    return [weak, id] {
      auto s = weak.lock();
      if (!s) return true;
      {
        std::lock_guard lk(s->mu);
        if (s->destroying == id) return true;
        if (s->overlay_window != id) return true;  // a window the service no longer owns
      }
      if (s->closing()) {
        log::info("🔍 应用退出，销毁悬浮窗");
        return true;
      }
      log::info("🔍 悬浮窗关闭事件触发，改为隐藏");
      spawn_background("OverlayHide", [weak, id] {
        auto s = weak.lock();
        if (!s) return;
        try {
          system_clock().sleep_for(CLOSE_HIDE_DELAY);
          {
            std::lock_guard lk(s->mu);
            // The window may have been destroyed or replaced during the delay, so ownership is
            // checked again before the flag changes and the hide is sent.
            if (s->overlay_window != id) return;
            s->overlay_visible = false;
          }
          s->host->hide(id);
          s->ws.broadcast("overlay_closed", json{{"visible", false}});
          log::info("🔍 悬浮窗已隐藏");
        } catch (const std::exception& e) {
          log::error("🔍 隐藏悬浮窗失败: {}", e.what());
        }
      });
      return false;
    };
  }
};

OverlayService::OverlayService(std::shared_ptr<host::WebviewHost> host, EventSink& ws, Os os,
                               std::shared_ptr<const Lifecycle> lifecycle)
    : s_(std::make_shared<State>(std::move(host), ws, os, std::move(lifecycle))) {}

// Tells the render thread to stop without waiting for it. A script already being evaluated
// finishes on the thread's own State reference. The flag is set under render_mu so that the
// wake-up cannot slip in between the thread's check and its wait.
OverlayService::~OverlayService() {
  {
    std::lock_guard lk(s_->render_mu);
    s_->stopped = true;
  }
  s_->render_cv.notify_all();
}

void OverlayService::set_queue_window_fn(QueueWindowFn fn) {
  std::lock_guard lk(s_->mu);
  s_->queue_window_fn = std::move(fn);
}

void OverlayService::set_transcript_fn(TranscriptFn fn) {
  std::lock_guard lk(s_->mu);
  s_->transcript_fn = std::move(fn);
}

std::string OverlayService::get_overlay_html() { return kOverlayHtml; }

host::WindowOptions OverlayService::window_options(bool hidden) {
  host::WindowOptions o;
  o.title = TITLE;
  o.html = kOverlayHtml;
  o.width = 500;
  o.height = 300;
  o.min_size = host::Size{400, 200};
  o.resizable = true;
  o.on_top = true;
  o.hidden = hidden;
  // The same colour as the page's body background, so the two have to change together.
  o.background_color = "#1a1a1a";
  return o;
}

// Answers with the state known at once. On Windows a first show just queues the window and answers
// visible=false; the outcome follows as an overlay_created or overlay_error event.
json OverlayService::toggle_overlay() {
  try {
    // The second round serves one case: a hidden window that the host no longer has is forgotten,
    // and the next pass takes the path for no window. If that pass also meets a vanished window,
    // the answer is visible=false.
    for (int round = 0; round < 2; ++round) {
      auto window = s_->window();
      if (!window) {
        if (!s_->is_windows()) {
          log::error("❌ 悬浮窗未初始化");
          return json{{"visible", false}, {"error", "悬浮窗未初始化"}};
        }
        QueueWindowFn queue;
        {
          std::lock_guard lk(s_->mu);
          // A creation already on its way answers the same: one window, not two.
          if (s_->creation_pending) return json{{"visible", false}, {"message", "悬浮窗创建中..."}};
          queue = s_->queue_window_fn;
          // Set in the same locked section as the check above, so two quick toggles queue one
          // creation. Without a queue function it stays false, and a later toggle can try again.
          if (queue) s_->creation_pending = true;
        }
        if (!queue) return json{{"visible", false}, {"error", "窗口创建队列不可用"}};
        log::info("Windows 平台：首次显示，排队创建悬浮窗...");
        std::weak_ptr<State> weak = s_;
        queue("overlay", json::object(), [weak](bool ok, const std::string& error) {
          auto s = weak.lock();
          if (!s) return;
          {
            std::lock_guard lk(s->mu);
            // Cleared on failure as well as success, before the event goes out, so a toggle made
            // in answer to overlay_error can queue a new creation.
            s->creation_pending = false;
          }
          if (ok) {
            log::info("✅ 悬浮窗创建成功");
            s->ws.broadcast("overlay_created", json{{"visible", true}});
          } else {
            log::error("❌ 悬浮窗创建失败: {}", error);
            s->ws.broadcast("overlay_error", json{{"error", error}});
          }
        });
        return json{{"visible", false}, {"message", "悬浮窗创建中..."}};
      }
      bool visible;
      {
        std::lock_guard lk(s_->mu);
        visible = s_->overlay_visible;
      }
      if (!s_->host->has_window(*window)) {
        s_->forget(*window);
        // The window counted as visible, so this toggle meant to hide it; being gone, it is
        // already hidden.
        if (visible) return json{{"visible", false}};
        continue;  // shown next: start over (Windows queues a new window)
      }
      if (visible) {
        s_->host->hide(*window);
        std::lock_guard lk(s_->mu);
        // The window may have been replaced during the host call, and the flag must not be changed
        // for another one.
        if (s_->overlay_window == window) s_->overlay_visible = false;
        return json{{"visible", false}};
      }
      s_->load_held_page();  // queued before the show: the window never shows without its page
      s_->host->show(*window);
      {
        std::lock_guard lk(s_->mu);
        if (s_->overlay_window == window) s_->overlay_visible = true;
      }
      // The page may have missed updates while hidden.
      update_overlay_with_pending(std::nullopt, json(nullptr));
      return json{{"visible", true}};
    }
    return json{{"visible", false}};
  } catch (const std::exception& e) {
    log::error("切换悬浮窗失败: {}", e.what());
    return json{{"visible", false}, {"error", e.what()}};
  }
}

std::string OverlayService::render_script(const std::vector<TranscriptEntry>& transcript,
                                          const std::optional<PendingText>& pending) {
  json lines = json::array();
  size_t first = transcript.size() > LINES_SHOWN ? transcript.size() - LINES_SHOWN : 0;
  for (size_t i = first; i < transcript.size(); ++i)
    lines.push_back(json{{"speaker", transcript[i].speaker}, {"text", transcript[i].text}});
  if (pending) lines.push_back(json{{"speaker", pending->speaker}, {"text", pending->text + "..."}, {"pending", true}});
  // kRenderFunction ends with an open call bracket: the JSON array becomes its argument and the
  // last bracket closes the call. The replace handler swaps invalid UTF-8 for the replacement
  // character, where the default would throw and lose the render.
  return std::string(kRenderFunction) + lines.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

void OverlayService::update_overlay_with_pending(const std::optional<PendingText>& pending, const json& viewer_id) {
  try {
    // A null viewer marks a refresh of the page alone (after showing it), not a report.
    if (!viewer_id.is_null()) {
      // Sent before the window is looked at, so listeners hear of pending text even when no
      // overlay is shown. With nothing pending, speaker and text are both null.
      s_->ws.broadcast("transcript_pending",
                       json{{"viewer_id", viewer_id},
                            {"speaker", pending ? json(pending->speaker) : json(nullptr)},
                            {"text", pending ? json(pending->text) : json(nullptr)}});
    }
    State::refresh(s_, pending);
  } catch (const std::exception& e) {
    log::error("更新悬浮窗失败: {}", e.what());
  }
}

// Makes the window shown from the start, hence overlay_visible is true at once. The config
// argument is not used.
void OverlayService::create_overlay_window_sync(const json&) {
  auto id = s_->host->create_window(window_options(false));
  s_->host->add_closing_handler(id, State::created_close_handler(s_, id));
  {
    std::lock_guard lk(s_->mu);
    s_->overlay_window = id;
    s_->overlay_visible = true;
  }
  log::info("✅ 悬浮窗创建完成");
}

host::WindowId OverlayService::precreate_overlay_window(std::optional<host::WindowId> related_to, bool hold_page) {
  auto options = window_options(true);
  options.related_to = std::move(related_to);
  // The page must be left out before create_window(); page_held then records that load_held_page()
  // still has to supply it.
  if (hold_page) options.html.clear();
  auto id = s_->host->create_window(options);
  s_->host->add_closing_handler(id, State::precreated_close_handler(s_, id));
  // A held page that loads only once the window is shown gets the lines it missed meanwhile.
  if (hold_page) {
    std::weak_ptr<State> weak = s_;
    // The refresh does nothing while the window is hidden, so a page loaded ahead of the first
    // show is filled by the show itself.
    s_->host->add_listener(id, host::WindowEvent::Loaded, [weak] {
      if (auto s = weak.lock()) State::refresh(s, std::nullopt);
    });
  }
  std::lock_guard lk(s_->mu);
  s_->overlay_window = id;
  s_->overlay_visible = false;
  s_->page_held = hold_page;
  return id;
}

void OverlayService::load_held_page() { s_->load_held_page(); }

bool OverlayService::page_held() const {
  std::lock_guard lk(s_->mu);
  return s_->page_held;
}

void OverlayService::destroy_overlay_window() {
  std::optional<host::WindowId> window;
  {
    std::lock_guard lk(s_->mu);
    window = s_->overlay_window;
    if (!window) return;
    // All state changes come before the host call and the lock is released for it. The closing
    // handler then finds its id in destroying and lets the window go instead of hiding it.
    s_->destroying = window;
    s_->overlay_window.reset();
    s_->overlay_visible = false;
    s_->page_held = false;
  }
  s_->host->destroy(*window);
}

std::optional<host::WindowId> OverlayService::overlay_window() const { return s_->window(); }

bool OverlayService::overlay_visible() const {
  std::lock_guard lk(s_->mu);
  return s_->overlay_visible;
}

bool OverlayService::creation_pending() const {
  std::lock_guard lk(s_->mu);
  return s_->creation_pending;
}

size_t OverlayService::superseded_renders() const {
  std::lock_guard lk(s_->render_mu);
  return s_->superseded;
}

void OverlayService::set_app_closing(bool closing) { s_->_app_closing = closing; }
// Reports more than the flag above: after set_app_closing(false) it is still true if the lifecycle
// is closing.
bool OverlayService::app_closing() const { return s_->closing(); }

}  // namespace orvalis
