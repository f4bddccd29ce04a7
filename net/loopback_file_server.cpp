#include "net/loopback_file_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/threads.h"
#include "net/static_files.h"

namespace orvalis::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Bounds memory per connection: a file is read and sent in pieces of this size, never loaded
// whole.
constexpr size_t kChunkBytes = 64u << 10;
// After an answer that closes the connection, what the client still sends (a refused body) is
// read and dropped for a moment, so that closing with unread bytes does not reset the
// connection before the client has read the answer.
constexpr size_t kMaxDrainedBytes = 1u << 20;
constexpr auto kDrainLimit = std::chrono::milliseconds(1000);

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Declared ahead because Impl's map names Connection, while Connection's members need the complete
// Impl.
class Connection;

}  // namespace

// Shared by the server object and the I/O thread, so it survives the server object if stop() gives
// up waiting.
struct LoopbackFileServer::Impl {
  // Declared first so it is destroyed last: pending handlers own the connections.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  LoopbackFileServerOptions opts;
  std::atomic<uint16_t> port{0};
  // Stays true once set, also after stop(), so a server object can be started only once.
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  BackgroundThread thread;

  // Loop thread only.
  std::map<uint64_t, std::weak_ptr<Connection>> connections;
  // Ids are not reused, so when finish() erases its own entry it cannot hit a later connection.
  uint64_t next_id = 1;

  void do_accept();
  void close_all();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The buffer is capped at the header limit too; a header that fills it ends the read with
  // buffer_overflow, which on_header() answers like header_limit.
  Connection(LoopbackFileServer::Impl* server, tcp::socket socket, uint64_t id)
      : server_(server), stream_(std::move(socket)), id_(id), buffer_(server->opts.max_header_bytes) {}

  void start() { read_header(); }
  // Loop thread: pending operations end aborted, and the connection with them.
  void close() { stream_.close(); }

 private:
  const LoopbackFileServerOptions& opts() const { return server_->opts; }

  // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
  // may already hold the start of the next request. The deadline covers the wait and the whole
  // header, so a client sending byte by byte does not extend it.
  void read_header() {
    if (server_->stopping) return finish();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts().max_header_bytes));
    stream_.expires_after(opts().idle_limit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    // These answers go out before a method or path is known, so they are not reported to
    // on_request. A client that closed midway gets none.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return answer(431, "Request Header Fields Too Large", false);
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return answer(400, "Bad Request", false);
    if (ec) return finish();  // closed, reset, idle too long or stopped

    const auto& req = parser_->get();
    const std::string_view target = req.target();
    // Cuts the query or fragment: "/a.js?v=2" becomes "/a.js". Method and path are copied because
    // report() reads the members, and the path is reported undecoded.
    const std::string_view raw_path = target.substr(0, target.find_first_of("?#"));
    method_ = std::string(req.method_string());
    path_ = std::string(raw_path);
    // A request body is never read as such, so the connection cannot be reused: its bytes would be
    // taken for the next request. A POST with Content-Length: 5 gets 405 and a close; one with
    // length 0 gets 405 and may keep the connection.
    const bool body_follows = !parser_->is_done();
    bool keep_alive = req.keep_alive() && !body_follows;
    head_ = req.method() == http::verb::head;

    if (req.method() != http::verb::get && !head_) return answer(405, "Method Not Allowed", keep_alive, true);
    if (body_follows) return answer(400, "Bad Request", false, true);
    if (raw_path.empty() || raw_path.front() != '/') return answer(400, "Bad Request", false, true);
    auto decoded = decode_url_path(raw_path);
    if (!decoded) return answer(400, "Bad Request", false, true);
    auto file = resolve_static_path(opts().root, *decoded);
    if (!file) return answer(404, "Not Found", keep_alive, true);

    error_code fe;
    file_.open(file->c_str(), beast::file_mode::scan, fe);
    // Taken from the open file, and promised to the client as Content-Length. A file that cannot
    // be opened or measured, or is over the limit, is answered like a missing one.
    const uint64_t size = fe ? 0 : file_.size(fe);
    if (fe || size > opts().max_file_bytes) {
      file_.close(fe);
      return answer(404, "Not Found", keep_alive, true);
    }
    report(200);
    keep_alive_ = keep_alive;
    out_ = header(200, static_content_type(*file), size, keep_alive);
    // Counts the file bytes still to be read. HEAD starts at 0, so the header announces the full
    // size and no body follows.
    remaining_ = head_ ? 0 : size;
    if (head_) file_.close(fe);
    fill_and_write();
  }

  std::string header(int status, std::string_view type, uint64_t length, bool keep_alive, bool allow = false) const {
    std::string h = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", status, reason(status),
                                type, length);
    if (allow) h += "Allow: GET, HEAD\r\n";
    h += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return h;
  }

  void report(int status) {
    if (opts().on_request) opts().on_request(method_, path_, status);
  }

  // An answer without a file. `parsed`: a request was read, so it is reported.
  void answer(int status, std::string_view text, bool keep_alive, bool parsed = false) {
    // Reporting happens before the answer is written, so on_request learns the chosen status, not
    // whether the client received it.
    if (parsed) report(status);
    keep_alive_ = keep_alive;
    out_ = header(status, "text/plain; charset=utf-8", text.size(), keep_alive, status == 405);
    if (!head_) out_.append(text);
    remaining_ = 0;
    write_out();
  }

  // Tops the outgoing bytes up with the next piece of the file (the first piece goes out with
  // the header) and writes them.
  void fill_and_write() {
    // A file of 150,000 bytes goes out in pieces of 65,536, 65,536 and 18,928, the first behind
    // the header. An empty file or a HEAD answer skips this and sends the header alone.
    if (remaining_ > 0) {
      const size_t offset = out_.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, kChunkBytes));
      out_.resize(offset + want);
      error_code ec;
      const size_t got = file_.read(out_.data() + offset, want, ec);
      if (ec || got == 0) {
        // The file shrank or failed under us: the promised length cannot be kept.
        log::debug("本地文件服务读取失败: {}", ec ? ec.message() : "文件变短");
        return finish();
      }
      // A read may return less than asked. The tail is cut off and only the bytes read are
      // counted, so the next piece continues at the file's current position.
      out_.resize(offset + got);
      remaining_ -= got;
    }
    write_out();
  }

  // out_ is a member because its bytes must stay in place until the handler runs; it is changed
  // again only there. The deadline is renewed for each piece, so a large file may take longer than
  // send_limit in all.
  void write_out() {
    stream_.expires_after(opts().send_limit);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->finish();
      self->out_.clear();
      if (self->remaining_ > 0) return self->fill_and_write();
      self->answered();
    });
  }

  void answered() {
    error_code ignored;
    if (file_.is_open()) file_.close(ignored);
    // Reset for the next request on this connection: one that fails to parse never sets head_, and
    // its answer would otherwise lose its text after a HEAD.
    head_ = false;
    if (keep_alive_) return read_header();
    // Closes only the sending side: the client sees the end of the answer while drain() can still
    // read.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    if (drained_ >= kMaxDrainedBytes || server_->stopping) return finish();
    // Set on the first pass only, so kDrainLimit bounds the whole drain and not each read. With
    // full reads of 16,384 bytes the size cap is reached after 64 of them.
    if (drained_ == 0) stream_.expires_after(kDrainLimit);
    if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(asio::buffer(*drain_buffer_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->finish();
      self->drained_ += n;
      self->drain();
    });
  }

  // Every path that ends a connection comes through here, and the flag makes a second call
  // harmless. Erasing the map entry does not destroy the object: the map holds a weak pointer, and
  // the caller still holds a strong one.
  void finish() {
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    if (file_.is_open()) file_.close(ignored);
    stream_.close();
    server_->connections.erase(id_);
  }

  LoopbackFileServer::Impl* server_;
  beast::tcp_stream stream_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  beast::file file_;
  std::string out_;
  std::string method_;
  std::string path_;
  uint64_t remaining_ = 0;
  size_t drained_ = 0;
  std::unique_ptr<std::array<char, 16384>> drain_buffer_;
  bool head_ = false;
  bool keep_alive_ = false;
  bool finished_ = false;
};

}  // namespace

