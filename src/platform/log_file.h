// The time-stamped log writer of the server ("WinHttpServer.log") and the
// push client ("WinHttpClient.log"). Each entry opens, appends and closes the
// file under the writer's lock, so the file can be moved or deleted at any
// time and two threads never interleave their entries.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace lw {

class LogFile {
 public:
  // Messages with arguments are formatted into a buffer of this many
  // characters (terminator included); longer text is cut.
  static constexpr size_t kMessageCapacity = 260;

  // The file name in the log folder (Paths::Current().logFolder).
  explicit LogFile(const std::string& fileName);
  // An explicit full path (tests).
  explicit LogFile(std::filesystem::path fullPath, int /*tag*/);

  // "MM/DD/YYYY, hh:mm:ss  message" in local time. No line break is added:
  // a message without one runs on into the next entry. Line breaks are
  // written as CR LF, as the file has always been written.
  void Write(const std::string& message);
  void WriteFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const std::filesystem::path& Path() const { return path_; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }

  // The entry as written for a given local time (exposed for tests).
  static std::string FormatEntry(const struct tm& local, const std::string& message);

 private:
  std::filesystem::path path_;
  std::mutex lock_;
  bool enabled_ = true;
};

}  // namespace lw
