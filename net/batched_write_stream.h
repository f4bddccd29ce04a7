#pragma once
// Internal to net/: a stream layer that can gather several writes into one socket write. The
// WebSocket session sits on it (below TLS when there is TLS), so each queued message stays one
// WebSocket message of its own while a queue that drains goes out in as few writes as it can.
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace orvalis::net::detail {

// While `hold` is on, a write is copied aside and reported done at once, up to HOLD_LIMIT bytes
// in all; the first write that is not held (hold off, or over the limit) sends what was held and
// its own bytes in one gather write. The owner turns hold on only when another write of its own
// follows, and off once the peer closes (the stream's own close reply is the last write then),
// so nothing held is left behind. One write at a time, as on the stream below.
template <class NextLayer>
class BatchedWriteStream {
 public:
  static constexpr size_t HOLD_LIMIT = 64u << 10;

  using next_layer_type = NextLayer;
  using lowest_layer_type = typename NextLayer::lowest_layer_type;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit BatchedWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }

  void hold(bool on) noexcept { holding_ = on; }
  // Bytes reported written that have not reached the stream below yet.
  size_t held_bytes() const noexcept { return held_.size(); }
  // Socket writes started (gathered ones count once).
  size_t writes_started() const noexcept { return writes_started_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ++writes_started_;
    if (held_.empty()) return next_.write_some(buffers, ec);
    std::string out;
    out.swap(held_);
    const size_t n = boost::asio::buffer_size(buffers);
    boost::asio::write(next_, boost::beast::buffers_cat(boost::asio::buffer(out), buffers), ec);
    return ec ? 0 : n;
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this](auto&& h, const Buffers& b) { start_write(std::move(h), b); }, handler, buffers);
  }

 private:
  template <class Handler, class Buffers>
  void start_write(Handler&& handler, const Buffers& buffers) {
    const size_t n = boost::asio::buffer_size(buffers);
    if (holding_ && held_.size() + n <= HOLD_LIMIT) {
      const size_t at = held_.size();
      held_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, n), buffers);
      boost::asio::post(get_executor(),
                        boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, n));
      return;
    }
    ++writes_started_;
    if (held_.empty()) return next_.async_write_some(buffers, std::move(handler));
    // The held bytes move aside for the write (the caller's own stay with the caller); a write
    // that fails reports nothing of its own written.
    sending_.swap(held_);
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    boost::asio::async_write(
        next_, boost::beast::buffers_cat(boost::asio::buffer(sending_), buffers),
        boost::asio::bind_executor(ex, [this, n, h = std::move(handler)](boost::beast::error_code ec, size_t) mutable {
          sending_.clear();
          std::move(h)(ec, ec ? size_t(0) : n);
        }));
  }

  NextLayer next_;
  std::string held_;
  std::string sending_;
  size_t writes_started_ = 0;
  bool holding_ = false;
};

// The WebSocket closing handshake of a plain connection ends as on the socket below.
template <class NextLayer>
void teardown(boost::beast::role_type role, BatchedWriteStream<NextLayer>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, BatchedWriteStream<NextLayer>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace orvalis::net::detail
