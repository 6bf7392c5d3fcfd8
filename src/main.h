// The main routine's constants and the interrupt watcher.
#ifndef SCALE_READER_MAIN_H_
#define SCALE_READER_MAIN_H_

#include <chrono>
#include <cstdint>
#include <latch>
#include <string_view>

#include "console.h"
#include "device_layer.h"

namespace scale_reader {

inline constexpr std::uint16_t kScaleVendorId = 0x1446;
inline constexpr std::uint16_t kScaleProductId = 0x6A73;
inline constexpr std::chrono::milliseconds kPauseAfterRead{500};
inline constexpr int kExitScaleUnavailable = 1;

inline constexpr std::string_view kNotFoundLine = "\u274C Scale not found.\n";
inline constexpr std::string_view kOpenFailedPrefix =
    "\u274C Failed to open scale: ";
inline constexpr std::string_view kConnectedLine =
    "\u2705 Scale connected. Reading... (Ctrl+C to quit)\n";
inline constexpr std::string_view kFarewell = "\n\U0001F44B Exiting.\n";

// Once armed, the first SIGINT ends the process in order: the farewell, once
// `connected` is counted down, then the release of the device, status 0;
// later ones add nothing. Arm runs once; the watcher never returns.
void ArmInterruptWatcher(Device& device, Console& console,
                         std::latch& connected);

// Finds, opens and reads the scale for ever; returns the exit status only
// when the scale is missing or cannot be opened. Never noexcept: a release
// cancels the reading thread by unwinding through here.
int RunMainRoutine(Console& console);

}  // namespace scale_reader

#endif  // SCALE_READER_MAIN_H_
