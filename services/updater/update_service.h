#pragma once
// Software updates: the newest release the product server lists, the installer that fits this
// machine, its download (progress events, cancellation), its size check, and its start, after
// which the program ends through the orderly exit so that the installer can replace it.
//
// Threading: every operation may be called from any thread. One download runs at a time; a
// cancel from another thread aborts the transfer in progress.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "net/http_client.h"
#include "platform/os.h"
#include "platform/windows_api.h"
#include "services/common/event_sink.h"

namespace orvalis {

inline constexpr const char* CURRENT_VERSION = "1.7.4";
inline const std::vector<std::string> SUPPORTED_INSTALLER_EXTENSIONS = {".exe", ".dmg"};
inline const std::vector<std::string> MACOS_INSTALLER_EXTENSIONS = {".dmg"};
inline constexpr uint64_t INSTALLER_SIZE_MISMATCH_TOLERANCE_BYTES = 4096;
inline constexpr size_t DOWNLOAD_CHUNK_SIZE = 2097152;  // 2 MiB
inline constexpr Duration UPDATE_CHECK_TIMEOUT = std::chrono::seconds(10);
inline constexpr Duration STARTUP_UPDATE_CHECK_TIMEOUT = std::chrono::seconds(3);
inline constexpr Duration DOWNLOAD_WAIT_TIMEOUT = std::chrono::seconds(30);  // connecting, and each wait for data
inline constexpr Duration OPEN_COMMAND_TIMEOUT = std::chrono::seconds(60);   // the disk image's `open`
// Longest the process waits for the orderly exit after an installer started (its own watchdog
// normally ends the process within a second).
inline constexpr Duration UPDATE_EXIT_WAIT = std::chrono::seconds(2);

struct UpdateAsset {
  std::string url;
  uint64_t size = 0;
  std::string name;
};

struct UpdateInfo {
  std::string version;
  std::vector<UpdateAsset> assets;
  json to_json() const;
};

// What the updater needs of the machine; each part can be replaced in tests.
struct UpdaterPlatform {
  Os os = compiled_os();
  // Windows: the code-signature check and the shell's default action.
  WindowsApi* windows = nullptr;
  // The signer an installer's signature must name (a deployment value); none: nothing installs.
  std::string expected_publisher;
  // The processor architecture (uname's machine); the running machine's when empty.
  std::function<std::string()> machine;
  // Runs a command and answers its exit status (-1 when it could not run or timed out); the
  // real `open` when empty.
  std::function<int(const std::vector<std::string>& argv)> run_command;
  // Where installers are downloaded to (a private folder is made below it); the system's
  // temporary folder when empty.
  std::filesystem::path temp_dir;
};

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  UpdateService(std::shared_ptr<EventSink> events, std::string server_url, UpdaterPlatform platform = {},
                Clock& clock = system_clock());

  // Ends the process once an installer started (the facade runs the orderly exit in it).
  // Without one the process is killed at once.
  void set_exit_fn(std::function<void()> fn);

  // --- module operations -----------------------------------------------------------------------
  static int compare_versions(const std::string& a, const std::string& b);
  std::pair<bool, std::optional<UpdateInfo>> check_for_updates(Duration timeout = UPDATE_CHECK_TIMEOUT);
  std::optional<UpdateInfo> get_update_info();
  // Downloads `url` into a new private folder; the file's path, or none (failure, cancel).
  // `cancel_check` is asked before each chunk is written; `cancel` aborts a transfer under way.
  std::optional<std::filesystem::path> download_update(
      const std::string& url, const std::function<void(uint64_t downloaded, uint64_t total)>& callback,
      const std::function<bool()>& cancel_check, std::shared_ptr<const net::CancelToken> cancel = nullptr);
  static bool verify_file(const std::filesystem::path& path, uint64_t expected_size);
  // False on failure; on success the process ends (the exit function returns only in tests).
  bool install_update(const std::filesystem::path& path);

  // The download's file name from its Content-Disposition header (may be empty) and address.
  static std::string choose_file_name(const std::string& content_disposition, const std::string& url, Os os);
  // Whether a macOS installer name fits a machine of this architecture.
  static bool macos_installer_fits(const std::string& name, const std::string& machine);

  // --- frontend calls --------------------------------------------------------------------------
  std::string get_current_version() const { return CURRENT_VERSION; }
  json check_for_updates_call();
  json get_update_info_call();
  json download_and_install_update(const std::string& download_url, const json& file_size);
  json cancel_download();
  json restart_and_install();

  // The start-up check on a thread of its own ("StartupUpdateCheck"); the service must be
  // owned by a shared_ptr.
  void check_for_updates_in_background();

  bool is_downloading() const { return _is_downloading.load(); }
  std::optional<std::filesystem::path> downloaded_installer_path() const;

 private:
  std::string platform_name() const;
  std::string machine() const;
  bool asset_url_known(const std::string& url) const;
  void end_process();

  const std::shared_ptr<EventSink> events_;
  const std::string server_url_;
  const UpdaterPlatform platform_;
  Clock& clock_;
  net::HttpClient http_;

  std::atomic<bool> _is_downloading{false};
  std::atomic<bool> _download_cancelled{false};

  mutable std::mutex mu_;
  std::shared_ptr<net::CancelToken> transfer_cancel_;
  std::optional<std::filesystem::path> _downloaded_installer_path;
  // Every installer address the last check listed (all platforms'): the only ones downloaded.
  std::set<std::string> known_asset_urls_;
  std::function<void()> exit_fn_;
};

}  // namespace orvalis
