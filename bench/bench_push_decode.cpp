// Douyin push frames to comment records: our direct-way decoder (parse, inflate with its cap,
// parse, records with their fields and log line) against the bare work on the same frames
// (ParseFromString of the frame, inflate, ParseFromString of the response and of each chat).
// Frames per second; each frame holds 20 chat messages.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/encoding.h"
#include "core/log.h"
#include "services/douyin/douyin.pb.h"
#include "services/douyin/push_decoder.h"

namespace {

using namespace orvalis;

constexpr int FRAMES = 64;
constexpr int CHATS_PER_FRAME = 20;

const std::vector<std::string>& frames() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int f = 0; f < FRAMES; ++f) {
      ::douyin::Response response;
      for (int i = 0; i < CHATS_PER_FRAME; ++i) {
        ::douyin::ChatMessage chat;
        chat.mutable_common()->set_createtime(1700000000 + f);
        auto* user = chat.mutable_user();
        user->set_id(1000000 + i);
        user->set_shortid(2000000 + i);
        user->set_nickname("直播间的观众" + std::to_string(i));
        user->set_secuid("MS4wLjABAAAA" + std::to_string(i));
        user->mutable_avatarthumb()->add_urllist("https://p3.example/aweme/100x100/" + std::to_string(i) + ".jpeg");
        chat.set_content("主播这个怎么卖，有优惠吗？" + std::to_string(f * CHATS_PER_FRAME + i));
        auto* m = response.add_messageslist();
        m->set_method("WebcastChatMessage");
        m->set_msgid(7000000000000000000LL + f * CHATS_PER_FRAME + i);
        m->set_payload(chat.SerializeAsString());
      }
      ::douyin::PushFrame frame;
      frame.set_seqid(f);
      frame.set_payloadencoding("gzip");
      frame.set_payload(gzip_compress(response.SerializeAsString()));
      out.push_back(frame.SerializeAsString());
    }
    return out;
  }();
  return all;
}

void quiet() {
  log::set_stderr_enabled(false);
  const_cast<log::Channel&>(log::main()).set_level(log::Level::Warning);
}

void BM_push_decode_ours(benchmark::State& state) {
  quiet();
  const auto& all = frames();
  size_t records = 0;
  for (auto _ : state) {
    for (const auto& f : all) records += douyin::parse_direct_frame(f, 1700000000000).records.size();
  }
  benchmark::DoNotOptimize(records);
  state.SetItemsProcessed(state.iterations() * all.size());
  state.counters["comments/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_push_decode_ours)->Unit(benchmark::kMicrosecond);

void BM_push_decode_bare(benchmark::State& state) {
  const auto& all = frames();
  size_t chats = 0;
  for (auto _ : state) {
    for (const auto& f : all) {
      ::douyin::PushFrame frame;
      frame.ParseFromString(f);
      ::douyin::Response response;
      response.ParseFromString(gzip_decompress(frame.payload()));
      for (const auto& m : response.messageslist()) {
        ::douyin::ChatMessage chat;
        chat.ParseFromString(m.payload());
        chats += !chat.content().empty();
      }
    }
  }
  benchmark::DoNotOptimize(chats);
  state.SetItemsProcessed(state.iterations() * all.size());
  state.counters["comments/s"] = benchmark::Counter(static_cast<double>(chats), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_push_decode_bare)->Unit(benchmark::kMicrosecond);

}  // namespace
