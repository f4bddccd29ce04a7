#include "support/fake_page_answers.h"

namespace orvalis::testing {

void answer_location_and_bridge(host::FakeWebviewHost& host) {
  // The handler lives in the host: it must not hold the host itself.
  auto* h = &host;
  host.set_eval_handler([h](const host::WindowId& id, const std::string& script) -> std::optional<host::EvalResult> {
    if (script == "window.location.href") {
      auto st = h->window_state(id);
      return host::EvalResult::success(st ? st->url : "");
    }
    if (script.find("typeof window.orvalis") != std::string::npos) return host::EvalResult::success(true);
    return std::nullopt;
  });
}

}  // namespace orvalis::testing
