#pragma once
// An HTTP server whose connections live on deadlines rather than per-read time-outs: a request's
// line and headers must arrive within one limit and its body within another, and an idle
// keep-alive connection is closed after a third. A client that trickles bytes can therefore hold
// a worker for at most the header limit.
#include <httplib.h>

#include <chrono>

namespace orvalis::devserver {

struct ConnectionLimits {
  std::chrono::milliseconds header{5000};  // first byte of a request to the end of its headers
  std::chrono::milliseconds body{60000};   // end of the headers to the end of the body
  std::chrono::milliseconds idle{5000};    // between two requests on one connection
  std::chrono::milliseconds write{10000};  // each write of the answer
  size_t requests_per_connection = 1000;
  size_t workers = 64;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});

  // For handlers, on the connection's own thread:
  // the headers are in, the body gets its own limit.
  static void headers_complete();
  // the connection ends after this answer (used when a body is refused without being read).
  static void close_after_answer();
  // when the current request's first byte arrived.
  static std::chrono::steady_clock::time_point request_started();

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnectionLimits limits_;
};

}  // namespace orvalis::devserver
