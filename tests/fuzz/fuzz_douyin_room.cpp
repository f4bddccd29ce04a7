// The Douyin room's outside text: the room page's HTML, the room address and the page's state
// snapshots. The id scanner only answers a run of 15 or more digits that the page holds, and finds
// an id placed in either of its two patterns amid other text; the address rule answers only
// digits after the live host; a snapshot of any shape is normalised without throwing, and its
// change signature does not depend on the time it was taken.
#include <algorithm>

#include "core/json.h"
#include "fuzz_support.h"
#include "services/douyin/douyin_page_state.h"
#include "services/douyin/douyin_room.h"

using namespace orvalis;

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that cannot hold either pattern's key (no lower-case 'r').
std::string without_r(std::string s) {
  std::replace(s.begin(), s.end(), 'r', 'R');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0: {
      const std::string page = in.rest();
      if (auto id = douyin::find_room_id(page)) {
        FUZZ_CHECK(all_digits(*id) && id->size() >= 15);
        FUZZ_CHECK(page.find(*id) != std::string::npos);
      }
      break;
    }
    case 1: {
      const std::string before = without_r(in.piece(200));
      const bool camel = in.byte() & 1;
      std::string id;
      const size_t digits = 15 + in.byte() % 10;
      for (size_t i = 0; i < digits; ++i) id.push_back(static_cast<char>('0' + in.byte() % 10));
      const std::string after = without_r(in.rest());
      const std::string pattern = camel ? "\"roomId\":\"" + id + "\"" : "room\\\":{\\\"id_str\\\":\\\"" + id + "\\\"";
      auto found = douyin::find_room_id(before + pattern + after);
      FUZZ_CHECK(found && *found == id);
      break;
    }
    case 2: {
      const std::string url = in.rest();
      const douyin::DouyinEndpoints endpoints;
      if (auto id = douyin::parse_room_url(url, endpoints)) {
        FUZZ_CHECK(all_digits(*id));
        FUZZ_CHECK(url.find(endpoints.live_host() + "/" + *id) != std::string::npos);
      }
      break;
    }
    default: {
      const std::int64_t first = static_cast<std::int64_t>(in.u32());
      auto raw = parse_outside_json(in.rest());
      if (!raw) break;
      auto a = douyin::normalize_page_state(*raw, first);
      auto b = douyin::normalize_page_state(*raw, first + 60'000);
      FUZZ_CHECK(a.has_value() == b.has_value());
      if (a) {
        FUZZ_CHECK(a->is_object());
        FUZZ_CHECK(douyin::page_state_signature(*a) == douyin::page_state_signature(*b));
      }
      break;
    }
  }
  return 0;
}
