// The loopback file server over real sockets: what a path may reach, what each answer carries,
// kept-alive and refused requests, the caps, and stopping while clients hold connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/loopback_file_server.h"
#include "support/test_support.h"

namespace orvalis::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds each wait for the server so that a hung one fails the test. It is far above the 200 ms
// idle limit used below.
constexpr auto kReadLimit = 10s;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // Expects a lower-case name. A header that is absent and one that is empty both give an empty
  // string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A plain blocking client whose every read ends within kReadLimit.
class RawClient {
 public:
  // Does not fail by itself: when the socket or the connection cannot be made, connected() says so
  // and later sends return false.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the server has closed into an error; without it SIGPIPE could end the test
      // process.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // One answer; `head`: the answer to a HEAD request, which has no body whatever its length says.
  std::optional<Response> read_response(bool head = false) {
    size_t end;
    // Reads up to the blank line that ends the header. The same read may also bring body bytes, or
    // the start of the next answer; these stay in pending_.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    std::string head_text = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // Any other start gives no response. This also catches a body sent after a HEAD answer: its
    // leftover bytes would stand in front of the next status line.
    if (status_line.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status begin at index 9.
    r.status = std::stoi(status_line.substr(9, 3));
    // With no header lines after the status line, the position starts at the end and the loop is
    // skipped.
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      // The last header line has no line break of its own, because the search above cut the text
      // just before it.
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        // If a name is repeated, the last value wins.
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next + 2;
    }
    if (head) return r;
    // A missing length counts as an empty body. Chunked answers are not decoded.
    const size_t length = std::stoul(r.header("content-length").empty() ? "0" : r.header("content-length"));
    while (pending_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = pending_.substr(0, length);
    // Removes just this body, so an answer that came in the same read is there for the next call.
    pending_.erase(0, length);
    return r;
  }

  // True when the server closed the connection (end of stream or reset) within the limit, with
  // nothing more to read.
  bool closed_by_server() {
    // Unread bytes mean that the server sent more than the test consumed, which counts as not
    // closed.
    if (!pending_.empty()) return false;
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReadLimit).count())) <= 0) return false;
    // Zero is the end of the stream and a negative result an error such as a reset. A byte that
    // does arrive is consumed and lost, so use this as the last step on a connection.
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  // Adds whatever has arrived to pending_. Time running out, a closed connection and an error all
  // give false. The limit holds for each wait, so a long answer may take longer in total.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReadLimit).count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Received but not yet consumed bytes, carried over from one answer to the next on the same
  // connection.
  std::string pending_;
};

// Each line in `extra` must bring its own line break; the one added at the end forms the blank
// line that closes the header.
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A log of the answered requests. Both sides lock, since the server's callback and the test may be
// on different threads, and get() hands out a copy that later entries cannot change.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const std::string& method, const std::string& path, int status) {
    std::lock_guard lk(mu);
    lines.push_back(method + " " + path + " " + std::to_string(status));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// A served folder beside a file that must stay out of reach.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("secret.txt", "outside");
    tmp_.write("site/index.html", "<h1>index</h1>");
    tmp_.write("site/assets/x.js", "console.log(1)");
    tmp_.write("site/assets/y.css", "body{}");
    tmp_.write("site/data.json", "{}");
    tmp_.write("site/m.wasm", "\0asm");
    tmp_.write("site/logo.svg", "<svg/>");
    tmp_.write("site/blob.bin", "bytes");
    tmp_.write("site/a b.txt", "spaced");
    tmp_.write("site/nested/deep/page.html", "<p>deep</p>");
    tmp_.write("site/nested/index.html", "<p>nested index</p>");
    tmp_.write("site/noindex/file.txt", "in a folder without index");
    // These two links lead out of the served folder although their request paths hold no "..", so
    // only resolving the link shows it. The first points at the file, the second at the parent
    // folder.
    fs::create_symlink(tmp_.path() / "secret.txt", site() / "link_out.txt");
    fs::create_directory_symlink(tmp_.path(), site() / "up");
    // The target is relative to the link's own folder, so this one resolves to site/assets/x.js.
    fs::create_symlink("x.js", site() / "assets" / "same.js");
  }

  fs::path site() const { return tmp_.path() / "site"; }

  // Takes the caps and limits from the test but always sets the root and the callback itself. The
  // callback uses the fixture, so the server must not outlive it; the tests keep it in a local
  // variable, which is destroyed first.
  std::unique_ptr<LoopbackFileServer> start(LoopbackFileServerOptions o = {}) {
    o.root = site();
    o.on_request = [this](const std::string& m, const std::string& p, int s) { seen_.add(m, p, s); };
    auto server = std::make_unique<LoopbackFileServer>(std::move(o));
    server->start();
    return server;
  }

  testing::TempDir tmp_;
  Seen seen_;
};

