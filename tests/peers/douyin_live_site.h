#pragma once
// A local stand-in for the Douyin live site as a browser sees it: GET /{room} serves a room page
// that opens its push socket to a push stand-in while the document is still parsing (binary
// frames, reconnecting after a close), plays an autoplay <video>, and reports to the site what a
// test needs to see (socket opens and closes, the media's muted and paused state). Each room has
// its scenario: no socket or a late one, the room error, an empty body, a login prompt until a
// scan, an end notice after a time, a start screen that never finishes, an error title.
//
// Threading: every operation may be called from any thread; the server runs on its own thread.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "peers/local_http_server.h"

namespace orvalis::testing {

struct LiveRoomScenario {
  enum class Socket { Early, Late, None };
  Socket socket = Socket::Early;  // Early: opened by an inline script while the page parses
  int late_socket_ms = 1500;      // Late: this long after the load event
  bool room_error = false;        // the room error block, no socket
  bool empty_body = false;        // a body without child elements
  bool login_prompt = false;      // the login prompt until the session cookie is set (scan())
  std::optional<int> end_after_ms;  // the end notice this long after the load event
  std::string loading_text;       // a visible start screen with this text that never goes away
  std::string title = "直播间";
};

class DouyinLiveSite {
 public:
  static constexpr const char* SESSION_COOKIE = "sessionid_ss";

  explicit DouyinLiveSite(std::string push_origin);
  ~DouyinLiveSite();
  DouyinLiveSite(const DouyinLiveSite&) = delete;
  DouyinLiveSite& operator=(const DouyinLiveSite&) = delete;

  // http://127.0.0.1:P: a host name of its own, apart from the console's "localhost".
  std::string origin() const { return server_.url(); }
  std::string room_url(const std::string& webrid) const { return origin() + "/" + webrid; }

  void set_scenario(const std::string& webrid, LiveRoomScenario scenario);
  // The user scans the login code: the page's next poll gets the session cookie and reloads.
  void scan();

  // What the pages reported, in arrival order: {"kind", "room", ...}: "ws_open" (with created_in,
  // the document's ready state when the socket was made), "ws_close", "media" (muted, paused).
  std::vector<json> reports() const;
  int count(const std::string& kind, const std::string& webrid = "") const;
  bool wait_for(const std::function<bool(const std::vector<json>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) const;
  // The Cookie header of each room page request, in order.
  std::vector<std::string> page_cookies(const std::string& webrid) const;

  // The room page as served for a scenario (also what the development stack serves).
  static std::string room_page(const std::string& webrid, const std::string& push_origin,
                               const LiveRoomScenario& scenario, bool logged_in);

 private:
  std::string push_origin_;
  mutable std::mutex mu_;
  std::map<std::string, LiveRoomScenario> scenarios_;
  std::map<std::string, std::vector<std::string>> cookies_;
  std::vector<json> reports_;
  bool scanned_ = false;
  LocalHttpServer server_;
};

}  // namespace orvalis::testing
