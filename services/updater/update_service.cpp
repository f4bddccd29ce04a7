/*
 * Finds, downloads and launches a newer installer. check_for_updates asks the server for releases,
 * remembers the addresses the first one lists and returns the assets that suit the platform.
 * download_and_install_update accepts only a remembered address, so a check has to come first; it
 * then runs download_update, verify_file and install_update in that order, and a successful launch
 * ends the process. mu_ guards the remembered addresses, the exit hook, the stored installer path
 * and the transfer token, while the transfer polls the atomic cancel flag without the lock.
 */
#include "services/updater/update_service.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "platform/commands.h"
#include "platform/private_files.h"
#include "platform/system.h"

namespace orvalis {

namespace fs = std::filesystem;

namespace {

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The length test comes first because the unsigned subtraction after it would wrap for a string
// shorter than the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Drops each lower-case v wherever it stands, not just a leading one: v1.4.0 becomes 1.4.0.
std::string without_v(std::string s) {
  std::erase(s, 'v');
  return s;
}

// %XX escapes decoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters have to follow the percent sign. In %zz the sign is copied alone, and the
    // loop then copies both letters as ordinary text.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string trim_chars(const std::string& s, const std::string& chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// An address as a log line shows it: without its query and fragment, which for a download
// often carry a signature.
std::string url_for_log(const std::string& url) {
  auto q = url.find_first_of("?#");
  return cut_for_log(q == std::string::npos ? url : url.substr(0, q) + "?…", 300);
}

// The path of an address, without its query and fragment.
std::string url_path(const std::string& url) {
  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) {
    // With a scheme present the host is skipped too, so an address with no slash after its host
    // gives an empty path and the host is not taken for a file name.
    rest = rest.substr(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  if (auto q = rest.find_first_of("?#"); q != std::string::npos) rest.resize(q);
  return rest;
}

std::string extension_lower(const fs::path& p) { return to_lower(p.extension().string()); }

// A whole number of a version text (digits only, blanks around allowed), compared as text so
// that no size of number overflows.
std::string version_part(const std::string& part) {
  std::string t = trim(part);
  // Throws for a part such as 0-beta; compare_versions catches it and reports a tie.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("invalid literal for int() with base 10: '" + part + "'");
  // Leading zeros go, so 007 equals 7, and a part made of zeros alone becomes a single 0.
  size_t nz = t.find_first_not_of('0');
  return nz == std::string::npos ? "0" : t.substr(nz);
}

// Relies on the form version_part gives: without leading zeros the longer number is the larger,
// and numbers of equal length sort as text just as they do by value. So 10 beats 9 on length
// alone.
int compare_parts(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Reads a size that may arrive as a number or as digits in a string. Negative, malformed or other
// values give 0, which the callers treat as an unknown size.
uint64_t as_size(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() > 0 ? static_cast<uint64_t>(v.get<int64_t>()) : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d > 0)) return 0;  // NaN too
    // Converting a double that does not fit uint64_t is undefined, so anything from 2^64 up is
    // capped before the cast.
    return d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
  }
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return 0;
    // stoull throws when the digits exceed 64 bits; such a size counts as unknown.
    try {
      return std::stoull(t);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Lets fields of an unexpected type through as text: null becomes empty, a number its digits. The
// replace handler keeps dump from throwing on invalid UTF-8.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Removes a download's private folder and what is in it.
void remove_download_dir(const fs::path& dir) {
  // The path is still empty when a download fails before its folder was made. Removal errors go
  // into ec and are dropped, so cleanup does not hide the failure that led to it.
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

// The url has to come back unchanged in download_and_install_update, which compares it as exact
// text with the remembered addresses.
json UpdateInfo::to_json() const {
  json list = json::array();
  for (auto& a : assets) list.push_back({{"url", a.url}, {"size", a.size}, {"name", a.name}});
  return {{"version", version}, {"assets", list}};
}

// The clock is held by reference and has to outlive the service.
UpdateService::UpdateService(std::shared_ptr<EventSink> events, std::string server_url, UpdaterPlatform platform,
                             Clock& clock)
    : events_(std::move(events)), server_url_(std::move(server_url)), platform_(std::move(platform)), clock_(clock) {}

// With a hook set, end_process calls it instead of killing the process.
void UpdateService::set_exit_fn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  exit_fn_ = std::move(fn);
}

std::optional<fs::path> UpdateService::downloaded_installer_path() const {
  std::lock_guard lk(mu_);
  return _downloaded_installer_path;
}

std::string UpdateService::platform_name() const {
  switch (platform_.os) {
    case Os::Windows: return "win32";
    case Os::MacOS: return "darwin";
    default: return "linux";
  }
}

// A function supplied with the platform settings takes precedence over asking the real system.
std::string UpdateService::machine() const { return platform_.machine ? platform_.machine() : machine_architecture(); }

// --- versions and the check ----------------------------------------------------------------------

int UpdateService::compare_versions(const std::string& a, const std::string& b) {
  // Compares part by part as numbers, giving a negative, zero or positive result. For v1.10.0
  // against 1.9.3 the first parts tie, then 10 beats 9 and the result is 1.
  try {
    auto pa = split(without_v(a), '.');
    auto pb = split(without_v(b), '.');
    std::vector<std::string> na, nb;
    for (auto& p : pa) na.push_back(version_part(p));
    for (auto& p : pb) nb.push_back(version_part(p));
    size_t n = std::max(na.size(), nb.size());
    // The shorter version is padded with zeros, so 1.2 equals 1.2.0.
    na.resize(n, "0");
    nb.resize(n, "0");
    for (size_t i = 0; i < n; ++i)
      if (int c = compare_parts(na[i], nb[i]); c != 0) return c;
    return 0;
  } catch (const std::exception& e) {
    log::error("版本比较失败: {}", e.what());
    // An unreadable version counts as equal, so check_for_updates offers no update for it.
    return 0;
  }
}

// Decides from the file name alone whether an installer suits the processor. A name without a
// known tag, or a machine that is not recognised, is accepted; only a tag for the other
// architecture rules a file out, as with app-arm64.dmg on x86_64.
bool UpdateService::macos_installer_fits(const std::string& name, const std::string& machine) {
  const std::string n = to_lower(name);
  const std::string m = to_lower(machine);
  bool tagged = false;
  for (const char* tag : {"arm64", "x64", "x86_64", "amd64", "universal", "universal2"})
    if (n.find(tag) != std::string::npos) tagged = true;
  // Has to precede the architecture tests, which would turn down a name tagged only universal.
  // This also covers universal2, which contains the word.
  if (n.find("universal") != std::string::npos) return true;
  if (!tagged) return true;
  if (m == "arm64" || m == "aarch64") return n.find("arm64") != std::string::npos;
  if (m == "x86_64" || m == "amd64" || m == "x64")
    return n.find("x64") != std::string::npos || n.find("x86_64") != std::string::npos ||
           n.find("amd64") != std::string::npos;
  return true;
}

// The flag is true only together with an UpdateInfo holding at least one asset. No update, a bad
// answer and a network failure all give the same empty result and differ only in the log.
std::pair<bool, std::optional<UpdateInfo>> UpdateService::check_for_updates(Duration timeout) {
  const std::pair<bool, std::optional<UpdateInfo>> none{false, std::nullopt};
  try {
    const std::string url = net::join_url(server_url_, "/coding/check-update");
    log::info("[更新检查] 开始检查更新");
    log::info("[更新检查] 当前版本: {}", CURRENT_VERSION);
    log::info("[更新检查] 请求: {}", url_for_log(url));
    net::HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    req.max_body = 8u << 20;
    auto resp = http_.send(req);
    if (resp.status != 200) {
      log::error("[更新检查] API 请求失败: HTTP {}", resp.status);
      return none;
    }
    log::info("[更新检查] API 响应成功");
    auto body = parse_outside_json(resp.body);
    if (!body || !body->is_object()) throw std::runtime_error("应答不是 JSON 对象");
    json data = body->value("data", json::object());
    // value() throws on anything but an object, so each level is checked or replaced with an empty
    // object before it is read. A misshapen level then ends as an empty release list instead of an
    // exception.
    json response = data.is_object() ? data.value("Response", json::object()) : json::object();
    if (!response.is_object()) response = json::object();
    // An error can arrive inside an HTTP 200 answer, so the status test above does not catch it.
    if (response.contains("Error")) {
      json err = response["Error"].is_object() ? response["Error"] : json::object();
      log::error("[更新检查] CODING API 错误: [{}] {}", text_of(err.value("Code", json())),
                 err.contains("Message") ? text_of(err["Message"]) : std::string("未知错误"));
      return none;
    }
    json page = response.value("ReleasePageList", json::object());
    if (!page.is_object()) page = json::object();
    json releases = page.value("Releases", json::array());
    log::info("[更新检查] 找到 {} 个 Release", text_of(page.value("TotalCount", json(0))));
    if (!releases.is_array() || releases.empty()) {
      log::info("[更新检查] 没有找到任何 Release");
      return none;
    }
    // The first entry is taken as the latest release; the list is not sorted here.
    const json& latest = releases[0];
    if (!latest.is_object()) throw std::runtime_error("Release 不是对象");
    log::info("[更新检查] 最新 Release ID: {}, Title: {}", text_of(latest.value("Id", json())),
              text_of(latest.value("Title", json())));
    // TagName wins over tag_name when both are present. A null tag becomes empty text and ends the
    // check below.
    json tag = latest.contains("TagName") ? latest["TagName"] : latest.value("tag_name", json(""));
    const std::string version = without_v(text_of(tag));
    log::info("[更新检查] 最新版本号: {}", version);
    if (version.empty()) {
      log::warning("[更新检查] 无法获取最新版本号");
      return none;
    }
    json attachments = latest.value("ReleaseAttachment", json::array());
    if (!attachments.is_array()) attachments = json::array();
    {
      // Every address this release lists, whatever platform it is for.
      std::set<std::string> known;
      for (auto& a : attachments)
        if (a.is_object() && a.contains("AttachmentDownloadUrl")) known.insert(text_of(a["AttachmentDownloadUrl"]));
      // The set is built before locking and then replaces the old one whole, so addresses from an
      // earlier release stop being accepted. This happens before the version comparison, so it is
      // refreshed even when no update is found; a check that fails earlier leaves the old set in
      // place.
      std::lock_guard lk(mu_);
      known_asset_urls_ = std::move(known);
    }
    log::info("[更新检查] 当前版本: {}, 最新版本: {}", CURRENT_VERSION, version);
    int cmp = compare_versions(version, CURRENT_VERSION);
    log::info("[更新检查] 版本对比结果: {} (>0 表示有新版本)", cmp);
    // An older release on the server is treated like an equal one: no downgrade is offered.
    if (cmp <= 0) {
      log::info("已是最新版本");
      return none;
    }
    const std::string platform = platform_name();
    log::info("[更新检查] 发现新版本: {}", version);
    log::info("[更新检查] 当前平台: {}", platform);
    log::info("[更新检查] 找到 {} 个附件", attachments.size());
    UpdateInfo info;
    info.version = version;
    // Only the macOS branch below looks at the architecture, so other systems do not query it.
    const std::string arch = platform_.os == Os::MacOS ? machine() : std::string();
    int i = 0;
    // A name matches by the platform word or by its extension, whatever its case. Platforms other
    // than Windows and macOS have no branch, so their list stays empty and the check ends without
    // an update.
    for (auto& a : attachments) {
      ++i;
      if (!a.is_object()) continue;
      UpdateAsset asset{text_of(a.value("AttachmentDownloadUrl", json())), as_size(a.value("AttachmentSize", json(0))),
                        text_of(a.value("AttachmentName", json()))};
      log::info("[更新检查] 附件 {}: {} ({:.2f} MB)", i, asset.name, mib(asset.size));
      const std::string lower = to_lower(asset.name);
      if (platform_.os == Os::Windows) {
        if (lower.find("windows") != std::string::npos || ends_with(lower, ".exe")) {
          log::info("[更新检查] 匹配 Windows 平台，添加到更新列表");
          info.assets.push_back(asset);
        }
      } else if (platform_.os == Os::MacOS) {
        if (lower.find("macos") != std::string::npos || ends_with(lower, ".dmg")) {
          if (!macos_installer_fits(lower, arch)) {
            log::info("[更新检查] 跳过不匹配当前架构的 macOS 安装包: {}", asset.name);
          } else {
            log::info("[更新检查] 匹配 macOS 平台，添加到更新列表");
            info.assets.push_back(asset);
          }
        }
      }
    }
    if (info.assets.empty()) {
      log::warning("没有找到适用于 {} 的安装包", platform);
      return none;
    }
    log::info("发现新版本: {}", version);
    return {true, info};
  } catch (const net::HttpError& e) {
    if (e.is_timeout()) log::warning("检查更新超时");
    else log::warning("网络请求失败: {}", e.what());
    return none;
  } catch (const std::exception& e) {
    log::error("检查更新时出错: {}", e.what());
    return none;
  }
}

std::optional<UpdateInfo> UpdateService::get_update_info() { return check_for_updates(UPDATE_CHECK_TIMEOUT).second; }

// Compares the full text, query included, so the same file under another query is unknown. Before
// the first successful check the set is empty and nothing matches.
bool UpdateService::asset_url_known(const std::string& url) const {
  std::lock_guard lk(mu_);
  return known_asset_urls_.count(url) > 0;
}

// --- download ------------------------------------------------------------------------------------

std::string UpdateService::choose_file_name(const std::string& content_disposition, const std::string& url, Os os) {
  // Tries the extended filename* field, then plain filename, then the last part of the address,
  // and falls back to a fixed name per system. The extension of the result matters later:
  // verify_file and the macOS install step both test it.
  std::string name;
  if (!content_disposition.empty()) {
    static const std::regex extended(R"(filename\*\s*=\s*([^;]+))", std::regex::icase);
    static const std::regex plain(R"(filename\s*=\s*"?([^";]+))", std::regex::icase);
    std::smatch m;
    if (std::regex_search(content_disposition, m, extended)) {
      // The prefix UTF-8'' is 7 characters long; what follows is percent-encoded, so
      // UTF-8''App%201.2.exe gives App 1.2.exe. With any other charset the name stays empty and
      // the plain field is tried.
      std::string v = trim(m[1].str());
      if (starts_with_icase(v, "UTF-8''")) name = trim_chars(percent_decode(v.substr(7)), " \t\"");
    }
    if (name.empty() && std::regex_search(content_disposition, m, plain)) name = trim(m[1].str());
  }
  if (name.empty()) {
    std::string path = url_path(url);
    auto slash = path.rfind('/');
    // Decoding comes before the cut at separators below, so an encoded one such as %2F is cut as
    // well. The path /dl/Setup%201.exe gives Setup 1.exe.
    name = trim(percent_decode(slash == std::string::npos ? path : path.substr(slash + 1)));
  }
  // Only the last component: the file always lands in its own folder.
  if (auto sep = name.find_last_of("/\\"); sep != std::string::npos) name = name.substr(sep + 1);
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) name.clear();
  if (name == "." || name == "..") name.clear();
  const std::string ext = extension_lower(fs::path(name));
  // Either installer extension is kept on any system. A bare .exe has no extension for
  // std::filesystem and so gets the fixed name.
  if (!name.empty() && (ext == ".exe" || ext == ".dmg")) return name;
  switch (os) {
    case Os::Windows: return "update-installer.exe";
    case Os::MacOS: return "update-installer.dmg";
    default: return "update-installer.bin";
  }
}

// Streams the file into a new private folder. On success the caller owns that folder and has to
// remove it; every other exit closes the file and removes it here. A cancel and a failure both
// return nullopt, so the caller tells them apart by its own flag.
std::optional<fs::path> UpdateService::download_update(const std::string& url,
                                                       const std::function<void(uint64_t, uint64_t)>& callback,
                                                       const std::function<bool()>& cancel_check,
                                                       std::shared_ptr<const net::CancelToken> cancel) {
  fs::path dir;
  fs::path target;
  std::FILE* file = nullptr;
  auto close_file = [&] {
    if (file) std::fclose(file);
    file = nullptr;
  };
  try {
    log::info("开始下载: {}", url_for_log(url));
    int status = 0;
    uint64_t total = 0, downloaded = 0;
    bool cancelled = false;
    std::string buffer;
    std::string write_error;
    std::string setup_error;  // the callbacks run inside the transfer: they never throw

    // Writes the first `n` buffered bytes as one chunk.
    auto write_chunk = [&](size_t n) -> bool {
      if (n == 0) return true;
      // Checked before each write as well, because one network chunk can hold several file chunks
      // and the final flush does not pass through on_body.
      if (cancel_check && cancel_check()) {
        cancelled = true;
        return false;
      }
      if (std::fwrite(buffer.data(), 1, n, file) != n) {
        write_error = "写入文件失败";
        return false;
      }
      downloaded += n;
      buffer.erase(0, n);
      // Reports the running count after each written chunk. The total is 0 when the server gave no
      // usable length.
      if (callback) callback(downloaded, total);
      return true;
    };
    auto flush = [&]() -> bool { return write_chunk(buffer.size()); };

    net::HttpRequest req;
    req.url = url;
    req.timeout = Duration::zero();
    req.connect_timeout = DOWNLOAD_WAIT_TIMEOUT;
    req.idle_timeout = DOWNLOAD_WAIT_TIMEOUT;
    req.follow_redirects = true;
    // Cancelling works in two ways: this token reaches into the transfer itself, while
    // cancel_check is polled whenever data arrives or is written. Either one ends in the same
    // cancelled state.
    req.cancel = std::move(cancel);
    req.on_headers = [&](int st, const net::Headers& headers) {
      status = st;
      // Folder and file are made only for a 200 answer, so an error page leaves nothing on disk.
      if (st != 200) return;
      std::string disposition, length;
      for (auto& [k, v] : headers) {
        if (k == "content-disposition") disposition = v;
        if (k == "content-length") length = v;
      }
      const std::string name = choose_file_name(disposition, url, platform_.os);
      log::info("下载文件名: {}", name);
      const fs::path parent = platform_.temp_dir.empty() ? fs::temp_directory_path() : platform_.temp_dir;
      try {
        dir = make_private_temp_dir(parent, "orvalis-update-");
      } catch (const std::exception& e) {
        setup_error = e.what();
        return;
      }
      target = dir / name;
      // Exclusive: the folder is new and ours, so nothing may already stand at this name.
      file = std::fopen(target.c_str(), "wxb");
      if (!file) {
        setup_error = "无法创建文件: " + target.string();
        return;
      }
      // A missing length is empty text here and becomes 0, meaning unknown.
      total = as_size(json(length));
      log::info("文件大小: {:.2f} MB", mib(total));
    };
    req.on_body = [&](std::string_view chunk) -> bool {
      // Stops the transfer when the headers step could not create the folder or file; the stored
      // message is thrown after send ends.
      if (!setup_error.empty()) return false;
      if (status != 200 || !file) return true;  // an error page: kept out of any file
      // A cancel stops the transfer at once, between chunks or in the middle of one.
      if (cancel_check && cancel_check()) {
        cancelled = true;
        return false;
      }
      buffer.append(chunk.data(), chunk.size());
      // Full chunks are written and the rest waits for more data: if two and a half chunks are
      // buffered, two go out and half stays. flush writes the remainder after the transfer.
      while (buffer.size() >= DOWNLOAD_CHUNK_SIZE)
        if (!write_chunk(DOWNLOAD_CHUNK_SIZE)) return false;
      return true;
    };
    req.max_body = 1u << 20;  // what an error page may hold in memory
    net::HttpResponse resp;
    try {
      resp = http_.send(req);
    } catch (const net::HttpError& e) {
      // A callback that stops the transfer can surface as an HttpError. The recorded cause
      // replaces it here, so a folder or disk failure is not logged as a network one and a cancel
      // is not logged as a failure. Cancel is tested first.
      if (cancelled || e.kind() == net::HttpErrorKind::Cancelled) {
        cancelled = true;
      } else if (!setup_error.empty()) {
        throw std::runtime_error(setup_error);
      } else if (!write_error.empty()) {
        throw std::runtime_error(write_error);
      } else {
        throw;
      }
    }
    // Needed when send returns normally after a failed setup, for example for an answer without a
    // body, where on_body had no chance to stop it.
    if (!setup_error.empty()) throw std::runtime_error(setup_error);
    if (!cancelled && status == 200) {
      // The last write can itself meet a cancel; that is not an error and goes on to the cancel
      // branch below.
      if (!flush() && !cancelled) throw std::runtime_error(write_error);
    }
    if (cancelled) {
      log::warning("[更新] 用户取消下载");
      close_file();
      remove_download_dir(dir);
      return std::nullopt;
    }
    if (resp.status != 200) {
      log::error("下载失败: HTTP {}", resp.status);
      close_file();
      remove_download_dir(dir);
      return std::nullopt;
    }
    // Pushes out what stdio still holds while a failure, such as a full disk, can still turn into
    // a failed download.
    if (std::fflush(file) != 0) throw std::runtime_error("写入文件失败");
    close_file();
    log::info("下载完成: {}", target.string());
    return target;
  } catch (const std::exception& e) {
    log::error("下载失败: {}", e.what());
    close_file();
    remove_download_dir(dir);
    return std::nullopt;
  }
}

// Checks that the file exists, has an acceptable size and can be read. An expected size of 0 skips
// the comparison. The signature is a separate matter, left to install_update.
bool UpdateService::verify_file(const fs::path& path, uint64_t expected_size) {
  try {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      log::error("文件不存在: {}", path.string());
      return false;
    }
    const uint64_t size = fs::file_size(path);
    if (expected_size > 0 && size != expected_size) {
      // Subtracts the smaller from the larger, since an unsigned difference the other way round
      // would wrap to a huge value.
      const uint64_t delta = size > expected_size ? size - expected_size : expected_size - size;
      const std::string ext = extension_lower(path);
      const bool installer = ext == ".exe" || ext == ".dmg";
      // An .exe or .dmg may differ from the published size by up to the tolerance, in either
      // direction, with only a warning. Other files have to match exactly.
      if (installer && delta <= INSTALLER_SIZE_MISMATCH_TOLERANCE_BYTES) {
        log::warning("安装包文件大小与发布元数据不一致，但偏差在容忍范围内，继续安装: {} != {} (delta={})", size,
                     expected_size, delta);
      } else {
        log::error("文件大小不匹配: {} != {}", size, expected_size);
        return false;
      }
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("无法打开文件");
    char head[1024];
    // A file shorter than the buffer also gives a short read, so only ferror tells a real failure
    // from the end of the file.
    size_t n = std::fread(head, 1, sizeof head, f);
    bool failed = n < sizeof head && std::ferror(f);
    std::fclose(f);
    if (failed) throw std::runtime_error("无法读取文件");
    log::info("文件验证通过: {}", path.string());
    return true;
  } catch (const std::exception& e) {
    log::error("文件验证失败: {}", e.what());
    return false;
  }
}

// --- install -------------------------------------------------------------------------------------

void UpdateService::end_process() {
  std::function<void()> fn;
  {
    // The hook is copied under the lock but called after it is released, so it may itself use
    // methods that take mu_.
    std::lock_guard lk(mu_);
    fn = exit_fn_;
  }
  if (fn) {
    fn();
    return;
  }
  log::flush();  // held terminal lines would be lost with the process
  kill_current_process();
  // Reached only if the kill call returns. _Exit runs no destructors or atexit handlers.
  std::_Exit(0);
}

// Returns false, with the program still running, whenever the installer could not be launched.
// After a launch it ends the process, so a caller sees true only when the exit hook returns.
bool UpdateService::install_update(const fs::path& path) {
  log::info("启动安装程序: {}", path.string());
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    log::error("安装程序不存在: {}", path.string());
    return false;
  }
  try {
    if (platform_.os == Os::Windows) {
      if (!platform_.windows) throw std::runtime_error("Windows 系统接口不可用");
      auto check = platform_.windows->verify_file_signature(path.string());
      if (!check.valid) {
        log::error("安装程序签名验证失败: {}", check.error.empty() ? std::string("签名无效") : check.error);
        return false;
      }
      // A valid signature is not enough; the signer has to equal the expected publisher. With no
      // publisher configured every installer is refused, since an empty signer would otherwise
      // match the empty setting.
      if (platform_.expected_publisher.empty() || check.signer != platform_.expected_publisher) {
        log::error("安装程序签名验证失败: 签名者不是发布者 ({})", check.signer);
        return false;
      }
      if (!platform_.windows->open_with_default_action(path.string())) throw std::runtime_error("无法打开安装程序");
      log::info("安装程序已启动，即将退出当前程序");
    } else if (platform_.os == Os::MacOS) {
      const std::string ext = extension_lower(path);
      if (ext != ".dmg") {
        log::error("不支持的 macOS 安装包格式: {}", ext.empty() ? std::string("无扩展名") : ext);
        return false;
      }
      std::vector<std::string> argv = {"open", path.string()};
      int code = -1;
      // A supplied runner replaces the real command and reports only an exit code. The built-in
      // way can also fail to start or run out of time, and both become exceptions, logged below.
      if (platform_.run_command) {
        code = platform_.run_command(argv);
      } else {
        auto r = run_command_with_limit(argv, OPEN_COMMAND_TIMEOUT);
        if (!r.started || r.timed_out) throw std::runtime_error("open: " + r.error);
        code = r.exit_code;
      }
      if (code != 0) throw std::runtime_error("open 退出码 " + std::to_string(code));
      log::info("DMG 已打开，请挂载后手动安装新版本");
    } else {
      log::error("不支持的平台: {}", platform_name());
      return false;
    }
  } catch (const std::exception& e) {
    log::error("启动安装程序失败: {}", e.what());
    return false;
  }
  log::info("强制退出当前程序以进行更新...");
  // Only a successful launch gets here; each failure above has already returned.
  end_process();
  return true;
}

// --- frontend calls ------------------------------------------------------------------------------

json UpdateService::check_for_updates_call() {
  try {
    log::info("[更新] 设置页面：用户主动检查更新");
    auto [has, info] = check_for_updates(UPDATE_CHECK_TIMEOUT);
    if (has && info) {
      log::info("[更新] 发现新版本: {}", info->version);
      // Returns the update as JSON text, whereas get_update_info_call returns the object itself.
      // Null stands for both no update and a failed check.
      return info->to_json().dump(-1, ' ', false, json::error_handler_t::replace);
    }
    log::info("[更新] 已是最新版本");
    return nullptr;
  } catch (const std::exception& e) {
    log::error("[更新] 检查更新失败: {}", e.what());
    return nullptr;
  }
}

json UpdateService::get_update_info_call() {
  try {
    log::info("[更新] 前端请求检查更新");
    auto [has, info] = check_for_updates(UPDATE_CHECK_TIMEOUT);
    if (has && info) {
      log::info("[更新] 发现新版本: {}", info->version);
      return info->to_json();
    }
    log::info("[更新] 已是最新版本");
    return nullptr;
  } catch (const std::exception& e) {
    log::error("[更新] 获取更新信息失败: {}", e.what());
    return nullptr;
  }
}

// Runs the whole update in the calling thread and answers only at its end. Once the download mark
// is set, each outcome goes through result to the block at the bottom that clears the mark.
json UpdateService::download_and_install_update(const std::string& download_url, const json& file_size) {
  std::shared_ptr<net::CancelToken> token;
  {
    // The mark, the cleared cancel flag and the transfer's token change together, so that a
    // cancel arriving at any moment reaches this download.
    std::lock_guard lk(mu_);
    // exchange sets the mark and tells whether it was already set. A second request leaves here
    // without touching the running download's flag or token.
    if (_is_downloading.exchange(true)) {
      log::warning("[更新] 已有下载任务进行中，忽略重复请求");
      return {{"success", false}, {"message", "已有下载任务进行中"}};
    }
    _download_cancelled.store(false);
    token = std::make_shared<net::CancelToken>();
    transfer_cancel_ = token;
  }
  json result;
  try {
    log::info("[更新] 开始下载: {}", url_for_log(download_url));
    if (!asset_url_known(download_url)) {
      log::warning("[更新] 下载地址不在更新列表中，拒绝下载");
      result = {{"success", false}, {"message", "下载地址不在更新列表中"}};
    } else {
      // Starts empty rather than at 0 so that a first report of 0% is sent too.
      std::optional<int> last_percent;
      auto progress = [&](uint64_t downloaded, uint64_t total) {
        // Rounds down, so 199 of 200 bytes is 99%. With an unknown total the value stays 0 and a
        // single event goes out; otherwise there is one event per change of percentage.
        int percent = total > 0 ? static_cast<int>(downloaded * 100 / total) : 0;
        if (last_percent && *last_percent == percent) return;
        last_percent = percent;
        log::info("[更新] 下载进度: {}% ({}/{} 字节)", percent, downloaded, total);
        if (events_)
          events_->broadcast("download_progress", {{"progress", percent}, {"downloaded", downloaded}, {"total", total}});
      };
      auto path = download_update(download_url, progress, [this] { return _download_cancelled.load(); }, token);
      if (!path) {
        result = {{"success", false}, {"message", _download_cancelled.load() ? "下载已取消" : "下载失败"}};
      } else if (!verify_file(*path, as_size(file_size))) {
        // The parent is the private folder made for this download, so the rejected file goes with
        // it. A previously stored installer stays available.
        remove_download_dir(path->parent_path());
        result = {{"success", false}, {"message", "文件验证失败"}};
      } else {
        log::info("[更新] 下载完成: {}", path->string());
        std::optional<fs::path> previous;
        {
          std::lock_guard lk(mu_);
          // Stored before the launch, so restart_and_install can try again if launching fails.
          previous = std::exchange(_downloaded_installer_path, *path);
        }
        // The installer it replaces goes with its folder.
        if (previous && previous->parent_path() != path->parent_path()) remove_download_dir(previous->parent_path());
        if (!install_update(*path)) result = {{"success", false}, {"message", "启动安装程序失败"}};
        else result = {{"success", true}};
      }
    }
  } catch (const std::exception& e) {
    log::error("[更新] 下载安装失败: {}", e.what());
    result = {{"success", false}, {"message", e.what()}};
  }
  {
    // Token and mark are cleared under one lock, so cancel_download sees either a running download
    // with its token or none at all.
    std::lock_guard lk(mu_);
    transfer_cancel_.reset();
    _is_downloading.store(false);
  }
  return result;
}

// Success means the request was made, not that the transfer has ended; the result of the download
// arrives through its own call.
json UpdateService::cancel_download() {
  try {
    std::lock_guard lk(mu_);
    if (!_is_downloading.load()) {
      log::warning("[更新] 没有正在进行的下载任务");
      return {{"success", false}, {"message", "没有正在进行的下载"}};
    }
    log::info("[更新] 用户请求取消下载");
    // The flag is set before the token is cancelled: download_update may return right after that,
    // and its caller picks the cancelled or failed message from this flag.
    _download_cancelled.store(true);
    if (transfer_cancel_) transfer_cancel_->cancel();
    return {{"success", true}, {"message", "正在取消下载..."}};
  } catch (const std::exception& e) {
    return {{"success", false}, {"message", e.what()}};
  }
}

// Launches the installer this process downloaded earlier. The path is kept only in memory, so
// after a restart of the program a new download is needed.
json UpdateService::restart_and_install() {
  try {
    log::info("[更新] 用户手动触发重新启动安装");
    auto path = downloaded_installer_path();
    if (!path) {
      log::warning("[更新] 没有找到已下载的安装文件");
      return {{"success", false}, {"message", "未找到安装文件，请重新下载"}};
    }
    std::error_code ec;
    // The file lies in a temporary folder and may have been removed since; testing here gives that
    // case its own message.
    if (!fs::exists(*path, ec)) {
      log::error("[更新] 安装文件不存在: {}", path->string());
      return {{"success", false}, {"message", "安装文件不存在"}};
    }
    if (!install_update(*path)) return {{"success", false}, {"message", "启动安装程序失败"}};
    return {{"success", true}};
  } catch (const std::exception& e) {
    log::error("[更新] 重新启动安装失败: {}", e.what());
    return {{"success", false}, {"message", e.what()}};
  }
}

void UpdateService::check_for_updates_in_background() {
  // The thread holds the service while it runs, never a bare pointer to it.
  std::weak_ptr<UpdateService> weak = weak_from_this();
  spawn_background("StartupUpdateCheck", [weak] {
    auto self = weak.lock();
    // The service was destroyed before the thread got going. Once locked, it stays alive until the
    // check is over, even if its other owners let go.
    if (!self) return;
    try {
      log::info("🔄 检查更新...");
      // The result is only logged, but the check also fills the set of addresses that downloads
      // are matched against.
      auto [has, info] = self->check_for_updates(STARTUP_UPDATE_CHECK_TIMEOUT);
      if (has && info) log::info("✅ 发现新版本: {}", info->version);
      else log::info("✅ 已是最新版本");
    } catch (const std::exception& e) {
      log::warning("检查更新失败: {}", e.what());
    }
  });
}

}  // namespace orvalis
