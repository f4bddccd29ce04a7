/*
 * Turns whatever a page reports into one snapshot with fixed keys and types, builds the scripts
 * that read a page, and tells from an address or HTML which room is meant and whether it exists.
 * The snapshot path is normalize_page_state, which passes raw fields through the small helpers,
 * and then page_state_signature, which reads the result by key and so relies on the normaliser
 * having written them. The collect script returns the key names that the normaliser looks up, so a
 * renamed key has to change on both sides. No function keeps state between calls.
 */
#include "services/douyin/douyin_page_state.h"

#include <cmath>

#include "core/strings.h"

namespace orvalis::douyin {

namespace {

// Integers a page may report (times in ms, counts): beyond 2^53 a double is no longer exact.
constexpr double kMaxPageInteger = 9007199254740992.0;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// JavaScript truthiness of a JSON value.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Integers and floats are compared as double, so 0, -0.0 and NaN are false and other numbers,
  // negative ones included, are true.
  if (v.is_number()) {
    double d = v.get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Null ends up here and is false, while an empty object or array is true, as it is in
  // JavaScript.
  return v.is_object() || v.is_array();
}

// Missing fields arrive as null and become empty text, so callers need only one test for "nothing
// there". Numbers, objects and arrays become a length-limited dump: a wrong type in a text field
// does not reject the snapshot, unlike in integer_of.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return dump_for_log(v, MAX_PAGE_TEXT_CHARS, 8);
}

// A number field: missing/null is the fallback; a finite number within the exact range is
// truncated toward zero; anything else (text, object, huge or non-finite) is refused.
std::optional<std::int64_t> integer_of(const json& obj, const char* key, std::int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) {
    // The unsigned form is tested first because a value above the signed range would turn negative
    // if read as int64 and could then pass the range check.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(kMaxPageInteger)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    auto i = it->get<std::int64_t>();
    // The limit itself is accepted on both sides; 2^53 + 1 is refused.
    if (i > static_cast<std::int64_t>(kMaxPageInteger) || i < -static_cast<std::int64_t>(kMaxPageInteger))
      return std::nullopt;
    return i;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The range has to be checked before the cast, since converting NaN or an out-of-range double
    // to an integer is undefined. Within range 1712.9 becomes 1712 and -1.5 becomes -1.
    if (!std::isfinite(d) || std::fabs(d) > kMaxPageInteger) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // Text lands here even when it looks like a number, so "123" is refused and not parsed.
  return std::nullopt;
}

// Gives null for a missing key, an explicit null and a non-object parent alike. The result is a
// copy, so it does not depend on the lifetime of obj.
json field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

}  // namespace

// The limit counts characters, not bytes, so the result can take up to 4 * n bytes. With n = 2,
// "a直b" gives "a直", which is 4 bytes long.
std::string cut_chars(std::string_view text, size_t n) {
  std::string out;
  size_t count = 0, i = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the sequence length: 0xE7 >> 4 is 0xE, so 3 bytes. A
    // continuation byte, or 0xF8 and above, gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      ++i;  // not a sequence start: dropped
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) ok = false;
    if (!ok) {
      // Only the first byte is skipped, so a good character right after a broken start survives:
      // the bytes C3 41 give "A".
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
    ++count;
  }
  return out;
}

