/*
 * Plays a live room over two servers: an HTTP site that serves the room page and takes control
 * requests, and a push service that carries chat frames to its open connections. start() creates
 * the push service first, because the page, the control routes and the ticker all reach it through
 * push_, and stop() releases it last. Comments from the control route and from the ticker thread
 * both go through push_comments, which checks, numbers and batches them. The ended and refuse
 * switches are shared between threads under mu_, while ids and counts are atomics.
 */
#include "devserver/douyin_standin.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "peers/douyin_frames.h"
#include "peers/douyin_live_site.h"

namespace orvalis::devserver {

namespace {

using testing::ChatFields;
using testing::PushMessage;

// The viewers of the simulated room, and what they say when the ticker speaks for them.
const std::array<const char*, 6> VIEWERS = {"小鹿", "阿杰", "晴天", "木子", "老王", "Mia"};
const std::array<const char*, 8> LINES = {
    "主播好！",         "这个多少钱？",       "有优惠券吗",     "刚来，讲到哪了",
    "发货快吗？",       "能再讲一下尺码吗",   "已下单，期待", "主播声音好好听",
};

std::uint64_t viewer_id(size_t i) { return 93000000000ULL + i; }

std::int64_t wall_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// The room id of a room address: the address's digits behind the site's own prefix.
std::string room_id_of(const std::string& webrid) {
  // Pads to 17 digits: 123456 becomes 7, eleven zeros, then 123456. The min keeps the unsigned
  // subtraction from wrapping for an address of 18 or 19 digits, which gets no padding.
  std::string id = "7";
  id.append(17 - std::min<size_t>(17, webrid.size()), '0');
  return id.append(webrid);
}

void answer_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// Seeding with milliseconds times 1000 leaves a thousand ids for each millisecond that passes, so
// a later start begins above the ids of an earlier one unless comments outran that rate or the
// wall clock went back.
DouyinStandIn::DouyinStandIn(Options options, Clock& clock)
    // Ids are unique across restarts: the devserver stores comments once per id.
    : options_(std::move(options)), clock_(clock), msg_id_(wall_ms(clock) * 1000) {}

// A std::thread that is still joinable when destroyed ends the process, so both threads are joined
// here even if the owner never called stop().
DouyinStandIn::~DouyinStandIn() { stop(); }

void DouyinStandIn::start() {
  testing::DouyinPushPeer::Options po;
  po.host = options_.host;
  po.port = options_.push_port;
  po.room_page = false;
  push_ = std::make_unique<testing::DouyinPushPeer>(po);
  // The switch is read at the moment of an upgrade, so changing it affects later connections and
  // leaves open ones alone. The callback may run while another thread sets the switch, hence the
  // lock.
  push_->set_upgrade_mode([this](int, const testing::PushUpgrade& up) {
    // The direct client signs its upgrade; the page's own socket does not.
    std::lock_guard lk(mu_);
    const bool direct = std::any_of(up.query.begin(), up.query.end(), [](const auto& kv) { return kv.first == "signature"; });
    return refuse_direct_ && direct ? testing::PushMode::Refuse : testing::PushMode::Accept;
  });
  routes();
  // Binding happens on the caller's thread, so that a taken port can be thrown from start() and
  // port_ holds the real number when port 0 was asked for. Only the accept loop moves to the
  // thread.
  port_ = options_.port == 0 ? site_.bind_to_any_port(options_.host) : (site_.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("douyin stand-in cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  site_thread_ = std::thread([this] { site_.listen_after_bind(); });
  if (options_.auto_comment_ms > 0) {
    // An earlier stop() leaves the signal set; without the reset a restarted ticker would leave
    // its loop at once.
    stop_ticker_.reset();
    ticker_ = std::thread([this] { tick_loop(); });
  }
}

// The order matters: the ticker and the site's handlers use push_ without a null check, so both
// are joined before push_ is released. The joinable checks allow a second call, or a call without
// a start.
void DouyinStandIn::stop() {
  stop_ticker_.set();
  if (ticker_.joinable()) ticker_.join();
  if (site_thread_.joinable()) {
    site_.stop();
    site_thread_.join();
  }
  push_.reset();
}

std::string DouyinStandIn::live_origin() const { return "http://" + options_.host + ":" + std::to_string(port_); }

std::string DouyinStandIn::push_origin() const { return push_ ? push_->push_origin() : std::string(); }

std::int64_t DouyinStandIn::next_msg_id() { return ++msg_id_; }

std::string DouyinStandIn::room_page(const std::string& webrid) const {
  testing::LiveRoomScenario scenario;
  scenario.title = "开发直播间 " + webrid;
  {
    std::lock_guard lk(mu_);
    if (ended_) scenario.end_after_ms = 0;
  }
  std::string page = testing::DouyinLiveSite::room_page(webrid, push_origin(), scenario, true);
  // The escaped form of the room id, as the site's streamed page state carries it.
  const std::string state = "<script>self.__pace_f.push([1,\"{\\\"state\\\":{\\\"roomStore\\\":{\\\"roomInfo\\\":{\\\"room\\\":{\\\"id_str\\\":\\\"" +
                            room_id_of(webrid) + "\\\",\\\"status\\\":2}}}}}\"]);</script>";
  const auto body_end = page.rfind("</body>");
  if (body_end != std::string::npos) page.insert(body_end, state);
  return page;
}

// The whole list is checked and built before the first broadcast, so one bad item at the end means
// that nothing is sent. The ids drawn up to then are simply skipped.
json DouyinStandIn::push_comments(const json& items) {
  if (!items.is_array() || items.empty()) throw std::invalid_argument("a list of comments");
  if (items.size() > MAX_COMMENTS_PER_REQUEST)
    throw std::invalid_argument("at most " + std::to_string(MAX_COMMENTS_PER_REQUEST) + " comments at a time");
  std::vector<PushMessage> messages;
  messages.reserve(items.size());
  const std::uint64_t created_s = static_cast<std::uint64_t>(wall_ms(clock_) / 1000);
  for (const auto& item : items) {
    if (!item.is_object() || !item.contains("content") || !item["content"].is_string())
      throw std::invalid_argument("each comment needs a content text");
    const auto& content = item["content"].get_ref<const std::string&>();
    // The size counts UTF-8 bytes, not characters: 600 bytes hold 200 Chinese characters of three
    // bytes each.
    if (content.empty() || content.size() > MAX_CONTENT_BYTES)
      throw std::invalid_argument("a content of 1 to " + std::to_string(MAX_CONTENT_BYTES) + " bytes");
    if (item.contains("nickname") && (!item["nickname"].is_string() || item["nickname"].get_ref<const std::string&>().size() > 100))
      throw std::invalid_argument("a nickname is a text of at most 100 bytes");
    // Continues the rotation across requests: after 4 comments sent, the next items get viewers 4,
    // 5, 0, 1 and so on.
    const size_t who = static_cast<size_t>(sent_.load() + messages.size()) % VIEWERS.size();
    ChatFields chat;
    chat.msg_id = next_msg_id();
    chat.content = content;
    chat.nickname = item.contains("nickname") ? item["nickname"].get<std::string>() : std::string(VIEWERS[who]);
    // A user_id that is negative or not a number is no error; the rotation's viewer id takes its
    // place.
    chat.user_id = item.contains("user_id") && item["user_id"].is_number_unsigned() ? item["user_id"].get<std::uint64_t>() : viewer_id(who);
    chat.short_id = chat.user_id % 100000000;
    chat.sec_uid = "MS4wLjABAAAA-dev-" + std::to_string(chat.user_id);
    chat.create_time = created_s;
    messages.push_back(testing::chat_message(chat));
  }
  int connections = 0;
  // 120 messages go out as frames of 50, 50 and 20; the min keeps the last slice inside the
  // vector. The connection count answered is that of the last frame.
  for (size_t at = 0; at < messages.size(); at += MESSAGES_PER_FRAME) {
    const std::vector<PushMessage> part(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                        messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), at + MESSAGES_PER_FRAME)));
    connections = push_->broadcast(testing::push_frame(part, testing::PayloadEncoding::Gzip, static_cast<std::uint64_t>(part.front().msg_id)));
  }
  sent_ += messages.size();
  return {{"sent", messages.size()}, {"connections", connections}};
}

json DouyinStandIn::end_live(const std::string& tips) {
  {
    // The switch is set before the message goes out, so a page reloaded in reaction to it already
    // shows the end. The lock is released before the broadcast.
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  const int connections =
      push_->broadcast(testing::push_frame({testing::control_message(next_msg_id(), 3, tips)}));
  return {{"connections", connections}};
}

void DouyinStandIn::set_live() {
  std::lock_guard lk(mu_);
  ended_ = false;
}

void DouyinStandIn::set_refuse_direct(bool refuse) {
  std::lock_guard lk(mu_);
  refuse_direct_ = refuse;
}

json DouyinStandIn::state() const {
  json out = {{"live_origin", live_origin()},
              {"push_origin", push_origin()},
              {"connections", push_ ? push_->open_connections() : 0},
              {"upgrades", push_ ? push_->upgrade_count() : 0},
              {"comments_sent", sent_.load()}};
  // Taken only after the push service has been asked: its upgrade callback locks mu_ too, so
  // holding mu_ across calls into it would risk a deadlock.
  std::lock_guard lk(mu_);
  out["ended"] = ended_;
  out["refuse_direct"] = refuse_direct_;
  return out;
}

void DouyinStandIn::tick_loop() {
  const auto every = std::chrono::milliseconds(options_.auto_comment_ms);
  // A wait that times out is the tick; a set signal ends the loop without waiting out the
  // interval. Each continue below goes back to this wait, so an ended or empty room does not spin.
  while (!clock_.wait(stop_ticker_, every)) {
    {
      std::lock_guard lk(mu_);
      if (ended_) continue;
    }
    if (push_->open_connections() == 0) continue;
    const auto n = auto_seq_++;
    // Steps of 5 modulo 6 visit the viewers as 0, 5, 4, 3, 2, 1. With eight lines the pairing of
    // viewer and line repeats after 24 comments.
    const size_t who = static_cast<size_t>(n * 5 % VIEWERS.size());
    push_comments(json::array({{{"content", LINES[n % LINES.size()]}, {"nickname", VIEWERS[who]}, {"user_id", viewer_id(who)}}}));
  }
}

void DouyinStandIn::routes() {
  site_.set_payload_max_length(1u << 20);
  site_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__admin/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    // The check for an unset control origin is needed because a missing Origin header reads as an
    // empty string and would otherwise match it. Requests without an Origin, as command line tools
    // send them, go on to the content type check.
    const bool from_console = !options_.control_origin.empty() && req.get_header_value("Origin") == options_.control_origin;
    if (from_console) {
      res.set_header("Access-Control-Allow-Origin", options_.control_origin);
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      res.set_header("Access-Control-Allow-Methods", "GET, POST");
      if (req.method == "OPTIONS") {
        res.status = 204;
        return httplib::Server::HandlerResponse::Handled;
      }
    } else if (req.has_header("Origin")) {
      // A page of any other origin gets nothing from the control routes.
      answer_json(res, {{"error", "origin not allowed"}}, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      answer_json(res, {{"error", "a JSON body (application/json)"}}, 415);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A body that does not parse becomes a null value, which each handler's own type checks deal
  // with: comments and direct answer 400, end-live goes on without tips.
  auto body_of = [](const httplib::Request& req) {
    auto v = parse_outside_json(req.body);
    return v ? *v : json();
  };
  site_.Get(R"(/(\d{1,19}))", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "ttwid=1%7Cdev-standin; Path=/; HttpOnly");
    res.set_header("Set-Cookie", "__ac_nonce=0a1b2c3d4e5f60718; Path=/");
    res.set_content(room_page(req.matches[1]), "text/html; charset=utf-8");
  });
  site_.Post("/__admin/comments", [this, body_of](const httplib::Request& req, httplib::Response& res) {
    try {
      answer_json(res, push_comments(body_of(req)));
    } catch (const std::invalid_argument& e) {
      answer_json(res, {{"error", e.what()}}, 400);
    }
  });
  site_.Post("/__admin/end-live", [this, body_of](const httplib::Request& req, httplib::Response& res) {
    const json body = body_of(req);
    const std::string tips = body.is_object() && body.contains("tips") && body["tips"].is_string() ? body["tips"].get<std::string>() : "";
    if (tips.size() > MAX_CONTENT_BYTES) return answer_json(res, {{"error", "tips too long"}}, 400);
    answer_json(res, end_live(tips));
  });
  site_.Post("/__admin/live", [this](const httplib::Request&, httplib::Response& res) {
    set_live();
    answer_json(res, state());
  });
  site_.Post("/__admin/direct", [this, body_of](const httplib::Request& req, httplib::Response& res) {
    const json body = body_of(req);
    if (!body.is_object() || !body.contains("refuse") || !body["refuse"].is_boolean())
      return answer_json(res, {{"error", "{refuse: true|false}"}}, 400);
    set_refuse_direct(body["refuse"].get<bool>());
    answer_json(res, state());
  });
  site_.Get("/__admin/state", [this](const httplib::Request&, httplib::Response& res) { answer_json(res, state()); });
}

}  // namespace orvalis::devserver
