/*
 * Reads the header of a 16-bit PCM WAV file and hands out its samples at the speed a sound card
 * would deliver them. read_wav_format walks the RIFF chunks up to the audio data; the constructor
 * then opens its own stream and places it at data_offset, so read only has to take consecutive
 * frames. The pace follows from the number of frames delivered since the first read, and the stop
 * signal cuts a wait short.
 */
#include "services/audio/wav_file_source.h"

#include <fmt/format.h>

namespace orvalis {
namespace {

uint32_t le32(const char* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
uint16_t le16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

}  // namespace

WavFormat read_wav_format(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AudioError("无法打开音频文件: " + path.string());
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  char riff[12];
  if (!in.read(riff, 12) || std::string(riff, 4) != "RIFF" || std::string(riff + 8, 4) != "WAVE") {
    throw AudioError("不支持的音频文件（不是 WAV 文件）: " + path.string());
  }
  WavFormat f;
  bool have_fmt = false;
  uint16_t format_tag = 0;
  // Ends at the data chunk or when no further chunk head can be read; the checks after the loop
  // report what was not found.
  for (;;) {
    char head[8];
    if (!in.read(head, 8)) break;
    const std::string id(head, 4);
    const uint64_t size = le32(head + 4);
    if (id == "data") {
      if (!have_fmt) throw AudioError("不支持的音频文件（缺少 fmt 块）: " + path.string());
      f.data_offset = static_cast<uint64_t>(in.tellg());
      // Streams written without a final size carry 0 or 0xFFFFFFFF: take what the file holds.
      const uint64_t available = file_size > f.data_offset ? file_size - f.data_offset : 0;
      f.data_bytes = (size == 0 || size > available) ? available : size;
      break;
    }
    if (id == "fmt ") {
      if (size < 16) throw AudioError("不支持的音频文件（fmt 块损坏）: " + path.string());
      std::string body(size, '\0');
      if (!in.read(body.data(), static_cast<std::streamsize>(size))) break;
      format_tag = le16(body.data());
      f.channels = le16(body.data() + 2);
      f.sample_rate = static_cast<int>(le32(body.data() + 4));
      f.bits_per_sample = le16(body.data() + 14);
      // An extensible header keeps the actual tag in the first two bytes of its sub-format GUID,
      // at offset 24, hence the minimum of 26 bytes.
      if (format_tag == WAVE_FORMAT_EXTENSIBLE && size >= 26) format_tag = le16(body.data() + 24);
      have_fmt = true;
      // RIFF pads chunks to even length: a 17-byte chunk occupies 18. Without this skip the next
      // head would be read one byte off.
      if (size & 1) in.seekg(1, std::ios::cur);
    } else {
      in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
  }
  if (!have_fmt || f.data_offset == 0) throw AudioError("不支持的音频文件（缺少音频数据）: " + path.string());
  if (format_tag != WAVE_FORMAT_PCM || f.bits_per_sample != 16) {
    throw AudioError(fmt::format("不支持的音频格式: 仅支持 16 位 PCM WAV（格式 {}，{} 位）: {}", format_tag,
                                 f.bits_per_sample, path.string()));
  }
  if (f.channels < 1 || f.sample_rate < 1) throw AudioError("不支持的音频文件（声道数或采样率无效）: " + path.string());
  return f;
}

WavFileSource::WavFileSource(const std::filesystem::path& path, Clock& clock)
    : format_(read_wav_format(path)), clock_(clock), in_(path, std::ios::binary) {
  in_.seekg(static_cast<std::streamoff>(format_.data_offset));
}

std::string WavFileSource::read(int frames) {
  std::lock_guard lk(mu_);
  if (closed_) throw AudioError("stream is closed");
  if (stopped_.is_set()) throw AudioError("stream is stopped");
  // Two bytes per sample, so a stereo frame has 4; a partial frame at the end of the data is not
  // delivered.
  const uint64_t frame_bytes = uint64_t(format_.channels) * 2;
  const uint64_t total_frames = format_.data_bytes / frame_bytes;
  if (delivered_frames_ >= total_frames) {
    finished_ = true;
    return {};
  }
  const uint64_t n = std::min<uint64_t>(frames, total_frames - delivered_frames_);
  std::string buf(n * frame_bytes, '\0');
  in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<size_t>(in_.gcount()) / frame_bytes * frame_bytes);
  // Pacing starts at the first read, so time spent between construction and that read does not
  // make the first buffers overdue.
  if (!started_) {
    started_ = true;
    start_ = clock_.now();
  }
  delivered_frames_ += buf.size() / frame_bytes;
  if (buf.empty()) {
    finished_ = true;
    return {};
  }
  // A device returns a buffer once its last frame was captured.
  const SteadyTime due = start_ + seconds_d(double(delivered_frames_) / format_.sample_rate);
  // At 16000 Hz, reads of 3200 frames fall due 0.2 s, 0.4 s and 0.6 s after start_. Counting from
  // start_ keeps late wake-ups from adding up: the next wait is simply shorter.
  const Duration wait = due - clock_.now();
  if (wait > Duration::zero() && clock_.sleep_for(wait, &stopped_)) throw AudioError("stream is stopped");
  return buf;
}

void WavFileSource::close() {
  // Must precede the lock: read holds mu_ while it sleeps, and the signal is what ends that sleep
  // early.
  stopped_.set();
  std::lock_guard lk(mu_);
  closed_ = true;
  in_.close();
}

}  // namespace orvalis
