// The WeChat console's comment-list answers: whatever JSON the page hands over, every record that
// comes out is a whole comment record with a text and a user, no message id comes out twice
// (within an answer or across answers, while the id set holds it), and the answer's count is the
// number of records handed on.
#include <memory>
#include <set>

#include "core/json.h"
#include "core/log.h"
#include "fuzz_support.h"
#include "host/fake/fake_webview_host.h"
#include "services/wechat/wechat_service.h"

using namespace orvalis;

namespace {

struct NullSink final : EventSink {
  void broadcast(const std::string&, const json&) override {}
  void broadcast_many(const std::vector<std::pair<std::string, json>>&) override {}
};

struct Intake {
  std::shared_ptr<host::FakeWebviewHost> host = host::FakeWebviewHost::create();
  NullSink sink;
  std::vector<json> records;
  std::set<std::string> seen_ids;
  size_t offered_ids = 0;  // an upper bound of what the service's id set holds
  WechatService service{*host, sink, [this](const json& r) { records.push_back(r); }, Os::Linux};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Intake> intake = [] {
    log::set_stderr_enabled(false);
    return std::make_unique<Intake>();  // one service across inputs, as in the program: ids persist
  }();
  auto response = parse_outside_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!response) return 0;
  size_t ids_here = 0;
  if (response->is_object() && response->contains("data") && (*response)["data"].is_object()) {
    const json& d = (*response)["data"];
    if (d.contains("msgList") && d["msgList"].is_array()) ids_here = d["msgList"].size();
  }
  // Before the service could trim its id set (after which an old id may rightly come again),
  // start over with a fresh one.
  if (intake->offered_ids + ids_here >= WechatService::MAX_PROCESSED_MSG_IDS) intake = std::make_unique<Intake>();
  intake->offered_ids += ids_here;
  intake->records.clear();
  const json answer = intake->service.on_wechat_api_response(*response);
  FUZZ_CHECK(answer.is_object() && answer.value("success", false));
  FUZZ_CHECK(answer.value("processed", -1) == static_cast<int>(intake->records.size()));
  for (const auto& r : intake->records) {
    FUZZ_CHECK(r["platform"] == "wechat");
    FUZZ_CHECK(r["content"].is_string() && !r["content"].get_ref<const std::string&>().empty());
    FUZZ_CHECK(r["user_id"].is_string() && !r["user_id"].get_ref<const std::string&>().empty());
    FUZZ_CHECK(r["avatarThumb"].is_array() && r["timestamp"].is_number_integer());
    const auto& id = r["id"].get_ref<const std::string&>();
    if (!id.empty()) FUZZ_CHECK(intake->seen_ids.insert(id).second);
  }
  return 0;
}
