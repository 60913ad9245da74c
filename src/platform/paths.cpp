/*
 * Derives the folder layout from the program's folder, optionally moving the writable folders
 * under a state folder. One process-wide Paths is built from the running executable's folder on
 * first use and can be replaced.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <array>
#include <system_error>

namespace lw {
namespace {
Paths& Storage() {
  static Paths current = Paths::ForProgramFolder(Paths::RunningProgramFolder());
  return current;
}
}  // namespace

Paths Paths::ForProgramFolder(const std::filesystem::path& programFolder) {
  Paths p;
  p.programFolder = programFolder;
  p.systemFolder = programFolder;
  p.dataFolder = programFolder;
  // For a program in /opt/x/bin, logs go to /opt/x and shared data to /opt/x/ProgramData; a folder
  // without a parent keeps both inside itself.
  p.logFolder = programFolder.has_parent_path() ? programFolder.parent_path() : programFolder;
  p.commonAppDataFolder = p.logFolder / "ProgramData";
  return p;
}

Paths Paths::WithStateDir(const std::filesystem::path& programFolder, const std::filesystem::path& stateDir) {
  Paths p = ForProgramFolder(programFolder);
  std::error_code ec;
  std::filesystem::path state = std::filesystem::absolute(stateDir, ec);
  // When no absolute path can be formed, the given path is used as it stands.
  if (ec) state = stateDir;
  p.dataFolder = state;
  p.logFolder = state / "log";
  p.commonAppDataFolder = state / "ProgramData";
  return p;
}

std::filesystem::path Paths::RunningProgramFolder() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::filesystem::current_path();
  return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
}

const Paths& Paths::Current() { return Storage(); }

void Paths::SetCurrent(const Paths& paths) { Storage() = paths; }

}  // namespace lw
