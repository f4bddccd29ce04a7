/*
 * Plays the server side of a streaming speech recognition protocol over WebSocket, as scripted by
 * the test. An accept thread gives each client a thread of its own, which checks the upgrade's
 * headers, the configuration request and the audio frames, and answers as the connection's
 * PeerScript says. Failed checks go into an error list for the test to read; a bad audio frame
 * does not end the connection. Records live in a State shared by the threads and the public
 * methods, guarded by one mutex.
 */
#include "peers/recognition_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <regex>
#include <set>

#include "core/encoding.h"
#include "core/strings.h"
#include "core/threads.h"

namespace orvalis::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

namespace {

// Most significant byte first: 5 becomes 00 00 00 05, and a sequence of -5, cast to unsigned, FF
// FF FF FB.
void put_be32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
// Needs four bytes from pos. The step through uint8_t stops a byte of 0x80 or more from being
// sign-extended.
uint32_t be32(const std::string& s, size_t pos) {
  return (uint32_t(uint8_t(s[pos])) << 24) | (uint32_t(uint8_t(s[pos + 1])) << 16) |
         (uint32_t(uint8_t(s[pos + 2])) << 8) | uint32_t(uint8_t(s[pos + 3]));
}

}  // namespace

// Layout: four header bytes, the sequence if flag bit 0 is set, the compressed size, the gzip
// data. Flags 1 with sequence 2 give 11 91 11 00, then 00 00 00 02; flags 3 make the second byte
// 93 and carry a sequence too.
std::string make_server_frame(uint8_t flags, int32_t sequence, const json& payload) {
  std::string out{char(0x11), char((9 << 4) | flags), char(0x11), char(0)};
  if (flags & 1) put_be32(out, static_cast<uint32_t>(sequence));
  const std::string gz = gzip_compress(payload.dump());
  put_be32(out, gz.size());
  return out + gz;
}

std::string make_error_frame(int32_t code, const json& payload) { return make_error_frame(code, payload.dump()); }

// The code stands where a sequence would. The text is compressed as it is, so a test can send a
// payload that is not JSON.
std::string make_error_frame(int32_t code, const std::string& payload_text) {
  std::string out{char(0x11), char(0xF0), char(0x11), char(0)};
  put_be32(out, static_cast<uint32_t>(code));
  const std::string gz = gzip_compress(payload_text);
  put_be32(out, gz.size());
  return out + gz;
}

json make_result_payload(const json& utterances) {
  std::string text;
  for (auto& u : utterances) text += u.value("text", "");
  return {{"result", {{"text", text}, {"utterances", utterances}}}};
}

json utterance(const std::string& text, bool definite, int start_ms, int end_ms) {
  return {{"text", text}, {"definite", definite}, {"start_time", start_ms}, {"end_time", end_ms}};
}

// mu guards the script, the counter, the lists and the fields of listed connections. key, port,
// tls_ctx and keep_alive are set before the accept thread starts and then left alone, so threads
// read them without it.
struct RecognitionPeer::State {
  std::string key;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::optional<ssl::context> tls_ctx;
  std::atomic<bool> stopping{false};
  BackgroundThread accept_thread;

  mutable std::mutex mu;
  std::function<PeerScript(int)> script = [](int) { return PeerScript{}; };
  int upgrades = 0;
  std::vector<std::shared_ptr<PeerConnection>> conns;
  std::vector<std::string> errors;
  std::set<int> open_fds;
  std::vector<BackgroundThread> conn_threads;

  // Locks mu, which is not recursive, so callers must not hold it. The cap bounds the list when a
  // client keeps failing.
  void error(const std::string& e) {
    std::lock_guard lk(mu);
    if (errors.size() < 1000) errors.push_back(e);
  }

