#pragma once
// A local stand-in for the streaming recognition service: a WebSocket server on 127.0.0.1 that
// checks every upgrade header and every frame the client sends, and answers with cumulative
// utterance lists scripted by the test.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace orvalis::testing {

struct PeerScript {
  enum class Mode {
    Normal,         // answers results and a final frame
    RefuseRequest,  // answers the configuration request with an error frame (refuse_code)
    RefuseUpgrade,  // answers the upgrade with HTTP upgrade_status
    EarlyClose,     // closes the connection after close_after_frames audio frames
    NoFinal,        // answers results but never the final frame
    Silent,         // answers the configuration request and nothing after it
  };
  Mode mode = Mode::Normal;
  int32_t refuse_code = 45000001;
  // JSON text of the error frame's payload; empty for the usual one.
  std::string refuse_payload_text;
  int upgrade_status = 401;
  int close_after_frames = 1;
  // After the n-th ordinary audio frame of the connection (1-based): this utterance list.
  std::map<int, json> results_after_frame;
  // Utterance list of the final frame (flagged last), answered to the silence frame.
  json final_utterances = json::array();
  // When set, these take the place of results_after_frame and final_utterances: the list to
  // answer after an ordinary audio frame (nothing: no answer), and the final list, from the
  // number of frames and audio bytes the connection carried so far.
  std::function<std::optional<json>(int frames, size_t audio_bytes)> results_for_audio;
  std::function<json(size_t audio_bytes)> final_for_audio;
  // Whether the connection's audio, sequences and frame sizes are kept for connections() and
  // all_audio(); a long-running stand-in keeps none of them.
  bool keep_audio = true;
};

// What one connection carried.
struct PeerConnection {
  std::map<std::string, std::string> headers;  // the upgrade request's headers, names lower-cased
  json full_request;
  std::vector<int32_t> sequences;  // every ordinary audio frame's sequence number, in order
  std::string audio;               // their PCM payloads, concatenated
  std::vector<size_t> frame_bytes; // payload size of each ordinary audio frame
  bool got_last = false;
  int32_t last_sequence = 0;
  bool ended = false;  // the connection is over
};

// Server certificate and key (PEM files) for a peer that speaks TLS.
struct PeerTls {
  std::string cert_file;
  std::string key_file;
};

class RecognitionPeer {
 public:
  explicit RecognitionPeer(std::string expected_key, std::optional<PeerTls> tls = std::nullopt);
  ~RecognitionPeer();
  RecognitionPeer(const RecognitionPeer&) = delete;
  RecognitionPeer& operator=(const RecognitionPeer&) = delete;

  // ws://127.0.0.1:{port}/api/v3/sauc/bigmodel, or wss://localhost:{port}/... with TLS.
  std::string url() const;
  std::string url_with_host(const std::string& host) const;
  void set_script(PeerScript script);
  void set_script(std::function<PeerScript(int connection)> script);

  int upgrade_count() const;                    // upgrade requests seen
  std::vector<PeerConnection> connections() const;  // accepted WebSocket connections
  std::vector<std::string> errors() const;      // failed checks, empty when all frames were right
  std::string all_audio() const;                // PCM of every connection, in connection order

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A server frame as the service sends it (header, optional sequence, size, gzip JSON).
std::string make_server_frame(uint8_t flags, int32_t sequence, const json& payload);
std::string make_error_frame(int32_t code, const json& payload);
std::string make_error_frame(int32_t code, const std::string& payload_text);
// {"result": {"text": ..., "utterances": [...]}} with the texts joined.
json make_result_payload(const json& utterances);
json utterance(const std::string& text, bool definite, int start_ms = 0, int end_ms = 0);

}  // namespace orvalis::testing
