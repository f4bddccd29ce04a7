#pragma once
// What a service needs to tell the frontend something: an event name and a JSON object.
// WSService implements it; tests record events with RecordingEventSink.
//
// Threading: broadcast from any thread; it never waits for delivery.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace orvalis {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Fire-and-forget; never waits for delivery.
  virtual void broadcast(const std::string& event_type, const json& data) = 0;
  virtual void broadcast_many(const std::vector<std::pair<std::string, json>>& events) = 0;
  // Events whose data keys go out in the order given (payloads whose key order is part of their
  // contract). A sink that does not serialise gets the same values unordered.
  virtual void broadcast_many_ordered(const std::vector<std::pair<std::string, ordered_json>>& events) {
    std::vector<std::pair<std::string, json>> plain;
    plain.reserve(events.size());
    for (const auto& [type, data] : events) plain.emplace_back(type, json(data));
    broadcast_many(plain);
  }
};

// Keeps every event in order (tests and tools).
class RecordingEventSink final : public EventSink {
 public:
  void broadcast(const std::string& event_type, const json& data) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(event_type, data);
  }
  void broadcast_many(const std::vector<std::pair<std::string, json>>& events) override {
    std::lock_guard lk(mu_);
    events_.insert(events_.end(), events.begin(), events.end());
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<json> data_of(const std::string& type) const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (auto& [t, d] : events_) if (t == type) out.push_back(d);
    return out;
  }
  // Without copying: what a test polls while thousands of events arrive.
  size_t count_of(const std::string& type) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& [t, d] : events_) n += t == type;
    return n;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

}  // namespace orvalis
