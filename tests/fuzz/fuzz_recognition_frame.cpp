// The recognition server frame: any bytes give a frame or a ProtocolError, never more JSON
// nesting than the entry point allows; a frame built to the wire format reads back its fields.
#include <zlib.h>

#include "core/encoding.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "services/audio/recognition_protocol.h"

using namespace orvalis;

namespace {

void put_be32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  if (mode & 1) {
    try {
      auto r = _parse_response(in.rest());
      if (r.payload) FUZZ_CHECK(json_depth(*r.payload) <= JsonLimits{}.max_depth);
    } catch (const ProtocolError&) {
    }
    return 0;
  }
  // A full server response or an error frame, gzip or plain, built as the service sends it.
  const bool error = mode & 2, compressed = mode & 4, last = mode & 8;
  const int32_t number = static_cast<int32_t>(in.u32());
  const std::string text = in.rest();
  const std::string body = compressed ? gzip_compress(text) : text;
  std::string frame{char(0x11), char(error ? 0xF0 : (0x90 | 0x01 | (last ? 0x02 : 0))),
                    char(0x10 | (compressed ? 0x01 : 0x00)), char(0)};
  put_be32(frame, static_cast<uint32_t>(number));  // the sequence, or the error code
  put_be32(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  auto r = _parse_response(frame);
  if (error) {
    FUZZ_CHECK(r.code == number);
  } else {
    FUZZ_CHECK(r.sequence == number);
    FUZZ_CHECK(r.is_last == last);
  }
  auto expected = parse_outside_json(text);
  FUZZ_CHECK(r.payload.has_value() == expected.has_value());
  if (expected) FUZZ_CHECK(*r.payload == *expected);
  return 0;
}
