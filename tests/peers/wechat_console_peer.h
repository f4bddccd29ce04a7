#pragma once
// A local stand-in for the WeChat Channels live console, for tests and the development stack:
//
// - GET /platform/live/home: the live home page with its "进入直播间" button (variants: in the
//   page, inside a same-origin iframe, missing). Without a session cookie every console page
//   redirects to /platform/login, which shows "微信扫码登录" and polls until a scan sets the
//   cookie; after an expiry the pages show "登录已过期，请重新登录".
// - GET /platform/live/liveBuild: the live console of a running broadcast; it checks the live
//   status once per load and polls the comment list every second; a close-live request from the
//   test makes it call close_live as the host's button would, and a leave request moves it back
//   to the home route in the page (history.pushState, no document load), as the console's own
//   navigation does.
// - The console's API under /cgi-bin/mmfinderassistant-bin/live/: check_live_status, msg (the
//   comment list, answered with what the test queued) and close_live.
// - Control, for tests and the console (/__admin/..., with X-Admin-Token when a token is set):
//   POST comments (a list of items, or {msgList}), live ({status}), close-live, leave-live, scan, expire,
//   variant ({home}); GET loads (page loads with times), state.
// Every request is counted and timed so a test can see the page go quiet; pages report their
// local-storage probe (the value an earlier page stored) with each load.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace orvalis::testing {

class WechatConsolePeer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // another host name than the frontend's (site data is per host)
    int port = 0;                    // 0: any free port
    std::string admin_token;         // empty: control routes need no token
    bool logged_in = true;           // the first visit gets a session, as after an earlier scan
    int live_status = 1;             // what check_live_status reports at first
    double comment_poll_seconds = 1.0;
    // A page origin allowed to call the control routes from a browser (the development console).
    std::string control_origin;
  };
  struct PageLoad {
    std::string path;
    std::int64_t at_ms = 0;  // wall-clock milliseconds
    bool session = false;    // the request carried a session cookie
  };

  WechatConsolePeer();
  explicit WechatConsolePeer(Options options);
  ~WechatConsolePeer();
  WechatConsolePeer(const WechatConsolePeer&) = delete;
  WechatConsolePeer& operator=(const WechatConsolePeer&) = delete;

  // Binds and serves on a thread of its own; throws when the port is taken.
  void start();
  void stop();
  // scheme://host:port
  std::string origin() const;
  int port() const { return port_; }

  // --- what the control routes do ----------------------------------------------------------
  void add_comments(const json& items);
  void set_live_status(int status);
  void request_close_live();
  // The live console's next comment poll takes the page back to the home route without a load.
  void leave_live_room();
  void scan();
  void expire();
  void set_home_variant(const std::string& variant);  // main, iframe, missing

  // --- what a test reads ---------------------------------------------------------------------
  std::vector<PageLoad> page_loads() const;
  int requests() const { return requests_.load(); }
  std::int64_t last_request_ms() const { return last_request_ms_.load(); }
  int status_checks() const { return status_checks_.load(); }
  int comment_polls() const { return comment_polls_.load(); }
  std::vector<std::string> probes() const;  // in order, "" for an empty storage
  json state() const;

 private:
  void routes();
  bool has_session(const httplib::Request& req) const;
  static bool has_cookie(const httplib::Request& req);
  bool admin_ok(const httplib::Request& req, httplib::Response& res) const;
  std::string page(const std::string& title, const std::string& body, const std::string& script) const;

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::string session_token_;  // the current valid session value; empty: none
  bool auto_login_ = false;
  bool scanned_ = false;       // a scan waits for the login page to pick it up
  bool expired_ = false;
  int live_status_ = 1;
  bool close_pending_ = false;
  bool leave_pending_ = false;
  std::string home_variant_ = "main";
  std::deque<json> comments_;
  std::vector<PageLoad> loads_;
  std::vector<std::string> probes_;
  std::atomic<int> requests_{0};
  std::atomic<int> status_checks_{0};
  std::atomic<int> comment_polls_{0};
  std::atomic<std::int64_t> last_request_ms_{0};
};

}  // namespace orvalis::testing