// A space is written only when the next visible character arrives, so trailing white space is
// never emitted, and the check for empty output drops the leading part. "  a \t b " gives "a b".
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    if (is_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

std::optional<json> normalize_page_state(const json& raw, std::int64_t now_ms) {
  // A part that is not an object is replaced by an empty one, so the lookups below find null and
  // fall to their defaults.
  const json src = raw.is_object() ? raw : json::object();
  const json page = field(src, "page").is_object() ? field(src, "page") : json::object();
  const json ka = field(src, "keepalive_status").is_object() ? field(src, "keepalive_status") : json::object();

  auto last_ws = integer_of(src, "last_ws_message_at_ms", 0);
  auto ts = integer_of(src, "ts_ms", now_ms);
  auto last_pulse = integer_of(ka, "lastPulseAt", 0);
  auto pulses = integer_of(ka, "pulseCount", 0);
  auto next_delay = integer_of(ka, "nextDelayMs", 0);
  auto children = integer_of(page, "body_child_count", 0);
  // The six integers are tested together before the first of them is dereferenced. One bad number
  // rejects the snapshot, while odd flags and texts are only converted.
  if (!last_ws || !ts || !last_pulse || !pulses || !next_delay || !children) return std::nullopt;

  std::string ready = text_of(field(page, "ready_state"));
  if (ready.empty()) ready = "unknown";
  // For loading_text the white space is collapsed before the cut, so the 40 characters are spent
  // on visible text and not on page indentation.
  json page_out = {
      {"ready_state", cut_chars(ready, 32)},
      {"url", cut_chars(text_of(field(page, "url")), MAX_PAGE_TEXT_CHARS)},
      {"title", cut_chars(text_of(field(page, "title")), MAX_PAGE_TEXT_CHARS)},
      {"body_child_count", *children},
      {"loading_text", cut_chars(trim(collapse_spaces(text_of(field(page, "loading_text")))), 40)},
      {"loading_visible", truthy(field(page, "loading_visible"))},
  };
  // Each key is written on every successful call, which is what lets page_state_signature index
  // without checks.
  json out = {
      {"need_login", truthy(field(src, "need_login"))},
      {"live_ended", truthy(field(src, "live_ended"))},
      {"end_reason", cut_chars(trim(text_of(field(src, "end_reason"))), 80)},
      {"room_unavailable", truthy(field(src, "room_unavailable"))},
      {"bridge_ready", truthy(field(src, "bridge_ready"))},
      {"ws_hooked", truthy(field(src, "ws_hooked"))},
      {"doc_id", cut_chars(text_of(field(src, "doc_id")), 64)},
      {"last_ws_message_at_ms", *last_ws},
      {"keepalive_status",
       {{"running", truthy(field(ka, "running"))},
        {"lastPulseAt", *last_pulse},
        {"lastPulseMode", cut_chars(text_of(field(ka, "lastPulseMode")), 32)},
        {"pulseCount", *pulses},
        {"nextDelayMs", *next_delay}}},
      {"page", page_out},
      {"page_health", page_out},
      {"reason", cut_chars(text_of(field(src, "reason")), 128)},
      {"ts_ms", *ts},
  };
  return out;
}

std::string page_state_signature(const json& s) {
  if (!s.is_object() || s.empty()) return "";
  // Indexing a const json with a key it lacks is undefined in the library, so a non-empty s must
  // come from normalize_page_state.
  const json& ka = s["keepalive_status"];
  const json& p = s["page"];
  // The order in the array is fixed, so equal values give equal text. last_ws_message_at_ms is
  // included, hence a new socket message alone makes a snapshot count as changed.
  json sig = json::array({s["need_login"], s["live_ended"], s["end_reason"], s["room_unavailable"], s["bridge_ready"],
                          s["ws_hooked"], s["last_ws_message_at_ms"], ka["running"], ka["lastPulseAt"],
                          ka["lastPulseMode"], ka["pulseCount"], ka["nextDelayMs"], p["ready_state"], p["url"],
                          p["title"], p["body_child_count"], p["loading_text"], p["loading_visible"]});
  return sig.dump();
}

// Matches anywhere in the text, so "正在加载中..." counts because it contains "加载中". Empty text is
// never a match.
bool is_startup_stuck_text(std::string_view loading_text) {
  for (const char* t : STARTUP_STUCK_TEXTS)
    if (loading_text.find(t) != std::string_view::npos) return true;
  return false;
}

std::string build_collect_script(const std::string& reason) {
  // Dumping through json yields a quoted literal with quotes, line breaks and non-ASCII characters
  // escaped, so no reason text can end the string early and break the script.
  const std::string r = json(reason.empty() ? std::string("watchdog") : reason).dump(-1, ' ', true);
  // The built-in reading runs only when the page's collector is missing or throws. In it, a button
  // must equal a login label exactly, whereas other elements of at most 48 characters need only
  // contain a phrase. The length limit keeps big containers, whose text includes that of their
  // children, from matching.
  return std::string("(function(){var reason=") + r + R"JS(;
try{var ps=window.__douyin_page_state__;if(ps&&typeof ps.collect==='function'){return ps.collect(reason);}}catch(e){}
function vis(el){if(!el)return false;var cs=window.getComputedStyle(el);return cs.display!=='none'&&cs.visibility!=='hidden'&&el.offsetHeight>0;}
function txt(el){return String((el&&(el.innerText||el.textContent))||'').replace(/\s+/g,' ').trim();}
function all(sel){try{return Array.prototype.slice.call(document.querySelectorAll(sel));}catch(e){return [];}}
var LOGIN_BTN=['登录','登录/注册','立即登录','扫码登录','验证码登录','密码登录'];
var LOGIN_TXT=['需先登录，才能开始聊天','需先登录,才能开始聊天','登录可无限畅享原画画质','扫码登录','验证码登录','密码登录'];
var END=['直播已结束','主播已离开','直播间已关闭','直播已关闭'];
var needLogin=vis(document.getElementById('douyin-login-new-id'));
if(!needLogin){var groups=[all('button'),all('[role="button"]'),all('[data-e2e*="login"]'),all('[data-testid*="login"]')];
for(var g=0;g<groups.length&&!needLogin;g++){for(var i=0;i<groups[g].length;i++){var b=groups[g][i];if(vis(b)&&LOGIN_BTN.indexOf(txt(b))>=0){needLogin=true;break;}}}}
if(!needLogin){var els=all('div,span,p');for(var i=0;i<els.length&&!needLogin;i++){var t=txt(els[i]);if(!t||t.length>48)continue;
for(var k=0;k<LOGIN_TXT.length;k++){if(t.indexOf(LOGIN_TXT[k])>=0&&vis(els[i])){needLogin=true;break;}}}}
var liveEnded=false,endReason='';var tips=all('[class*="TipsLayout"],[class*="tipsLayout"],[class*="tips-layout"],[class*="unset-border"]');
for(var i=0;i<tips.length&&!liveEnded;i++){var t=txt(tips[i]);for(var k=0;k<END.length;k++){if(t.indexOf(END[k])>=0){liveEnded=true;endReason=t.slice(0,50);break;}}}
var roomErr=false;var errs=all('.live-room-error.serverError');for(var i=0;i<errs.length;i++){if(txt(errs[i]).indexOf('服务器开小差了，点击刷新重试')>=0){roomErr=true;break;}}
var ka={};try{var k2=window.__douyin_keepalive__;if(k2&&typeof k2.status==='function'){ka=k2.status()||{};}}catch(e){}
var lv=false,lt='';var cands=all('[role="status"]').concat(all('[class*="loading"],[class*="Loading"],[class*="splash"]'));
for(var i=0;i<cands.length;i++){if(vis(cands[i])){lv=true;lt=txt(cands[i]).slice(0,40);break;}}
return {need_login:needLogin,live_ended:liveEnded,end_reason:endReason,room_unavailable:roomErr,
bridge_ready:!!window.__douyin_bridge_ready__,ws_hooked:!!window.__douyin_ws_hooked__,doc_id:String(window.__douyin_doc_id__||''),
last_ws_message_at_ms:Number(window.__douyin_last_ws_message_at__||0),keepalive_status:ka,
page:{ready_state:document.readyState||'unknown',url:String(location.href),title:String(document.title||''),
body_child_count:document.body?document.body.children.length:0,loading_text:lt,loading_visible:lv},
reason:reason,ts_ms:Date.now()};})())JS";
}

