#pragma once
// Internal to net/: one client connection's shared state, seen by the client's own calls, and the
// factories of its two kinds (plain and TLS), each compiled in a translation unit of its own.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "core/threads.h"
#include "net/ws_client.h"

namespace orvalis {

// Shared state of one connection; the I/O thread keeps it alive until its last handler ran.
struct WsClient::Impl {
  virtual ~Impl() = default;
  boost::asio::io_context io;
  WsClientOptions options;
  BackgroundThread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  size_t inbox_bytes = 0;
  bool read_paused = false;  // the inbox is full: reading resumes once receive() takes some
  uint64_t pongs = 0;
  std::optional<WsError> ended;  // set once the read loop stopped
  bool open = false;

  struct PendingWrite {
    std::string data;
    bool binary;
    std::shared_ptr<std::promise<void>> done;
  };
  std::deque<PendingWrite> writes;  // I/O thread only
  bool writing = false;             // I/O thread only

  virtual void start_connect(const WsUrl& url, const Headers& headers, std::shared_ptr<std::promise<void>> done) = 0;
  virtual void start_write() = 0;
  virtual void start_close(std::shared_ptr<std::promise<void>> done) = 0;
  virtual void start_ping() = 0;
  virtual void read_loop() = 0;
  virtual void drop() = 0;   // closes the socket at once (I/O thread)
  virtual void reset() = 0;  // drops the socket with a reset instead of a FIN (I/O thread)

  void finish(WsError error) {
    {
      std::lock_guard lk(mu);
      if (!ended) ended = std::move(error);
      open = false;
    }
    cv.notify_all();
  }
  // False when the inbox is full and reading pauses.
  bool deliver(WsMessage m) {
    bool more;
    {
      std::lock_guard lk(mu);
      inbox_bytes += m.data.size();
      inbox.push_back(std::move(m));
      more = inbox_bytes < options.max_buffered_bytes;
      read_paused = !more;
    }
    cv.notify_all();
    return more;
  }
  void fail_writes(const WsError& e) {
    for (auto& w : writes) w.done->set_exception(std::make_exception_ptr(e));
    writes.clear();
  }
};

namespace ws_client_detail {

// What a failed read or write means to the caller.
WsError to_ws_error(const boost::system::error_code& ec, const char* what);

std::shared_ptr<WsClient::Impl> make_plain_connection(const WsClientOptions& options);
// Throws when the TLS context cannot be set up (a certificate file that does not load).
std::shared_ptr<WsClient::Impl> make_tls_connection(const WsClientOptions& options);

}  // namespace ws_client_detail

}  // namespace orvalis
