#pragma once
// Page-state snapshots of the Douyin live page: the one normalised form every consumer reads,
// its change signature, the page scripts that read a snapshot or the live end, and the room
// checks on addresses and HTML. Snapshots come from a third-party page: every value is checked
// for type and range before use, and nothing here throws on any input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "services/douyin/douyin_endpoints.h"

namespace orvalis::douyin {

inline constexpr int LIVE_END_CONFIRMATION_HITS = 2;
inline constexpr const char* ROOM_ERROR_TEXT = "服务器开小差了，点击刷新重试";
inline constexpr const char* ROOM_ERROR_CLASS_NAME = "live-room-error serverError";
inline const std::vector<std::string> LIVE_END_KEYWORDS = {"直播已结束", "主播已离开", "直播间已关闭", "直播已关闭"};
inline constexpr const char* STARTUP_STUCK_TEXTS[] = {"正在启动", "启动中", "加载中"};
inline constexpr const char* ROOM_NOT_FOUND_REASON = "直播间不存在，房间号可能不正确";

// Longest url/title kept from a snapshot (a page can put anything there).
inline constexpr size_t MAX_PAGE_TEXT_CHARS = 2048;

// The first `n` characters (code points) of a UTF-8 text; invalid bytes are dropped.
std::string cut_chars(std::string_view text, size_t n);
// Runs of white space made one space, then trimmed.
std::string collapse_spaces(std::string_view text);

// The normalised snapshot, or nothing when a numeric field holds something that is not a
// number in range (the snapshot is dropped). A non-object counts as empty.
std::optional<json> normalize_page_state(const json& raw, std::int64_t now_ms);
// What decides whether a snapshot changed (reason and time are not part of it).
std::string page_state_signature(const json& normalised);

// Whether a loading text is one of a start-up screen.
bool is_startup_stuck_text(std::string_view loading_text);

// The page script reading a snapshot (the page's own collector when it has one).
std::string build_collect_script(const std::string& reason);
// The page script reading the live-end notice: {ready_state, live_ended, end_reason, url}.
std::string build_live_end_script();

// The room error in a room page's HTML.
bool html_indicates_room_not_found(std::string_view html);

// The short room number of a room address (digits after "{live host}/" and nothing but an
// optional query or fragment after them); none otherwise.
std::optional<std::string> room_number_of(std::string_view url, const DouyinEndpoints& endpoints);
// Whether the page address is on exactly this room (never a substring match).
bool url_is_room(std::string_view page_url, const std::string& room_number, const DouyinEndpoints& endpoints);
// The last path segment of an address: trailing "/" removed, after the last "/", before "?".
std::string last_path_segment(std::string_view url);

}  // namespace orvalis::douyin
