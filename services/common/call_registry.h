#pragma once
// How a service family joins the facade: its frontend calls, its exit steps and its logout steps.
//
// Each family has one registration file beside its services,
// services/<family>/register_<family>_calls.{h,cpp}, with one function the facade calls once:
//
//   void register_cloud_calls(CallRegistry& r, const std::shared_ptr<SessionService>& session) {
//     using S = SessionService;
//     r.def("create_session", session, [](S& s, const PageArgs&) { return s.create_session(); });
//     r.def("end_broadcast", session, [](S& s, const PageArgs& a) { return s.end_broadcast(a.number(0)); });
//     r.exit_step({ExitOrder::SaveSessionEnd, "保存 session 结束时间", std::chrono::milliseconds(50), [session] { ... }});
//   }
//
// - A call row is one line: PageArgs reads the page's positional arguments (missing and null
//   are the same, flags follow JavaScript truthiness); a handler returning void answers null.
// - The table holds the service weakly (the facade owns it, and a window's page may keep the
//   table longer); a call that arrives after the service is gone fails with an error record.
// - A call marked "R" (runtime start first) calls r.runtime_start_fn()'s copy first.
// - Exit and logout steps run on threads of their own: they capture the services' shared_ptrs
//   (or a weak guard), never `this` or a raw pointer.
// - Exit steps and logout steps carry the order key of their slot (ExitOrder, LogoutOrder), so
//   they run in the defined order whatever order the families register in.
// - The new call's name goes into the expected list of tests/unit/services/bridge/call_table_test.cpp.
//
// Threading: registration happens once, on the facade's constructing thread, before any page
// exists; the table and the step lists are read from any thread afterwards.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "host/webview_host.h"

namespace orvalis {

// The positional arguments of one frontend call.
class PageArgs {
 public:
  explicit PageArgs(const json& args) : args_(args) {}

  size_t size() const { return args_.is_array() ? args_.size() : 0; }
  // Present and not null.
  bool has(size_t i) const { return i < size() && !args_[i].is_null(); }
  // The value, or `fallback` when missing or null.
  json value(size_t i, json fallback = nullptr) const { return has(i) ? args_[i] : fallback; }
  // A flag as the page means it: JavaScript truthiness (0, "" and null are false).
  bool flag(size_t i, bool fallback = false) const;
  // A number; anything else gives the fallback.
  double number(size_t i, double fallback = 0) const;
  int integer(size_t i, int fallback = 0) const { return static_cast<int>(number(i, fallback)); }
  // A text; missing or null is empty, another value is its JSON text (the services decide
  // whether that is acceptable).
  std::string text(size_t i) const;
  // A text only when the page passed one.
  std::optional<std::string> optional_text(size_t i) const;

 private:
  const json& args_;
};

// Where an exit step runs in the exit clean-up; the gaps leave room between neighbours.
namespace ExitOrder {
inline constexpr int CancelAnswerRequests = 100;
inline constexpr int StopRecording = 200;
inline constexpr int StopDanmaku = 300;
inline constexpr int StopWebsocket = 400;
inline constexpr int SaveSessionEnd = 500;
inline constexpr int RecordLogout = 600;
inline constexpr int DestroyOverlay = 700;
inline constexpr int DestroyPlatformWindows = 800;
}  // namespace ExitOrder

// Where a logout step runs in the user's logout, before the account's own logout.
namespace LogoutOrder {
inline constexpr int ClearDouyinLogin = 100;
inline constexpr int ClearWechatLogin = 200;
inline constexpr int AdvanceDisplayEpochs = 300;
inline constexpr int ClearPlatformCaches = 400;
inline constexpr int DestroyManagerWindows = 500;
}  // namespace LogoutOrder

// One step of the exit clean-up: runs on a worker of its own, waited for at most `limit`.
struct ExitStep {
  int order = 0;
  std::string name{};
  Duration limit = std::chrono::seconds(5);
  std::function<void()> action{};
  std::function<bool()> condition{};  // empty: always
  std::function<void()> after{};      // runs once the wait ended, whether the step finished or not
  std::string failure_text{};         // for a failure outside the step's worker; "{name} 失败" when empty
};

// What one logout step reports: a message for the user, or the reason it failed.
struct LogoutOutcome {
  std::optional<std::string> message;
  std::optional<std::string> error;
  static LogoutOutcome done(std::optional<std::string> message = std::nullopt) { return {std::move(message), {}}; }
  static LogoutOutcome failed(std::string reason) { return {{}, std::move(reason)}; }
};

// One clean-up step of the user's logout; a failure never stops the next step.
struct LogoutStep {
  int order = 0;
  std::string error_label{};  // the error entry is "{error_label}: {reason}"
  std::string failure_log{};  // an exception is logged at WARNING as "{failure_log}: {error}"
  std::function<LogoutOutcome()> action{};
};

class CallRegistry {
 public:
  using Handler = host::ExposedObject::Handler;
  // Runs the runtime start: (load_audio_devices, force_audio_reload).
  using RuntimeStart = std::function<void(bool load_audio_devices, bool force_audio_reload)>;

  CallRegistry(std::shared_ptr<host::ExposedObject> api, RuntimeStart runtime_start);

  // Adds the frontend call `name`; f takes const PageArgs& and returns a JSON-convertible value
  // or nothing. A name registered twice is a programming error and throws.
  template <class F>
  void def(const std::string& name, F f) {
    using R = std::invoke_result_t<F&, const PageArgs&>;
    def_raw(name, [f = std::move(f)](const json& args) -> json {
      PageArgs a(args);
      if constexpr (std::is_void_v<R>) {
        f(a);
        return json(nullptr);
      } else {
        return json(f(a));
      }
    });
  }
  // Adds a call served by `service`: f takes (S&, const PageArgs&).
  template <class S, class F>
  void def(const std::string& name, const std::shared_ptr<S>& service, F f) {
    std::weak_ptr<S> weak = service;
    def(name, [weak, name, f = std::move(f)](const PageArgs& a) {
      auto s = weak.lock();
      if (!s) throw std::runtime_error("frontend call after its service is gone: " + name);
      return f(*s, a);
    });
  }
  void def_raw(const std::string& name, Handler handler);

  // The runtime start, for the calls that need it before forwarding.
  void runtime_start(bool load_audio_devices = false, bool force_audio_reload = false) const {
    runtime_start_(load_audio_devices, force_audio_reload);
  }
  const RuntimeStart& runtime_start_fn() const { return runtime_start_; }

  void exit_step(ExitStep step);
  void logout_step(LogoutStep step);
  // In their order (equal keys keep registration order).
  std::vector<ExitStep> exit_steps() const;
  std::vector<LogoutStep> logout_steps() const;

 private:
  std::shared_ptr<host::ExposedObject> api_;
  RuntimeStart runtime_start_;
  std::vector<ExitStep> exit_steps_;
  std::vector<LogoutStep> logout_steps_;
};

}  // namespace orvalis
