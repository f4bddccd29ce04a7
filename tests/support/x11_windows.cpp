/*
 * Looks at and drives the test's display through command-line tools, and reads pixels in-process
 * through GDK. The title-based queries first resolve a title to a window id owned by this process,
 * then ask a tool about that id, so equal titles in other test processes don't interfere.
 * WindowManager adds a manager for tests that need one: it takes a per-display lock, starts
 * openbox, and gives both up in reverse order. Each tool call is a separate process with a
 * five-second limit.
 */
#include "support/x11_windows.h"

#include <gdk/gdk.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/process_runner.h"
#include "support/test_support.h"

namespace orvalis::testing {

using namespace std::chrono_literals;

namespace {

ProcessResult x_tool(const std::vector<std::string>& argv) {
  return run_process(argv, clean_environment({}), std::filesystem::temp_directory_path(), 5000ms);
}

// The tests of a run share one display, and several of them make windows with the same titles:
// only this process's windows (by _NET_WM_PID, which GTK sets on its toplevels) are ours to see.
std::optional<std::string> own_window(const std::string& title) {
  auto tree = x_tool({"/usr/bin/xwininfo", "-root", "-tree"});
  if (tree.exit_code != 0) return std::nullopt;
  // The quotes and colon around the title make the match exact: "Main" is not found in a line for
  // "Main 2".
  const std::string quoted = " \"" + title + "\":";
  // The " = " before the number anchors the comparison at the end of xprop's line: process 242
  // does not match "_NET_WM_PID(CARDINAL) = 4242".
  const std::string pid = " = " + std::to_string(getpid());
  std::istringstream in(tree.out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(quoted);
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(0, at));
    std::string id;
    fields >> id;
    if (id.rfind("0x", 0) != 0) continue;
    auto owner = x_tool({"/usr/bin/xprop", "-id", id, "_NET_WM_PID"}).out;
    while (!owner.empty() && owner.back() == '\n') owner.pop_back();
    // A window without the property, or owned by another process, fails this test and the search
    // goes on to the next line with the title.
    if (owner.size() >= pid.size() && owner.compare(owner.size() - pid.size(), pid.size(), pid) == 0) return id;
  }
  return std::nullopt;
}

// A missing window becomes exit code 1, so callers handle it just like a failed tool.
ProcessResult own_window_info(const std::string& title) {
  auto id = own_window(title);
  if (!id) {
    ProcessResult none;
    none.exit_code = 1;
    return none;
  }
  return x_tool({"/usr/bin/xwininfo", "-id", *id});
}

}  // namespace