std::string build_live_end_script() {
  // Notice containers are searched before the scroll container, and the first phrase found returns
  // at once. The script only reads the page and changes nothing in it.
  return R"JS((function(){var END=['直播已结束','主播已离开','直播间已关闭','直播已关闭'];
function txt(el){return String((el&&(el.innerText||el.textContent))||'').trim();}
var tips=Array.prototype.slice.call(document.querySelectorAll('[class*="TipsLayout"],[class*="tipsLayout"],[class*="tips-layout"],[class*="unset-border"]'));
for(var i=0;i<tips.length;i++){var t=txt(tips[i]);for(var k=0;k<END.length;k++){if(t.indexOf(END[k])>=0){
return {ready_state:document.readyState,live_ended:true,end_reason:t.slice(0,80),url:String(location.href)};}}}
var c=document.getElementById('_douyin_live_scroll_container_');if(c){var t=txt(c);for(var k=0;k<END.length;k++){if(t.indexOf(END[k])>=0){
return {ready_state:document.readyState,live_ended:true,end_reason:t?t.slice(0,80):END[k],url:String(location.href)};}}}
return {ready_state:document.readyState,live_ended:false,end_reason:'',url:String(location.href)};})())JS";
}

bool html_indicates_room_not_found(std::string_view html) {
  // The error text is required in every case; the class names alone do not count, because they may
  // stand in a page that shows no error.
  if (html.empty() || html.find(ROOM_ERROR_TEXT) == std::string_view::npos) return false;
  if (html.find(ROOM_ERROR_CLASS_NAME) != std::string_view::npos) return true;
  for (size_t at = html.find("class"); at != std::string_view::npos; at = html.find("class", at + 5)) {
    size_t i = at + 5;
    while (i < html.size() && is_space(html[i])) ++i;
    // The word also occurs outside attributes: in "className=" the next character is N, so that
    // hit is skipped.
    if (i >= html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i >= html.size() || (html[i] != '"' && html[i] != '\'')) continue;
    char q = html[i];
    size_t end = html.find(q, i + 1);
    if (end == std::string_view::npos) break;
    bool seen_error = false;
    // Other classes may stand between the two names, but the order matters: "live-room-error big
    // serverError" matches, the reverse does not. The mark starts afresh for each attribute.
    for (const auto& token : split(collapse_spaces(html.substr(i + 1, end - i - 1)), ' ')) {
      if (token == "live-room-error") seen_error = true;
      else if (seen_error && token == "serverError") return true;
    }
  }
  return false;
}

