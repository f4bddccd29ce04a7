/*
 * Runs each HTTP transfer on the caller's thread, stepping a libcurl multi handle in a poll loop
 * so that cancellation and the idle limit are checked between steps. libcurl passes header lines
 * and body bytes to two callbacks that share one Transfer with send(); a callback can only refuse
 * data, so it leaves a flag there from which send() picks the HttpError. Open connections belong
 * to the multi handle, which a keep-alive client keeps and guards with pool_mu_ for the whole
 * transfer. download() is send() with callbacks that write to a file.
 */
#include "net/http_client.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <type_traits>

#include <fmt/format.h>

#include "core/best_effort.h"
#include "core/json.h"
#include "core/strings.h"
#include "net/curl_library.h"

namespace orvalis::net {

namespace {

// How often a running transfer looks at its cancel token and idle limit.
constexpr long POLL_INTERVAL_MS = 10;

// curl_easy_setopt reads its third argument as the option's type: only a long (curl_off_t is
// a long here), or a pointer of the type the option names, may reach it.
template <class T>
void setopt(const CurlApi& api, CURL* easy, CURLoption option, T value) {
  // easy_setopt is variadic, so a plain int would compile there and be read as a long. Here
  // setopt(..., 1) is refused at compile time and 1L passes.
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                "libcurl options take a long, a curl_off_t or a pointer");
  api.easy_setopt(easy, option, value);
}

// Rounds a positive duration below one millisecond up to 1, because libcurl takes 0 as "not set":
// 0.4 ms becomes 1, not an absent limit.
long to_ms(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (d.count() > 0 && ms == 0) ms = 1;
  return static_cast<long>(ms);
}

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes of 0x80
// and above are never kept.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes several escapes: the bytes C3 A9 give "%C3%A9".
// The loop variable must stay unsigned, or c >> 4 could be a negative index into hex.
std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// State of one send() call, reached by the callbacks through their user pointer. It lives on
// send()'s stack and borrows the request, the response and the easy handle.
struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  Headers pending_headers;
  bool headers_delivered = false;
  bool callback_stopped = false;
  bool over_cap = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  uint64_t received = 0;
  uint64_t total = 0;
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;

  // Called at each body chunk and once more by send() after success; the flag lets only the first
  // call through. Headers are copied at that moment, so a trailer that follows body bytes does not
  // reach the response. A Content-Length that is absent or not a number leaves total at 0, meaning
  // unknown.
  void deliver_headers() {
    if (headers_delivered) return;
    headers_delivered = true;
    long code = 0;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp->status = static_cast<int>(code);
    resp->headers = pending_headers;
    if (auto len = resp->header("content-length")) {
      try {
        total = std::stoull(*len);
      } catch (...) {
        total = 0;
      }
    }
    if (req->on_headers) req->on_headers(resp->status, resp->headers);
  }
};

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending_headers.clear();  // a new status line (after 100-continue or a redirect)
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->pending_headers.emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return len;
}

// Returning anything but len makes libcurl end the transfer with CURLE_WRITE_ERROR;
// callback_stopped and over_cap tell send() which of the two reasons it was.
size_t on_body_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  t->deliver_headers();
  t->received += len;
  if (t->req->on_body) {
    bool go_on = false;
    try {
      // An exception from on_body must not unwind through libcurl's C frames. It is turned into a
      // stop, and the caller of send() sees Aborted.
      go_on = t->req->on_body(std::string_view(data, len));
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      t->callback_stopped = true;
      return 0;
    }
  } else {
    // Checked before appending, so the body never exceeds max_body, though it may equal it: with a
    // cap of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 stops the transfer.
    if (t->resp->body.size() + len > t->req->max_body) {
      t->over_cap = true;
      return 0;
    }
    t->resp->body.append(data, len);
  }
  if (t->req->on_progress) t->req->on_progress(t->received, t->total);
  return len;
}

// Used after send() has ruled out its own stop flags. Codes not named here, such as too many
// redirects, become Other.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpErrorKind::Connection;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Aborted;
    default:
      return HttpErrorKind::Other;
  }
}

struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

