#include "services/audio/audio_chatter.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <sstream>

#include "core/log.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

// What ALSA and JACK say about a device that is not there ends up in the log at DEBUG, and
// nothing of it on standard error.
TEST(AudioChatter, AlsaAndJackMessagesGoToTheLogNotToStandardError) {
  testing::TempDir dir;
  const auto err_path = dir.path() / "stderr";
  log::Capture cap;
  route_audio_library_messages_to_log();
  route_audio_library_messages_to_log();  // once is enough; a second call changes nothing

  std::fflush(stderr);
  int saved = ::dup(2);
  int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  snd_pcm_t* pcm = nullptr;
  int alsa_rc = snd_pcm_open(&pcm, "orvalis_no_such_device", SND_PCM_STREAM_CAPTURE, 0);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("orvalis-test", JackNoStartServer, &status);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  if (pcm) snd_pcm_close(pcm);
  if (client) jack_client_close(client);

  EXPECT_LT(alsa_rc, 0);
  auto err = testing::read_file(err_path);
  // Standard error holds our own log lines only (they go there as well as to the file).
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      EXPECT_TRUE(line.rfind("20", 0) == 0 && line.find(" [") == 23) << line;
    }
  }
  EXPECT_TRUE(cap.contains("[DEBUG] [音频] ALSA")) << cap.text();
  if (!client) {
    EXPECT_TRUE(cap.contains("[DEBUG] [音频] JACK")) << cap.text();
  }
}

}  // namespace
}  // namespace orvalis
