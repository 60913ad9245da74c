// Fan profiles: named sets of curves and step settings read from XML files
// in the shared profile folder and written into each fan's user-profile
// slot, with the standard profile and built-in curves as fallbacks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lw {

inline constexpr char kStandardProfileName[] = "Standard (QORV)";
inline constexpr char kFullSpeedProfileName[] = "Full Speed (QORV)";
inline constexpr char kNormalProfileName[] = "Normal (QORV)";
// Asks LoadProfile for the fallback chain (a name that never has a file).
inline constexpr char kFallbackProfileName[] = "ApplyDefauly";

// "Silent (QORV)" 1, "Standard (QORV)" 2, "Turbo (QORV)" 3, anything else 0.
int profileIndex(std::string_view name);

struct CurvePoint {
  uint32_t temperature = 0;
  uint32_t speed = 0;
};
// The built-in four-point curve of a profile index for one fan;
// dualModeItemValue decides the CPU fan's base speed.
std::array<CurvePoint, 4> DefaultCurve(int index, int32_t fan, uint32_t dualModeItemValue);

// Values used for fan-level elements a profile file lacks: the settings the
// built-in curves use.
inline constexpr int kDefaultRpmMode = 0;
inline constexpr int kDefaultStepTime = 1;
inline constexpr int kDefaultStepUnit = 15;
inline constexpr int kDefaultT1DelayTime = 0;

// The profile file for name under folder; empty when the name has none
// (full speed, or a name that would leave the folder).
std::string ProfileFilePath(const std::string& folder, const std::string& name);

// Loads the profile's file (falling back to the standard file, then to the
// built-in curves, which it applies). Full speed is applied at once.
void LoadProfile(const std::string& name);
// Loads and applies the profile to every fan.
void ApplyProfile(const std::string& name);
void ApplyDefaultProfile(int index);
void ApplyFullSpeed();

// Whether a profile document is held after the last load (tests, diagnostics).
bool ProfileDocumentLoaded();

}  // namespace lw