// Owns the multi handle, and with it libcurl's connection cache: keeping the Pool keeps the
// connections, destroying it closes them.
struct HttpClient::Pool {
  const CurlApi& api;
  CURLM* multi = nullptr;
  explicit Pool(const CurlApi& a) : api(a) { multi = api.multi_init(); }
  ~Pool() {
    if (multi) api.multi_cleanup(multi);
  }
};

// Replaces the value of the first match and keeps the name as first spelled: after "content-type",
// setting "Content-Type" leaves the old spelling with the new value.
HttpRequest& HttpRequest::set_header(std::string name, std::string value) {
  auto lower = to_lower(name);
  for (auto& [k, v] : headers) {
    if (to_lower(k) == lower) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw from
// dump().
HttpRequest& HttpRequest::set_json(const json& value) {
  body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return set_header("Content-Type", "application/json");
}

// Only the wanted name is lowered, since on_header_line() stores names in lower case. Of repeated
// headers, the first is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto lower = to_lower(name);
  for (auto& [k, v] : headers)
    if (k == lower) return v;
  return std::nullopt;
}

json HttpResponse::json_body() const {
  JsonFailure why = JsonFailure::None;
  if (auto j = parse_outside_json(body, {}, &why)) return std::move(*j);
  throw std::runtime_error(std::string("answer is ") + to_string(why) + " (status " + std::to_string(status) + ")");
}

std::optional<json> HttpResponse::try_json() const { return parse_outside_json(body); }

// Nothing of libcurl here: clients are made while the window is built, libcurl is opened by
// the first request.
HttpClient::HttpClient(bool keep_alive) : keep_alive_(keep_alive) {}

HttpClient::~HttpClient() = default;

// Waits for a running pooled request, because send() holds pool_mu_ to its end. For the same
// reason it must not be called from a callback of such a request: the mutex is not recursive.
void HttpClient::reset() {
  if (!keep_alive_) return;
  std::lock_guard lk(pool_mu_);
  pool_.reset();  // the next request makes a new pool
}

HttpResponse HttpClient::send(const HttpRequest& req) {
  const CurlApi& api = curl_api();
  // Declared before the guard below, so on return or throw the easy handle leaves the multi handle
  // first, then a private pool is destroyed, and the lock is released last.
  std::unique_lock<std::mutex> pool_lock;
  std::unique_ptr<Pool> own;
  CURLM* multi = nullptr;
  if (keep_alive_) {
    pool_lock = std::unique_lock(pool_mu_);
    if (!pool_) pool_ = std::make_unique<Pool>(api);
    multi = pool_->multi;
  } else {
    own = std::make_unique<Pool>(api);
    multi = own->multi;
  }
  if (!multi) throw HttpError(HttpErrorKind::Other, "curl_multi_init failed");

  CURL* easy = api.easy_init();
  if (!easy) throw HttpError(HttpErrorKind::Other, "curl_easy_init failed");
  struct EasyGuard {
    const CurlApi& api;
    CURLM* m;
    CURL* e;
    bool added = false;
    ~EasyGuard() {
      if (added) api.multi_remove_handle(m, e);
      api.easy_cleanup(e);
    }
  } guard{api, multi, easy};

  HttpResponse resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  t.api = &api;
  t.easy = easy;

  char errbuf[CURL_ERROR_SIZE] = {0};
  setopt(api, easy, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  setopt(api, easy, CURLOPT_NOSIGNAL, 1L);
  setopt(api, easy, CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf));
  // Loopback addresses are reached directly even when the environment names a proxy.
  setopt(api, easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Addresses come from settings, servers and pages: nothing but the web, redirects included
  // (no file://, gopher://, dict://...).
  setopt(api, easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(api, easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(api, easy, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(on_header_line));
  setopt(api, easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  setopt(api, easy, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(on_body_data));
  setopt(api, easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (req.timeout.count() > 0) setopt(api, easy, CURLOPT_TIMEOUT_MS, to_ms(req.timeout));
  if (req.connect_timeout.count() > 0) setopt(api, easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout));
  // Without this a 3xx is returned as the answer. With it, a sixth redirect fails the transfer.
  if (req.follow_redirects) {
    setopt(api, easy, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(api, easy, CURLOPT_MAXREDIRS, 5L);
  }
  if (!keep_alive_) setopt(api, easy, CURLOPT_FORBID_REUSE, 1L);

  auto method = to_upper(req.method);
  if (method == "GET") {
    setopt(api, easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    setopt(api, easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") setopt(api, easy, CURLOPT_POST, 1L);
    else setopt(api, easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; otherwise
    // libcurl would stop at the first NUL. The copy also lets this local end before the transfer
    // runs. For methods such as PUT the custom verb replaces the POST these options imply. A body
    // on GET or HEAD is not sent.
    const std::string& body = req.body ? *req.body : std::string();
    setopt(api, easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    setopt(api, easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list(nullptr, SlistDeleter{&api});
  auto append = [&](const std::string& line) {
    // On failure the old list is still owned and gets freed. On success next is the head of the
    // same list, so ownership is released before reset(), which would otherwise free the nodes it
    // is about to hold.
    curl_slist* next = api.slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpError(HttpErrorKind::Other, "out of memory for headers");
    header_list.release();
    header_list.reset(next);
  };
  for (auto& [k, v] : req.headers) append(k + ": " + v);
  append("Expect:");  // no 100-continue round trip for small JSON bodies
  setopt(api, easy, CURLOPT_HTTPHEADER, header_list.get());

  if (api.multi_add_handle(multi, easy) != CURLM_OK) throw HttpError(HttpErrorKind::Other, "curl_multi_add_handle failed");
  // Set only after the add succeeded, so the guard removes the handle only if it was added.
  guard.added = true;

  auto start = std::chrono::steady_clock::now();
  t.last_activity = start;
  bool connected = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  std::optional<HttpError> own_error;
  // Each round lets libcurl work, collects its result, then checks the token and the idle limit.
  // Completion is looked at first, so a transfer that finished in the same round as a cancel still
  // counts as finished.
  while (!finished) {
    int running = 0;
    CURLMcode mc = api.multi_perform(multi, &running);
    if (mc != CURLM_OK) throw HttpError(HttpErrorKind::Other, std::string("curl_multi_perform: ") + api.multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (req.cancel && req.cancel->cancelled()) {
      own_error.emplace(HttpErrorKind::Cancelled, "request cancelled");
      break;
    }
    if (req.idle_timeout.count() > 0) {
      // The idle clock starts when the connection is up, so name lookup and connecting do not
      // count. With a limit of 30 s and a connect that took 4 s, the error comes just after 34 s
      // if nothing has arrived. Only received headers and body data restart the clock; bytes sent
      // do not.
      if (!connected) {
        curl_off_t connect_us = 0;
        api.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
        if (connect_us > 0) {
          connected = true;
          t.last_activity = std::chrono::steady_clock::now();
        }
      }
      if (connected && std::chrono::steady_clock::now() - t.last_activity > req.idle_timeout) {
        own_error.emplace(HttpErrorKind::Timeout,
                          fmt::format("no data for {:.1f} s", std::chrono::duration<double>(req.idle_timeout).count()));
        break;
      }
    }
    // Returns early on socket activity; otherwise the token and the limit are looked at again
    // after POLL_INTERVAL_MS.
    api.multi_poll(multi, nullptr, 0, POLL_INTERVAL_MS, nullptr);
  }
  resp.elapsed = std::chrono::steady_clock::now() - start;

  if (own_error) {
    // A cancelled or idle connection is in an unknown state: never hand it to the next request.
    setopt(api, easy, CURLOPT_FORBID_REUSE, 1L);
    // The handle is taken out before its multi handle is destroyed, and added is cleared so the
    // guard does not touch that one again. Replacing the pool closes all its connections, not just
    // this one.
    if (keep_alive_) {
      guard.added = false;
      api.multi_remove_handle(multi, easy);
      pool_ = std::make_unique<Pool>(api);
    }
    throw *own_error;
  }
  if (result != CURLE_OK) {
    // The flags come first, since libcurl itself would report both cases merely as a write error.
    if (t.callback_stopped) throw HttpError(HttpErrorKind::Aborted, "stopped by the body callback", result);
    if (t.over_cap) throw HttpError(HttpErrorKind::Aborted, "answer body larger than allowed", result);
    // errbuf starts empty and is filled only when libcurl has details; otherwise the generic text
    // for the code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(result));
    throw HttpError(kind_of(result), text, result);
  }
  // An answer without a body, such as 204 or one to HEAD, never reached on_body_data(), so its
  // status and headers are delivered here.
  t.deliver_headers();
  long connects = 0;
  api.easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  resp.reused_connection = connects == 0;
  api.easy_getinfo(easy, CURLINFO_LOCAL_PORT, &resp.local_port);
  return resp;
}

// The state sits in shared pointers because std::function copies its lambdas: every copy must
// write to the same stream and counters, and an ofstream cannot be copied.
HttpResponse HttpClient::download(HttpRequest req, const std::filesystem::path& file) {
  auto out = std::make_shared<std::ofstream>();
  auto status = std::make_shared<int>(0);
  auto error_body = std::make_shared<std::string>();
  auto written = std::make_shared<uint64_t>(0);
  auto total = std::make_shared<uint64_t>(0);
  auto progress = req.on_progress;
  auto user_headers = req.on_headers;
  // Cleared so that send() does not report as well; progress is reported below, once a chunk has
  // been written.
  req.on_progress = nullptr;
  req.on_headers = [=](int st, const Headers& h) {
    *status = st;
    for (auto& [k, v] : h) {
      if (k == "content-length") {
        const std::string& length = v;  // clang before 16 cannot capture a structured binding
        best_effort("下载长度头无效", [&] { *total = std::stoull(length); });
      }
    }
    // Opened only once the status is known, so an error answer neither creates nor truncates the
    // file.
    if (st < 400) out->open(file, std::ios::binary | std::ios::trunc);
    if (user_headers) user_headers(st, h);
  };
  req.on_body = [=](std::string_view chunk) {
    // Error text past the limit is dropped but still accepted, so the transfer ends normally and
    // the status reaches the caller. The size is checked before appending: 65,000 bytes plus a
    // chunk of 16,384 are kept as 81,384.
    if (*status >= 400) {
      if (error_body->size() < (64u << 10)) error_body->append(chunk);
      return true;
    }
    // A file that could not be opened or written stops the transfer; send() then throws Aborted
    // and the handler below removes what was written.
    if (!out->is_open()) return false;
    out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!*out) return false;
    *written += chunk.size();
    if (progress) progress(*written, *total);
    return true;
  };
  HttpResponse resp;
  try {
    resp = send(req);
  } catch (...) {
    out->close();
    // The error_code overload keeps a failed removal from replacing the exception being rethrown.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    throw;
  }
  if (resp.status >= 400) {
    resp.body = *error_body;
    return resp;
  }
  if (!out->is_open()) out->open(file, std::ios::binary | std::ios::trunc);  // empty body
  out->close();
  // Checked after close(), which flushes the stream's buffer: a full disk may show only then.
  if (!*out) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    throw HttpError(HttpErrorKind::Other, "could not write " + file.string());
  }
  return resp;
}

std::string join_url(std::string_view base, std::string_view path) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (path.empty()) return b;
  if (path.front() != '/') b += '/';
  b += path;
  return b;
}

std::string encode_path_segment(std::string_view segment) {
  // Dots are unreserved, so percent_encode() would leave these two names as they are. A slash
  // needs no case of its own: "a/b" becomes "a%2Fb".
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return percent_encode(segment);
}

std::string encode_query_component(std::string_view text) { return percent_encode(text); }

// Continues a query the URL already has: "u?a=1" with b = "x y" gives "u?a=1&b=x%20y". Without
// parameters the URL comes back unchanged.
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out(url);
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (auto& [k, v] : params) {
    out += sep;
    out += encode_query_component(k);
    out += '=';
    out += encode_query_component(v);
    sep = '&';
  }
  return out;
}

}  // namespace orvalis::net
