#pragma once
// OpenCC opened on first use. Linked, it and its dictionary library are mapped into every start
// and add to every symbol lookup the loader makes before the window shows, for a conversion
// that only recognised speech needs. The transcript layer calls OpenCC's C interface through
// this table.
//
// Threading: any thread; the first call for a library loads it under a lock of its own.
#include <opencc/opencc.h>

#include <stdexcept>
#include <string>

namespace orvalis {

// The OpenCC functions the transcript layer uses, named as in the library without "opencc_".
struct OpenCcApi {
  decltype(&opencc_open) open = nullptr;
  decltype(&opencc_close) close = nullptr;
  decltype(&opencc_convert_utf8) convert_utf8 = nullptr;
  decltype(&opencc_convert_utf8_free) convert_utf8_free = nullptr;
  decltype(&opencc_error) error = nullptr;
};

// The runtime name of the OpenCC the build's headers are for.
inline constexpr const char* OPENCC_LIBRARY = "libopencc.so.1.1";

class OpenCcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The functions of the OpenCC at `library` (a soname or a path), opened on the first call that
// names it and kept for the life of the process. Throws OpenCcError when the library or one of
// its functions is missing; a later call tries again.
const OpenCcApi& opencc_api(const std::string& library = OPENCC_LIBRARY);

// One conversion configuration (e.g. "t2s.json") of the OpenCC at `library`.
// Threading: Convert may be called from any thread at once (OpenCC's converters are read-only
// once built).
class OpenCcConverter {
 public:
  // Throws OpenCcError when the library or the configuration cannot be loaded.
  explicit OpenCcConverter(const std::string& config, const std::string& library = OPENCC_LIBRARY);
  ~OpenCcConverter();
  OpenCcConverter(const OpenCcConverter&) = delete;
  OpenCcConverter& operator=(const OpenCcConverter&) = delete;

  // Throws OpenCcError when OpenCC reports a failure.
  std::string convert(const std::string& text) const;

 private:
  const OpenCcApi& api_;
  opencc_t handle_;
};

}  // namespace orvalis