// Handlers capture the Impl bare: they run only inside the I/O thread's run(), which holds the
// Impl, and those still queued when it goes are destroyed unrun with the loop.
void LoopbackFileServer::Impl::do_accept() {
  // One accept is pending at a time, and the handler starts the next as its last step. Returning
  // without that, as on stopping, ends the accept loop.
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and similar: pause briefly instead of spinning.
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](error_code e) {
        if (!e && !stopping) do_accept();
      });
      return;
    }
    // A client over the limit is accepted and closed at once, so it is not left waiting in the
    // backlog.
    if (connections.size() >= opts.max_connections) {
      error_code ignored;
      socket.close(ignored);
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const uint64_t id = next_id++;
      auto connection = std::make_shared<Connection>(this, std::move(socket), id);
      // Entered before start(), which may call finish() right away when the server is stopping and
      // then has to find the entry to erase.
      connections.emplace(id, connection);
      connection->start();
    }
    do_accept();
  });
}

// Runs on the loop thread. Once the acceptor, the timer and the connections have ended their
// operations, run() is out of work and returns, which ends the thread.
void LoopbackFileServer::Impl::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // Closing ends each connection's pending operation; the connection leaves the map then.
  auto open = connections;
  // Walks a copy of the map, so an entry erased by finish() cannot invalidate the iteration.
  for (auto& [id, weak] : open)
    if (auto c = weak.lock()) c->close();
}

LoopbackFileServer::LoopbackFileServer(LoopbackFileServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
}

LoopbackFileServer::~LoopbackFileServer() { stop(); }

void LoopbackFileServer::start() {
  Impl& s = *impl_;
  if (s.started) throw std::runtime_error("the loopback file server was started already");
  std::error_code fe;
  if (!fs::is_directory(s.opts.root, fe)) throw std::runtime_error("cannot serve " + s.opts.root.string());
  error_code ec;
  // Port 0 lets the system pick a free port; the number is read back after the bind and is what
  // port() returns.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on 127.0.0.1: " + ec.message());
  s.port = s.acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  s.do_accept();
  s.started = true;
  s.thread.start(s.opts.thread_name, [impl = impl_] {
    for (;;) {
      try {
        // An exception from a handler leaves run() but does not stop the loop, so calling run()
        // again carries on with the remaining handlers. A normal return means the server was
        // stopped.
        impl->ioc.run();
        break;
      } catch (const std::exception& e) {
        log::error("本地文件服务事件循环异常: {}", e.what());
      }
    }
  });
}

uint16_t LoopbackFileServer::port() const { return impl_->port.load(); }

bool LoopbackFileServer::running() const { return impl_->started && !impl_->stopping && impl_->thread.alive(); }

bool LoopbackFileServer::stop(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.started) return true;
  // Only the first call posts the closing work; later calls just wait again. It is posted because
  // the connection map belongs to the loop thread.
  if (!s.stopping.exchange(true)) asio::post(s.ioc, [impl = impl_.get()] { impl->close_all(); });
  // True means the thread has ended within the limit. A server that was never started also counts
  // as stopped.
  if (s.thread.join_for(limit)) return true;
  // Something holds the loop up: it is left to end alone, its handlers dropped unrun.
  s.ioc.stop();
  return false;
}

}  // namespace orvalis::net
