// The transcript processor: which segments become lines (table of the dedup, interim, flush and
// session-change cases), simplified output, viewer handling, ordered storage with retries, the
// queue workers and the file writer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/signal.h"
#include "services/common/event_sink.h"
#include "services/transcript/transcript_processor.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::TempDir;
using orvalis::testing::wait_until;

// The last member marks a segment as completed. A completed one can become a transcript line at
// once, while an interim one is held as its device's pending text until a flush or a completed
// segment replaces it.
TranscriptSegment done(std::string text, double start, double end) { return {std::move(text), start, end, true}; }
TranscriptSegment interim(std::string text, double start, double end) { return {std::move(text), start, end, false}; }

struct Fixture : ::testing::Test {
  RecordingEventSink events;
  ManualClock clock;
  // Built from the sink and the clock, so both are declared above it: members are constructed in
  // declaration order and destroyed in reverse, which makes the processor go first.
  TranscriptProcessor tp{events, clock};
  json viewer = 7;

  void SetUp() override {
    // The lambda reads the member at call time, so a test can still change the viewer in its body,
    // after SetUp has run.
    tp.set_viewer_id_fn([this] { return viewer; });
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& e : tp.full_transcript()) out.push_back(e.text);
    return out;
  }
  // Reads the texts from the recorded events instead of the processor's own list, so comparing it
  // with texts() shows that a line was both kept and sent, in the same order.
  std::vector<std::string> broadcast_texts() const {
    std::vector<std::string> out;
    for (auto& d : events.data_of("transcript_update")) out.push_back(d["text"]);
    return out;
  }
};

// One step: a batch (with an optional session number) or a flush.
struct Step {
  // The defaults let a table row give a batch alone, a batch with a session number, or an empty
  // batch with the last argument true for a flush.
  Step(std::vector<TranscriptSegment> s, std::optional<int> n = std::nullopt, bool f = false)
      : segments(std::move(s)), session(n), flush(f) {}
  std::vector<TranscriptSegment> segments;
  std::optional<int> session;
  bool flush = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> lines;  // texts of full_transcript afterwards, in order
};

