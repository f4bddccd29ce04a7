/*
 * Imitates a live-broadcast console over HTTP: pages with their scripts, the JSON calls those
 * scripts make, and control routes through which a test changes what happens next. A console page
 * goes through a session gate that serves it, redirects to the login page or shows an expiry
 * notice. Control calls mostly set flags or queue items under mu_, and the page picks them up at
 * its next poll, so nothing is pushed to the browser. The request counters are atomics and are
 * read without that lock. Handlers are registered in the constructor, and start() must run before
 * the origin is usable.
 */
#include "peers/wechat_console_peer.h"

#include <chrono>
#include <stdexcept>

#include "core/encoding.h"

namespace orvalis::testing {

namespace {

// kLiveBuildJs spells out the same path as a literal, so the two must change together or the
// page's calls get no route.
constexpr const char* kApi = "/cgi-bin/mmfinderassistant-bin/live/";
constexpr size_t kMaxQueuedComments = 10000;

// Uses the system clock rather than a steady one, so the recorded times can be compared with
// timestamps taken outside this process.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reports the page load and the local-storage probe, then marks the storage.
constexpr const char* kProbeJs = R"JS(
(function () {
  var v = '';
  try { v = localStorage.getItem('orvalis_probe') || ''; localStorage.setItem('orvalis_probe', 'set'); } catch (e) {}
  fetch('/__page/probe?value=' + encodeURIComponent(v)).catch(function () {});
})();
)JS";

// The route handler replaces __POLL_MS__ before this is sent. The first poll goes out at once and
// the interval repeats it. After toHome() has replaced the body there is no comments list, hence
// the check on box: polling continues and the comments it receives are dropped. When one reply
// carries both closeLive and route, the close request is sent before the body is replaced; its
// handler then finds no state element, and the catch swallows that error.
constexpr const char* kLiveBuildJs = R"JS(
(function () {
  var api = '/cgi-bin/mmfinderassistant-bin/live/';
  function post(path, body) {
    return fetch(api + path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                               body: JSON.stringify(body || {}) });
  }
  function closeLive() {
    post('close_live', {}).then(function (r) { return r.json(); })
      .then(function (j) { document.getElementById('state').textContent = '直播已结束'; })
      .catch(function () {});
  }
  // The console is a single-page application: leaving the live room changes the route without
  // loading a document (the background polling goes on).
  function toHome(path) {
    history.pushState({}, '', path);
    document.title = '视频号助手';
    document.body.innerHTML = '<h1>直播</h1><p>视频号直播管理</p><button id="enter">进入直播间</button>';
    document.getElementById('enter').addEventListener('click', function () {
      location.href = '/platform/live/liveBuild';
    });
  }
  document.getElementById('close').addEventListener('click', closeLive);
  post('check_live_status', {}).then(function (r) { return r.json(); }).then(function (j) {
    document.getElementById('state').textContent = j && j.data && j.data.status === 1 ? '直播中' : '未开播';
  }).catch(function () {});
  function poll() {
    var x = new XMLHttpRequest();
    x.open('POST', api + 'msg');
    x.setRequestHeader('Content-Type', 'application/json');
    x.onload = function () {
      try {
        var j = JSON.parse(x.responseText);
        var list = (j.data && j.data.msgList) || [];
        var box = document.getElementById('comments');
        if (box) list.forEach(function (m) {
          var li = document.createElement('li');
          li.textContent = (m.nickname || '') + ': ' + (m.content || '');
          box.appendChild(li);
        });
        if (j.closeLive) closeLive();
        if (j.route) toHome(j.route);
      } catch (e) {}
    };
    x.send('{}');
  }
  poll();
  setInterval(poll, __POLL_MS__);
})();
)JS";

// The poll reply that says ok also carries the session cookie, so the cookie is already stored
// when the page moves to the home route. The expiry notice uses this script as well, so a scan
// revives an expired page without a click.
constexpr const char* kLoginJs = R"JS(
(function () {
  setInterval(function () {
    fetch('/__page/login_poll').then(function (r) { return r.json(); }).then(function (j) {
      if (j.ok) location.href = '/platform/live/home';
    }).catch(function () {});
  }, 300);
})();
)JS";

