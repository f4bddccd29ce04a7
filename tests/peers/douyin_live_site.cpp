/*
 * Serves scripted live room pages over a local HTTP server and collects what those pages report
 * back. A room request looks up the room's scenario, notes its Cookie header and renders HTML
 * whose inline script opens the push socket and posts reports. Tests steer it through set_scenario
 * and scan, then read reports, directly or by polling with wait_for. The handlers and the test's
 * calls share scenarios, cookies, reports and the scan flag, all under mu_.
 */
#include "peers/douyin_live_site.h"

#include <thread>

#include "core/strings.h"

namespace orvalis::testing {

namespace {

// A JSON string is also a quoted, escaped JavaScript literal, so the text can be pasted into the
// script as a value.
std::string js_text(const std::string& s) { return json(s).dump(); }

}  // namespace

// Puts the page together from the scenario alone, without touching the site's state. The script's
// seq counter is 0 for the first socket and rises by one with each reconnect, a second after a
// close. Media state is sampled every 300 ms but reported only when it changes.
std::string DouyinLiveSite::room_page(const std::string& webrid, const std::string& push_origin,
                                      const LiveRoomScenario& sc, bool logged_in) {
  using S = LiveRoomScenario::Socket;
  // A logged-out page waits for the login before it opens its socket.
  const bool socket = !sc.room_error && sc.socket != S::None && (!sc.login_prompt || logged_in);
  // The room id is "7" plus the webrid padded with zeros to 17 digits: "123" gets 14 zeros, 18
  // digits in all. The min keeps the unsigned subtraction from wrapping when the webrid is longer
  // than 17.
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(sc.title) +
                     "</title><script>window.__INIT__={\"roomId\":\"7" + std::string(17 - std::min<size_t>(17, webrid.size()), '0') +
                     webrid + "\",\"web_rid\":\"" + webrid + "\"};</script>";
  // The page's own code: its socket, its reports. Inline in <head>, so it runs while parsing.
  html += "<script>(function(){var PUSH=" + js_text(push_origin) + ",ROOM=" + js_text(webrid) +
          ",MODE=" + js_text(!socket ? "none" : sc.socket == S::Late ? "late" : "early") +
          ",LATE=" + std::to_string(sc.late_socket_ms) + R"JS(;
function report(o){o.room=ROOM;try{var x=new XMLHttpRequest();x.open('POST','/__standin/report',true);
x.setRequestHeader('Content-Type','application/json');x.send(JSON.stringify(o));}catch(e){}}
var n=0;function connect(){var created=document.readyState;
var ws=new WebSocket(PUSH+'/webcast/im/push/v2/?room_id='+ROOM+'&seq='+(n++));
ws.binaryType='arraybuffer';window.__standin_frames=window.__standin_frames||0;
ws.onopen=function(){report({kind:'ws_open',created_in:created});};
ws.onmessage=function(){window.__standin_frames++;};
ws.onclose=function(){report({kind:'ws_close'});setTimeout(connect,1000);};}
if(MODE==='early')connect();else if(MODE==='late')window.addEventListener('load',function(){setTimeout(connect,LATE);});
var last='';setInterval(function(){var v=document.querySelector('video');if(!v)return;
var s=JSON.stringify({muted:v.muted,paused:v.paused});if(s!==last){last=s;report({kind:'media',muted:v.muted,paused:v.paused});}},300);
})();</script></head>)JS";
  // The head script is still served, so the socket works as usual, while the media sampler finds
  // no video and reports nothing.
  if (sc.empty_body) return html + "<body></body></html>";
  html += "<body><div id=\"app\"><video id=\"player\" autoplay src=\"/media/live.mp4\"></video>";
  if (sc.room_error)
    html += "<div class=\"live-room-error serverError\"><p>服务器开小差了，点击刷新重试</p></div>";
  if (!sc.loading_text.empty())
    html += "<div role=\"status\" style=\"height:40px\">" + html_escape(sc.loading_text) + "</div>";
  // The answer "confirmed" brings the session cookie with it, so the reloaded request counts as
  // logged in and gets a page without this panel.
  if (sc.login_prompt && !logged_in) {
    html += "<div id=\"login-panel\"><button>扫码登录</button><p>需先登录，才能开始聊天</p></div>"
            "<script>setInterval(function(){var x=new XMLHttpRequest();x.open('GET','/passport/poll',true);"
            "x.onload=function(){if(x.responseText==='confirmed')location.reload();};x.send();},300);</script>";
  }
  // Tests for presence, not for a nonzero value, so 0 shows the notice right after load. The title
  // follows 400 ms later: with 2000 the notice comes at 2000 ms and the title at 2400 ms.
  if (sc.end_after_ms)
    html += "<script>window.addEventListener('load',function(){setTimeout(function(){var d=document.createElement('div');"
            "d.className='TipsLayout';d.textContent='直播已结束';document.getElementById('app').appendChild(d);"
            "setTimeout(function(){document.title='直播已结束';},400);}," +
            std::to_string(*sc.end_after_ms) + ");});</script>";
  html += "<div class=\"chat\">弹幕区</div></div></body></html>";
  return html;
}

