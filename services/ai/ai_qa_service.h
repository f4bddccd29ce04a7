#pragma once
// Free questions typed by the host into the AI Q&A box: a workflow answers them, the growing
// answer streams to the frontend, and the question with its answer is stored on the product
// server. The transcript plays no part.
//
// Threading: several answers may run at once, each on its caller's thread.
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/signal.h"
#include "services/ai/ai_common.h"
#include "services/ai/dify_client.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/product_api.h"
#include "services/cloud/session_service.h"
#include "services/common/event_sink.h"

namespace orvalis {

class AIQAService : public AIWorkflowService {
 public:
  AIQAService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth, std::shared_ptr<SessionService> session,
              Clock& clock = system_clock(), DifySource source = {});

  // A shared stop event; none unless the composition gives one.
  void set_stop_event(std::shared_ptr<Signal> stop);

  // Frontend call.
  std::string generate_ai_qa_answer(const std::string& question, const std::string& view_type = "viewer");

 private:
  void store(const std::string& question, const std::string& answer, const std::string& view_type);

  std::mutex mu_;
  std::shared_ptr<Signal> stop_;
};

}  // namespace orvalis
