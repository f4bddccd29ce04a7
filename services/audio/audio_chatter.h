#pragma once
// ALSA and JACK report to standard error from inside PortAudio's device enumeration (dozens of
// lines on a machine without sound). Their messages go to our log at DEBUG instead, so the
// terminal keeps the program's own lines.
namespace orvalis {

// Installs the message handlers of those of the two libraries the process has loaded (once per
// library and process; later calls do nothing for it). PortAudio brings both in when it is
// opened: call it after that and before PortAudio first touches ALSA or JACK.
void route_audio_library_messages_to_log();

}  // namespace orvalis