// Registers the routes before starting the server, so no request can meet a missing one. The
// handlers capture this.
DouyinLiveSite::DouyinLiveSite(std::string push_origin) : push_origin_(std::move(push_origin)) {
  auto& s = server_.server();
  s.Get(R"(/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string webrid = req.matches[1];
    const std::string cookie = req.get_header_value("Cookie");
    LiveRoomScenario sc;
    {
      // The scenario is copied under the lock and the page is rendered after it is released. A
      // room without a scenario gets the defaults.
      std::lock_guard lk(mu_);
      cookies_[webrid].push_back(cookie);
      if (auto it = scenarios_.find(webrid); it != scenarios_.end()) sc = it->second;
    }
    // Only the cookie's name is looked for; its value plays no part.
    const bool logged_in = cookie.find(std::string(SESSION_COOKIE) + "=") != std::string::npos;
    res.set_header("Set-Cookie", "ttwid=1%7Cstandin; Path=/; HttpOnly");
    res.set_content(room_page(webrid, push_origin_, sc, logged_in), "text/html; charset=utf-8");
  });
  s.Get("/passport/poll", [this](const httplib::Request&, httplib::Response& res) {
    bool scanned;
    {
      std::lock_guard lk(mu_);
      scanned = scanned_;
    }
    if (scanned) res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=standin-session; Path=/; Max-Age=86400");
    res.set_content(scanned ? "confirmed" : "waiting", "text/plain");
  });
  s.Post("/__standin/report", [this](const httplib::Request& req, httplib::Response& res) {
    auto v = parse_outside_json(req.body);
    // A body that is not a JSON object is dropped, yet the page still gets "ok".
    if (v && v->is_object()) {
      std::lock_guard lk(mu_);
      reports_.push_back(*v);
    }
    res.set_content("ok", "text/plain");
  });
  server_.start();
}

// Stops the server first, because its handlers use the members that are destroyed next.
DouyinLiveSite::~DouyinLiveSite() { server_.stop(); }

// Replaces any earlier scenario; pages already served keep their content until they are requested
// again.
void DouyinLiveSite::set_scenario(const std::string& webrid, LiveRoomScenario scenario) {
  std::lock_guard lk(mu_);
  scenarios_[webrid] = std::move(scenario);
}

// The flag is not reset, so later polls are confirmed as well.
void DouyinLiveSite::scan() {
  std::lock_guard lk(mu_);
  scanned_ = true;
}

std::vector<json> DouyinLiveSite::reports() const {
  std::lock_guard lk(mu_);
  return reports_;
}

// An empty webrid counts the kind across all rooms.
int DouyinLiveSite::count(const std::string& kind, const std::string& webrid) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : reports_)
    if (r.value("kind", "") == kind && (webrid.empty() || r.value("room", "") == webrid)) ++n;
  return n;
}

// The predicate gets a copy of the reports and runs without the lock, so it may call count() or
// other members. A last check after the deadline means even a zero limit tests once.
bool DouyinLiveSite::wait_for(const std::function<bool(const std::vector<json>&)>& pred,
                              std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(reports())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred(reports());
}

std::vector<std::string> DouyinLiveSite::page_cookies(const std::string& webrid) const {
  std::lock_guard lk(mu_);
  // find() rather than operator[] keeps a query for an unvisited room from adding an entry.
  auto it = cookies_.find(webrid);
  return it == cookies_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace orvalis::testing
