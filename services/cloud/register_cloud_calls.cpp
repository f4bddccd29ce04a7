/*
 * Binds the names the page calls to the account, session and migration services, and adds the two
 * exit steps that record the session's end and the logout. Handlers unpack the positional page
 * arguments and forward them; the session and login handlers add no logic of their own. The
 * migration handlers choose a token first, build a short-lived DataMigrator, and turn exceptions
 * into JSON answers the page can read.
 */
#include "services/cloud/register_cloud_calls.h"

#include "core/log.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/data_migrator.h"
#include "services/cloud/session_service.h"

namespace orvalis {

using namespace std::chrono_literals;

// The argument readers select both position and type: value() passes raw JSON on for ids that may
// be text or a number, while text(), number() and integer() ask for a fixed type. Changing an
// index here changes the contract with the page.
void register_cloud_calls(CallRegistry& r, const std::shared_ptr<AuthService>& auth,
                          const std::shared_ptr<SessionService>& session) {
  using A = AuthService;
  using S = SessionService;
  r.def("set_auth_token", auth, [](A& s, const PageArgs& a) { return s.set_auth_token(a.text(0), a.value(1)); });
  r.def("login_to_server", auth,
        [](A& s, const PageArgs& a) { return s.login_to_server(a.text(0), a.text(1), a.optional_text(2)); });
  r.def("record_logout_to_server", auth, [](A& s, const PageArgs&) { return s.logout_from_server(); });

  r.def("create_session", session, [](S& s, const PageArgs&) { return s.create_session(); });
  r.def("update_session", session, [](S& s, const PageArgs& a) { return s.update_session(a.value(0), a.number(1)); });
  r.def("get_sessions_by_month", session,
        [](S& s, const PageArgs& a) { return s.get_sessions_by_month(a.integer(0), a.integer(1)); });
  r.def("start_broadcast", session, [](S& s, const PageArgs&) { return s.start_broadcast(); });
  r.def("end_broadcast", session, [](S& s, const PageArgs& a) { return s.end_broadcast(a.number(0)); });
  r.def("get_current_session_info", session, [](S& s, const PageArgs&) { return s.get_current_session_info(); });
  r.def("get_current_session_id", session, [](S& s, const PageArgs&) { return s.get_current_session_id(); });
  r.def("get_history_sessions", session,
        [](S& s, const PageArgs& a) { return s.get_history_sessions(a.integer(0), a.integer(1)); });
  r.def("get_session_danmaku_messages", session,
        [](S& s, const PageArgs& a) { return s.get_session_danmaku_messages(a.value(0)); });
  r.def("save_viewers_data", session, [](S& s, const PageArgs& a) { return s.save_viewers_data(a.text(0)); });
  r.def("save_onsite_viewers_data", session,
        [](S& s, const PageArgs& a) { return s.save_onsite_viewers_data(a.text(0)); });
  r.def("load_viewers_data", session, [](S& s, const PageArgs& a) { return s.load_viewers_data(a.value(0)); });
  r.def("notify_save_completed", session, [](S& s, const PageArgs&) { return s.notify_save_completed(); });

  // The exit lambdas below capture this shared pointer by value, which keeps the service alive as
  // long as the step is registered.
  auto s = session;
  // The first lambda sends the duration, the second tells whether a session is held at all, and
  // the third forgets it locally.
  r.exit_step({ExitOrder::SaveSessionEnd, "保存 session 结束时间", 50ms,
               [s] {
                 // Both values are read before the request. The duration is 0 when no start time
                 // is stored or it cannot be parsed; 95 seconds passes through as 95.0 and is sent
                 // as the integer 95.
                 json id = s->current_session_id();
                 long long seconds = s->current_session_duration_seconds();
                 if (s->update_session(id, static_cast<double>(seconds)))
                   log::info("✅ 已保存 session 结束时间和时长: {}秒", seconds);
                 else
                   log::warning("⚠️ 保存 session 结束时间失败: {}",
                                id.is_string() ? id.get<std::string>() : id.dump());
               },
               [s] { return !s->current_session_id().is_null(); }, [s] { s->clear_current_session(); },
               "保存 session 失败"});
  r.exit_step({ExitOrder::RecordLogout, "记录退出登录", 50ms,
               [auth] {
                 json res = auth->logout_from_server();
                 if (res.value("success", false)) {
                   log::info("✅ 已记录退出登录时间");
                 } else {
                   // Fetched as JSON rather than as a string, so a null or non-text error falls
                   // back to the generic text instead of throwing a type error.
                   json e = res.value("error", json(nullptr));
                   log::warning("⚠️ 记录退出登录失败: {}",
                                e.is_string() ? e.get<std::string>() : std::string("未知错误"));
                 }
               },
               {}, {}, "记录退出登录失败"});
}

namespace {

// The page's token, else the logged-in one; none without either.
std::optional<std::string> migration_token(const AuthService& auth, const PageArgs& a) {
  // An empty token counts as absent: a page argument of "" with a stored "abc" yields "abc", and
  // two empty ones yield none.
  auto given = a.optional_text(0);
  if (given && !given->empty()) return given;
  auto stored = auth.server_token();
  if (stored && !stored->empty()) return stored;
  return std::nullopt;
}

}  // namespace

// The path and callback are copied into each handler because the handlers outlive this function's
// reference parameters.
void register_migration_calls(CallRegistry& r, const std::shared_ptr<AuthService>& auth,
                              const std::filesystem::path& legacy_db, const std::function<void()>& on_auth_error) {
  r.def("check_migration_status", auth, [legacy_db, on_auth_error](AuthService& account, const PageArgs& a) -> json {
    auto token = migration_token(account, a);
    // Without a token no migrator is built and no request is sent; the page is told that migration
    // is still needed, with the reason.
    if (!token) return {{"need_migrate", true}, {"reason", "未登录"}};
    try {
      DataMigrator migrator(legacy_db, account.server_url(), *token, on_auth_error);
      return migrator.check_migration_status();
    } catch (const std::exception& e) {
      // A failed check also answers need_migrate true, so an unreachable server is not mistaken
      // for a finished migration.
      log::error("[迁移] 检查迁移状态失败: {}", e.what());
      return {{"need_migrate", true}, {"error", e.what()}};
    }
  });
  r.def("migrate_data_to_server", auth, [legacy_db, on_auth_error](AuthService& account, const PageArgs& a) -> json {
    auto token = migration_token(account, a);
    if (!token) return {{"success", false}, {"error", "未登录"}};
    try {
      log::info("[迁移] 开始迁移数据...");
      DataMigrator migrator(legacy_db, account.server_url(), *token, on_auth_error);
      json result = migrator.migrate_to_server();
      // Compared as JSON, so only a real boolean true counts as success; a missing key, 1 or
      // "true" goes to the failure branch without throwing.
      if (result.value("success", json(false)) == json(true)) {
        log::info("[迁移] 迁移成功: {}", dump_for_log(result.value("stats", json::object())));
      } else {
        json m = result.value("message", json());
        log::error("[迁移] 迁移失败: {}", m.is_string() ? m.get<std::string>() : dump_for_log(m));
      }
      // The server's answer goes back unchanged in both cases; the branches above only choose the
      // log line.
      return result;
    } catch (const std::exception& e) {
      log::error("[迁移] 迁移失败: {}", e.what());
      return {{"success", false}, {"error", e.what()}};
    }
  });
}

}  // namespace orvalis
