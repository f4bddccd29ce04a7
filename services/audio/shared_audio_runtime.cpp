/*
 * Hands out audio library instances, either a new one per caller or one counted instance, and ends
 * them on release. With two clients sharing, the count goes 1, 2, 1, 0; the release that reaches 0
 * terminates the instance, and the next acquire builds a new one.
 */
#include "services/audio/shared_audio_runtime.h"

#include "core/log.h"

namespace orvalis {

std::unique_lock<std::recursive_mutex> guard_portaudio() {
  // Allocated and never deleted, so threads still closing audio during process exit find a valid
  // mutex.
  static std::recursive_mutex* mu = new std::recursive_mutex();
  return std::unique_lock<std::recursive_mutex>(*mu);
}

std::pair<std::shared_ptr<AudioBackend>, bool> SharedAudioRuntime::acquire(const AudioBackendFactory& factory) {
  if (!should_share()) {
    auto pa = guard_portaudio();
    return {factory(), false};
  }
  std::lock_guard lk(mu_);
  if (!shared_) {
    auto pa = guard_portaudio();
    shared_ = factory();
    log::info("[音频运行时] 已创建共享 PortAudio 实例");
  }
  // Raised only after the factory has returned: if it throws, no reference is counted.
  ++count_;
  log::info("[音频运行时] 共享 PortAudio 引用计数: {}", count_);
  return {shared_, true};
}

void SharedAudioRuntime::release(const std::shared_ptr<AudioBackend>& instance, bool shared) {
  if (!instance) return;
  if (!shared) {
    auto pa = guard_portaudio();
    instance->terminate();
    return;
  }
  std::lock_guard lk(mu_);
  if (instance != shared_) {
    log::warning("[音频运行时] 忽略未知的共享 PortAudio 实例");
    return;
  }
  if (count_ > 0) --count_;
  log::info("[音频运行时] 共享 PortAudio 引用计数: {}", count_);
  if (count_ == 0) {
    {
      auto pa = guard_portaudio();
      shared_->terminate();
    }
    shared_.reset();
    log::info("[音频运行时] 共享 PortAudio 实例已终止");
  }
}

int SharedAudioRuntime::reference_count() const {
  std::lock_guard lk(mu_);
  return count_;
}

std::shared_ptr<AudioBackend> SharedAudioRuntime::shared_instance() const {
  std::lock_guard lk(mu_);
  return shared_;
}

SharedAudioRuntime& shared_audio_runtime() {
  static SharedAudioRuntime* runtime = new SharedAudioRuntime(compiled_os());
  return *runtime;
}

}  // namespace orvalis
