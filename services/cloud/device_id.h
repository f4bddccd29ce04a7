#pragma once
// The machine's identifier sent as X-Device-ID: a 48-bit hardware address as six lower-case
// hex pairs separated by colons (0a:1b:2c:3d:4e:5f).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvalis {

std::string format_hardware_address(const std::array<uint8_t, 6>& bytes);

// The address of a non-loopback network interface listed under `sys_class_net` (Linux
// sysfs layout: <name>/address). Interfaces backed by a device are preferred to virtual
// ones; within a kind the names are taken in sorted order, so the choice is stable.
std::optional<std::string> hardware_address_from_sysfs(const std::filesystem::path& sys_class_net);

// When no interface has a readable address: a locally administered unicast address derived
// from the machine id (stable across starts), or, without one, a random one.
std::string fallback_device_id(const std::filesystem::path& machine_id_file);

// Computed once per process.
std::string compute_device_id();

}  // namespace orvalis