TEST_F(FileServerTest, AnswersByPathMethodAndType) {
  auto server = start();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact; empty with a non-200 status: only that "outside" is not in it
    std::string type;  // checked when not empty
  };
  // Targets are judged after decoding: "/%61ssets/x.js" is "/assets/x.js", and "%2e%2e" is as much
  // a step up as "..". Query and fragment play no part in finding the file. Whatever leads outside
  // gets the same 404 as a missing file, and so do a folder without an index and a name with a
  // zero byte. 400 is for a malformed escape such as "%zz" or a cut "%2", and for a target that is
  // a full address.
  const std::vector<Case> cases{
      {"GET", "/", 200, "<h1>index</h1>", "text/html; charset=utf-8"},
      {"GET", "/index.html?ws_port=8765&v=1#top", 200, "<h1>index</h1>", "text/html; charset=utf-8"},
      {"GET", "/nested/deep/page.html", 200, "<p>deep</p>", "text/html; charset=utf-8"},
      {"GET", "/nested/", 200, "<p>nested index</p>", ""},
      {"GET", "/assets/x.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/assets/y.css", 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/data.json", 200, "{}", "application/json"},
      {"GET", "/logo.svg", 200, "<svg/>", "image/svg+xml"},
      {"GET", "/blob.bin", 200, "bytes", "application/octet-stream"},
      {"GET", "/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"GET", "/assets/same.js", 200, "console.log(1)", ""},  // a link that stays inside
      {"GET", "/%61ssets/x.js", 200, "console.log(1)", ""},
      {"GET", "/../secret.txt", 404, "", ""},
      {"GET", "/assets/../../secret.txt", 404, "", ""},
      {"GET", "/%2e%2e/secret.txt", 404, "", ""},
      {"GET", "/%2E%2E/secret.txt", 404, "", ""},
      {"GET", "/assets/..%2f..%2fsecret.txt", 404, "", ""},
      {"GET", "/index.html%00.js", 404, "", ""},
      {"GET", "/assets/x.js%00.html", 404, "", ""},
      {"GET", "/link_out.txt", 404, "", ""},
      {"GET", "/up/secret.txt", 404, "", ""},
      {"GET", "/assets%5c..%5c..%5csecret.txt", 404, "", ""},
      {"GET", "/noindex/", 404, "", ""},
      {"GET", "/noindex", 404, "", ""},
      {"GET", "/missing.js", 404, "", ""},
      {"GET", "/bad%zzname", 400, "", ""},
      {"GET", "/cut%2", 400, "", ""},
      {"GET", "http://127.0.0.1/index.html", 400, "", ""},
      {"POST", "/index.html", 405, "", ""},
      {"PUT", "/assets/x.js", 405, "", ""},
      {"DELETE", "/assets/x.js", 405, "", ""},
      {"OPTIONS", "/", 405, "", ""},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because each request asks the server to close after its
    // answer.
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request(c.method, c.target, "Connection: close\r\n")));
    auto r = client.read_response();
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body) << c.target;
    }
    // Checked for every status, so an error page may not carry the outside file's text either.
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r->header("content-type"), c.type) << c.target;
    }
    // A refused method must come with the list of those that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(r->header("allow"), "GET, HEAD") << c.method;
    }
    EXPECT_EQ(r->header("connection"), "close") << c.target;
    EXPECT_TRUE(client.closed_by_server()) << c.target;
  }
}