  // Decodes one client frame; records a failed check and returns false when anything is off.
  bool check_frame(const std::string& f, int type_flags, int32_t expected_seq, std::string& payload, int32_t& seq) {
    // Bytes 0-3 are the header, 4-7 the sequence, 8-11 the compressed size and the rest gzip data,
    // so 18 compressed bytes make a 30-byte frame. The length test comes first because the others
    // index into the frame.
    if (f.size() < 12) return error("frame shorter than 12 bytes"), false;
    if (uint8_t(f[0]) != 0x11 || uint8_t(f[2]) != 0x11 || uint8_t(f[3]) != 0x00)
      return error("bad header bytes"), false;
    if (uint8_t(f[1]) != type_flags) return error("unexpected type/flags byte " + std::to_string(uint8_t(f[1]))), false;
    seq = static_cast<int32_t>(be32(f, 4));
    if (seq != expected_seq)
      return error("sequence " + std::to_string(seq) + " where " + std::to_string(expected_seq) + " was due"), false;
    if (be32(f, 8) != f.size() - 12) return error("payload size field does not match"), false;
    try {
      payload = gzip_decompress(f.substr(12));
    } catch (const std::exception& e) {
      return error(std::string("payload is not gzip: ") + e.what()), false;
    }
    return true;
  }

  void serve(tcp::socket socket) {
    // Kept so that the destructor can shut the socket down and wake a blocked read.
    const int fd = socket.native_handle();
    {
      std::lock_guard lk(mu);
      open_fds.insert(fd);
    }
    try {
      if (tls_ctx) {
        ssl::stream<tcp::socket&> tls(socket, *tls_ctx);
        tls.handshake(ssl::stream_base::server);
        serve_connection(tls);
      } else {
        serve_connection(socket);
      }
    } catch (const std::exception&) {
      // The client went away or the peer is stopping.
    }
    std::lock_guard lk(mu);
    // The socket is a parameter and closes after this, so the set never names a descriptor the
    // system may have reused.
    open_fds.erase(fd);
  }

