/*
 * Adapts the program's own WebSocket client to tests by turning its exceptions into return values.
 * connect builds a URL and headers from the options and hands over a connected client, or null
 * with the reason. Messages are consumed as they are read, so read, wait_closed and read_events on
 * one client take from the same stream.
 */
#include "support/ws_test_client.h"

#include "net/ws_client.h"

namespace orvalis::testing {

WsTestClient::WsTestClient(std::unique_ptr<WsClient> client) : client_(std::move(client)) {}
WsTestClient::~WsTestClient() = default;

std::unique_ptr<WsTestClient> WsTestClient::connect(const WsTestClientOptions& o, std::string* error,
                                                    int* http_status) {
  std::string name = o.tls ? o.verify_name : o.host_header;
  // An IPv6 literal needs brackets, or its colons would run into the port: "::1" with port 8765
  // becomes "[::1]:8765".
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  const std::string url = std::string(o.tls ? "wss://" : "ws://") + name + ":" + std::to_string(o.port) + "/";
  WsClientOptions options;
  options.connect_timeout = o.limit;
  options.write_timeout = o.limit;
  options.connect_address = o.address;
  options.receive_buffer_bytes = o.receive_buffer;
  options.max_buffered_bytes = o.max_buffered_bytes;
  options.extra_ca_file = o.ca_file;
  options.pinned_certificate_file = o.pinned_cert_file;
  WsClient::Headers headers;
  if (o.origin) headers.emplace_back("Origin", *o.origin);
  try {
    auto client = WsClient::connect(url, headers, options);
    if (http_status) *http_status = 101;
    return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(client)));
  } catch (const WsError& e) {
    if (error) *error = e.what();
    // A refused upgrade reports its HTTP status here; the handler below leaves *http_status as the
    // caller set it.
    if (http_status) *http_status = e.http_status();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return nullptr;
}

std::optional<std::string> WsTestClient::read(std::chrono::milliseconds limit) {
  try {
    // A timeout falls through to the same empty result as an ended connection, so callers cannot
    // tell them apart.
    if (auto m = client_->receive(limit)) return std::move(m->data);
  } catch (const WsError&) {
  }
  return std::nullopt;
}

bool WsTestClient::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    while (std::chrono::steady_clock::now() < deadline) client_->receive(deadline - std::chrono::steady_clock::now());
  } catch (const WsError&) {
    return true;
  }
  return false;
}

bool WsTestClient::send(const std::string& text) {
  try {
    client_->send_text(text);
    return true;
  } catch (const WsError&) {
    return false;
  }
}

bool WsTestClient::ping_and_wait_pong(std::chrono::milliseconds limit) {
  const bool pong = client_->ping(limit);
  // Dropped whether or not the pong came, so the client is of no further use.
  client_->abort();
  return pong;
}

void WsTestClient::close() { client_->close(std::chrono::milliseconds(2000)); }

void WsTestClient::drop() { client_->abort(); }

std::vector<json> read_events(WsTestClient& ws, const std::string& type, size_t n, std::chrono::milliseconds limit) {
  std::vector<json> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    // Short reads let the loop recheck n and the overall limit about five times a second.
    auto text = ws.read(std::chrono::milliseconds(200));
    if (!text) continue;
    auto event = json::parse(*text);
    if (event["type"] == type) out.push_back(event["data"]);
  }
  return out;
}

}  // namespace orvalis::testing
