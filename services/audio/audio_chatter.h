#pragma once
// ALSA and JACK report to standard error from inside PortAudio's device enumeration (dozens of
// lines on a machine without sound). Their messages go to our log at DEBUG instead, so the
// terminal keeps the program's own lines.
namespace orvalis {

// Installs the libraries' message handlers (once per process; later calls do nothing). Call it
// before PortAudio first touches ALSA or JACK.
void route_audio_library_messages_to_log();

}  // namespace orvalis