std::optional<std::string> room_number_of(std::string_view url, const DouyinEndpoints& endpoints) {
  const std::string host = endpoints.live_host();
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // The size test guarantees that rest[host.size()] exists. Requiring "/" there refuses a longer
  // host that merely begins with the live host.
  if (rest.size() <= host.size() || to_lower(rest.substr(0, host.size())) != to_lower(host) || rest[host.size()] != '/')
    return std::nullopt;
  rest = rest.substr(host.size() + 1);
  size_t j = 0;
  while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
  if (j == 0) return std::nullopt;
  // "123?x=1" passes and gives 123, while "123abc" is refused instead of being cut to its digits.
  if (j < rest.size() && rest[j] != '?' && rest[j] != '#' && rest[j] != '/') return std::nullopt;
  // A single slash may follow the number if the path ends there: "123/" and "123/?x=1" give 123,
  // "123/456" gives nothing.
  if (j < rest.size() && rest[j] == '/' && j + 1 != rest.size() && rest[j + 1] != '?' && rest[j + 1] != '#')
    return std::nullopt;
  return std::string(rest.substr(0, j));
}

bool url_is_room(std::string_view page_url, const std::string& room_number, const DouyinEndpoints& endpoints) {
  auto n = room_number_of(page_url, endpoints);
  return n && *n == room_number;
}

std::string last_path_segment(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  std::string seg = slash == std::string::npos ? s : s.substr(slash + 1);
  auto q = seg.find('?');
  return q == std::string::npos ? seg : seg.substr(0, q);
}

}  // namespace orvalis::douyin
