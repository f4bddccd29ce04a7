/*
 * Loads OpenCC at run time and converts text through its C functions. opencc_api fills a table of
 * function pointers for a library, and each OpenCcConverter opens one handle through that table,
 * converts with it and closes it when destroyed. Loading, opening and conversion failures all
 * surface as OpenCcError.
 */
#include "services/transcript/opencc_library.h"

#include <memory>

#include "core/log.h"
#include "platform/dynamic_library.h"

namespace orvalis {
namespace {

OpenCcApi resolve(const DynamicLibrary& lib) {
  OpenCcApi api;
  lib.get("opencc_open", api.open);
  lib.get("opencc_close", api.close);
  lib.get("opencc_convert_utf8", api.convert_utf8);
  lib.get("opencc_convert_utf8_free", api.convert_utf8_free);
  lib.get("opencc_error", api.error);
  return api;
}

// OpenCC's failed open is (opencc_t)-1, not null.
bool failed(opencc_t handle) { return handle == reinterpret_cast<opencc_t>(-1) || handle == nullptr; }

// Falls back to a fixed text, so the exception has a message even when OpenCC gives none.
std::string last_error(const OpenCcApi& api) {
  const char* e = api.error ? api.error() : nullptr;
  return e && *e ? e : "unknown error";
}

}  // namespace

const OpenCcApi& opencc_api(const std::string& library) {
  try {
    return function_table<OpenCcApi>(library, resolve,
                                     [&library](const OpenCcApi&) { log::debug("[转录] 已加载 OpenCC: {}", library); });
  } catch (const DynamicLibraryError& e) {
    // Rethrown as OpenCcError, so callers have one type to catch.
    throw OpenCcError(std::string("无法加载 OpenCC: ") + e.what());
  }
}

OpenCcConverter::OpenCcConverter(const std::string& config, const std::string& library)
    : api_(opencc_api(library)), handle_(api_.open(config.c_str())) {
  // A throwing constructor skips the destructor, so close is never called on a failed handle.
  if (failed(handle_)) throw OpenCcError(config + ": " + last_error(api_));
}

OpenCcConverter::~OpenCcConverter() { api_.close(handle_); }

std::string OpenCcConverter::convert(const std::string& text) const {
  if (text.empty()) return text;
  // OpenCC hands back a C string of its own, freed by its own function.
  std::unique_ptr<char, void (*)(char*)> out(api_.convert_utf8(handle_, text.data(), text.size()),
                                            api_.convert_utf8_free);
  if (!out) throw OpenCcError(last_error(api_));
  // The text is copied into the returned string before out frees OpenCC's buffer.
  return out.get();
}

}  // namespace orvalis
