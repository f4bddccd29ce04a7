// Douyin push frames to comment records, both ways, each beside the bare work on the same
// frames:
//   direct: our decoder (parse, inflate with its cap, parse, records with their fields and log
//           line) against ParseFromString of the frame, inflate, ParseFromString of the response
//           and of each chat.
//   page:   the page's Base64 text through our decoder (Base64, inflate, parse, the id set,
//           records) against Base64 decoding plus the same bare parse and inflate.
//   protobuf_only: ParseFromString of the inflated responses and their chats, nothing else:
//           what the parsing alone costs, for reading the two cases above.
// Frames per second; each frame holds 20 chat messages. The run ends with the ratio of ours to
// bare for each way.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "core/encoding.h"
#include "core/log.h"
#include "services/douyin/douyin.pb.h"
#include "services/douyin/push_decoder.h"

namespace {

using namespace orvalis;

constexpr int FRAMES = 64;
constexpr int CHATS_PER_FRAME = 20;
constexpr std::int64_t NOW_MS = 1700000000000;

struct Frames {
  std::vector<std::string> direct;     // PushFrame bytes, payload gzip
  std::vector<std::string> page;       // the same as the page hands them over: Base64 text
  std::vector<std::string> responses;  // the inflated payloads
};

const Frames& frames() {
  static const Frames all = [] {
    Frames out;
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
      out.responses.push_back(response.SerializeAsString());
      frame.set_payload(gzip_compress(out.responses.back()));
      out.direct.push_back(frame.SerializeAsString());
      out.page.push_back(base64_encode(out.direct.back()));
    }
    return out;
  }();
  return all;
}

void quiet() {
  log::set_stderr_enabled(false);
  const_cast<log::Channel&>(log::main()).set_level(log::Level::Warning);
}

// The bare chats of one inflated response.
size_t bare_chats(const std::string& response_bytes) {
  ::douyin::Response response;
  response.ParseFromString(response_bytes);
  size_t chats = 0;
  for (const auto& m : response.messageslist()) {
    ::douyin::ChatMessage chat;
    chat.ParseFromString(m.payload());
    chats += !chat.content().empty();
  }
  return chats;
}

size_t bare_frame(const std::string& frame_bytes) {
  ::douyin::PushFrame frame;
  frame.ParseFromString(frame_bytes);
  return bare_chats(gzip_decompress(frame.payload()));
}

void finish(benchmark::State& state, size_t records) {
  benchmark::DoNotOptimize(records);
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.counters["comments/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

void direct_ours(benchmark::State& state) {
  quiet();
  const auto& all = frames().direct;
  size_t records = 0;
  for (auto _ : state)
    for (const auto& f : all) records += orvalis::douyin::parse_direct_frame(f, NOW_MS).records.size();
  finish(state, records);
}

void direct_bare(benchmark::State& state) {
  const auto& all = frames().direct;
  size_t chats = 0;
  for (auto _ : state)
    for (const auto& f : all) chats += bare_frame(f);
  finish(state, chats);
}

void page_ours(benchmark::State& state) {
  quiet();
  const auto& all = frames().page;
  orvalis::douyin::PageFrameDecoder decoder;
  size_t records = 0;
  for (auto _ : state) {
    // The same frames each pass: forget their ids, or every pass after the first is all repeats.
    decoder.clear();
    for (const auto& f : all) records += decoder.decode(f, NOW_MS).size();
  }
  finish(state, records);
}

void page_bare(benchmark::State& state) {
  const auto& all = frames().page;
  size_t chats = 0;
  for (auto _ : state)
    for (const auto& f : all) chats += bare_frame(*base64_decode(f));
  finish(state, chats);
}

void protobuf_only(benchmark::State& state) {
  const auto& all = frames().responses;
  size_t chats = 0;
  for (auto _ : state)
    for (const auto& r : all) chats += bare_chats(r);
  finish(state, chats);
}

const bool registered = [] {
  for (auto [name, fn] : {std::pair{"push_decode/ours/direct", &direct_ours}, std::pair{"push_decode/bare/direct", &direct_bare},
                          std::pair{"push_decode/ours/page", &page_ours}, std::pair{"push_decode/bare/page", &page_bare},
                          std::pair{"push_decode/protobuf_only", &protobuf_only}})
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

// Ours against bare: frames per second.
int main(int argc, char** argv) {
  return orvalis::bench::run_benchmarks(argc, argv, [](const benchmark::BenchmarkReporter::Run& r) {
    auto items = r.counters.find("items_per_second");
    return items != r.counters.end() ? double(items->second) : 0.0;
  });
}
