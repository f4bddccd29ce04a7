/*
 * Binds call names to methods of the answer, background and question services. Handlers that
 * extract or generate run the registry's start function first, then pass the call's positional
 * arguments to the service and return its result. Changing intervals and cancelling skip that
 * start.
 */
#include "services/ai/register_ai_calls.h"

#include "services/ai/ai_answer_service.h"
#include "services/ai/ai_background_service.h"
#include "services/ai/ai_qa_service.h"

namespace orvalis {

using namespace std::chrono_literals;

void register_ai_calls(CallRegistry& r, const std::shared_ptr<AIAnswerService>& answer,
                       const std::shared_ptr<AIBackgroundService>& background, const std::shared_ptr<AIQAService>& qa) {
  using A = AIAnswerService;
  using B = AIBackgroundService;
  using Q = AIQAService;
  // Handlers capture this function object by value, so it stays usable after register_ai_calls
  // returns.
  auto start = r.runtime_start_fn();
  r.def("extract_student_background", background, [start](B& b, const PageArgs&) {
    start(false, false);
    return b.extract_student_background();
  });
  r.def("extract_question", answer, [start](A& s, const PageArgs&) {
    start(false, false);
    return s.extract_question();
  });
  // The next call is bound to the answer service but also reaches the background service. The weak
  // pointer keeps the handler from extending that service's life; once it is gone, only the answer
  // service gets its interval.
  std::weak_ptr<B> bg = background;
  r.def("set_auto_extract_intervals", answer, [bg](A& s, const PageArgs& a) {
    if (auto b = bg.lock()) b->set_auto_extract_interval(seconds_d(a.number(0)));
    s.set_auto_extract_interval(seconds_d(a.number(1)));
  });
  r.def("generate_answer", answer, [start](A& s, const PageArgs& a) {
    start(false, false);
    return s.generate_answer(a.text(0));
  });
  r.def("generate_answer_for_question", answer, [start](A& s, const PageArgs& a) {
    start(false, false);
    return s.generate_answer_for_question(a.text(0), a.text(1), a.value(2));
  });
  r.def("extract_background_from_danmaku", background, [start](B& b, const PageArgs& a) {
    start(false, false);
    return b.extract_background_from_danmaku(a.text(0), a.value(1));
  });
  r.def("generate_answer_for_message", answer, [start](A& s, const PageArgs& a) {
    start(false, false);
    return s.generate_answer_for_message(a.text(0), a.text(1), a.value(2));
  });
  r.def("cancel_answer_requests", answer, [](A& s, const PageArgs&) { s.cancel_answer_requests(); });
  r.def("generate_ai_qa_answer", qa, [start](Q& s, const PageArgs& a) {
    start(false, false);
    return s.generate_ai_qa_answer(a.text(0), a.optional_text(1).value_or("viewer"));
  });
  // The step holds a shared pointer, so the answer service still exists when the step runs.
  r.exit_step({ExitOrder::CancelAnswerRequests, "取消回答请求", 50ms,
               [answer] { answer->cancel_answer_requests(); }, {}, {}, {}});
}

}  // namespace orvalis
