#pragma once
// A folder served over HTTP on 127.0.0.1, for the webview's local copy of the frontend. GET and
// HEAD only; a request's path is percent-decoded and resolved with resolve_static_path, so
// nothing outside the folder is reachable. Files are streamed in chunks, never read whole.
//
// One detached I/O thread per server (it never keeps the process alive); every request is
// answered on it. start, stop, port and running may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace orvalis::net {

struct LoopbackFileServerOptions {
  std::filesystem::path root;
  std::string thread_name = "LoopbackFiles";
  // A request whose header (request line included) is longer is answered 431 and closed.
  size_t max_header_bytes = 16u << 10;
  // Connections beyond this are closed as soon as they are accepted.
  size_t max_connections = 64;
  // A connection that sends no complete request header within this (the first one, or the next
  // one on a kept-alive connection) is closed.
  std::chrono::milliseconds idle_limit{30000};
  // A write of the answer that makes no progress within this closes the connection.
  std::chrono::milliseconds send_limit{10000};
  // Larger files are answered 404.
  uintmax_t max_file_bytes = 256ull << 20;
  // Once per answered request, on the I/O thread: the method, the path as sent (without its
  // query) and the status. Must not throw.
  std::function<void(const std::string& method, const std::string& path, int status)> on_request;
};

class LoopbackFileServer {
 public:
  explicit LoopbackFileServer(LoopbackFileServerOptions options);
  // Stops as stop() does, with its default limit.
  ~LoopbackFileServer();
  LoopbackFileServer(const LoopbackFileServer&) = delete;
  LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

  // Binds a free port of 127.0.0.1 and starts the I/O thread. Throws std::runtime_error when the
  // folder is not one or nothing can listen. Once only.
  void start();
  // The bound port (0 before start).
  uint16_t port() const;
  // Started and its I/O thread still serving.
  bool running() const;
  // Stops accepting, drops every connection (open ones included) and waits for the I/O thread
  // to end at most `limit`. True when it ended within it; afterwards the thread goes on alone
  // and ends on its own. A second call only waits.
  bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvalis::net