TEST_F(Fixture, SegmentRulesTable) {
  // Times are seconds within a recognition session. After a last end of 20.0, a segment at 14.0 to
  // 16.0 adds no new tail and is dropped, 19.8 to 22.0 reaches past the end and is taken, and a
  // start at 2.0 counts as a new session whose times begin again. The size of the jump back does
  // not decide alone: 20 to 2 resets, yet 50 to 30 does not. A changed session number settles such
  // cases, so the same 30.0 start is then kept.
  const std::vector<Case> cases = {
      {"repeated definite utterance", {{{done("你好", 0.5, 1.2)}}, {{done("你好", 0.5, 1.2)}}}, {"你好"}},
      {"same text at other times is new", {{{done("好", 0.5, 1.2)}}, {{done("好", 1.3, 2.0)}}}, {"好", "好"}},
      {"unchanged and growing interim text is pending only",
       {{{interim("今天", 0, 0.5)}}, {{interim("今天", 0, 0.5)}}, {{interim("今天天气", 0, 0.9)}}},
       {}},
      {"flush takes the latest pending text once",
       {{{interim("今天", 0, 0.5)}}, {{interim("今天天气", 0, 0.9)}}, {{}, std::nullopt, true}, {{}, std::nullopt, true}},
       {"今天天气"}},
      {"completed segment clears pending, flush then adds nothing",
       {{{interim("今天天气", 0, 0.9)}}, {{done("今天天气好", 0, 1.1)}}, {{}, std::nullopt, true}},
       {"今天天气好"}},
      {"no new tail and too early start is dropped",
       {{{done("一", 0, 20.0)}}, {{done("二", 14.0, 16.0)}}},
       {"一"}},
      {"small overlap at the tail is taken", {{{done("一", 0, 20.0)}}, {{done("二", 19.8, 22.0)}}}, {"一", "二"}},
      {"rotation reset after a long session", {{{done("一", 0, 20.0)}}, {{done("二", 2.0, 9.0)}}}, {"一", "二"}},
      {"rotation reset from 42 s", {{{done("一", 30.0, 42.0)}}, {{done("二", 0.5, 2.1)}}}, {"一", "二"}},
      {"interim segment triggers the rotation too",
       {{{done("一", 30.0, 42.0)}}, {{interim("二", 0.5, 2.1)}}, {{done("三", 0.2, 1.0)}}},
       {"一", "三"}},
      {"without a number a short first session hides the next session's first line",
       {{{done("一", 0, 4.0)}}, {{done("二", 0.2, 1.0)}}},
       {"一"}},
      {"without a number a line at 30 s after 50 s is lost",
       {{{done("一", 0, 50.0)}}, {{done("二", 30.0, 35.0)}}},
       {"一"}},
      {"a new session number keeps the first line after a short session",
       {{{done("一", 0, 4.0)}, 1}, {{done("二", 0.2, 1.0)}, 2}},
       {"一", "二"}},
      {"a new session number keeps a line at 30 s after 50 s",
       {{{done("一", 0, 50.0)}, 1}, {{done("二", 30.0, 35.0)}, 2}},
       {"一", "二"}},
      {"within one numbered session the old rules hold",
       {{{done("一", 0, 20.0)}, 3}, {{done("一", 0, 20.0)}, 3}, {{done("二", 14.0, 16.0)}, 3}},
       {"一"}},
      {"empty and blank texts are skipped", {{{done("  ", 0, 1.0), done("", 1, 2), done(" 好 ", 2, 3)}}}, {"好"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one processor, so its lines, pending text and tracking must go before each
    // row. The sink keeps its own record and is cleared separately, or broadcast_texts() would
    // still hold the lines of earlier rows.
    tp.clear();
    events.clear();
    for (const auto& s : c.steps) {
      // A flush step ignores its segments and session number; it only turns text left pending by
      // the earlier steps into lines.
      if (s.flush) tp.flush_pending_segments();
      else tp.process_segments("mic", "主播", s.segments, s.session);
    }
    EXPECT_EQ(texts(), c.lines);
    EXPECT_EQ(broadcast_texts(), c.lines);
  }
}

TEST_F(Fixture, RotationIsLoggedWithTimes) {
  log::Capture cap;
  tp.process_segments("mic", "主播", {done("一", 0, 20.0)});
  // The start at 2.0 lies far enough behind the last end of 20.0 to count as a rotation. The
  // message gives both times with two decimals and names the device whose tracking was reset.
  tp.process_segments("mic", "主播", {done("二", 2.0, 9.0)});
  EXPECT_TRUE(cap.contains("[转录] 检测到 ASR 会话轮转: last_end=20.00s → new start=2.00s, 重置时间追踪 (device=mic)"))
      << cap.text();
}

TEST_F(Fixture, DevicesAreTrackedApartAndResetsAreScoped) {
  tp.process_segments("mic", "主播", {done("一", 0, 20.0)});
  tp.process_segments("loop", "系统", {done("甲", 1.0, 2.0)});  // other device: its own last end
  tp.process_segments("mic", "主播", {done("二", 14.0, 16.0)});  // dropped: mic's last end is 20
  EXPECT_EQ(texts(), (std::vector<std::string>{"一", "甲"}));
  // Forgets the last end of 20.0 for mic only, so the segment at 14.0 that was just dropped now
  // passes, while loop still recognises its repeated utterance.
  tp.reset_device_tracking("mic");
  tp.process_segments("mic", "主播", {done("二", 14.0, 16.0)});
  tp.process_segments("loop", "系统", {done("甲", 1.0, 2.0)});  // still known for loop
  EXPECT_EQ(texts(), (std::vector<std::string>{"一", "甲", "二"}));
  // Covers every device but leaves the transcript alone: the three lines stay, and the repeated
  // loop utterance is accepted as the fourth.
  tp.reset_tracking();
  tp.process_segments("loop", "系统", {done("甲", 1.0, 2.0)});
  EXPECT_EQ(texts().size(), 4u);
  EXPECT_EQ(tp.full_transcript()[1].speaker, "系统");
}

TEST_F(Fixture, TraditionalInputIsKeptAndSentSimplified) {
  std::vector<std::pair<json, TranscriptEntry>> stored;
  std::mutex mu;
  // Storing goes on after process_segments has returned, hence the mutex around the list and the
  // polling further down.
  tp.set_store_fn([&](const json& v, const TranscriptEntry& e) {
    std::lock_guard lk(mu);
    stored.emplace_back(v, e);
    return TranscriptStoreResult::Stored;
  });
  tp.process_segments("mic", "主播", {done("這個軟體很好用", 0, 1.0)});
  // Same utterance already simplified: same key, no second line.
  tp.process_segments("mic", "主播", {done("这个软体很好用", 0, 1.0)});
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_EQ(texts()[0], tp.to_simplified("這個軟體很好用"));
  // Guards the comparison above, which would also hold if the conversion handed its input back
  // unchanged.
  EXPECT_EQ(texts()[0].find("這"), std::string::npos);
  EXPECT_EQ(broadcast_texts(), texts());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    return stored.size() == 1;
  }));
  EXPECT_EQ(stored[0].first, 7);
  EXPECT_EQ(stored[0].second.text, texts()[0]);
}

