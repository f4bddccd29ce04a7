#include "support/scripted_audio.h"

#include <chrono>

namespace orvalis::testing {

void ScriptedAudioStream::push(std::string chunk) {
  {
    std::lock_guard lk(mu_);
    chunks_.push_back(std::move(chunk));
  }
  cv_.notify_all();
}

void ScriptedAudioStream::end() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void ScriptedAudioStream::fail_reads() {
  {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  cv_.notify_all();
}

size_t ScriptedAudioStream::pending() const {
  std::lock_guard lk(mu_);
  return chunks_.size();
}

void ScriptedAudioStream::hang_reads() {
  std::lock_guard lk(mu_);
  hang_ = true;
}

void ScriptedAudioStream::release_reads() {
  {
    std::lock_guard lk(mu_);
    hang_ = false;
  }
  cv_.notify_all();
}

long ScriptedAudioStream::available_frames() {
  std::lock_guard lk(mu_);
  if (fail_) throw AudioError("device unplugged");
  return chunks_.empty() ? 0 : (1L << 20);
}

std::string ScriptedAudioStream::read(int) {
  std::unique_lock lk(mu_);
  in_read_ = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{in_read_};
  // A device read blocks until audio is there; the limit only keeps a broken test from hanging.
  cv_.wait_for(lk, std::chrono::seconds(30),
               [&] { return !hang_ && (!chunks_.empty() || ended_ || fail_ || !active_ || closed_); });
  ++reads_;
  if (fail_) throw AudioError("device unplugged");
  if (!active_ || closed_) throw AudioError("Stream is stopped");
  if (!chunks_.empty()) {
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  if (ended_) finished_ = true;
  return {};
}

void ScriptedAudioStream::stop() {
  active_ = false;
  cv_.notify_all();
}

void ScriptedAudioStream::close() {
  active_ = false;
  closed_ = true;
  cv_.notify_all();
}

ScriptedAudioBackend::ScriptedAudioBackend(std::shared_ptr<ScriptedAudioWorld> world) : world_(std::move(world)) {
  std::lock_guard lk(world_->mu);
  ++world_->instances_created;
}

int ScriptedAudioBackend::device_count() {
  if (world_->fail_enumeration) throw AudioError("enumeration failed");
  return static_cast<int>(world_->devices.size());
}

AudioDeviceInfo ScriptedAudioBackend::device_info(int index) {
  if (world_->unreadable.count(index)) throw AudioError("device " + std::to_string(index) + " unreadable");
  for (auto& d : world_->devices)
    if (d.index == index) return d;
  throw AudioError("invalid device index " + std::to_string(index));
}

AudioHostApiInfo ScriptedAudioBackend::wasapi_host_api_info() {
  if (!world_->wasapi) throw AudioError("Host API not found: WASAPI");
  return *world_->wasapi;
}

std::unique_ptr<AudioInputStream> ScriptedAudioBackend::open_input(const InputStreamParams& params) {
  std::lock_guard lk(world_->mu);
  world_->opened.push_back(params);
  if (world_->fail_open) throw AudioError("Invalid number of channels");
  // Hand out the prepared stream through a forwarding wrapper so the test keeps control of it.
  struct Forward final : AudioInputStream {
    std::shared_ptr<ScriptedAudioStream> s;
    std::string read(int f) override { return s->read(f); }
    bool is_active() override { return s->is_active(); }
    void stop() override { s->stop(); }
    void close() override { s->close(); }
    bool finished() const override { return s->finished(); }
    long available_frames() override { return s->available_frames(); }
  };
  auto f = std::make_unique<Forward>();
  f->s = world_->next_stream;
  world_->streams.push_back(world_->next_stream);
  world_->next_stream = std::make_shared<ScriptedAudioStream>();
  return f;
}

std::unique_ptr<AudioOutputStream> ScriptedAudioBackend::open_output(const OutputStreamParams& params) {
  std::lock_guard lk(world_->mu);
  if (world_->fail_output_open) throw AudioError("Invalid sample rate");
  auto out = std::make_shared<ScriptedOutput>();
  out->params = params;
  world_->outputs.push_back(out);
  struct Stream final : AudioOutputStream {
    std::shared_ptr<ScriptedAudioWorld> world;
    std::shared_ptr<ScriptedOutput> out;
    void write(const std::string& frames) override {
      std::function<void()> hook;
      {
        std::lock_guard lk(world->mu);
        if (out->closed) throw AudioError("Stream is closed");
        out->written += frames;
        out->write_sizes.push_back(frames.size());
        hook = world->on_write;
      }
      if (hook) hook();
    }
    void stop() override {}
    void close() override {
      std::lock_guard lk(world->mu);
      out->closed = true;
    }
  };
  auto st = std::make_unique<Stream>();
  st->world = world_;
  st->out = out;
  return st;
}

void ScriptedAudioBackend::terminate() {
  if (terminated_.exchange(true)) return;
  std::lock_guard lk(world_->mu);
  ++world_->instances_terminated;
}

AudioBackendFactory scripted_factory(std::shared_ptr<ScriptedAudioWorld> world) {
  return [world]() -> std::shared_ptr<AudioBackend> { return std::make_shared<ScriptedAudioBackend>(world); };
}

std::string pcm16(const std::vector<int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    out.push_back(static_cast<char>(uint16_t(s) & 0xFF));
    out.push_back(static_cast<char>(uint16_t(s) >> 8));
  }
  return out;
}

std::string constant_chunk(int frames, int channels, int16_t value) {
  return pcm16(std::vector<int16_t>(static_cast<size_t>(frames) * channels, value));
}

std::string wav_bytes(const std::string& data, int rate, int channels, int bits, int format_tag) {
  auto le32 = [](uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  };
  auto le16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  std::string fmt = le16(static_cast<uint16_t>(format_tag)) + le16(static_cast<uint16_t>(channels)) + le32(rate) +
                    le32(rate * block) + le16(block) + le16(static_cast<uint16_t>(bits));
  std::string body = "WAVE" + std::string("fmt ") + le32(fmt.size()) + fmt + "LIST" + le32(4) + "INFO" + "data" +
                     le32(data.size()) + data;
  return "RIFF" + le32(body.size()) + body;
}

}  // namespace orvalis::testing
