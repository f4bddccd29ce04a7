#pragma once
// Windows seen from outside the program, as a user's desktop sees them: the X tools' view of the
// test's display (xwininfo, xprop, wmctrl), a window manager to run on it, and a picture of the
// screen. Titles are matched exactly (Chinese titles included), among this process's windows only:
// the tests of a run share a display.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvalis::testing {

// "IsViewable", "IsUnMapped" or "IsUnviewable" for the first window with the title; empty when
// the display has none.
std::string x_map_state(const std::string& title);

// Where the first window with the title is on the screen, and its size.
struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<XGeometry> x_geometry(const std::string& title);

// xprop's text for one property of the window with the title.
std::string x_property(const std::string& title, const std::string& property);

// A window manager (openbox) on the test's display while the object lives, ended by its pid.
// Tests on one display take turns, since a display has only one.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  // True once it manages windows (wmctrl reaches it).
  bool ready() const;

 private:
  int pid_ = -1;
  int lock_fd_ = -1;
};

// The titles of this process's windows the window manager lists (wmctrl -l), in its order.
std::vector<std::string> managed_titles();
// The window manager closes the window with the title as its close button would (wmctrl -c).
bool close_by_window_manager(const std::string& title);

// An RGB picture of a part of the screen (in-process, from the root window of the display).
struct ScreenShot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
  // Pixels within `tolerance` (per channel) of the colour.
  size_t count_near(unsigned r, unsigned g, unsigned b, unsigned tolerance) const;
  bool operator==(const ScreenShot&) const = default;
};
// Must be called on the UI thread. `save_to`: also kept as a PNG file there (empty: not kept);
// nothing when the picture could not be taken or kept.
std::optional<ScreenShot> take_screen_shot(int x, int y, int width, int height, const std::filesystem::path& save_to = {});
// The whole screen, the same way.
std::optional<ScreenShot> take_screen_shot(const std::filesystem::path& save_to = {});

}  // namespace orvalis::testing
