#pragma once
// A step whose failure changes nothing for the caller: a courtesy callback, a release on the way
// out, one of several independent attempts. It never throws; a failure is logged at DEBUG as
// "{what}: {error}", so nothing fails unseen.
//
// Threading: any thread.
#include <exception>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace orvalis {

template <class F>
void best_effort(std::string_view what, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    try {
      log::debug("{}: {}", what, e.what());
    } catch (...) {  // the log itself failed: nothing is left to tell
    }
  } catch (...) {
    try {
      log::debug("{}: 未知错误", what);
    } catch (...) {  // as above
    }
  }
}

}  // namespace orvalis
