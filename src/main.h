// The main routine's constants and the interrupt watcher.
#ifndef SCALE_READER_MAIN_H_
#define SCALE_READER_MAIN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "console.h"
#include "device_layer.h"

namespace scale_reader {

inline constexpr std::uint16_t kScaleVendorId = 0x1446;
inline constexpr std::uint16_t kScaleProductId = 0x6A73;
inline constexpr std::chrono::milliseconds kPauseAfterRead{500};
inline constexpr int kExitScaleUnavailable = 1;
// Standard output's reader gone, SIGPIPE ignored.
inline constexpr int kExitStandardOutputGone = 1;

inline constexpr std::string_view kNotFoundLine = "\u274C Scale not found.\n";
inline constexpr std::string_view kOpenFailedPrefix =
    "\u274C Failed to open scale: ";
inline constexpr std::string_view kConnectedLine =
    "\u2705 Scale connected. Reading... (Ctrl+C to quit)\n";
inline constexpr std::string_view kFarewell = "\n\U0001F44B Exiting.\n";

// How long Ctrl+C waits for standard output to take the farewell before the
// release goes ahead without it.
inline constexpr std::chrono::milliseconds kFarewellWait{750};

// Once armed, the first SIGINT ends the process in order: the farewell, once
// `connected` is set, then the release of the device, status 0; later ones
// add nothing. Where standard output does not take the farewell within
// kFarewellWait (a full pipe nobody reads) or has gone (a pipe whose reader
// the same Ctrl+C ended), the release and the exit come all the same. Arm runs
// once; the watcher never returns.
void ArmInterruptWatcher(Device& device, Console& console,
                         const std::atomic<bool>& connected);

// Finds, opens and reads the scale for ever; returns the exit status only
// when the scale is missing or cannot be opened. Never noexcept: a release
// cancels the reading thread by unwinding through here.
int RunMainRoutine(Console& console);

}  // namespace scale_reader

#endif  // SCALE_READER_MAIN_H_
