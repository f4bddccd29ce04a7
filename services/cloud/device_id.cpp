/*
 * Produces a 48-bit machine identifier by trying sources in order: a network interface's own
 * address from sysfs, then a hash of the machine id, then random bytes. Each source ends in the
 * same formatter, so callers see one text shape. The outcome is kept in a function-local static,
 * so the files are consulted once per process.
 */
#include "services/cloud/device_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "core/encoding.h"
#include "core/strings.h"

namespace orvalis {

namespace {

// Accepts exactly six colon-separated pairs of hex digits; trim removes the newline that ends a
// sysfs file. Checking both digits first means stoi cannot throw below.
std::optional<std::array<uint8_t, 6>> parse_address(const std::string& text) {
  auto parts = split(trim(text), ':');
  if (parts.size() != 6) return std::nullopt;
  std::array<uint8_t, 6> out{};
  for (size_t i = 0; i < 6; ++i) {
    if (parts[i].size() != 2 || !std::isxdigit(static_cast<unsigned char>(parts[i][0])) ||
        !std::isxdigit(static_cast<unsigned char>(parts[i][1])))
      return std::nullopt;
    out[i] = static_cast<uint8_t>(std::stoi(parts[i], nullptr, 16));
  }
  return out;
}

// A file that is missing or cannot be opened reads as empty text, which parse_address rejects and
// fallback_device_id treats as no machine id.
std::string read_small(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string format_hardware_address(const std::array<uint8_t, 6>& b) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::optional<std::string> hardware_address_from_sysfs(const std::filesystem::path& sys_class_net) {
  std::error_code ec;
  std::vector<std::pair<int, std::string>> candidates;  // (0 device-backed / 1 virtual, name)
  for (auto& entry : std::filesystem::directory_iterator(sys_class_net, ec)) {
    auto name = entry.path().filename().string();
    if (name == "lo") continue;
    auto addr = parse_address(read_small(entry.path() / "address"));
    if (!addr) continue;
    bool all_zero = std::all_of(addr->begin(), addr->end(), [](uint8_t b) { return b == 0; });
    if (all_zero) continue;
    bool device = std::filesystem::exists(entry.path() / "device", ec);
    candidates.emplace_back(device ? 0 : 1, name);
  }
  if (candidates.empty()) return std::nullopt;
  // Pairs sort by kind, then name: (0, "wlan0") comes before (1, "docker0").
  std::sort(candidates.begin(), candidates.end());
  auto addr = parse_address(read_small(sys_class_net / candidates.front().second / "address"));
  if (!addr) return std::nullopt;
  return format_hardware_address(*addr);
}

std::string fallback_device_id(const std::filesystem::path& machine_id_file) {
  std::array<uint8_t, 6> b{};
  auto machine_id = trim(read_small(machine_id_file));
  if (!machine_id.empty()) {
    auto digest = md5_hex("orvalis-device:" + machine_id);
    // Uses the first twelve of the digest's hex digits, two per byte.
    for (size_t i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(std::stoi(digest.substr(i * 2, 2), nullptr, 16));
  } else {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // For example 0xa5 becomes 0xa7 after the OR and 0xa6 after the AND.
  b[0] = static_cast<uint8_t>((b[0] | 0x02) & 0xFE);  // locally administered, unicast
  return format_hardware_address(b);
}

std::string compute_device_id() {
  static const std::string id = [] {
    if (auto addr = hardware_address_from_sysfs("/sys/class/net")) return *addr;
    return fallback_device_id("/etc/machine-id");
  }();
  return id;
}

}  // namespace orvalis
