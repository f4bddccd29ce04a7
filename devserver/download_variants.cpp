/*
 * Serves installer files with optional distortions of headers, length and speed. The handler
 * resolves the name inside the files directory, turns the query into limits on a Body, and hands
 * that Body to a content provider that the HTTP library calls repeatedly. Both the fixed-length
 * and the chunked form send through send_piece, which reads one slice of the file and does the
 * throttling.
 */
#include "devserver/download_variants.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "devserver/static_files.h"

namespace orvalis::devserver {

namespace {

// Works byte by byte, so a space becomes %20 and a UTF-8 character of three bytes becomes three
// escapes. The unsigned char keeps bytes above 127 from giving a negative index into hex.
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A missing, unreadable or too large number gives 0, which the caller turns into an empty body for
// truncate and the minimum rate for rate.
size_t number_param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return 0;
  try {
    return static_cast<size_t>(std::stoull(req.get_param_value(name)));
  } catch (...) {
    return 0;
  }
}

// Held by shared_ptr because the provider runs after the handler has returned, and the lambda that
// holds it must be copyable, which an ifstream is not.
struct Body {
  std::ifstream in;
  size_t size = 0;
  size_t limit = 0;    // bytes actually sent (truncate), else size
  size_t rate = 0;     // bytes per second; 0: as fast as possible
  size_t sent = 0;     // the chunked form's own count (it gets no offset)
};

// Sends the next piece of the body at `offset` (at most a twentieth of a second's worth when
// throttled); the bytes sent, 0 when nothing could be.
size_t send_piece(Body& b, size_t offset, httplib::DataSink& sink) {
  if (offset >= b.limit) return 0;  // truncated: the connection goes without the rest
  std::array<char, 64 * 1024> buf{};
  size_t want = std::min(buf.size(), b.limit - offset);
  if (b.rate > 0) {
    // At 1024 bytes per second a piece is 51 bytes every 50 ms, about 1020 a second. The floor of
    // 1 keeps a piece from being empty.
    want = std::min(want, std::max<size_t>(b.rate / 20, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A read that ran into the end of the file leaves the stream failed, and reads would go on
  // failing until the flags are cleared.
  b.in.clear();
  b.in.seekg(static_cast<std::streamoff>(offset));
  b.in.read(buf.data(), static_cast<std::streamsize>(want));
  auto n = b.in.gcount();
  if (n <= 0 || !sink.write(buf.data(), static_cast<size_t>(n))) return 0;
  return static_cast<size_t>(n);
}

}  // namespace

void install_download_variants(GuardedServer& server, const std::filesystem::path& files_dir) {
  server.Get(R"(/api/downloads/(.+))", [files_dir](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    auto file = resolve_static_path(files_dir, name);
    std::error_code ec;
    auto size = file ? std::filesystem::file_size(*file, ec) : 0;
    auto body = std::make_shared<Body>();
    if (file && !ec) body->in.open(*file, std::ios::binary);
    if (!file || ec || !body->in) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    body->size = static_cast<size_t>(size);
    body->limit = body->size;
    if (req.has_param("truncate")) body->limit = std::min(body->size, number_param(req, "truncate"));
    if (req.has_param("rate")) body->rate = std::max(MIN_DOWNLOAD_RATE, number_param(req, "rate"));

    std::string shown = req.get_param_value("folder") + name;
    // A quote would end the quoted filename early, and a line break would break the header line.
    std::erase_if(shown, [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"'; });
    const std::string disposition = req.get_param_value("disposition");
    if (disposition == "plain") res.set_header("Content-Disposition", "attachment; filename=\"" + shown + "\"");
    if (disposition == "extended")
      res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + percent_encode(shown));
    res.set_header("Cache-Control", "no-store");

    if (req.get_param_value("length") == "none") {
      res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
        // Reaching the limit ends the chunks properly, so with truncate this form gives a shorter
        // but complete body, not a broken one.
        if (body->sent >= body->limit) {
          sink.done();
          return true;
        }
        size_t n = send_piece(*body, body->sent, sink);
        body->sent += n;
        return n > 0;
      });
      return;
    }
    // The full size is announced even when limit is smaller; at the limit send_piece returns 0,
    // and the false result makes the library give up the connection.
    res.set_content_provider(body->size, "application/octet-stream",
                             [body](size_t offset, size_t, httplib::DataSink& sink) { return send_piece(*body, offset, sink) > 0; });
  });
}

}  // namespace orvalis::devserver
