#pragma once
// Small encodings used across the system: UUID v4, MD5, Base64, gzip, SHA-1 hex.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

// Random UUID version 4, lower-case canonical text (8-4-4-4-12).
std::string uuid4();

// 64 pseudo-random bits from this thread's generator, seeded from the system once per thread.
// For names and ids only, never for secrets.
std::uint64_t random_u64();

std::string md5_hex(std::string_view data);           // lower-case hex
std::string sha1_hex_upper(std::string_view data);    // upper-case hex, no separators
std::string hex_lower(std::string_view bytes);

std::string base64_encode(std::string_view data);
// Standard alphabet with padding; whitespace is not accepted. Nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);

class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// gzip stream (RFC 1952) of data.
std::string gzip_compress(std::string_view data, int level = 6);
// Inflates a gzip stream. Throws GzipError on malformed data, on a truncated stream, or when
// the output would exceed max_output bytes (a guard against decompression bombs).
std::string gzip_decompress(std::string_view data, size_t max_output = 64u << 20);

}  // namespace orvalis
