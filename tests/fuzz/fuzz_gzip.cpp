// gzip with its output cap: hostile streams inflate to at most the cap or fail; compressed
// data comes back byte for byte, and a cap below its size is refused rather than cut.
#include "core/encoding.h"
#include "fuzz_support.h"

using namespace orvalis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t cap = in.u32() % (1u << 20);
  const bool round_trip = in.byte() & 1;
  const std::string bytes = in.rest();
  if (round_trip) {
    const std::string packed = gzip_compress(bytes);
    FUZZ_CHECK(gzip_decompress(packed, bytes.size()) == bytes);
    if (!bytes.empty()) {
      bool refused = false;
      try {
        gzip_decompress(packed, bytes.size() - 1);
      } catch (const GzipError&) {
        refused = true;
      }
      FUZZ_CHECK(refused);
    }
    return 0;
  }
  try {
    const std::string out = gzip_decompress(bytes, cap);
    FUZZ_CHECK(out.size() <= cap);
  } catch (const GzipError&) {
  }
  return 0;
}
