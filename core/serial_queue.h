#pragma once
// A named worker that runs tasks one at a time, in the order they became due. Delayed tasks wait
// on the queue's Clock, so a test clock runs a 60-second delay at once. The worker is a
// background thread: it never keeps the process alive, and all it touches after its owner is
// gone is the queue's shared state.
//
// Threading: post, post_delayed, pause, resume, stop and the readers may be called from any
// thread, tasks included. A task runs on the queue's thread only, never two at a time.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"

namespace orvalis {

class SerialQueue {
 public:
  using Task = std::function<void()>;

  // The clock must outlive the queue's thread (the process clock, or a test's clock that the
  // test keeps until the queue is stopped and joined).
  explicit SerialQueue(std::string name, Clock& clock = system_clock());
  // Stops and waits a short while for a running task; from inside a task it does not wait.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const;

  // Queues a task to run after those already due. False once stopped (the task is dropped).
  bool post(Task task);
  // Queues a task to run once `delay` has passed on the queue's clock.
  bool post_delayed(Duration delay, Task task);

  // While paused no task starts (the running one finishes); posting goes on.
  void pause();
  void resume();

  // No task starts after this; queued and delayed tasks are dropped. The running one finishes.
  void stop();
  bool stopped() const;
  // Waits in real time, at most `limit`, for the worker to end after stop(). True when it has
  // ended; also true when called from the queue's own thread, which can never wait for itself.
  bool join_for(Duration limit) const;

  // Waits in real time, at most `limit`, until every task queued so far that is due has run.
  // False at the limit, when paused or stopped, or when called from the queue's own thread.
  bool wait_idle(Duration limit) const;

  // True on the queue's own thread (inside one of its tasks).
  bool on_queue_thread() const;
  // Tasks due or delayed, not yet started.
  std::size_t pending() const;
  // Tasks that have run (finished or thrown).
  std::size_t tasks_run() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
