/*
 * Turns a count of received audio bytes into the utterance list a recogniser would report at that
 * point. The list depends on nothing but that count and the final flag, so no state is kept
 * between calls. The constructor puts both uses, running and final, into the peer's script.
 */
#include "devserver/recognition_standin.h"

#include <array>
#include <vector>

namespace orvalis::devserver {

namespace {

const std::array<const char*, 6> PHRASES = {
    "大家好，欢迎来到直播间。", "今天给大家带来几款新品。", "有问题可以在评论区留言。",
    "这款产品的价格非常实惠。", "喜欢的朋友可以点个关注。", "我们马上开始下一个环节。",
};

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character. Stopping at the lead byte of character n +
    // 1 keeps character n whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return text.substr(0, i);
}

size_t char_count(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

json utterance(const std::string& text, bool definite, long long start_ms, long long end_ms) {
  return {{"text", text}, {"definite", definite}, {"start_time", start_ms}, {"end_time", end_ms}};
}

}  // namespace

json RecognitionStandIn::utterances_for(size_t audio_bytes, bool final) {
  const long long heard_ms = static_cast<long long>(audio_bytes * 1000 / BYTES_PER_SECOND);
  // 80000 bytes are 2500 ms: one finished phrase, 500 ms into the second. That one has 12
  // characters, so 500 * 12 / 2000 = 3 are shown.
  const long long done = heard_ms / PHRASE_MS;
  json list = json::array();
  for (long long i = 0; i < done; ++i)
    list.push_back(utterance(PHRASES[static_cast<size_t>(i) % PHRASES.size()], true, i * PHRASE_MS, i * PHRASE_MS + PHRASE_MS - 200));
  const std::string current = PHRASES[static_cast<size_t>(done) % PHRASES.size()];
  const long long into = heard_ms - done * PHRASE_MS;
  const size_t shown = static_cast<size_t>(into) * char_count(current) / PHRASE_MS;
  // Too little audio for one character adds no entry, even when `final` is set.
  if (shown == 0) return list;
  if (final) list.push_back(utterance(current, true, done * PHRASE_MS, heard_ms));
  else list.push_back(utterance(first_chars(current, shown), false, done * PHRASE_MS, heard_ms));
  return list;
}

RecognitionStandIn::RecognitionStandIn(std::string key) : peer_(std::move(key)) {
  testing::PeerScript script;
  script.keep_audio = false;
  script.results_for_audio = [](int, size_t bytes) -> std::optional<json> { return utterances_for(bytes, false); };
  script.final_for_audio = [](size_t bytes) { return utterances_for(bytes, true); };
  peer_.set_script(script);
}

}  // namespace orvalis::devserver
