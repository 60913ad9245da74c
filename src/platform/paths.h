// Where the server finds its plug-ins and keeps its files. The system's own
// layout is relative to the program; a state folder or single options move
// the writable parts elsewhere (tests, packaging).
#pragma once

#include <filesystem>

namespace lw {

struct Paths {
  std::filesystem::path programFolder;        // plug-in libraries (X.dll -> X.so)
  std::filesystem::path systemFolder;         // the driver I/O library
  std::filesystem::path dataFolder;           // files kept "next to the program"
  std::filesystem::path logFolder;            // "WinHttpServer.log", "WinHttpClient.log"
  std::filesystem::path commonAppDataFolder;  // fan profiles and calibration data

  // The system's layout for a program living in programFolder: data next to
  // it, logs in its parent, the driver library in the same folder.
  static Paths ForProgramFolder(const std::filesystem::path& programFolder);
  // Every writable file under stateDir: data in stateDir itself, logs in
  // stateDir/log, shared application data in stateDir/ProgramData.
  static Paths WithStateDir(const std::filesystem::path& programFolder, const std::filesystem::path& stateDir);

  // The folder of the running executable (from /proc/self/exe).
  static std::filesystem::path RunningProgramFolder();

  // The process-wide paths. Set once at start-up (and by tests) before any
  // other thread reads them.
  static const Paths& Current();
  static void SetCurrent(const Paths& paths);
};

}  // namespace lw
