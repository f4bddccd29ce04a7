#pragma once
// The recognition service for the development stack: the test peer of the streaming wire
// protocol, answering any 16 kHz mono speech with a fixed cycle of host phrases, one per two
// seconds of audio, growing word by word while a phrase is "heard".
#include <cstddef>
#include <string>

#include "core/json.h"
#include "peers/recognition_peer.h"

namespace orvalis::devserver {

class RecognitionStandIn {
 public:
  static constexpr size_t BYTES_PER_SECOND = 16000 * 2;
  static constexpr int PHRASE_MS = 2000;

  // key: the X-Api-Key every connection must present.
  explicit RecognitionStandIn(std::string key);

  std::string url() const { return peer_.url(); }

  // The session's utterance list after `audio_bytes` of audio: finished phrases definite, the
  // current one partial; `final` closes the current phrase when it has begun.
  static json utterances_for(size_t audio_bytes, bool final);

 private:
  testing::RecognitionPeer peer_;
};

}  // namespace orvalis::devserver
