#pragma once
// Live sessions (one broadcast each) and the viewers served in them, on the product server:
// start and end of a broadcast, session, viewer, transcript and background requests for the
// other services and the frontend.
//
// Threading: any thread (frontend calls, the exit steps, the recording service); state is
// copied under its lock before a request; the transition locks serialise a broadcast's start
// and end, and the recording's start and stop.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "net/http_client.h"
#include "services/common/event_sink.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/product_api.h"

namespace orvalis {

namespace ViewerType {
inline constexpr const char* ONSITE = "ONSITE";
inline constexpr const char* ONLINE = "ONLINE";
}  // namespace ViewerType

// What ending a broadcast needs from the live-comment service.
struct DanmakuHooks {
  std::function<void()> flush_danmaku_buffer;
  std::function<void()> stop_danmaku;
};

class SessionService {
 public:
  SessionService(EventSink& ws, AuthService& auth, Clock& clock = system_clock());

  void set_danmaku_service(DanmakuHooks hooks);

  // Frontend calls.
  json start_broadcast();
  bool end_broadcast(double duration);
  json create_session();                                   // id or null
  bool update_session(const json& session_id, double duration);
  json get_current_session_info() const;                   // null or {id, startTime, endTime, duration}
  json get_current_session_id() const;
  json get_sessions_by_month(int year, int month);
  std::string get_history_sessions(int year, int month);
  std::string get_session_danmaku_messages(const json& session_id);
  bool save_viewers_data(const std::string& viewers_json);
  bool save_onsite_viewers_data(const std::string& viewers_json);
  std::string load_viewers_data(const json& session_id = nullptr);
  bool notify_save_completed();

  // Operations for other services.
  json create_viewer(const std::string& viewer_name);      // id or null
  bool update_viewer(const json& viewer_id, const json& fields);
  json save_transcript(const json& viewer_id, const std::string& item_id, const std::string& timestamp,
                       const std::string& speaker, const std::string& text);
  json save_bg_history(const json& viewer_id, const std::string& timestamp, const std::string& content);

  // State read and written by the facade, the exit and the recording service.
  json current_session_id() const;
  std::optional<std::string> current_session_start_time() const;
  void set_current_session(const json& session_id, const std::optional<std::string>& start_time);
  void clear_current_session();
  json current_viewer_id() const;
  void set_current_viewer_id(const json& viewer_id);
  std::string broadcast_state() const;
  std::mutex& transcription_transition_lock() { return transcription_transition_lock_; }
  void set_save_completed_callback(std::function<void()> callback);
  // Whole seconds from the current session's start to now (0 without a start time); used
  // by the exit to record the session's duration.
  long long current_session_duration_seconds() const;

 private:
  bool _update_viewer(const json& viewer_id, const json& fields, Duration timeout);
  bool _save_viewers(const std::string& viewers_json, bool onsite);

  EventSink& ws_;
  AuthService& auth_;
  Clock& clock_;

  mutable std::mutex state_mu_;
  json current_session_id_;
  std::optional<std::string> current_session_start_time_;
  json current_viewer_id_;
  std::string broadcast_state_ = "idle";
  DanmakuHooks danmaku_;
  std::function<void()> save_completed_callback_;

  std::mutex broadcast_transition_lock_;
  std::mutex transcription_transition_lock_;

  ProductApi api_;  // the session writes share its keep-alive pool
};

// Seconds from an ISO date-time text ("Z" or an offset, or none meaning UTC) to `now`.
std::optional<long long> seconds_since_iso(const std::string& iso, WallTime now);
// Current UTC time as ISO text with microseconds and "+00:00".
std::string iso_utc_micros(WallTime t);

}  // namespace orvalis
