/*
 * Enumerates the audio devices through a PortAudio backend and keeps them as two JSON lists,
 * inputs and outputs, which the lookup methods search by index. A load fills both lists from one
 * library instance, links loopback inputs to outputs with the same normalized name, and only then
 * publishes them. Lookups take the same mutex as the load and return copies, so a caller waits for
 * a running load and keeps its record even when the lists are replaced later.
 */
#include "services/audio/audio_service.h"

#include <glib.h>

#include <cctype>
#include <map>
#include <regex>

#include "core/best_effort.h"
#include "core/log.h"
#include "core/strings.h"
#include "services/audio/shared_audio_runtime.h"

namespace orvalis {
namespace {

json output_record(const AudioDeviceInfo& d, bool wasapi) {
  const int channels = wasapi ? std::max(1, d.max_output_channels) : d.max_output_channels;
  return {{"index", d.index},
          {"name", d.name},
          {"raw_name", d.name},
          {"type", "output"},
          {"channels", channels},
          {"sampleRate", d.default_sample_rate > 0 ? static_cast<int>(d.default_sample_rate) : 44100},
          {"hostApi", d.host_api},
          {"maxInputChannels", d.max_input_channels},
          {"maxOutputChannels", d.max_output_channels}};
}

// The linked output fields start as null for link_loopback_devices to fill. The name may carry a
// display prefix, while raw_name stays as the library reported it, which the name matching relies
// on.
json input_record(const AudioDeviceInfo& d, const std::string& type, const std::string& name, int channels) {
  return {{"index", d.index},
          {"name", name},
          {"raw_name", d.name},
          {"type", type},
          {"channels", channels},
          {"sampleRate", d.default_sample_rate > 0 ? static_cast<int>(d.default_sample_rate) : 16000},
          {"hostApi", d.host_api},
          {"maxInputChannels", d.max_input_channels},
          {"maxOutputChannels", d.max_output_channels},
          {"linkedOutputDeviceIndex", nullptr},
          {"linkedOutputDeviceName", nullptr},
          {"linkedOutputDeviceRawName", nullptr}};
}

// Reads an index given as an integer, a float or text. " 12 " gives 12, while "12a" gives nothing
// because stoll stops after 2 of 3 characters. Text that is no number, or one out of range, makes
// stoll throw and also ends in no value.
std::optional<long long> index_value(const json& index) {
  if (index.is_number_integer()) return index.get<long long>();
  if (index.is_number_float()) {
    auto i = truncate_to_int64(index.get<double>());
    return i ? std::optional<long long>(*i) : std::nullopt;
  }
  if (index.is_string()) {
    const std::string t = trim(index.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      size_t used = 0;
      const long long v = std::stoll(t, &used);
      if (used == t.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

AudioService::AudioService(Os os, AudioBackendFactory portaudio, AudioBackendFactory wasapi_loopback_build)
    : os_(os), portaudio_(std::move(portaudio)), wasapi_loopback_build_(std::move(wasapi_loopback_build)) {}

namespace {

// Every white space, ASCII or Unicode (U+00A0, U+3000 and the other space separators), as one
// ASCII blank; runs are collapsed later. Bytes that are not valid UTF-8 are kept as they are.
std::string blanks_as_spaces(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    // These two values mark an invalid or incomplete sequence. Copying one byte and moving on lets
    // the scan pick up again at the next valid character.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(*p++);
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (c < 0x80 ? std::isspace(static_cast<int>(c)) != 0 : g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR)
      out.push_back(' ');
    else
      out.append(p, next);
    p = next;
  }
  return out;
}

}  // namespace

// Builds the key under which a loopback device and its output compare equal: "Speakers  (USB)
// [Loopback]" and "speakers (usb)" both become "speakers (usb)". Unicode blanks are replaced first
// because std::regex works on single bytes here and would not see them as white space.
std::string AudioService::normalize_device_name(const std::string& name) {
  std::string s = trim(blanks_as_spaces(name));
  static const std::regex suffix(R"(\s*\[loopback\]\s*$)", std::regex::icase);
  s = std::regex_replace(s, suffix, "");
  static const std::regex spaces(R"(\s+)");
  s = trim(std::regex_replace(s, spaces, " "));
  // Case folding reads UTF-8 only: a name that is not is folded in ASCII alone.
  if (!g_utf8_validate(s.c_str(), static_cast<gssize>(s.size()), nullptr)) return to_lower(s);
  gchar* folded = g_utf8_casefold(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = folded ? folded : s;
  g_free(folded);
  return out;
}

// Compares raw_name, because the display name of a loopback input carries a prefix that its output
// lacks. The map points into outputs, which must therefore stay unchanged during the call. If two
// outputs share a key, the later one wins.
void AudioService::link_loopback_devices(json& inputs, const json& outputs) {
  std::map<std::string, const json*> by_name;
  for (const auto& o : outputs) by_name[normalize_device_name(o.value("raw_name", ""))] = &o;
  for (auto& d : inputs) {
    for (const char* k : {"linkedOutputDeviceIndex", "linkedOutputDeviceName", "linkedOutputDeviceRawName"}) {
      if (!d.contains(k)) d[k] = nullptr;
    }
    if (d.value("type", "") != "loopback") continue;
    auto it = by_name.find(normalize_device_name(d.value("raw_name", "")));
    if (it == by_name.end()) {
      log::warning("[音频设备] loopback 未找到对应真实输出设备: {}", d.value("name", ""));
      continue;
    }
    const json& o = *it->second;
    d["linkedOutputDeviceIndex"] = o["index"];
    d["linkedOutputDeviceName"] = o["name"];
    d["linkedOutputDeviceRawName"] = o["raw_name"];
    log::info("[音频设备] loopback 已映射到真实输出: loopback={} -> output={}({})", d.value("name", ""),
              o.value("name", ""), o["index"].dump());
  }
}

// The new lists stay local until enumeration and linking have succeeded, so a failure never
// publishes half a list: it is logged, the inputs become empty, and output_devices and loaded_
// keep their earlier values.
void AudioService::load_audio_devices() {
  std::lock_guard load(load_mu_);
  try {
    AudioBackendFactory factory = portaudio_;
    bool wasapi_build = false;
    if (os_ == Os::Windows) {
      if (wasapi_loopback_build_) {
        factory = wasapi_loopback_build_;
        wasapi_build = true;
      } else {
        log::warning("[音频设备] 未找到支持 WASAPI loopback 的 PortAudio，系统内录不可用");
      }
    }
    if (!factory) throw AudioError("no audio library");
    json inputs = json::array(), outputs = json::array();
    {
      // Declaration order sets the teardown order: terminate runs first, then instance is
      // released, and pa goes last, so the library reference ends while the guard is still held.
      // This also happens when a device query throws.
      auto pa = guard_portaudio();
      std::shared_ptr<AudioBackend> instance = factory();
      struct Terminate {
        std::shared_ptr<AudioBackend>& i;
        ~Terminate() {
          best_effort("释放音频库失败", [this] { i->terminate(); });
        }
      } terminate{instance};

      std::optional<AudioHostApiInfo> wasapi;
      if (wasapi_build) {
        try {
          wasapi = instance->wasapi_host_api_info();
        } catch (const std::exception& e) {
          log::warning("WASAPI 不可用: {}，回退到标准模式", e.what());
        }
      }
      const int count = instance->device_count();
      if (wasapi) {
        log::info("[WASAPI] 主机 API: index={} name={} defaultInput={} defaultOutput={}", wasapi->index, wasapi->name,
                  wasapi->default_input_device, wasapi->default_output_device);
        for (int i = 0; i < count; ++i) {
          const AudioDeviceInfo d = instance->device_info(i);
          if (d.host_api != wasapi->index) continue;
          if (!d.is_loopback && d.max_output_channels > 0) {
            outputs.push_back(output_record(d, true));
            log::info("[WASAPI] 输出设备 {}: {}", d.index, d.name);
          }
          // A loopback device passes even without input channels; its count then falls back to the
          // output channels, and at last to 1. One with 0 inputs and 2 outputs is recorded with 2
          // channels.
          if (!d.is_loopback && d.max_input_channels <= 0) continue;
          const int channels = d.max_input_channels > 0 ? d.max_input_channels
                               : d.max_output_channels > 0 ? d.max_output_channels
                                                           : 1;
          if (d.is_loopback) {
            inputs.push_back(input_record(d, "loopback", "[系统内录] " + d.name, channels));
          } else {
            inputs.push_back(input_record(d, "microphone", "[麦克风] " + d.name, channels));
          }
          log::info("[WASAPI] 输入设备 {}: {} ({})", d.index, inputs.back()["name"].get<std::string>(),
                    inputs.back()["type"].get<std::string>());
        }
        log::info("✅ [WASAPI] 加载 {} 个设备（包括系统内录）", inputs.size());
      } else {
        for (int i = 0; i < count; ++i) {
          AudioDeviceInfo d;
          try {
            d = instance->device_info(i);
          } catch (const std::exception& e) {
            log::warning("读取设备 {} 失败: {}", i, e.what());
            continue;
          }
          if (d.max_output_channels > 0) outputs.push_back(output_record(d, false));
          // PortAudio lists a device once per host API, so keeping to API 0 avoids repeated
          // inputs. Outputs are not filtered this way.
          if (d.max_input_channels > 0 && d.host_api == 0 && d.name.find("Link") == std::string::npos) {
            inputs.push_back(input_record(d, "microphone", d.name, d.max_input_channels));
          }
        }
        log::info("✅ [标准] 加载 {} 个设备", inputs.size());
      }
    }
    link_loopback_devices(inputs, outputs);
    audio_devices = std::move(inputs);
    output_devices = std::move(outputs);
    loaded_ = true;
    std::string summary;
    for (const auto& d : audio_devices) summary += fmt::format(" [{}] {}({});", d["index"].dump(), d.value("name", ""), d.value("type", ""));
    log::info("[音频设备] 输入设备 {} 个, 输出设备 {} 个:{}", audio_devices.size(), output_devices.size(), summary);
  } catch (const std::exception& e) {
    log::error("加载音频设备失败: {}", e.what());
    audio_devices = json::array();
  }
}

json AudioService::get_audio_devices() const {
  std::lock_guard lk(load_mu_);
  return audio_devices;
}

json AudioService::get_output_devices() const {
  std::lock_guard lk(load_mu_);
  return output_devices;
}

bool AudioService::devices_loaded() const {
  std::lock_guard lk(load_mu_);
  return loaded_;
}

// Callers hold load_mu_, since list is one of the shared members. An index that cannot be read
// skips the search and ends in the same warning as an unknown one.
std::optional<json> AudioService::find_in(const json& list, const json& index, const char* what) const {
  const auto wanted = index_value(index);
  if (wanted) {
    for (const auto& d : list) {
      if (d["index"].is_number_integer() && d["index"].get<long long>() == *wanted) {
        log::debug("[音频设备] 找到{}: index={} type={} raw_name={}", what, *wanted, d.value("type", ""), d.value("raw_name", ""));
        return d;
      }
    }
  }
  std::string available;
  for (const auto& d : list) available += fmt::format(" {}:{}:{}", d["index"].dump(), d.value("type", ""), d.value("raw_name", ""));
  log::warning("[音频设备] 未找到{}: index={}，可用:{}", what, index.dump(), available.empty() ? " 无" : available);
  return std::nullopt;
}

std::optional<json> AudioService::find_device(const json& index) const {
  std::lock_guard lk(load_mu_);
  return find_in(audio_devices, index, "输入设备");
}

std::optional<json> AudioService::find_output_device(const json& index) const {
  std::lock_guard lk(load_mu_);
  return find_in(output_devices, index, "输出设备");
}

// Follows an input index to its record, from there to linkedOutputDeviceIndex, and on to that
// output's record. The lock spans both lookups so that a reload cannot swap the lists between
// them. Both lookups lock load_mu_ again on the same thread, so it has to be a recursive mutex.
std::optional<json> AudioService::resolve_playback_device(const json& index,
                                                          const std::optional<std::string>& expected_type) const {
  std::lock_guard lk(load_mu_);
  auto d = find_device(index);
  if (!d) return std::nullopt;
  if (expected_type && d->value("type", "") != *expected_type) {
    log::warning("[音频设备] 设备 {} 类型为 {}，不是 {}", index.dump(), d->value("type", ""), *expected_type);
    return std::nullopt;
  }
  const json& linked = (*d)["linkedOutputDeviceIndex"];
  if (linked.is_null()) {
    log::warning("[音频设备] 设备 {} 没有对应的真实输出设备", index.dump());
    return std::nullopt;
  }
  return find_output_device(linked);
}

std::string AudioService::get_platform() const {
  switch (os_) {
    case Os::Windows: return "win32";
    case Os::MacOS: return "darwin";
    case Os::Linux: return "linux";
  }
  return "linux";
}

// Once a load has succeeded, this serves the stored list without asking the library again; a
// device plugged in later appears only after another load.
json AudioService::api_get_audio_devices() {
  try {
    if (!devices_loaded()) load_audio_devices();
    return get_audio_devices();
  } catch (const std::exception& e) {
    log::error("获取音频设备失败: {}", e.what());
    return json::array();
  }
}

// Enumerates anew on each call. Since load_audio_devices handles its own exceptions, true means
// that the attempt ended, not that devices were found.
bool AudioService::api_load_audio_devices() {
  load_audio_devices();
  return true;
}

}  // namespace orvalis
