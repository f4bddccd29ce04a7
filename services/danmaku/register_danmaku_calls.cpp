#include "services/danmaku/register_danmaku_calls.h"

#include "services/danmaku/danmaku_window_service.h"

namespace orvalis {

void register_danmaku_calls(CallRegistry& r, std::shared_ptr<DanmakuWindowService> danmaku_win) {
  r.def("process_window_queue", [danmaku_win](const PageArgs&) { danmaku_win->process_window_queue(); });
}

}  // namespace orvalis
