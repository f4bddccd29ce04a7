/*
 * Turns recognition results into transcript lines. Client callbacks put batches in a bounded
 * queue; one worker takes them out, drops repeats, appends finished segments to the transcript,
 * broadcasts them and updates the overlay, while a second worker stores the lines in order and
 * retries failures. Queued batches are handled once start_queue_processor() has been called.
 * Tracking is kept per device under one lock, while the lines have another, so the overlay can
 * read them during an update.
 */
#include "services/transcript/transcript_processor.h"


#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "core/encoding.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/strings.h"
#include "core/threads.h"
#include "services/transcript/opencc_library.h"
#include "services/transcript/overlay_service.h"

namespace orvalis {

void to_json(json& j, const TranscriptEntry& e) {
  j = json{{"id", e.id}, {"timestamp", e.timestamp}, {"speaker", e.speaker}, {"text", e.text}};
}

// Keeps what follows the last slash of either kind, so a given path cannot lead out of the output
// directory: "a/b\c.txt" gives "c.txt". A name ending in a slash, "." and ".." give nothing.
std::optional<std::string> transcript_file_name(const std::string& given) {
  std::string name = given;
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

namespace {

// (start, end) in hundredths of a second, and the simplified text.
using SegmentKey = std::tuple<long long, long long, std::string>;

// Rounding makes times usable as a set key: 1.2299 and 1.2301 both become 123, so tiny float
// differences do not turn a repeat into a new segment.
long long hundredths(double seconds) { return std::llround(seconds * 100.0); }

// A string is used without JSON quotes and other values as their JSON text, so the number 42 gives
// "42".
std::string viewer_text(const json& viewer) {
  if (viewer.is_null()) return "unknown";
  return viewer.is_string() ? viewer.get<std::string>() : viewer.dump();
}

struct Batch {
  std::string device_id;
  std::string speaker;
  std::vector<TranscriptSegment> segments;
  // Empty for batches from create_callback(); process() then falls back on the time rule to notice
  // a new session.
  std::optional<int> session;
};

struct UnsentLine {
  // The viewer at the time the line was taken; a change of viewer while the line waits does not
  // move it to another one.
  json viewer_id;
  TranscriptEntry entry;
};

// A line taken, with what still has to happen to it outside the state lock.
struct TakenLine {
  TranscriptEntry entry;
  json viewer_event_id;
};

}  // namespace

struct TranscriptProcessor::State : std::enable_shared_from_this<TranscriptProcessor::State> {
  State(EventSink& w, Clock& c) : ws(w), clock(c) {}

  EventSink& ws;
  Clock& clock;
  std::atomic<bool> stopped{false};
  Signal stop_signal;  // cuts a storage back-off short

  // Wiring (read with a copy).
  mutable std::mutex hooks_mu;
  // Weak, so the processor does not keep the overlay service alive.
  std::weak_ptr<OverlayService> overlay;
  std::function<bool()> is_running_fn;
  std::function<json()> viewer_fn;
  std::function<bool()> shutting_down_fn;
  TranscriptStoreFn store_fn;
  std::string out_dir = "out";

  // The transcript and its tracking. Lock order: mu, then out_mu, then lines_mu.
  mutable std::mutex mu;
  // The lines alone have a lock of their own: the overlay reads them while an update holds out_mu.
  mutable std::mutex lines_mu;
  // Changed with both mu and lines_mu held, so a reader needs just one of them.
  std::vector<TranscriptEntry> full_transcript;
  // Per device, the segments already taken in the current recognition session; this set and the
  // end time below are reset together.
  std::map<std::string, std::set<SegmentKey>> finalized_segments;
  std::map<std::string, double> last_finalized_end;
  std::map<std::string, int> last_session;
  // The newest unfinished text per device. It becomes a line through a flush, or is dropped when a
  // finished segment arrives.
  std::map<std::string, PendingText> pending_segments;

  // Keeps the broadcasts and overlay updates in the order their lines were taken.
  std::mutex out_mu;

  // Batches from the clients.
  mutable std::mutex batch_mu;
  std::condition_variable batch_cv;
  std::deque<Batch> update_queue;
  size_t dropped_batches = 0;
  std::atomic<bool> queue_worker_started{false};
  BackgroundThread queue_worker;

  // Lines waiting to be stored.
  mutable std::mutex store_mu;
  std::condition_variable store_cv;
  std::deque<UnsentLine> cloud_save_queue;
  size_t dropped_lines = 0;
  std::mutex store_worker_mu;
  BackgroundThread store_worker;

  // Traditional-to-simplified conversion, loaded on first use.
  std::once_flag converter_once;
  std::unique_ptr<OpenCcConverter> converter;

  // --- hooks -------------------------------------------------------------------------------------
  bool running() const {
    // Each hook is copied under hooks_mu and called after its release, so a hook may take its time
    // or call a setter without blocking others. A missing hook has a default: running counts as
    // true, shutting down as false, and the viewer is null.
    std::function<bool()> fn;
    {
      std::lock_guard lk(hooks_mu);
      fn = is_running_fn;
    }
    return !fn || fn();
  }
  json current_viewer() const {
    std::function<json()> fn;
    {
      std::lock_guard lk(hooks_mu);
      fn = viewer_fn;
    }
    return fn ? fn() : json(nullptr);
  }
  bool shutting_down() const {
    std::function<bool()> fn;
    {
      std::lock_guard lk(hooks_mu);
      fn = shutting_down_fn;
    }
    return fn && fn();
  }
  std::shared_ptr<OverlayService> overlay_service() const {
    std::lock_guard lk(hooks_mu);
    return overlay.lock();
  }

  // --- conversion ----------------------------------------------------------------------------------
  std::string to_simplified(const std::string& text) {
    // Exceptions are caught inside the call, so call_once counts a failed load as done. It is not
    // tried again, and texts pass through unconverted from then on.
    std::call_once(converter_once, [this] {
      try {
        converter = std::make_unique<OpenCcConverter>("t2s.json");
      } catch (const std::exception& e) {
        log::warning("[转录] OpenCC 加载失败，繁简转换不可用: {}", e.what());
      } catch (...) {
        log::warning("[转录] OpenCC 加载失败，繁简转换不可用");
      }
    });
    if (!converter || text.empty()) return text;
    try {
      return converter->convert(text);
    } catch (...) {
      return text;
    }
  }

  // --- lines ---------------------------------------------------------------------------------------
  TranscriptEntry make_entry(const std::string& viewer, const std::string& speaker, const std::string& text) const {
    // For viewer "42" at 1500 ms the id is "transcript_42_1500_" and seven characters of a fresh
    // UUID, which keep lines made in the same millisecond apart. The storage worker relies on
    // distinct ids to recognise its line.
    auto now = clock.wall_now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return TranscriptEntry{"transcript_" + viewer + "_" + std::to_string(ms) + "_" + uuid4().substr(0, 7),
                           format_local_time(now, "%Y-%m-%d %H:%M:%S"), speaker, text};
  }

  // Appends a line and queues it for storage; the state lock is held.
  TakenLine take_line_locked(const json& viewer, bool shutdown, const std::string& speaker, const std::string& text,
                             const char* shutdown_log) {
    auto entry = make_entry(viewer_text(viewer), speaker, text);
    {
      std::lock_guard lines(lines_mu);
      full_transcript.push_back(entry);
    }
    // A line without a viewer is kept and broadcast, as viewer "unknown", but not stored. During
    // shutdown a line with a viewer is likewise kept and broadcast but not queued.
    if (!viewer.is_null()) {
      if (shutdown) log::info("{}", shutdown_log);
      else enqueue_store(viewer, entry);
    }
    return TakenLine{std::move(entry), viewer.is_null() ? json("unknown") : viewer};
  }

  void broadcast_lines(const std::vector<TakenLine>& lines) {
    for (const auto& l : lines) {
      ws.broadcast("transcript_update", json{{"id", l.entry.id},
                                             {"viewer_id", l.viewer_event_id},
                                             {"timestamp", l.entry.timestamp},
                                             {"speaker", l.entry.speaker},
                                             {"text", l.entry.text}});
    }
  }

  // The caller holds mu. The device's pending text stays.
  void reset_device_locked(const std::string& device) {
    finalized_segments.erase(device);
    last_finalized_end.erase(device);
    last_session.erase(device);
  }

  // Handles one batch in two stages: under mu it decides which segments are new and takes their
  // lines, then under out_mu it sends them out. Does nothing when recording is not running.
  void process(const Batch& b) {
    if (!running()) return;
    // The hooks are asked before mu is taken, so they never run under the state lock, and the
    // whole batch uses one viewer and one shutdown answer.
    const json viewer = current_viewer();
    const bool shutdown = shutting_down();
    std::vector<TakenLine> taken;
    std::optional<PendingText> batch_pending;
    std::unique_lock lk(mu);
    // References into a std::map stay valid while other devices are added. A device seen for the
    // first time starts with an empty set and an end of 0.
    auto& seen = finalized_segments[b.device_id];
    double& last_end = last_finalized_end[b.device_id];
    if (b.session) {
      auto it = last_session.find(b.device_id);
      // The first numbered batch of a device just records its number. A change, say from 3 to 4,
      // forgets the old segments and times, since the new session's times may start low again and
      // would look like repeats.
      if (it != last_session.end() && it->second != *b.session) {
        log::info("[转录] 识别会话切换: {} → {}, 重置时间追踪 (device={})", it->second, *b.session, b.device_id);
        seen.clear();
        last_end = 0;
      }
      last_session[b.device_id] = *b.session;
    }
    for (const auto& seg : b.segments) {
      const std::string raw = trim(seg.text);
      if (raw.empty()) continue;
      const double start = seg.start, end = seg.end;
      const std::string text = to_simplified(raw);
      // The key holds the simplified text, so the same segment arriving in traditional and in
      // simplified characters counts once.
      SegmentKey key{hundredths(start), hundredths(end), text};
      // Numbered batches announce a new session themselves; the time rule guesses it otherwise.
      const double L = last_end;
      // Guesses a restart from a big jump back in time. With L at 60, a segment from 0 to 2
      // resets: 2 is under 30, the gap is 58 and 0 is below 55. A segment from 35 to 40 does not,
      // as 40 is not under 30. While L is 5 or less the rule never fires, because so small a step
      // back proves little.
      if (!b.session && L > 5.0 && end < L && end < L / 2 && (L - end) >= 5.0 && start < std::max(3.0, L - 5.0)) {
        log::info("[转录] 检测到 ASR 会话轮转: last_end={:.2f}s → new start={:.2f}s, 重置时间追踪 (device={})", L, start,
                  b.device_id);
        last_end = 0;
        seen.clear();
      }
      if (seg.completed) {
        // With last_end at 10, a segment from 9.8 to 10 passes because it starts after 9.7, and
        // one from 5 to 12 passes on its end. One from 5 to 9 fails both tests and counts as old.
        // The key check then stops an exact repeat that passes on time.
        const bool new_tail = end > last_end + 0.05 || start >= last_end - 0.3;
        if (new_tail && !seen.count(key)) {
          seen.insert(key);
          taken.push_back(take_line_locked(viewer, shutdown, b.speaker, text, "[转录] 应用关闭中，跳过片段云端保存"));
          // Never moves back within a session: a segment from 9.8 to 9.9 taken at last_end 10
          // leaves it at 10.
          last_end = std::max(last_end, end);
        }
        // Also done when the finished segment is a repeat.
        pending_segments.erase(b.device_id);
      } else {
        PendingText p{b.speaker, text};
        pending_segments[b.device_id] = p;
        batch_pending = p;
      }
    }
    // out_mu is taken before mu is released. Otherwise another thread could take later lines and
    // broadcast them first. Releasing mu then lets tracking go on while the sends run.
    std::unique_lock out(out_mu);
    lk.unlock();
    broadcast_lines(taken);
    // The overlay calls back for the transcript during this update, while out_mu is held; that
    // read needs lines_mu alone, so it cannot deadlock here.
    if (auto ov = overlay_service()) ov->update_overlay_with_pending(batch_pending, viewer.is_null() ? json("unknown") : viewer);
  }

  // Turns pending texts into lines, for one device or, without one, for all. Unlike process() it
  // does not ask whether recording is running, so what is left at a stop can still be kept. The
  // overlay is updated just in the one-device case.
  void flush(const std::optional<std::string>& device, const char* shutdown_log) {
    const json viewer = current_viewer();
    const bool shutdown = shutting_down();
    std::vector<TakenLine> taken;
    std::unique_lock lk(mu);
    for (auto it = pending_segments.begin(); it != pending_segments.end();) {
      if (device && it->first != *device) {
        ++it;
        continue;
      }
      if (!trim(it->second.text).empty())
        taken.push_back(take_line_locked(viewer, shutdown, it->second.speaker, it->second.text, shutdown_log));
      it = pending_segments.erase(it);
    }
    std::unique_lock out(out_mu);
    lk.unlock();
    broadcast_lines(taken);
    if (device) {
      if (auto ov = overlay_service()) ov->update_overlay_with_pending(std::nullopt, viewer.is_null() ? json("unknown") : viewer);
    }
  }

  // --- storage -------------------------------------------------------------------------------------
  void enqueue_store(const json& viewer, const TranscriptEntry& entry) {
    {
      // Called with mu held, so store_mu and the worker's lock are taken inside it; code holding
      // either of them must not go for mu. When the queue is full, the oldest line makes room for
      // the new one.
      std::lock_guard lk(store_mu);
      if (cloud_save_queue.size() >= MAX_UNSENT_LINES) {
        auto dropped = cloud_save_queue.front();
        cloud_save_queue.pop_front();
        ++dropped_lines;
        log::error("[转录] 云保存队列已满，丢弃最早一条: {} (累计丢弃 {} 条)", dropped.entry.id, dropped_lines);
      }
      cloud_save_queue.push_back(UnsentLine{viewer, entry});
    }
    store_cv.notify_one();
    // Started on demand, so a line can be stored even if the queue processor has not been started.
    ensure_store_worker(shared_from_this());
  }

  static void store_loop(const std::shared_ptr<State>& s) {
    int failures = 0;
    while (!s->stopped) {
      std::optional<UnsentLine> line;
      {
        std::unique_lock lk(s->store_mu);
        s->store_cv.wait_for(lk, std::chrono::seconds(1), [&] { return s->stopped || !s->cloud_save_queue.empty(); });
        if (s->stopped) return;
        if (s->cloud_save_queue.empty()) continue;
        // Copied, not removed: the line keeps its place at the front until the store call has an
        // answer, and stays there for a retry.
        line = s->cloud_save_queue.front();
      }
      TranscriptStoreFn fn;
      {
        std::lock_guard lk(s->hooks_mu);
        fn = s->store_fn;
      }
      // With no store function set the result stays Skipped, so the line leaves the queue as if it
      // were done.
      auto result = TranscriptStoreResult::Skipped;
      try {
        if (fn) result = fn(line->viewer_id, line->entry);
      } catch (const std::exception& e) {
        log::error("[转录] 云保存 worker 异常: {}", e.what());
        result = TranscriptStoreResult::Failed;
      }
      // During shutdown a failed line is not retried; it falls through and is removed like a
      // finished one.
      if (result == TranscriptStoreResult::Failed && !s->shutting_down()) {
        // The line stays first in the queue, so later lines wait behind it and order is kept.
        ++failures;
        // Doubled in seconds and capped before it becomes a Duration, which a long run of
        // failures would overflow.
        const Duration delay = seconds_d(
            std::min(in_seconds(STORE_RETRY_MAX), in_seconds(STORE_RETRY_FIRST) * std::pow(2.0, failures - 1)));
        log::warning("[转录] 云保存失败，{:.1f} 秒后重试: {}", in_seconds(delay), line->entry.id);
        // The first failure waits STORE_RETRY_FIRST, the second twice that, the third four times,
        // up to STORE_RETRY_MAX. The signal ends the wait early when the processor is destroyed.
        s->clock.sleep_for(delay, &s->stop_signal);
        continue;
      }
      failures = 0;
      std::lock_guard lk(s->store_mu);
      // The line may have been dropped for room meanwhile.
      if (!s->cloud_save_queue.empty() && s->cloud_save_queue.front().entry.id == line->entry.id)
        s->cloud_save_queue.pop_front();
    }
  }

  static void ensure_store_worker(const std::shared_ptr<State>& s) {
    // The check and the start share one lock, so two callers cannot both find the worker dead and
    // start two, which would store the same front line twice.
    std::lock_guard lk(s->store_worker_mu);
    if (s->store_worker.alive()) return;
    std::weak_ptr<State> weak = s;
    s->store_worker.start("TranscriptCloudSaveWorker", [weak] {
      auto s = weak.lock();
      if (!s) return;
      try {
        store_loop(s);
      } catch (const std::exception& e) {
        log::error("[转录] 云保存 worker 异常: {}", e.what());
      }
    });
  }

  static void queue_loop(const std::shared_ptr<State>& s) {
    while (!s->stopped) {
      std::deque<Batch> batches;
      {
        std::unique_lock lk(s->batch_mu);
        s->batch_cv.wait_for(lk, QUEUE_POLL,
                             [&] { return s->stopped || !s->update_queue.empty(); });
        // Takes all waiting batches at once, so batch_mu is free for the clients while they are
        // processed. After a timeout the list is empty, and the loop goes straight on to the
        // storage check below.
        batches.swap(s->update_queue);
      }
      for (const auto& b : batches) {
        // Caught per batch, so one that throws does not cost those behind it.
        try {
          s->process(b);
        } catch (const std::exception& e) {
          log::error("队列处理器错误: {}", e.what());
        }
      }
      // Lines may wait for storage from before the worker existed, or after it died.
      bool unsent;
      {
        std::lock_guard lk(s->store_mu);
        unsent = !s->cloud_save_queue.empty();
      }
      if (unsent) ensure_store_worker(s);
    }
  }

  void enqueue_batch(Batch b) {
    {
      std::lock_guard lk(batch_mu);
      if (update_queue.size() >= MAX_QUEUED_BATCHES) {
        update_queue.pop_front();
        // Logs the 1st, 101st, 201st drop and so on, which keeps a long overload from flooding the
        // log.
        if (++dropped_batches % 100 == 1) log::warning("[转录] 识别结果队列已满，丢弃最早批次 (累计 {} 批)", dropped_batches);
      }
      update_queue.push_back(std::move(b));
    }
    batch_cv.notify_one();
  }
};

TranscriptProcessor::TranscriptProcessor(EventSink& ws, Clock& clock) : s_(std::make_shared<State>(ws, clock)) {}

TranscriptProcessor::~TranscriptProcessor() {
  // The flag comes before the signal and the wake-ups, so a worker that wakes finds it set.
  s_->stopped = true;
  s_->stop_signal.set();
  s_->batch_cv.notify_all();
  s_->store_cv.notify_all();
  // The workers end at their next check; a store call in progress is given a moment to return, so
  // the clock and sink it was handed stay valid while it runs.
  s_->queue_worker.join_for(std::chrono::seconds(2));
  // Held during the join so that nobody restarts the storage worker meanwhile; the queue worker
  // can call ensure_store_worker() until it has ended.
  std::lock_guard lk(s_->store_worker_mu);
  s_->store_worker.join_for(std::chrono::seconds(2));
}

void TranscriptProcessor::set_overlay_service(std::weak_ptr<OverlayService> overlay) {
  std::lock_guard lk(s_->hooks_mu);
  s_->overlay = std::move(overlay);
}
void TranscriptProcessor::set_is_running_fn(std::function<bool()> fn) {
  std::lock_guard lk(s_->hooks_mu);
  s_->is_running_fn = std::move(fn);
}
void TranscriptProcessor::set_viewer_id_fn(std::function<json()> fn) {
  std::lock_guard lk(s_->hooks_mu);
  s_->viewer_fn = std::move(fn);
}
void TranscriptProcessor::set_shutting_down_fn(std::function<bool()> fn) {
  std::lock_guard lk(s_->hooks_mu);
  s_->shutting_down_fn = std::move(fn);
}
void TranscriptProcessor::set_store_fn(TranscriptStoreFn fn) {
  std::lock_guard lk(s_->hooks_mu);
  s_->store_fn = std::move(fn);
}
void TranscriptProcessor::set_output_dir(std::string dir) {
  std::lock_guard lk(s_->hooks_mu);
  s_->out_dir = std::move(dir);
}

TranscriptionCallback TranscriptProcessor::create_callback(const std::string& device_id, const std::string& speaker) {
  // The callback just queues the batch, so the recogniser's thread does not wait for conversion or
  // broadcasts. Once the processor is gone it does nothing.
  std::weak_ptr<State> weak = s_;
  return [weak, device_id, speaker](const std::string&, const std::vector<TranscriptSegment>& segments) {
    if (auto s = weak.lock()) s->enqueue_batch(Batch{device_id, speaker, segments, std::nullopt});
  };
}

std::function<void(int, const std::string&, const std::vector<TranscriptSegment>&)>
TranscriptProcessor::create_session_callback(const std::string& device_id, const std::string& speaker) {
  std::weak_ptr<State> weak = s_;
  return [weak, device_id, speaker](int session, const std::string&, const std::vector<TranscriptSegment>& segments) {
    if (auto s = weak.lock()) s->enqueue_batch(Batch{device_id, speaker, segments, session});
  };
}

bool TranscriptProcessor::start_queue_processor() {
  // Done on each call, even one that answers false, so a repeated call revives a storage worker
  // that has ended.
  State::ensure_store_worker(s_);
  if (s_->queue_worker_started.exchange(true)) return false;
  std::weak_ptr<State> weak = s_;
  s_->queue_worker.start("TranscriptQueueProcessor", [weak] {
    if (auto s = weak.lock()) State::queue_loop(s);
  });
  return true;
}

// Works at once on the caller's thread, past the queue, so exceptions reach the caller and batches
// still queued are handled later.
void TranscriptProcessor::process_segments(const std::string& device_id, const std::string& speaker,
                                           const std::vector<TranscriptSegment>& segments, std::optional<int> session) {
  s_->process(Batch{device_id, speaker, segments, session});
}

void TranscriptProcessor::flush_pending_segments() { s_->flush(std::nullopt, "[转录] 应用关闭中，跳过 pending 云端保存"); }

void TranscriptProcessor::flush_pending_for_reconnect(const std::string& device_id) {
  s_->flush(device_id, "[转录] 应用关闭中，跳过重连补偿云端保存");
}

// Forgets what was seen and the session numbers, but keeps the lines and pending texts; clear()
// removes those as well.
void TranscriptProcessor::reset_tracking() {
  std::lock_guard lk(s_->mu);
  s_->finalized_segments.clear();
  s_->last_finalized_end.clear();
  s_->last_session.clear();
}

void TranscriptProcessor::reset_device_tracking(const std::string& device_id) {
  std::lock_guard lk(s_->mu);
  s_->reset_device_locked(device_id);
}

std::string TranscriptProcessor::to_simplified(const std::string& text) { return s_->to_simplified(text); }

bool TranscriptProcessor::save_transcript(const std::string& file_name) {
  try {
    auto name = transcript_file_name(file_name);
    if (!name) throw std::invalid_argument("无效的文件名: " + file_name);
    std::filesystem::path dir;
    {
      std::lock_guard lk(s_->hooks_mu);
      dir = s_->out_dir;
    }
    std::filesystem::create_directories(dir);
    std::string body;
    // Works on a copy of the lines, so no lock is held while the file is written. A line reads
    // "[time] [speaker]: text".
    for (const auto& e : full_transcript()) body += "[" + e.timestamp + "] [" + e.speaker + "]: " + e.text + "\n";
    std::ofstream f(dir / *name, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("无法写入文件: " + (dir / *name).string());
    f << body;
    // Closed before the check below, because buffered text may reach the disk just here and a
    // failure would otherwise go unnoticed.
    f.close();
    if (!f) throw std::runtime_error("写入失败: " + (dir / *name).string());
    return true;
  } catch (const std::exception& e) {
    log::error("保存转录失败: {}", e.what());
    return false;
  }
}

void TranscriptProcessor::clear() {
  // Follows the lock order, mu before lines_mu, and holds mu throughout, so no batch sees the
  // lines gone but the old tracking still in place. The batch and storage queues are not touched.
  std::lock_guard lk(s_->mu);
  {
    std::lock_guard lines(s_->lines_mu);
    s_->full_transcript.clear();
  }
  s_->finalized_segments.clear();
  s_->last_finalized_end.clear();
  s_->last_session.clear();
  s_->pending_segments.clear();
}

std::vector<TranscriptEntry> TranscriptProcessor::full_transcript() const {
  // Does not take mu, so the overlay can call this in the middle of an update.
  std::lock_guard lk(s_->lines_mu);
  return s_->full_transcript;
}

std::optional<PendingText> TranscriptProcessor::pending_of(const std::string& device_id) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->pending_segments.find(device_id);
  if (it == s_->pending_segments.end()) return std::nullopt;
  return it->second;
}

size_t TranscriptProcessor::unsent_line_count() const {
  std::lock_guard lk(s_->store_mu);
  // Includes the line being stored at the moment, since it leaves the queue after its store call.
  return s_->cloud_save_queue.size();
}

size_t TranscriptProcessor::dropped_line_count() const {
  std::lock_guard lk(s_->store_mu);
  return s_->dropped_lines;
}

size_t TranscriptProcessor::queued_batch_count() const {
  std::lock_guard lk(s_->batch_mu);
  // Batches the worker has already taken out are not counted, even if it has yet to process them.
  return s_->update_queue.size();
}

}  // namespace orvalis