  template <class Stream>
  void serve_connection(Stream& socket) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(socket, buf, req);
    PeerScript sc;
    int index;
    {
      std::lock_guard lk(mu);
      // Counted before any check, so refused requests take an index too.
      index = upgrades++;
      sc = script(index);
    }
    if (!websocket::is_upgrade(req)) {
      error("request is not a WebSocket upgrade");
      return;
    }
    std::map<std::string, std::string> headers;
    for (auto& field : req) headers[to_lower(std::string(field.name_string()))] = std::string(field.value());
    static const std::regex uuid_re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    bool headers_ok = true;
    // All three checks run, so one request can log several errors; any failure means 401 whatever
    // the script says.
    if (headers["x-api-resource-id"] != "volc.bigasr.sauc.duration") headers_ok = false, error("bad X-Api-Resource-Id");
    if (!std::regex_match(headers["x-api-request-id"], uuid_re)) headers_ok = false, error("bad X-Api-Request-Id");
    if (headers["x-api-key"] != key) headers_ok = false, error("bad X-Api-Key");
    if (!headers_ok || sc.mode == PeerScript::Mode::RefuseUpgrade) {
      http::response<http::string_body> res{static_cast<http::status>(headers_ok ? sc.upgrade_status : 401), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":"unauthorized"})";
      res.prepare_payload();
      http::write(socket, res);
      return;
    }
    // Recorded from here on, so refused upgrades show in upgrade_count() but not in connections().
    auto conn = std::make_shared<PeerConnection>();
    conn->headers = headers;
    {
      std::lock_guard lk(mu);
      conns.push_back(conn);
    }
    // Marks the connection ended on every way out, including the exception a read throws when the
    // client leaves.
    struct EndMark {
      RecognitionPeer::State* s;
      std::shared_ptr<PeerConnection> c;
      ~EndMark() {
        std::lock_guard lk(s->mu);
        c->ended = true;
      }
    } end_mark{this, conn};

    websocket::stream<Stream&> ws(socket);
    ws.accept(req);
    ws.binary(true);
    beast::flat_buffer in;
    ws.read(in);
    std::string frame = beast::buffers_to_string(in.data());
    in.consume(in.size());
    std::string payload;
    int32_t seq = 0;
    if (!ws.got_binary()) error("configuration request is not binary");
    if (check_frame(frame, 0x11, 1, payload, seq)) {
      json j = json::parse(payload, nullptr, false);
      static const std::regex uid_re("[0-9a-f]{12}-[0-9]+-([0-9]+|default)-[0-9a-f]{12}");
      if (j.is_discarded() || !j.is_object()) {
        error("configuration request is not JSON");
      } else {
        if (!std::regex_match(j["user"].value("uid", std::string()), uid_re)) error("bad uid");
        // Compared as JSON values: key order is free, but a missing or extra key fails.
        if (j["audio"] != json::parse(R"({"format":"pcm","codec":"raw","rate":16000,"bits":16,"channel":1})"))
          error("bad audio section");
        // Taken after the checks, since error() locks mu itself.
        std::lock_guard lk(mu);
        conn->full_request = j;
      }
    }
    if (sc.mode == PeerScript::Mode::RefuseRequest) {
      ws.write(asio::buffer(sc.refuse_payload_text.empty()
                                ? make_error_frame(sc.refuse_code, json{{"error", "request refused"}})
                                : make_error_frame(sc.refuse_code, sc.refuse_payload_text)));
      ws.close(websocket::close_code::normal);
      return;
    }
    // An empty result under sequence 1 answers the configuration, in Silent mode too.
    ws.write(asio::buffer(make_server_frame(1, 1, make_result_payload(json::array()))));

    int frames = 0;
    size_t audio_bytes = 0;
    for (;;) {
      ws.read(in);
      frame = beast::buffers_to_string(in.data());
      in.consume(in.size());
      if (!ws.got_binary()) {
        error("audio frame is not binary");
        continue;
      }
      // The configuration was 1, so audio starts at 2. After three audio frames 5 is due, and a
      // last frame must carry it negated, -5.
      const int32_t next = 2 + frames;
      // The type byte is looked at first because check_frame() must be told which type and
      // sequence to expect.
      if (frame.size() >= 2 && uint8_t(frame[1]) == 0x23) {
        if (check_frame(frame, 0x23, -next, payload, seq)) {
          // At 16000 samples a second of 16 bits, 6400 bytes are 200 ms.
          if (payload != std::string(6400, '\0')) error("last frame is not 6400 bytes of silence");
        }
        {
          std::lock_guard lk(mu);
          conn->got_last = true;
          conn->last_sequence = seq;
        }
        if (sc.mode == PeerScript::Mode::Normal) {
          // audio_bytes leaves out the closing silence, as it grows only with ordinary frames.
          auto final_list = sc.final_for_audio ? sc.final_for_audio(audio_bytes) : sc.final_utterances;
          ws.write(asio::buffer(make_server_frame(3, -next, make_result_payload(final_list))));
        }
        // Stay until the client closes.
        for (;;) {
          // The exception from a read on a closed connection is the way out of this loop.
          ws.read(in);
          in.consume(in.size());
          error("frame after the last frame");
        }
      }
      // A rejected frame is not counted, so the same sequence stays due.
      if (!check_frame(frame, 0x21, next, payload, seq)) continue;
      ++frames;
      audio_bytes += payload.size();
      if (sc.keep_audio) {
        std::lock_guard lk(mu);
        conn->sequences.push_back(seq);
        conn->audio += payload;
        conn->frame_bytes.push_back(payload.size());
      }
      // Tested before the results, so the frame that reaches the limit gets none: with 3, the
      // third frame brings the close.
      if (sc.mode == PeerScript::Mode::EarlyClose && frames >= sc.close_after_frames) {
        ws.close(websocket::close_code::normal);
        return;
      }
      if (sc.mode == PeerScript::Mode::Silent) continue;
      // The callback takes precedence over the table and may return nothing to stay quiet. frames
      // is already raised, so frames + 1 is the sequence just received: 2 for the first audio
      // frame.
      if (sc.results_for_audio) {
        if (auto list = sc.results_for_audio(frames, audio_bytes))
          ws.write(asio::buffer(make_server_frame(1, frames + 1, make_result_payload(*list))));
      } else if (auto it = sc.results_after_frame.find(frames); it != sc.results_after_frame.end()) {
        ws.write(asio::buffer(make_server_frame(1, frames + 1, make_result_payload(it->second))));
      }
    }
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{acceptor.native_handle(), POLLIN, 0};
      // The 20 ms timeout lets the loop notice stopping even when no client comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) continue;
      socket.non_blocking(false, ec);
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      BackgroundThread t;
      // The state outlives the connection thread through this reference.
      t.start("recog-peer-conn", [this, s, keep = keep_alive.lock()] { serve(std::move(*s)); });
      std::lock_guard lk(mu);
      conn_threads.push_back(t);
    }
  }
  // Weak, because a State holding itself strongly would never be freed.
  std::weak_ptr<State> keep_alive;
};

