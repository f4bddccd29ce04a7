#pragma once
// A local stand-in for a Douyin room: the live site's room page (GET /{room} with the room id
// in both of its page forms and two Set-Cookie lines) and the push service (WebSocket, plain
// or TLS) that records every upgrade and sends the frames a test gives it. It can refuse an
// upgrade, close cleanly or abruptly, stay silent and stop answering pings. The development
// stack runs the push service alone on a port of its choosing, beside its own room pages.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/recognition_peer.h"

namespace orvalis::testing {

struct PushUpgrade {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // in order, values decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased
  std::string header(const std::string& lower_name) const;
  std::string query_value(const std::string& key) const;
};

enum class PushMode {
  Accept,   // upgrade, answer pings, send what the test sends
  Refuse,   // answer the upgrade with refuse_status
  NoPong,   // upgrade, then never read: pings go unanswered
};

class DouyinPushPeer {
 public:
  struct Options {
    std::optional<PeerTls> tls;
    std::string host = "127.0.0.1";
    int port = 0;            // the push service's; 0: any free port
    bool room_page = true;   // also serve the room page on a free port of its own
  };
  explicit DouyinPushPeer(std::optional<PeerTls> tls = std::nullopt);
  explicit DouyinPushPeer(Options options);
  ~DouyinPushPeer();
  DouyinPushPeer(const DouyinPushPeer&) = delete;
  DouyinPushPeer& operator=(const DouyinPushPeer&) = delete;

  // ws://127.0.0.1:P, or wss://localhost:P with TLS.
  std::string push_origin() const;
  // http://127.0.0.1:R (the room page).
  std::string live_origin() const;
  std::string room_url(const std::string& webrid) const { return live_origin() + "/" + webrid; }

  // The room the page names; a page body of one's own replaces the generated one.
  void set_room(const std::string& room_id);
  void set_page_body(std::optional<std::string> body);
  int page_requests() const;

  void set_mode(std::function<PushMode(int upgrade_index)> mode);
  // The same, told what the upgrade asked for (to refuse one kind of client only).
  void set_upgrade_mode(std::function<PushMode(int upgrade_index, const PushUpgrade& upgrade)> mode);
  void set_refuse_status(int status);
  // Told on the peer's thread at each upgrade request (index from 0), before it is answered.
  void set_on_upgrade(std::function<void(int upgrade_index)> fn);

  int upgrade_count() const;
  std::vector<PushUpgrade> upgrades() const;
  int open_connections() const;
  int pings_received() const;
  bool wait_for_open(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  // To the newest open connection; false when none is open.
  bool send(const std::string& frame);
  // To every open connection; how many there were.
  int broadcast(const std::string& frame);
  void close_clean();   // close frame 1000
  void close_abrupt();  // TCP reset, no close frame

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The room page's HTML with the id in the escaped and the plain JSON forms.
std::string room_page_html(const std::string& room_id);

}  // namespace orvalis::testing