std::string x_map_state(const std::string& title) {
  auto r = own_window_info(title);
  if (r.exit_code != 0) return {};
  const std::string key = "Map State: ";
  auto at = r.out.find(key);
  if (at == std::string::npos) return {};
  auto end = r.out.find('\n', at);
  return r.out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::optional<XGeometry> x_geometry(const std::string& title) {
  auto r = own_window_info(title);
  if (r.exit_code != 0) return std::nullopt;
  // The search is case-sensitive, which keeps "Width:" from matching xwininfo's "Border width:".
  // atoi skips the blanks before the number and stops at the line's end.
  auto field = [&](const std::string& key) -> std::optional<int> {
    auto at = r.out.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(r.out.c_str() + at + key.size());
  };
  auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  auto w = field("Width:"), h = field("Height:");
  if (!x || !y || !w || !h) return std::nullopt;
  return XGeometry{*x, *y, *w, *h};
}

std::string x_property(const std::string& title, const std::string& property) {
  auto id = own_window(title);
  // The reason comes back as the text itself, so a failed comparison in a test shows it.
  if (!id) return "no window \"" + title + "\" of this process";
  auto r = x_tool({"/usr/bin/xprop", "-id", *id, property});
  return r.out + r.err;
}

WindowManager::WindowManager() {
  // A display has one window manager: tests that need one on the same display take turns, each
  // holding a name in the abstract socket space (no file left behind) while its own runs.
  const char* display = std::getenv("DISPLAY");
  const std::string name = std::string("orvalis-window-manager-") + (display ? display : "none");
  // Close-on-exec keeps openbox from inheriting the descriptor; an inherited copy would hold the
  // name after this object closed its own.
  lock_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  // The first byte of sun_path stays zero, which marks an abstract name, and the length must cover
  // just the bytes used, since trailing zeros would count as part of the name. For ":99" the name
  // has 26 characters, so the size is the path's offset + 1 + 26.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  // bind fails while another socket holds the name, so it is retried for up to three minutes.
  if (lock_fd_ >= 0 &&
      !wait_until([&] { return bind(lock_fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0; }, 180000ms)) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
  // Without the turn another test's manager runs: a second one would end it mid-test.
  if (lock_fd_ < 0) return;
  pid_ = spawn_detached({"/usr/bin/openbox"}, current_environment(), std::filesystem::temp_directory_path());
}

WindowManager::~WindowManager() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // The child must be gone before the lock is released below, or the next test's openbox would
    // meet this one. waitpid also reaps it; after five seconds SIGKILL makes the blocking wait
    // finish.
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (lock_fd_ >= 0) close(lock_fd_);  // the next test's turn
}

bool WindowManager::ready() const {
  // Without the turn or a started process there is nothing to wait for.
  if (pid_ <= 0) return false;
  return wait_until([] {
    if (x_tool({"/usr/bin/wmctrl", "-m"}).exit_code == 0) return true;
    std::this_thread::sleep_for(50ms);  // one probe process at a time while openbox starts
    return false;
  }, 10000ms);
}

std::vector<std::string> managed_titles() {
  std::vector<std::string> titles;
  std::istringstream in(x_tool({"/usr/bin/wmctrl", "-l", "-p"}).out);
  const std::string self = std::to_string(getpid());
  // "0x00200007  0 4242 host title": the title follows the fourth field.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, desktop, pid, machine;
    fields >> id >> desktop >> pid >> machine;
    if (pid != self) continue;
    std::string rest;
    std::getline(fields, rest);
    // Reading the fields stops just before the separating space. Removing a single one keeps
    // blanks that belong to the title.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    titles.push_back(rest);
  }
  return titles;
}

bool close_by_window_manager(const std::string& title) {
  auto id = own_window(title);
  // True means wmctrl accepted the request; the window may still be open, so a test has to wait
  // for its closing separately.
  return id && x_tool({"/usr/bin/wmctrl", "-i", "-c", *id}).exit_code == 0;
}

size_t ScreenShot::count_near(unsigned r, unsigned g, unsigned b, unsigned tolerance) const {
  // Subtracting the smaller value from the larger avoids unsigned wrap-around: 250 against 255
  // differs by 5, within a tolerance of 8.
  auto near = [tolerance](unsigned a, unsigned c) { return (a > c ? a - c : c - a) <= tolerance; };
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += near(rgb[i], r) && near(rgb[i + 1], g) && near(rgb[i + 2], b);
  return n;
}

std::optional<ScreenShot> take_screen_shot(int x, int y, int width, int height, const std::filesystem::path& save_to) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, x, y, width, height);
  if (!pb) return std::nullopt;
  // A picture that can't be saved counts as a failure, and the pixbuf must be released on this
  // path too.
  if (!save_to.empty() && !gdk_pixbuf_save(pb, save_to.c_str(), "png", nullptr, nullptr)) {
    g_object_unref(pb);
    return std::nullopt;
  }
  ScreenShot shot;
  shot.width = gdk_pixbuf_get_width(pb);
  shot.height = gdk_pixbuf_get_height(pb);
  // Rows may be padded and pixels may carry an alpha byte, so both steps come from the pixbuf. In
  // a 10-pixel-wide, 3-channel picture with a stride of 32, column 2 of row 1 starts at 32 + 6 =
  // 38, not 36.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  shot.rgb.reserve(static_cast<size_t>(shot.width) * shot.height * 3);
  for (int row = 0; row < shot.height; ++row)
    for (int col = 0; col < shot.width; ++col)
      for (int c = 0; c < 3; ++c) shot.rgb.push_back(px[row * stride + col * channels + c]);
  g_object_unref(pb);
  return shot;
}

std::optional<ScreenShot> take_screen_shot(const std::filesystem::path& save_to) {
  GdkWindow* root = gdk_get_default_root_window();
  return take_screen_shot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), save_to);
}

}  // namespace orvalis::testing