TEST_F(FileServerTest, HeadAnswersTheLengthWithoutTheBody) {
  auto server = start();
  RawClient client(server->port());
  ASSERT_TRUE(client.send(request("HEAD", "/assets/x.js")));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // "console.log(1)" is 14 bytes long; a HEAD answer reports the length that a GET would have.
  EXPECT_EQ(head->header("content-length"), "14");
  EXPECT_EQ(head->header("content-type"), "text/javascript; charset=utf-8");
  // The next answer on the connection starts right after the header: no body was sent.
  ASSERT_TRUE(client.send(request("HEAD", "/missing")));
  // The flag is needed for the 404 as well: its length may be above zero, and waiting for that
  // body would use up the read limit.
  auto missing = client.read_response(true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  ASSERT_TRUE(client.send(request("GET", "/data.json")));
  auto get = client.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{}");
}

TEST_F(FileServerTest, KeepsTheConnectionForTheNextRequest) {
  auto server = start();
  RawClient client(server->port());
  ASSERT_TRUE(client.send(request("GET", "/assets/x.js")));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("connection"), "keep-alive");
  ASSERT_TRUE(client.send(request("GET", "/missing.js")));
  auto second = client.read_response();
  ASSERT_TRUE(second);
  // A missing file is an ordinary answer and does not cost the client its connection.
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->header("connection"), "keep-alive");
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(client.send(request("GET", "/data.json") + request("GET", "/", "Connection: close\r\n")));
  // Both answers may arrive in one read. The first call takes its own bytes and leaves the rest
  // for the second.
  auto third = client.read_response();
  auto fourth = client.read_response();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(third->body, "{}");
  EXPECT_EQ(fourth->body, "<h1>index</h1>");
  EXPECT_TRUE(client.closed_by_server());

  // HTTP/1.0 closes unless asked otherwise.
  RawClient old(server->port());
  // Neither a Host nor a Connection header is sent, and the answer still has to be a 200 with an
  // HTTP/1.1 status line.
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  auto r = old.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(old.closed_by_server());

  // Five answers over two connections, logged in the order they were given. The last two are the
  // pipelined request for "/" and the HTTP/1.0 one.
  EXPECT_EQ(seen_.get(), (std::vector<std::string>{"GET /assets/x.js 200", "GET /missing.js 404", "GET /data.json 200",
                                                   "GET / 200", "GET / 200"}));
}

