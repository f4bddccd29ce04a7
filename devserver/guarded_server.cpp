/*
 * Runs HTTP connections against absolute deadlines by handing the library a stream of its own.
 * process_and_close_socket loops over the requests of one connection: it waits for a first byte,
 * starts the header deadline, and lets the library read and answer through the DeadlineStream.
 * Handlers reach that stream through a thread-local pointer to switch to the body deadline or to
 * ask for the connection to end. Waits also watch the listening socket, so that a stopping server
 * does not wait for idle clients.
 */
#include "devserver/guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orvalis::devserver {

namespace {

using Clock = std::chrono::steady_clock;
// The longest a blocked wait takes to notice that the server is stopping.
constexpr auto POLL_SLICE = std::chrono::milliseconds(100);

// On failure ip and port keep the caller's values. The numeric flags avoid a name lookup, which
// could block the worker.
void endpoint_of(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST] = {0}, serv[NI_MAXSERV] = {0};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const ConnectionLimits& limits, const std::atomic<socket_t>& listener)
      : sock_(sock), limits_(limits), listener_(listener) {}

  // Waits for the next request's first byte, at most the idle limit or until the server stops.
  bool wait_for_request() {
    // Bytes of a following request may already sit in the buffer, where poll on the socket would
    // not show them.
    if (begin_ < end_) return true;
    return wait(POLLIN, Clock::now() + limits_.idle);
  }
  void begin_request() {
    started_ = Clock::now();
    deadline_ = started_ + limits_.header;
    close_requested_ = false;
  }
  // Until a handler calls this, the header deadline goes on covering reads of the body as well.
  void headers_complete() { deadline_ = Clock::now() + limits_.body; }
  void close_after_answer() { close_requested_ = true; }
  bool close_requested() const { return close_requested_; }
  Clock::time_point started() const { return started_; }

  bool is_readable() const override { return begin_ < end_ || const_cast<DeadlineStream*>(this)->wait(POLLIN, deadline_); }
  bool is_writable() const override {
    return const_cast<DeadlineStream*>(this)->wait(POLLOUT, Clock::now() + limits_.write);
  }

  // Refills the buffer only when it is empty. The wait runs to the fixed deadline, so bytes that
  // trickle in do not extend it. A result of 0 means that the peer has closed.
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait(POLLIN, deadline_)) return -1;
      ssize_t n;
      do n = ::recv(sock_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Each call gets a fresh write limit and may send only part of the data; the count tells the
  // caller how much went out.
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // Polls in short slices so that a stopping server is noticed.
  bool wait(short events, Clock::time_point until) {
    for (;;) {
      if (listener_ == INVALID_SOCKET) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // Less than a full millisecond left rounds down to 0 and counts as expired.
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(POLL_SLICE)).count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      // A hang-up or error counts as ready, so that the recv or send that follows reports it.
      if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  socket_t sock_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listener_;
  char buf_[4096];
  size_t begin_ = 0, end_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point deadline_ = Clock::now();
  bool close_requested_ = false;
};

// One worker thread serves one connection at a time, so this identifies the current one. It is
// null outside a connection, and the static methods then do nothing or answer with the present
// time.
thread_local DeadlineStream* current_stream = nullptr;

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  // Copied so that the lambda does not refer to this object. The library takes ownership of the
  // pool.
  auto workers = limits_.workers;
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

void GuardedServer::headers_complete() {
  if (current_stream) current_stream->headers_complete();
}

void GuardedServer::close_after_answer() {
  if (current_stream) current_stream->close_after_answer();
}

std::chrono::steady_clock::time_point GuardedServer::request_started() {
  return current_stream ? current_stream->started() : Clock::now();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  {
    DeadlineStream strm(sock, limits_, svr_sock_);
    current_stream = &strm;
    for (size_t n = 0; n < limits_.requests_per_connection; ++n) {
      if (!strm.wait_for_request()) break;
      strm.begin_request();
      bool closed = false;
      // The second argument tells the library that this is the last request allowed, so that its
      // answer can announce the close.
      ret = process_request(strm, n + 1 == limits_.requests_per_connection, closed, nullptr);
      if (!ret || closed || strm.close_requested()) break;
    }
    // Cleared before strm goes out of scope, since the worker thread lives on and would keep a
    // dangling pointer.
    current_stream = nullptr;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace orvalis::devserver
