/*
 * Covers how a device id is obtained and how session times are read and written. Temporary
 * directories imitate the sysfs network tree, so the choice of interface doesn't depend on the
 * machine running the test. The time cases use a fixed "now" for the same reason.
 */
#include <gtest/gtest.h>

#include <regex>

#include "services/cloud/device_id.h"
#include "services/cloud/session_service.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

const std::regex MAC_FORMAT("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");

TEST(DeviceId, TakesADeviceBackedInterfaceBeforeVirtualOnesAndSkipsLoopback) {
  testing::TempDir net;
  net.write("lo/address", "00:00:00:00:00:00\n");
  net.write("docker0/address", "02:42:ac:11:00:02\n");
  // Upper case and a trailing newline on purpose: the result is expected in lower case and
  // trimmed.
  net.write("wlan0/address", "AA:BB:CC:00:11:22\n");
  // The device entry is what sets wlan0 apart from docker0, whose address is also usable.
  net.write("wlan0/device/uevent", "");
  net.write("eth0/address", "00:00:00:00:00:00\n");  // no address: skipped
  net.write("eth0/device/uevent", "");
  EXPECT_EQ(hardware_address_from_sysfs(net.path()), "aa:bb:cc:00:11:22");

  testing::TempDir only_virtual;
  only_virtual.write("lo/address", "00:00:00:00:00:00\n");
  only_virtual.write("veth1/address", "0e:00:00:00:00:01\n");
  only_virtual.write("br0/address", "0e:00:00:00:00:02\n");
  // br0 wins although veth1 was written first, so the pick doesn't follow creation order.
  EXPECT_EQ(hardware_address_from_sysfs(only_virtual.path()), "0e:00:00:00:00:02");

  testing::TempDir none;
  none.write("lo/address", "00:00:00:00:00:00\n");
  none.write("sit0/address", "garbage");
  EXPECT_FALSE(hardware_address_from_sysfs(none.path()).has_value());
  // A missing directory gives an empty result, not an exception.
  EXPECT_FALSE(hardware_address_from_sysfs(none.path() / "missing").has_value());
}

TEST(DeviceId, FallbackIsStablePerMachineAndLocallyAdministered) {
  testing::TempDir dir;
  auto id_file = dir.write("machine-id", "4c4c4544004d3510804cb4c04f4b3732\n");
  auto a = fallback_device_id(id_file);
  EXPECT_EQ(a, fallback_device_id(id_file));
  EXPECT_TRUE(std::regex_match(a, MAC_FORMAT)) << a;
  int first = std::stoi(a.substr(0, 2), nullptr, 16);
  EXPECT_EQ(first & 0x03, 0x02);  // locally administered, unicast
  auto random = fallback_device_id(dir.path() / "absent");
  EXPECT_TRUE(std::regex_match(random, MAC_FORMAT)) << random;
  // The real id varies by machine, so only its format and its repeatability can be checked.
  EXPECT_TRUE(std::regex_match(compute_device_id(), MAC_FORMAT));
  EXPECT_EQ(compute_device_id(), compute_device_id());
}

TEST(SessionTimes, SecondsSinceIsoTexts) {
  auto now = std::chrono::system_clock::from_time_t(1735725690);  // 2025-01-01T10:01:30Z
  // Fractions count before truncation: 10:00:00.500 is 89.5 seconds before now, giving 89. A text
  // without a zone is read as UTC, and 18:00+08:00 equals 10:00 UTC, giving 90. Unreadable or
  // empty text gives no value.
  struct Case {
    std::string iso;
    std::optional<long long> seconds;
  } cases[] = {
      {"2025-01-01T10:00:00Z", 90},
      {"2025-01-01T10:00:00.500Z", 89},
      {"2025-01-01T10:00:00", 90},
      {"2025-01-01T10:00:00.123456+00:00", 89},
      {"2025-01-01T18:00:00+08:00", 90},
      {"2025-01-01 10:01:00Z", 30},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(seconds_since_iso(c.iso, now), c.seconds) << c.iso;
  // 42 microseconds must be zero-padded to six digits, ".000042".
  auto text = iso_utc_micros(std::chrono::system_clock::from_time_t(1735725690) + std::chrono::microseconds(42));
  EXPECT_EQ(text, "2025-01-01T10:01:30.000042+00:00");
}

}  // namespace
}  // namespace orvalis
