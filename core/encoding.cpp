/*
 * Turns bytes into hex, Base64 and gzip, and reads the latter two back. Digests and the random
 * bytes of uuid4 both become text in hex_lower. Bad Base64 is answered with nullopt, while gzip
 * trouble throws GzipError. Only the random generator outlives a call, and each thread has its
 * own, so nothing here takes a lock.
 */
#include "core/encoding.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <random>

namespace orvalis {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the table. Byte 0xAB gives digits[10] and
  // digits[11], so "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::uint64_t random_u64() {
  // On the heap: a generator is 2.5 KB, and a thread-local object of that size is laid out and
  // cleared in every thread's static TLS block, in each of the process's threads, used or not.
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    rng = std::make_unique<std::mt19937_64>(seq);
  }
  return (*rng)();
}

std::string uuid4() {
  std::array<unsigned char, 16> b;
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t v = random_u64();
    for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (j * 8));
  }
  // Version and variant go over random bits: 0xA7 in byte 6 becomes 0x47, and 0xC5 in byte 8
  // becomes 0x85.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hex_lower(std::string_view(reinterpret_cast<char*>(b.data()), b.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string md5_hex(std::string_view data) { return hex_lower(digest(EVP_md5(), data)); }

std::string sha1_hex_upper(std::string_view data) {
  std::string h = hex_lower(digest(EVP_sha1(), data));
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

std::string base64_encode(std::string_view data) {
  // Each started group of 3 bytes takes 4 characters, so 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a zero after them, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Has to come before the checks below, which index the last two characters.
  if (text.empty()) return std::string();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Checked here because EVP_DecodeBlock itself trims surrounding whitespace.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
              (c == '=' && i >= text.size() - 2);
    if (!ok) return std::nullopt;
  }
  // "ab=c" gets past the loop but has data after its padding.
  if (text[text.size() - 2] == '=' && text.back() != '=') return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3 and pad = 2, which leaves the
  // single byte "M".
  size_t pad = (text.back() == '=') + (text[text.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string gzip_compress(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw GzipError("deflateInit2 failed");
  std::string out;
  // Room for the worst case, so one deflate call with Z_FINISH has to reach Z_STREAM_END.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw GzipError("deflate failed");
  out.resize(produced);
  return out;
}

std::string gzip_decompress(std::string_view data, size_t max_output) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw GzipError("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> buf;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR means no progress was possible; the output buffer is empty on each pass, so it
    // is the input that ran out.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw GzipError(rc == Z_BUF_ERROR ? "gzip stream truncated" : "invalid gzip data");
    }
    size_t got = buf.size() - zs.avail_out;
    // Tested before the append, so out never grows past max_output; exactly max_output bytes still
    // pass.
    if (out.size() + got > max_output) {
      inflateEnd(&zs);
      throw GzipError("gzip output exceeds limit");
    }
    out.append(buf.data(), got);
    // Input cut inside the gzip header is used up with Z_OK and no output, and is caught here.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw GzipError("gzip stream truncated");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace orvalis