RecognitionPeer::RecognitionPeer(std::string expected_key, std::optional<PeerTls> tls)
    : state_(std::make_shared<State>()) {
  state_->key = std::move(expected_key);
  if (tls) {
    state_->tls_ctx.emplace(ssl::context::tls_server);
    state_->tls_ctx->use_certificate_chain_file(tls->cert_file);
    state_->tls_ctx->use_private_key_file(tls->key_file, ssl::context::pem);
  }
  // Must precede the accept thread, which locks it for each connection.
  state_->keep_alive = state_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // If a client vanishes between poll() and accept(), accept() then returns an error where it
  // would block.
  state_->acceptor.non_blocking(true);
  state_->port = state_->acceptor.local_endpoint().port();
  auto s = state_;
  state_->accept_thread.start("recog-peer", [s] { s->accept_loop(); });
}

// The accept thread is joined first, so that the copied list is complete. Shutting the sockets
// down wakes blocked reads, and the joins run without mu, which ending connections need.
RecognitionPeer::~RecognitionPeer() {
  state_->stopping = true;
  state_->accept_thread.join_for(std::chrono::seconds(2));
  std::vector<BackgroundThread> threads;
  {
    std::lock_guard lk(state_->mu);
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads = state_->conn_threads;
  }
  for (auto& t : threads) t.join_for(std::chrono::seconds(2));
  beast::error_code ec;
  state_->acceptor.close(ec);
}

std::string RecognitionPeer::url() const { return url_with_host(state_->tls_ctx ? "localhost" : "127.0.0.1"); }

std::string RecognitionPeer::url_with_host(const std::string& host) const {
  return std::string(state_->tls_ctx ? "wss://" : "ws://") + host + ":" + std::to_string(state_->port) +
         "/api/v3/sauc/bigmodel";
}

void RecognitionPeer::set_script(PeerScript script) {
  set_script([script](int) { return script; });
}

// The function runs on connection threads with mu held, so it must not call this peer's locking
// methods. A connection keeps the script it got; a new one applies to later upgrades.
void RecognitionPeer::set_script(std::function<PeerScript(int)> script) {
  std::lock_guard lk(state_->mu);
  state_->script = std::move(script);
}

int RecognitionPeer::upgrade_count() const {
  std::lock_guard lk(state_->mu);
  return state_->upgrades;
}

// Copies under the lock, so the caller gets a snapshot that running connections no longer change.
std::vector<PeerConnection> RecognitionPeer::connections() const {
  std::lock_guard lk(state_->mu);
  std::vector<PeerConnection> out;
  for (auto& c : state_->conns) out.push_back(*c);
  return out;
}

std::vector<std::string> RecognitionPeer::errors() const {
  std::lock_guard lk(state_->mu);
  return state_->errors;
}

// Joined in the order the connections were recorded; audio is there only for scripts with
// keep_audio set.
std::string RecognitionPeer::all_audio() const {
  std::lock_guard lk(state_->mu);
  std::string out;
  for (auto& c : state_->conns) out += c->audio;
  return out;
}

}  // namespace orvalis::testing
