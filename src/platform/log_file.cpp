/*
 * Appends time-stamped entries to one log file, opening and closing it for each entry under the
 * writer's mutex. WriteFormat formats into a fixed buffer and hands the result to Write, which
 * does nothing while the writer is disabled.
 */
#include "platform/log_file.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/paths.h"

namespace lw {

LogFile::LogFile(const std::string& fileName) : path_(Paths::Current().logFolder / fileName) {}

LogFile::LogFile(std::filesystem::path fullPath, int) : path_(std::move(fullPath)) {}

std::string LogFile::FormatEntry(const struct tm& local, const std::string& message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d, %02d:%02d:%02d  ", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  std::string entry = stamp;
  entry.reserve(entry.size() + message.size() + 4);
  for (char c : message) {
    // Each LF becomes CR LF; a CR LF already in the message becomes CR CR LF, because the existing
    // CR is copied as it is.
    if (c == '\n') entry += '\r';
    entry += c;
  }
  return entry;
}

void LogFile::Write(const std::string& message) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(lock_);
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::string entry = FormatEntry(local, message);
  // A missing folder is created so a fresh state folder needs no set-up; a
  // file that cannot be opened loses the entry silently.
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (FILE* f = std::fopen(path_.c_str(), "ab")) {
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
  }
}

void LogFile::WriteFormat(const char* format, ...) {
  // vsnprintf cuts the text to kMessageCapacity - 1 characters and always terminates it, so Write
  // gets a complete string.
  char buf[kMessageCapacity];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  Write(buf);
}

}  // namespace lw
