#pragma once
// Helpers shared by the tests: temporary folders, scoped environment variables, waiting.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvalis::testing {

// A fresh folder under the system temporary folder, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls pred every millisecond until it holds or the real-time limit passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

std::string read_file(const std::filesystem::path& p);

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released).
int free_loopback_port();

// Directory of the built programs (orvalis, orvalis-devserver).
std::filesystem::path binary_dir();
std::filesystem::path source_dir();

}  // namespace orvalis::testing