// Escapes for element text only: quotes pass through, so the result does not belong in an
// attribute. Going byte by byte keeps UTF-8 intact, since bytes of multi-byte characters never
// equal these ASCII characters. For example, "a<b" becomes "a&lt;b".
std::string html_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

}  // namespace

WechatConsolePeer::WechatConsolePeer() : WechatConsolePeer(Options{}) {}

WechatConsolePeer::WechatConsolePeer(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  // The options parameter has been moved from by now, so the starting state must be read from
  // options_.
  live_status_ = options_.live_status;
  auto_login_ = options_.logged_in;
  routes();
}

// The serving thread and the handlers use this object, so they have to end before its members are
// destroyed.
WechatConsolePeer::~WechatConsolePeer() { stop(); }

// Binding happens on the caller's thread, so a port that is taken throws here and port_ is known
// before anything is served. Both ways of binding report failure as -1. The loop then waits up to
// about five seconds for the listener to run, which keeps an early stop() or first request from
// racing the new thread.
void WechatConsolePeer::start() {
  port_ = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                             : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("wechat stand-in cannot listen on " + options_.host);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WechatConsolePeer::stop() {
  // Makes a second call, or a call without a successful start(), do nothing.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string WechatConsolePeer::origin() const { return "http://" + options_.host + ":" + std::to_string(port_); }

// Looks for the cookie's name alone, so a stale session counts too. That suits the load log, which
// records what the browser sent; access is decided by has_session().
bool WechatConsolePeer::has_cookie(const httplib::Request& req) {
  return req.get_header_value("Cookie").find("sessionid=") != std::string::npos;
}

// Locks mu_, which is not recursive, so callers must not hold it.
bool WechatConsolePeer::has_session(const httplib::Request& req) const {
  const std::string cookies = req.get_header_value("Cookie");
  std::lock_guard lk(mu_);
  // With no current token the search text would shrink to "sessionid=", and a cookie left from an
  // expired session would match it.
  if (session_token_.empty()) return false;
  return cookies.find("sessionid=" + session_token_) != std::string::npos;
}

// On refusal the 403 reply is already filled in, so a handler only has to return.
bool WechatConsolePeer::admin_ok(const httplib::Request& req, httplib::Response& res) const {
  if (options_.admin_token.empty() || req.get_header_value("X-Admin-Token") == options_.admin_token) return true;
  res.status = 403;
  res.set_content(R"({"error":"admin token required"})", "application/json");
  return false;
}

// The title is escaped, while body and script are inserted as they are and must be finished markup
// and code. The probe script comes first, so it has run before the page's own script can navigate
// away.
std::string WechatConsolePeer::page(const std::string& title, const std::string& body, const std::string& script) const {
  return "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>" + html_text(title) +
         "</title><style>body{font-family:sans-serif;margin:2em}button{font-size:1.2em;padding:.5em 1em}</style>"
         "</head><body>" +
         body + "<script>" + kProbeJs + "</script><script>" + script + "</script></body></html>";
}

void WechatConsolePeer::routes() {
  auto& s = *server_;
  // Runs ahead of route matching, so requests for unknown paths are counted too.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const bool control = req.path.rfind("/__admin/", 0) == 0;
    if (control && !options_.control_origin.empty() && req.get_header_value("Origin") == options_.control_origin) {
      res.set_header("Access-Control-Allow-Origin", options_.control_origin);
      res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Admin-Token");
      res.set_header("Access-Control-Allow-Methods", "GET, POST");
      // A browser's preflight does not carry the admin token and no OPTIONS route is registered,
      // so it has to be answered here, before any token check.
      if (req.method == "OPTIONS") {
        res.status = 204;
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Control traffic is the test's, not the page's.
    if (!control) {
      requests_.fetch_add(1);
      last_request_ms_ = wall_ms();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // 1 << 20 is 1,048,576 bytes; the library refuses a larger request body before a handler sees
  // it.
  s.set_payload_max_length(1 << 20);

  // A console page: the login page without a session, the expiry notice after an expiry.
  auto console_page = [this](const std::string& path, std::function<std::string()> render) {
    // path and render are captured by value because the returned handler outlives this call.
    return [this, path, render](const httplib::Request& req, httplib::Response& res) {
      // Checked before the lock below is taken, because has_session() locks mu_ itself.
      bool session = has_session(req);
      bool expired;
      {
        std::lock_guard lk(mu_);
        // Clearing auto_login_ under the lock lets just one visit claim the earlier login; a
        // second browser arriving at the same moment is redirected to the login page. An expiry
        // that comes before the first visit blocks the claim.
        if (!session && auto_login_ && !expired_) {
          // A login that was scanned before: the first visit gets its session.
          auto_login_ = false;
          session_token_ = uuid4();
          res.set_header("Set-Cookie", "sessionid=" + session_token_ + "; Path=/; HttpOnly");
          session = true;
        }
        // Records the cookie as the request sent it, so the visit that is just being given a
        // session is logged with session false.
        if (loads_.size() < 10000) loads_.push_back({path, wall_ms(), has_cookie(req)});
        expired = expired_;
      }
      // Comes before the redirect: expire() also clears the token, so without this order an
      // expired visitor would see the login page and never the notice.
      if (expired) {
        res.set_content(page("视频号助手", "<h1>视频号助手</h1><p>登录已过期，请重新登录</p>"
                                           "<a href=\"/platform/login\">重新登录</a>", kLoginJs),
                        "text/html; charset=utf-8");
        return;
      }
      if (!session) {
        res.status = 302;
        res.set_header("Location", "/platform/login");
        return;
      }
      // render() runs after the lock is released, since the home page's renderer takes mu_ to read
      // the variant.
      res.set_content(render(), "text/html; charset=utf-8");
    };
  };

  s.Get("/platform/live/home", console_page("/platform/live/home", [this] {
          std::string variant;
          {
            std::lock_guard lk(mu_);
            variant = home_variant_;
          }
          const std::string go = "<button onclick=\"top.location.href='/platform/live/liveBuild'\">进入直播间</button>";
          std::string body = "<h1>直播</h1><p>视频号直播管理</p>";
          // The "missing" variant matches neither branch and leaves the page without a way into
          // the live room.
          if (variant == "main") body += go;
          else if (variant == "iframe") body += "<iframe src=\"/platform/live/entry\" width=\"400\" height=\"120\"></iframe>";
          return page("视频号助手", body, "");
        }));
  // Navigates through top, so a click inside the frame moves the whole page and not just the
  // frame.
  s.Get("/platform/live/entry", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                    "<div role=\"button\" onclick=\"top.location.href='/platform/live/liveBuild'\">进入直播间</div>"
                    "</body></html>",
                    "text/html; charset=utf-8");
  });
  s.Get("/platform/live/liveBuild", console_page("/platform/live/liveBuild", [this] {
          std::string js = kLiveBuildJs;
          // 11 is the length of "__POLL_MS__". The interval is cut to whole milliseconds: 1.0
          // second gives 1000, and 0.25 gives 250.
          js.replace(js.find("__POLL_MS__"), 11, std::to_string(static_cast<int>(options_.comment_poll_seconds * 1000)));
          return page("视频号助手 - 直播中",
                      "<h1>直播控制台</h1><p id=\"state\">状态确认中</p><button id=\"close\">结束直播</button>"
                      "<ul id=\"comments\"></ul>",
                      js);
        }));
  s.Get("/platform/login", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lk(mu_);
      if (loads_.size() < 10000) loads_.push_back({"/platform/login", wall_ms(), false});
    }
    res.set_content(page("视频号助手 - 登录", "<h1>微信扫码登录</h1><div style=\"width:160px;height:160px;"
                                              "background:repeating-linear-gradient(45deg,#000 0 8px,#fff 8px 16px)\"></div>",
                         kLoginJs),
                    "text/html; charset=utf-8");
  });
  // Uses up a waiting scan: the first poll to see it gets the session and later polls get false
  // again. The new token replaces the old one, so a browser still holding the earlier cookie is
  // logged out. After expire(), a scan() therefore restores the console within one poll, about 300
  // ms on an open page.
  s.Get("/__page/login_poll", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu_);
    if (!scanned_) {
      res.set_content(R"({"ok":false})", "application/json");
      return;
    }
    scanned_ = false;
    expired_ = false;
    session_token_ = uuid4();
    res.set_header("Set-Cookie", "sessionid=" + session_token_ + "; Path=/; HttpOnly");
    res.set_content(R"({"ok":true})", "application/json");
  });
  s.Get("/__page/probe", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    // Keeps the earliest 1000 values. A fresh storage reports an empty value and later loads in
    // the same storage report "set".
    if (probes_.size() < 1000) probes_.push_back(req.get_param_value("value"));
    res.set_content("{}", "application/json");
  });

  // The console's API.
  s.Post(std::string(kApi) + "check_live_status", [this](const httplib::Request& req, httplib::Response& res) {
    // Counted before the session check, so refused checks are included. The refusal is an HTTP 200
    // with an errCode, and the page then finds no data and shows the broadcast as not running.
    status_checks_.fetch_add(1);
    if (!has_session(req)) {
      res.set_content(R"({"errCode":300334,"errMsg":"login required"})", "application/json");
      return;
    }
    std::lock_guard lk(mu_);
    json body = {{"errCode", 0},
                 {"data", {{"status", live_status_}, {"liveId", "live-1"}, {"liveObjectId", "obj-1"}}}};
    res.set_content(body.dump(), "application/json");
  });
  s.Post(std::string(kApi) + "msg", [this](const httplib::Request& req, httplib::Response& res) {
    comment_polls_.fetch_add(1);
    if (!has_session(req)) {
      res.set_content(R"({"errCode":300334})", "application/json");
      return;
    }
    std::lock_guard lk(mu_);
    json list = json::array();
    // Hands out at most 100 comments a poll and removes them, so each is delivered once, to
    // whichever page polls first. With 250 queued, three polls return 100, 100 and 50.
    while (!comments_.empty() && list.size() < 100) {
      list.push_back(std::move(comments_.front()));
      comments_.pop_front();
    }
    json body = {{"errCode", 0}, {"data", {{"msgList", list}}}};
    // Both flags are cleared as they are sent, so a request acts on one poll and one page only.
    if (close_pending_) {
      body["closeLive"] = true;
      close_pending_ = false;
    }
    if (leave_pending_) {
      body["route"] = "/platform/live/home";
      leave_pending_ = false;
    }
    res.set_content(body.dump(), "application/json");
  });
  s.Post(std::string(kApi) + "close_live", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu_);
    // Later status checks report the broadcast as over until set_live_status() changes it;
    // repeating the call changes nothing.
    live_status_ = 0;
    res.set_content(R"({"errCode":0,"data":{}})", "application/json");
  });

  // Control.
  auto parse_body = [](const httplib::Request& req) { return parse_outside_json(req.body).value_or(json()); };
  s.Post("/__admin/comments", [this, parse_body](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    json body = parse_body(req);
    // Accepts the wrapped form as well as a bare list. A body that is not valid JSON was parsed to
    // null and is refused by the array check.
    if (body.is_object() && body.contains("msgList")) body = body["msgList"];
    if (!body.is_array()) {
      res.status = 400;
      res.set_content(R"({"error":"a list of comments"})", "application/json");
      return;
    }
    add_comments(body);
    res.set_content(json{{"queued", body.size()}}.dump(), "application/json");
  });
  s.Post("/__admin/live", [this, parse_body](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    json body = parse_body(req);
    // Only a status of 0 ends the broadcast. A status of 5, a missing status or a body that is not
    // an object all give 1.
    set_live_status(body.is_object() && body.value("status", 1) == 0 ? 0 : 1);
    // The setter and state() each take mu_ in turn, so a handler must not hold it around them.
    res.set_content(state().dump(), "application/json");
  });
  s.Post("/__admin/close-live", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    request_close_live();
    res.set_content(state().dump(), "application/json");
  });
  s.Post("/__admin/leave-live", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    leave_live_room();
    res.set_content(state().dump(), "application/json");
  });
  s.Post("/__admin/scan", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    scan();
    res.set_content(state().dump(), "application/json");
  });
  s.Post("/__admin/expire", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    expire();
    res.set_content(state().dump(), "application/json");
  });
  s.Post("/__admin/variant", [this, parse_body](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    json body = parse_body(req);
    // A missing or non-string value turns into an empty text, which the check below refuses like
    // an unknown name.
    const std::string v = body.is_object() && body.contains("home") && body["home"].is_string() ? body["home"].get<std::string>() : "";
    if (v != "main" && v != "iframe" && v != "missing") {
      res.status = 400;
      res.set_content(R"({"error":"home: main, iframe or missing"})", "application/json");
      return;
    }
    set_home_variant(v);
    res.set_content(state().dump(), "application/json");
  });
  s.Get("/__admin/loads", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    json out = json::array();
    for (const auto& l : page_loads()) out.push_back({{"path", l.path}, {"at_ms", l.at_ms}, {"session", l.session}});
    res.set_content(out.dump(), "application/json");
  });
  s.Get("/__admin/state", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admin_ok(req, res)) return;
    res.set_content(state().dump(), "application/json");
  });
}

