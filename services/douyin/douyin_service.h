#pragma once
// The Douyin live-room capture. The monitor follows one room at a time and picks the way of
// capture by its mode: the direct connection to the push service, or the page way (the hidden
// live-page window with its frames, page state, health and visibility), which comes from
// DouyinPageWay. The page way owns the live-end, room-not-found and login state; the monitor
// owns the mode, the direct client and the room rule, and answers the page way's hooks.
//
// Threading: every operation may be called from any thread; flags are atomic and the mode and
// client references sit under one mutex that is never held across the network, a client's stop
// or the page way. Overlapping starts each swap their client in under that mutex and stop the
// one they displaced, so one client runs at most. Direct-client callbacks reach the service
// through its guard.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/weak_guard.h"
#include "host/webview_host.h"
#include "net/http_client.h"
#include "platform/os.h"
#include "services/douyin/douyin_danmaku_client.h"
#include "services/douyin/douyin_page_way.h"

namespace orvalis {

class DouyinService : public DouyinPageWay {
 public:
  static constexpr const char* CAPTURE_MODE_AUTO = "auto";
  static constexpr const char* CAPTURE_MODE_FORCE_WEBVIEW = "force_webview";
  static constexpr const char* CAPTURE_MODE_FORCE_DIRECT = "force_direct";
  static const std::vector<std::string> CAPTURE_MODE_ORDER;

  // `lifecycle` is the process's exit state (a fresh one when none is given).
  DouyinService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                std::shared_ptr<Lifecycle> lifecycle = nullptr);
  ~DouyinService() override;

  // --- wiring (before use) -------------------------------------------------------------------
  // The frontend's signature for a stub (the live-comment service's), empty when none.
  void set_signature_source(std::function<std::string(const std::string& stub)> source);
  // Trusted test CA, clock and timings of every direct client; the endpoints are the page way's.
  void set_direct_client_template(DirectClientOptions options);

  windows::BrowserView _invoke_on_macos_webkit_thread(const std::function<void(windows::BrowserView&)>& action,
                                                      std::optional<host::WindowId> window = std::nullopt,
                                                      double timeout = 2.0) {
    return invoke_on_main_thread(action, std::move(window), timeout);
  }

  // --- rooms ---------------------------------------------------------------------------------
  // The trimmed address when it is exactly "{live origin}/{digits}".
  std::optional<std::string> _normalize_room_url(const std::string& url) const;
  std::optional<std::string> _extract_room_web_rid(const std::string& url) const;
  std::string format_message() const;
  json start_with_room(const std::string& room_url);
  // (exists, reason): the room page's own error, or (true, "") when it cannot be told.
  std::pair<bool, std::string> _precheck_room_availability(const std::string& room_url);
  static bool _html_indicates_room_not_found(std::string_view html);

  // --- frontend calls (the page way serves start_douyin_monitor and navigate_to_room) --------
  json stop_douyin_monitor();
  json get_douyin_monitor_status() const;
  json get_douyin_capture_mode() const;
  json cycle_douyin_capture_mode();

  // Application exit: the client stops and the page window goes.
  void destroy();

  // --- state for the live-comment control ----------------------------------------------------
  std::string capture_mode() const;
  std::string _get_capture_mode_label() const;
  static std::string capture_mode_label(const std::string& mode);
  std::shared_ptr<DouyinDanmakuClient> direct_client() const;

  // --- steps (public for the tests) ----------------------------------------------------------
  bool _try_direct_websocket(const std::string& room_url, const std::string& webrid);
  json _handle_direct_connect_success(const std::string& room_url);
  std::string _get_signature_for_direct(const std::string& stub);

 protected:
  // --- hooks of the page way -----------------------------------------------------------------
  void _stop_direct_client() override;
  bool _direct_client_running() const override;
  json capture_mode_fields() const override;

 private:
  // Client callbacks, for the client that is current only.
  void on_direct_open(const std::shared_ptr<DouyinDanmakuClient>& client);
  void on_direct_live_end(const std::shared_ptr<DouyinDanmakuClient>& client, const std::string& reason);
  void on_direct_ended(const std::shared_ptr<DouyinDanmakuClient>& client);

  Clock& monitor_clock_;
  net::HttpClient http_;  // room pages

  mutable std::mutex wiring_mu_;
  std::function<std::string(const std::string&)> signature_source_;
  DirectClientOptions client_template_;

  mutable std::mutex state_mu_;  // the fields below
  std::string _capture_mode = CAPTURE_MODE_AUTO;
  std::shared_ptr<DouyinDanmakuClient> _direct_client;
  std::string direct_room_url_;
  bool direct_opened_ = false;  // the current client's first open was seen

  // Last: client callbacks and helper threads reach this object only through it.
  WeakGuard monitor_guard_;
};

}  // namespace orvalis
