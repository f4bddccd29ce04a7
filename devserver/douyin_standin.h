#pragma once
// A Douyin room for the development stack: the live site (GET /{room}: the room page that the
// page way opens in a window, carrying the room id in both page forms and two Set-Cookie lines
// for the direct way) and the push service both ways connect to. The console drives it through
// control routes on the live site, from the console's origin only:
//   POST /__admin/comments  [{content, nickname?, user_id?}, ...]  chat messages to every open
//                           push connection (at most MAX_COMMENTS_PER_REQUEST a request)
//   POST /__admin/end-live  {tips?}  a control message with status 3; pages loaded later show
//                           the end notice, until POST /__admin/live
//   POST /__admin/live      the room is live again
//   POST /__admin/direct    {refuse: bool}  refuse the direct client's upgrades (the page's
//                           socket stays accepted)
//   GET  /__admin/state     connections, upgrades, comments sent, the switches
// POST bodies must be JSON (application/json), so a page of another origin cannot send one
// without the browser asking first.
//
// Threading: every operation may be called from any thread; the site and the push service run
// on threads of their own, and an optional ticker sends a comment now and then.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "core/signal.h"
#include "peers/douyin_push_peer.h"

namespace orvalis::devserver {

class DouyinStandIn {
 public:
  static constexpr size_t MAX_COMMENTS_PER_REQUEST = 1000;
  static constexpr size_t MAX_CONTENT_BYTES = 600;
  // Chat messages per push frame.
  static constexpr size_t MESSAGES_PER_FRAME = 50;

  struct Options {
    std::string host = "127.0.0.1";  // another host name than the console's (site data is per host)
    int port = 0;                    // the live site's; 0: any free port
    int push_port = 0;               // the push service's; 0: any free port
    std::string control_origin;      // the page origin allowed to call the control routes
    int auto_comment_ms = 0;         // a comment from a fixed cycle this often while connected; 0: none
  };

  explicit DouyinStandIn(Options options, Clock& clock = system_clock());
  ~DouyinStandIn();
  DouyinStandIn(const DouyinStandIn&) = delete;
  DouyinStandIn& operator=(const DouyinStandIn&) = delete;

  // Binds both and serves; throws when a port is taken.
  void start();
  void stop();

  std::string live_origin() const;  // http://host:port
  std::string push_origin() const;  // ws://host:push_port

  // What the control routes do. push_comments answers the number of comments sent and the
  // connections they went to; an invalid list throws std::invalid_argument.
  json push_comments(const json& items);
  json end_live(const std::string& tips);
  void set_live();
  void set_refuse_direct(bool refuse);
  json state() const;

  // The room page as served (also for a test to read).
  std::string room_page(const std::string& webrid) const;

 private:
  void routes();
  void tick_loop();
  std::int64_t next_msg_id();

  Options options_;
  Clock& clock_;
  std::unique_ptr<testing::DouyinPushPeer> push_;
  httplib::Server site_;
  std::thread site_thread_;
  std::thread ticker_;
  Signal stop_ticker_;
  int port_ = 0;

  std::atomic<std::int64_t> msg_id_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> auto_seq_{0};
  mutable std::mutex mu_;
  bool ended_ = false;
  bool refuse_direct_ = false;
};

}  // namespace orvalis::devserver