TEST_F(Fixture, EntryAndEventShape) {
  tp.process_segments("mic", "主播", {done("你好", 0, 1.0)});
  auto e = tp.full_transcript().at(0);
  // The id is built from the viewer id, 13 digits and 7 lowercase hex digits; regex_match demands
  // that the whole string fits.
  EXPECT_TRUE(std::regex_match(e.id, std::regex("transcript_7_[0-9]{13}_[0-9a-f]{7}"))) << e.id;
  EXPECT_TRUE(std::regex_match(e.timestamp, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  auto ev = events.data_of("transcript_update").at(0);
  // The event repeats the entry's id, timestamp, speaker and text and adds the viewer. Whole
  // objects are compared, so an extra or missing key fails too.
  EXPECT_EQ(ev, (json{{"id", e.id}, {"viewer_id", 7}, {"timestamp", e.timestamp}, {"speaker", "主播"}, {"text", "你好"}}));
}

TEST_F(Fixture, WithoutViewerLinesAreBroadcastAsUnknownAndNeverStored) {
  viewer = nullptr;
  std::atomic<int> calls{0};
  tp.set_store_fn([&](const json&, const TranscriptEntry&) {
    ++calls;
    return TranscriptStoreResult::Stored;
  });
  tp.start_queue_processor();
  // One completed and one interim segment, so that the flush below takes a second line through the
  // other path; both must use the unknown viewer and skip storage.
  tp.process_segments("mic", "主播", {done("你好", 0, 1.0), interim("再见", 1, 2)});
  tp.flush_pending_segments();
  auto evs = events.data_of("transcript_update");
  ASSERT_EQ(evs.size(), 2u);
  for (auto& ev : evs) {
    EXPECT_EQ(ev["viewer_id"], "unknown");
    EXPECT_EQ(ev["id"].get<std::string>().rfind("transcript_unknown_", 0), 0u);
  }
  // The call count alone could be zero merely because a sender had not run yet; an empty backlog
  // shows that the lines were not queued at all.
  EXPECT_EQ(tp.unsent_line_count(), 0u);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(Fixture, ShuttingDownSkipsStorage) {
  log::Capture cap;
  tp.set_shutting_down_fn([] { return true; });
  // A working store function is set so that the missing upload comes from the shutdown check and
  // not from having nowhere to store.
  tp.set_store_fn([](const json&, const TranscriptEntry&) { return TranscriptStoreResult::Stored; });
  tp.process_segments("mic", "主播", {done("你好", 0, 1.0), interim("再", 1, 2)});
  tp.flush_pending_for_reconnect("mic");
  // Shutdown stops only the cloud storage: the completed line and the one flushed for the
  // reconnect both stay in the transcript, and each path logs its own message.
  EXPECT_EQ(texts().size(), 2u);
  EXPECT_EQ(tp.unsent_line_count(), 0u);
  EXPECT_TRUE(cap.contains("[转录] 应用关闭中，跳过片段云端保存"));
  EXPECT_TRUE(cap.contains("[转录] 应用关闭中，跳过重连补偿云端保存"));
}

TEST_F(Fixture, NotRunningDropsBatches) {
  tp.set_is_running_fn([] { return false; });
  // The running check comes before any handling, so the completed segment gives no line, the
  // interim one leaves no pending text, and no event of either kind is sent.
  tp.process_segments("mic", "主播", {done("你好", 0, 1.0), interim("再", 1, 2)});
  EXPECT_TRUE(texts().empty());
  EXPECT_FALSE(tp.pending_of("mic"));
  EXPECT_TRUE(events.events().empty());
}

TEST_F(Fixture, FlushForReconnectTakesOneDevice) {
  tp.process_segments("mic", "主播", {interim("一", 0, 1)});
  tp.process_segments("loop", "系统", {interim("甲", 0, 1)});
  // Turns mic's pending text into a line and uses it up; loop's stays pending because its session
  // is not the one reconnecting.
  tp.flush_pending_for_reconnect("mic");
  EXPECT_EQ(texts(), (std::vector<std::string>{"一"}));
  EXPECT_TRUE(tp.pending_of("loop"));
  EXPECT_FALSE(tp.pending_of("mic"));
}

// Storage: one request at a time, in order; a failed line is sent again before later ones.
TEST_F(Fixture, StorageIsOrderedOneAtATimeAndRetriedAfterFailure) {
  clock.set_auto_advance(true);  // back-offs pass at once
  std::mutex mu;
  std::vector<std::string> attempts;
  std::atomic<int> in_flight{0}, max_in_flight{0};
  std::atomic<int> failures_left{2};
  tp.set_store_fn([&](const json&, const TranscriptEntry& e) {
    // Counts the calls that are inside the store function at the same moment. The sleep below
    // keeps each call open long enough for a second sender to show up in the maximum.
    int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    std::this_thread::sleep_for(5ms);  // a slow server
    {
      std::lock_guard lk(mu);
      attempts.push_back(e.text);
    }
    --in_flight;
    // The counter moves only for this text, since && stops early for the others. It goes 2 to 1
    // and 1 to 0 with failures, then the third attempt sees 0 and is stored, which gives the three
    // attempts in a row expected below.
    if (e.text == "二" && failures_left-- > 0) return TranscriptStoreResult::Failed;
    return TranscriptStoreResult::Stored;
  });
  tp.start_queue_processor();
  for (int i = 0; i < 4; ++i) {
    static const char* t[] = {"一", "二", "三", "四"};
    tp.process_segments("mic", "主播", {done(t[i], i, i + 0.5)});
  }
  ASSERT_TRUE(wait_until([&] { return tp.unsent_line_count() == 0 && failures_left <= 0; }));
  std::lock_guard lk(mu);
  EXPECT_EQ(attempts, (std::vector<std::string>{"一", "二", "二", "二", "三", "四"}));
  EXPECT_EQ(max_in_flight.load(), 1);
}

TEST_F(Fixture, UnsentLinesAreBoundedAndDropsCounted) {
  log::Capture cap;
  // Shared ownership, because the store function holds its own copy and may still be waiting on
  // the signal; the time limit on that wait keeps a failed test from hanging.
  auto release = std::make_shared<Signal>();
  tp.set_store_fn([release](const json&, const TranscriptEntry&) {
    release->wait_for(10s);
    return TranscriptStoreResult::Stored;
  });
  const size_t n = TranscriptProcessor::MAX_UNSENT_LINES + 3;
  for (size_t i = 0; i < n; ++i) tp.process_segments("mic", "主播", {done("句" + std::to_string(i), i, i + 0.5)});
  EXPECT_LE(tp.unsent_line_count(), TranscriptProcessor::MAX_UNSENT_LINES);
  // Three lines more than the limit are sent in while the store call blocks. Only two drops are
  // demanded, which leaves room for one line already taken by the sender.
  EXPECT_GE(tp.dropped_line_count(), 2u);
  EXPECT_TRUE(cap.contains("[转录] 云保存队列已满，丢弃最早一条"));
  release->set();
  EXPECT_TRUE(wait_until([&] { return tp.unsent_line_count() == 0; }, 20000ms));
}

TEST_F(Fixture, CallbacksOnlyEnqueueAndTheWorkerProcessesInOrder) {
  auto cb = tp.create_callback("mic", "主播");
  auto numbered = tp.create_session_callback("loop", "系统");
  cb("", {done("一", 0, 4.0)});
  numbered(1, "", {done("甲", 0, 4.0)});
  // Starts at 0.2 after a last end of 4.0 and would be dropped within one session; the number
  // changing from 1 to 2 is what keeps it.
  numbered(2, "", {done("乙", 0.2, 1.0)});
  EXPECT_TRUE(texts().empty());  // nothing processed on the caller's thread
  EXPECT_EQ(tp.queued_batch_count(), 3u);
  EXPECT_TRUE(tp.start_queue_processor());
  // A second start is refused while the worker is already running.
  EXPECT_FALSE(tp.start_queue_processor());
  ASSERT_TRUE(wait_until([&] { return texts().size() == 3; }));
  EXPECT_EQ(texts(), (std::vector<std::string>{"一", "甲", "乙"}));
}

TEST_F(Fixture, SavesIntoOutAndRefusesNamesThatLeaveIt) {
  TempDir dir;
  tp.set_output_dir((dir.path() / "out").string());
  tp.process_segments("mic", "主播", {done("你好", 0, 1.0), done("再见", 1.0, 2.0)});
  auto entries = tp.full_transcript();
  struct Name {
    std::string given;
    std::optional<std::string> file;
  };
  // Only the last component of a name is used, with both slash and backslash as separators, so
  // "../../etc/x.txt" is written as x.txt in the output directory. Names whose last component is
  // empty, "." or ".." are refused with false.
  const std::vector<Name> names = {{"a.txt", "a.txt"},     {"../../etc/x.txt", "x.txt"}, {"/tmp/y.txt", "y.txt"},
                                   {"sub\\z.txt", "z.txt"}, {"", std::nullopt},           {".", std::nullopt},
                                   {"..", std::nullopt},    {"a/..", std::nullopt},       {"dir/", std::nullopt}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.given);
    EXPECT_EQ(tp.save_transcript(n.given), n.file.has_value());
    if (n.file) {
      EXPECT_EQ(orvalis::testing::read_file(dir.path() / "out" / *n.file),
                "[" + entries[0].timestamp + "] [主播]: 你好\n[" + entries[1].timestamp + "] [主播]: 再见\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "etc"));
}

TEST_F(Fixture, ClearEmptiesTranscriptAndTracking) {
  // Leaves a line, a last end, a known utterance and a pending text behind, so that each kind of
  // state has something to clear.
  tp.process_segments("mic", "主播", {done("一", 0, 20.0), interim("二", 20, 21)});
  tp.clear();
  EXPECT_TRUE(texts().empty());
  EXPECT_FALSE(tp.pending_of("mic"));
  tp.process_segments("mic", "主播", {done("一", 0, 20.0)});  // the key is forgotten too
  EXPECT_EQ(texts().size(), 1u);
}

}  // namespace
}  // namespace orvalis