TEST_F(FileServerTest, RefusesBodiesAndOversizeHeaders) {
  LoopbackFileServerOptions o;
  o.max_header_bytes = 4096;
  auto server = start(o);
  struct Case {
    std::string name, bytes;
    int status;
  };
  // The cap covers the request line as well as the header fields. A body makes a GET a bad request
  // whether it is announced by length or by chunks, while for POST the method decides first and
  // gives 405.
  const std::vector<Case> cases{
      {"header over the cap", request("GET", "/", "X-Fill: " + std::string(8000, 'a') + "\r\n"), 431},
      {"request line over the cap", request("GET", "/" + std::string(8000, 'a')), 431},
      {"GET with a body", request("GET", "/", "Content-Length: 5\r\n") + "hello", 400},
      {"GET with a chunked body", request("GET", "/", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", 400},
      {"POST with a body", request("POST", "/", "Content-Length: 5\r\n") + "hello", 405},
      {"not HTTP", "hello there\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawClient client(server->port());
    ASSERT_TRUE(client.send(c.bytes)) << c.name;
    auto r = client.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Each refusal must end the connection: body bytes left unread would otherwise be taken for
    // the start of the next request.
    EXPECT_EQ(r->header("connection"), "close") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  // A header just under the cap is still served.
  RawClient fits(server->port());
  // The whole request comes to 3045 bytes, against a cap of 4096.
  ASSERT_TRUE(fits.send(request("GET", "/", "X-Fill: " + std::string(3000, 'a') + "\r\n")));
  auto r = fits.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(FileServerTest, StreamsLargeFilesAndRefusesOnesOverTheCap) {
  std::string big(5u << 20, '\0');
  // The fixed seed gives the same bytes on each run, and random content makes a lost, repeated or
  // swapped block show up.
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  tmp_.write("site/big.bin", big);
  LoopbackFileServerOptions o;
  // 6 MiB, just above the 5 MiB file.
  o.max_file_bytes = 6u << 20;
  auto server = start(o);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(request("GET", "/big.bin")));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(r->body == big);

  LoopbackFileServerOptions small;
  small.max_file_bytes = 1u << 20;
  auto capped = start(small);
  RawClient other(capped->port());
  ASSERT_TRUE(other.send(request("GET", "/big.bin")));
  auto refused = other.read_response();
  ASSERT_TRUE(refused);
  // A file over the cap looks to the client like one that does not exist.
  EXPECT_EQ(refused->status, 404);
}

TEST_F(FileServerTest, ConnectionsOverTheCapAreClosed) {
  LoopbackFileServerOptions o;
  o.max_connections = 2;
  auto server = start(o);
  auto a = std::make_unique<RawClient>(server->port());
  RawClient b(server->port());
  // Each of the two is served, so both are counted before the third arrives.
  for (RawClient* c : {a.get(), &b}) {
    // The requests do not ask for a close, so both connections stay open and keep their places.
    ASSERT_TRUE(c->send(request("GET", "/data.json")));
    ASSERT_TRUE(c->read_response());
  }
  RawClient third(server->port());
  // The connection itself succeeds; the server then drops it without an answer, though no request
  // was sent.
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(third.closed_by_server());

  // A place freed is taken again.
  a.reset();
  bool served = testing::wait_until([&] {
    RawClient next(server->port());
    if (!next.send(request("GET", "/data.json"))) return false;
    auto r = next.read_response();
    return r && r->status == 200;
  }, 10000ms);
  EXPECT_TRUE(served);
}

TEST_F(FileServerTest, IdleConnectionsAreClosed) {
  LoopbackFileServerOptions o;
  o.idle_limit = 200ms;
  auto server = start(o);
  RawClient silent(server->port());
  EXPECT_TRUE(silent.closed_by_server());
  // Half a request counts as idle too, and so does the pause after an answer.
  RawClient half(server->port());
  // Breaks off inside the Host line, so the blank line that would complete the request never
  // comes.
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: 1"));
  EXPECT_TRUE(half.closed_by_server());
  RawClient after(server->port());
  ASSERT_TRUE(after.send(request("GET", "/")));
  ASSERT_TRUE(after.read_response());
  // The request did not ask for a close, so it is the idle limit that ends this kept-alive
  // connection.
  EXPECT_TRUE(after.closed_by_server());
}

TEST_F(FileServerTest, StopDropsOpenConnectionsWithinItsLimit) {
  // 32 MiB, meant to be well beyond what the socket buffers take in while the client reads
  // nothing.
  std::string big(32u << 20, 'b');
  tmp_.write("site/big.bin", big);
  auto server = start();
  // Read while the server runs, for the connection attempt made after the stop.
  const uint16_t port = server->port();
  EXPECT_TRUE(server->running());
  RawClient idle(port);
  RawClient half(port);
  ASSERT_TRUE(half.send("GET /index.html HTTP/1.1\r\n"));
  // A download the client does not read: the server's write is stuck on a full socket.
  RawClient stalled(port);
  ASSERT_TRUE(stalled.send(request("GET", "/big.bin")));
  RawClient kept(port);
  ASSERT_TRUE(kept.send(request("GET", "/")));
  ASSERT_TRUE(kept.read_response());

  EXPECT_TRUE(server->stop(5000ms)) << "the I/O thread did not end within the limit";
  EXPECT_FALSE(server->running());
  // The stalled client is left out of these checks: the part of the file already in its receive
  // buffer would make closed_by_server() return false.
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_TRUE(kept.closed_by_server());
  RawClient late(port);
  // Either outcome is accepted, a refused connection or one that gets no answer. The chain stops
  // at the first step that fails.
  EXPECT_FALSE(late.connected() && late.send(request("GET", "/")) && late.read_response());
  EXPECT_TRUE(server->stop(10ms)) << "a second stop only waits";
}

TEST_F(FileServerTest, StartRefusesWhatIsNotAFolder) {
  LoopbackFileServerOptions o;
  o.root = tmp_.path() / "secret.txt";
  // Built directly, because the fixture's start() would replace the root. Construction accepts a
  // bad root; it is start() that throws.
  LoopbackFileServer file(o);
  EXPECT_THROW(file.start(), std::runtime_error);
  o.root = tmp_.path() / "missing";
  LoopbackFileServer missing(o);
  EXPECT_THROW(missing.start(), std::runtime_error);
  EXPECT_FALSE(missing.running());
  // Stopping a server that never ran succeeds, so cleanup code need not know whether the start
  // worked.
  EXPECT_TRUE(missing.stop(10ms));
}

}  // namespace
}  // namespace orvalis::net
