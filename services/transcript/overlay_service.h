#pragma once
// The always-on-top subtitle window ("实时字幕"): the last transcript lines and the line still
// being recognised. On Windows it is created on first use through the window creation queue;
// elsewhere the shell pre-creates it hidden and a user's close only hides it.
//
// Updates never wait for the window: the newest display list is handed to a render thread of the
// service (latest wins), which evaluates it in the page with a time limit.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/common/event_sink.h"
#include "services/transcript/transcript_processor.h"

namespace orvalis {

class OverlayService {
 public:
  static constexpr const char* TITLE = "实时字幕";
  static constexpr const char* EMPTY_TEXT = "等待语音输入...";
  static constexpr int LINES_SHOWN = 4;
  static constexpr Duration UPDATE_TIMEOUT = std::chrono::seconds(3);
  static constexpr Duration CLOSE_HIDE_DELAY = std::chrono::milliseconds(100);

  // Submits a creation request to the window queue: (window type, config, completion callback).
  using QueueWindowFn = std::function<std::optional<std::string>(
      const std::string& window_type, const json& config, std::function<void(bool, const std::string&)> done)>;
  using TranscriptFn = std::function<std::vector<TranscriptEntry>()>;

  // `lifecycle`: the exit state (its closing flag lets the window go); none in tests that set
  // the flag themselves.
  OverlayService(std::shared_ptr<host::WebviewHost> host, EventSink& ws, Os os,
                 std::shared_ptr<const Lifecycle> lifecycle = nullptr);
  ~OverlayService();
  OverlayService(const OverlayService&) = delete;
  OverlayService& operator=(const OverlayService&) = delete;

  void set_queue_window_fn(QueueWindowFn fn);
  void set_transcript_fn(TranscriptFn fn);

  // Frontend calls.
  json toggle_overlay();
  static std::string get_overlay_html();

  // From the transcript processor and the recording service; never waits for the window.
  void update_overlay_with_pending(const std::optional<PendingText>& pending, const json& viewer_id = "unknown");

  // The queue's creator of window type "overlay" (user-interface thread): a shown window.
  void create_overlay_window_sync(const json& config);
  // The shell's pre-creation (platforms other than Windows): a hidden window whose close hides it,
  // in the web process of `related_to` (the main window) when given, so it costs no process.
  // `hold_page`: the window is made without its page, which load_held_page() or the first show
  // loads, so that it does not compete with the main window's page while that one loads.
  host::WindowId precreate_overlay_window(std::optional<host::WindowId> related_to = std::nullopt,
                                          bool hold_page = false);
  // Loads the page the pre-created window was made without; nothing when none is held.
  void load_held_page();
  bool page_held() const;
  // The exit step: destroys the window (the closing handler lets it go).
  void destroy_overlay_window();

  static host::WindowOptions window_options(bool hidden);
  // The script that shows a display list in the page (exposed for tests and the benchmark).
  static std::string render_script(const std::vector<TranscriptEntry>& transcript, const std::optional<PendingText>& pending);

  std::optional<host::WindowId> overlay_window() const;
  bool overlay_visible() const;
  bool creation_pending() const;
  // Render requests that were superseded before the render thread took them.
  size_t superseded_renders() const;

  void set_app_closing(bool closing);
  bool app_closing() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace orvalis
