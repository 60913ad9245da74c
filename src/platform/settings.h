// Deployment settings: a "key = value" file plus environment overrides
// (LOOKWATCH_<KEY> with the key upper-cased). Secrets live here and have no
// built-in value; callers must never log the values of secret keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace lw {

class Settings {
 public:
  // Reads the file (a missing file is an empty one). Lines: "key = value",
  // '#' or ';' starts a comment line, surrounding blanks are trimmed.
  bool LoadFile(const std::filesystem::path& file);
  // Sets one value directly (command-line options, tests).
  void Set(const std::string& key, const std::string& value);
  void Clear();

  // Environment first (LOOKWATCH_<KEY>), then the file or Set values.
  std::optional<std::string> Get(const std::string& key) const;
  std::string GetString(const std::string& key, const std::string& fallback = {}) const;
  int64_t GetInt(const std::string& key, int64_t fallback) const;

  static std::string EnvironmentName(const std::string& key);

  // The process-wide settings.
  static Settings& Instance();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// Push web service: its host name (no built-in value; without it no push
// is sent) and its port (80 unless set).
inline constexpr const char* kPushServiceHostKey = "PushServiceHost";
inline constexpr const char* kPushServicePortKey = "PushServicePort";
// Temperature unit of alert texts: 2 = Fahrenheit, any other value Celsius.
inline constexpr const char* kTempUnitKey = "TempUnit";

}  // namespace lw
