#pragma once
// What the live-comment services ask of the floating comment windows (one per platform): the
// comment service, the Douyin page way and the WeChat monitor. The comment window service
// implements it; each of them works without one.
#include <string>

#include "core/json.h"

namespace orvalis {

class CommentWindows {
 public:
  virtual ~CommentWindows() = default;
  // messages: [{username, content}, ...] in order.
  virtual void add_messages(const std::string& platform, const json& messages) = 0;
  virtual void update_status(const std::string& platform, bool connected, const std::string& text) = 0;
  virtual void clear_messages(const std::string& platform) = 0;
  virtual void set_display_platform(const std::string& platform, bool clear_messages) = 0;
  virtual void set_generic_platform(const std::string& platform) = 0;
  virtual std::string generic_platform() const = 0;
  // {exists, visible, state, status_text, connected, platform, message_count}
  virtual json get_platform_window_status(const std::string& platform) = 0;
};

}  // namespace orvalis
