/*
 * Runs posted tasks one after another on a single background worker. Callers change State under
 * its mutex and set wake where the worker must react; run looks at it under the same mutex, takes
 * at most one task and runs it unlocked. Delayed tasks join the ready ones once the queue's clock
 * reaches their time. Stopping is final: waiting tasks are dropped, the running one finishes, and
 * the worker then sets ended.
 */
#include "core/serial_queue.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/threads.h"

namespace orvalis {

namespace {
// The queue whose task runs on this thread (identifies the queue's own thread).
thread_local const void* current_queue = nullptr;
// An idle worker re-checks its state this often; posts wake it at once.
constexpr auto kIdleSlice = std::chrono::seconds(1);
constexpr auto kDestructorJoin = std::chrono::seconds(2);
}  // namespace

struct SerialQueue::State {
  explicit State(std::string n, Clock& c) : name(std::move(n)), clock(&c) {}

  const std::string name;
  // Not owned; the worker reads it, so it must live until the worker has ended.
  Clock* const clock;
  mutable std::mutex mu;
  std::deque<Task> ready;
  // Delayed tasks by due time; the sequence number keeps equal times in posting order.
  std::multimap<std::pair<SteadyTime, std::uint64_t>, Task> delayed;
  std::uint64_t next_seq = 0;
  bool paused = false;
  bool stopping = false;
  std::size_t tasks_run = 0;
  Signal wake;  // set by every change the worker must see
  Signal ended;
};

SerialQueue::SerialQueue(std::string name, Clock& clock)
    : state_(std::make_shared<State>(std::move(name), clock)) {
  // The worker holds State, not the queue object, so it can outlast a destructor whose join timed
  // out.
  auto state = state_;
  spawn_background(state->name, [state] { run(state); });
}

SerialQueue::~SerialQueue() {
  stop();
  join_for(kDestructorJoin);
}

const std::string& SerialQueue::name() const { return state_->name; }

bool SerialQueue::post(Task task) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return false;
    state_->ready.push_back(std::move(task));
  }
  // Set after the push: the worker resets wake before it looks, so it either finds the task or is
  // woken for it.
  state_->wake.set();
  return true;
}

bool SerialQueue::post_delayed(Duration delay, Task task) {
  if (delay <= Duration::zero()) return post(std::move(task));
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return false;
    auto due = state_->clock->now() + delay;
    state_->delayed.emplace(std::make_pair(due, state_->next_seq++), std::move(task));
  }
  state_->wake.set();
  return true;
}

// A running task is not interrupted, and delayed tasks that fall due stay where they are until
// resume.
void SerialQueue::pause() {
  std::lock_guard lk(state_->mu);
  state_->paused = true;
}

void SerialQueue::resume() {
  {
    std::lock_guard lk(state_->mu);
    state_->paused = false;
  }
  state_->wake.set();
}

void SerialQueue::stop() {
  // A capture's destructor may call back into the queue, which would deadlock if mu were still
  // held.
  std::deque<Task> ready;
  std::multimap<std::pair<SteadyTime, std::uint64_t>, Task> delayed;
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    ready.swap(state_->ready);
    delayed.swap(state_->delayed);
  }
  state_->wake.set();
  // The dropped tasks (and what they captured) are released here, outside the lock.
}

bool SerialQueue::stopped() const {
  std::lock_guard lk(state_->mu);
  return state_->stopping;
}

bool SerialQueue::join_for(Duration limit) const {
  // A task waiting for its own worker would only use up the limit, so it gets true although the
  // worker still runs.
  if (on_queue_thread()) return true;
  return state_->ended.wait_for(limit);
}

bool SerialQueue::wait_idle(Duration limit) const {
  if (on_queue_thread()) return false;
  auto done = std::make_shared<Signal>();
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping || state_->paused) return false;
    // The marker goes behind every ready task; delayed ones are not waited for. If stop drops it,
    // the wait runs out and gives false. The signal is shared because the marker may run after a
    // time-out.
    state_->ready.push_back([done] { done->set(); });
  }
  state_->wake.set();
  return done->wait_for(limit);
}

bool SerialQueue::on_queue_thread() const { return current_queue == state_.get(); }

std::size_t SerialQueue::pending() const {
  std::lock_guard lk(state_->mu);
  return state_->ready.size() + state_->delayed.size();
}

std::size_t SerialQueue::tasks_run() const {
  std::lock_guard lk(state_->mu);
  return state_->tasks_run;
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  current_queue = state.get();
  // Declared before the loop, so ended is set after the loop's last task and lock are gone.
  struct Ended {
    State& s;
    ~Ended() { s.ended.set(); }
  } ended{*state};
  for (;;) {
    Task task;
    bool sleep_on_clock = false;
    Duration wait = kIdleSlice;
    {
      std::lock_guard lk(state->mu);
      // Reset under the lock, before looking: a change made after this sets it again.
      state->wake.reset();
      if (state->stopping) return;
      if (!state->paused) {
        const auto now = state->clock->now();
        while (!state->delayed.empty() && state->delayed.begin()->first.first <= now) {
          state->ready.push_back(std::move(state->delayed.begin()->second));
          state->delayed.erase(state->delayed.begin());
        }
        if (!state->ready.empty()) {
          task = std::move(state->ready.front());
          state->ready.pop_front();
        } else if (!state->delayed.empty()) {
          sleep_on_clock = true;
          // With the clock at 10 s, a first task due at 12 s gives a wait of 2 s. An earlier one
          // posted meanwhile sets wake, and the wait is worked out again.
          wait = state->delayed.begin()->first.first - now;
        }
      }
    }
    // Run without the lock, so a task may post to, pause or stop its own queue.
    if (task) {
      try {
        task();
      } catch (const std::exception& e) {
        log::error("队列 {} 的任务失败: {}", state->name, e.what());
      } catch (...) {
        log::error("队列 {} 的任务失败: 未知错误", state->name);
      }
      task = nullptr;  // release captures before the next task starts
      std::lock_guard lk(state->mu);
      // Failed tasks and the markers of wait_idle count too.
      ++state->tasks_run;
      continue;
    }
    // Only a due time is measured on the queue's clock, so a ManualClock decides when it is
    // reached.
    if (sleep_on_clock) state->clock->sleep_for(wait, &state->wake);
    else state->wake.wait_for(wait);
  }
}

}  // namespace orvalis