// One lock covers the batch, so a poll cannot see half of it. Once the queue is full, further
// items are dropped and the earlier ones kept.
void WechatConsolePeer::add_comments(const json& items) {
  std::lock_guard lk(mu_);
  for (const auto& i : items)
    if (comments_.size() < kMaxQueuedComments) comments_.push_back(i);
}

void WechatConsolePeer::set_live_status(int status) {
  std::lock_guard lk(mu_);
  live_status_ = status;
}

// The flag waits until a live page polls, and asking twice before then still closes once.
// live_status_ changes only when the page calls close_live in answer.
void WechatConsolePeer::request_close_live() {
  std::lock_guard lk(mu_);
  close_pending_ = true;
}

void WechatConsolePeer::leave_live_room() {
  std::lock_guard lk(mu_);
  leave_pending_ = true;
}

// Creates no session by itself: the scan waits for a login poll, so it may come before the login
// page is opened.
void WechatConsolePeer::scan() {
  std::lock_guard lk(mu_);
  scanned_ = true;
}

// Clearing the token makes the API calls of an open page fail at once, while the flag decides what
// the next page load shows. A login poll that finds a scan resets the flag.
void WechatConsolePeer::expire() {
  std::lock_guard lk(mu_);
  expired_ = true;
  session_token_.clear();
}

void WechatConsolePeer::set_home_variant(const std::string& variant) {
  std::lock_guard lk(mu_);
  home_variant_ = variant;
}

// Returns a copy taken under the lock, since handlers may append while the caller reads.
std::vector<WechatConsolePeer::PageLoad> WechatConsolePeer::page_loads() const {
  std::lock_guard lk(mu_);
  return loads_;
}

std::vector<std::string> WechatConsolePeer::probes() const {
  std::lock_guard lk(mu_);
  return probes_;
}

json WechatConsolePeer::state() const {
  std::lock_guard lk(mu_);
  // logged_in is also true while the automatic login is still unclaimed, when no token exists yet.
  return {{"logged_in", !session_token_.empty() || auto_login_}, {"expired", expired_}, {"live_status", live_status_},
          {"home_variant", home_variant_}, {"queued_comments", comments_.size()}, {"requests", requests_.load()},
          {"status_checks", status_checks_.load()}};
}

}  // namespace orvalis::testing
