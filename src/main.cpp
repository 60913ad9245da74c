// KROLookwatchServer: reads the options, sets up paths, settings and the
// bus, then hands the process to the service shell.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/bus.h"
#include "platform/debug_output.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "shell/service_shell.h"

namespace {

// Printed to standard output for --help, and to standard error after a parsing failure.
constexpr const char* kUsage =
    "Usage: KROLookwatchServer [options]\n"
    "  --state-dir DIR        keep every writable file (data, logs, temporary files) under DIR\n"
    "  --http-port N          TCP port of the command server (default 8080)\n"
    "  --log-dir DIR          write the log files into DIR\n"
    "  --settings FILE        settings file (default: lookwatch.conf in the data folder)\n"
    "  --bus session|system|ADDRESS\n"
    "                         D-Bus bus of the board components (default session)\n"
    "  --program-folder DIR   folder of the plug-in libraries and the relay companion\n"
    "  --verbose              debug output on standard error\n"
    "  --help                 this text\n";

// Each optional stays empty unless its option appears on the command line. A repeated option
// overwrites the earlier value, because the fields are simply reassigned.
struct Options {
  std::optional<std::filesystem::path> stateDir;
  std::optional<int> httpPort;
  std::optional<std::filesystem::path> logDir;
  std::optional<std::filesystem::path> settingsFile;
  std::optional<std::string> bus;
  std::optional<std::filesystem::path> programFolder;
  bool verbose = false;
  bool help = false;
};

bool ParsePort(const std::string& text, int* port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // strtol on an empty text ends at the terminator, so the explicit empty check is what rejects
  // it. "8080x" fails because end points at 'x', and "0" and "70000" fail the range check.
  if (text.empty() || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

// False (with the reason on standard error) for an unknown option or a
// missing or bad value.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The lambda advances i past the value it takes, so the loop does not read that value as an
    // option. An option that is the last argument fails.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "KROLookwatchServer: %s needs a value\n", arg.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    // --help does not stop the scan, so an unknown option after it still ends in the usage text on
    // standard error and exit code 2.
    if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--state-dir") {
      if (!value(&v)) return false;
      options->stateDir = v;
    } else if (arg == "--http-port") {
      if (!value(&v)) return false;
      int port = 0;
      if (!ParsePort(v, &port)) {
        std::fprintf(stderr, "KROLookwatchServer: bad port \"%s\"\n", v.c_str());
        return false;
      }
      options->httpPort = port;
    } else if (arg == "--log-dir") {
      if (!value(&v)) return false;
      options->logDir = v;
    } else if (arg == "--settings") {
      if (!value(&v)) return false;
      options->settingsFile = v;
    } else if (arg == "--bus") {
      if (!value(&v)) return false;
      options->bus = v;
    } else if (arg == "--program-folder") {
      if (!value(&v)) return false;
      options->programFolder = v;
    } else {
      std::fprintf(stderr, "KROLookwatchServer: unknown option \"%s\"\n", arg.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Before any thread exists: SIGINT and SIGTERM become the close request
  // of the shell's loop in every thread started later.
  // A parent may have started us with them ignored (a script's background
  // job); the close request must still arrive.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  lw::EventLoop loop;
  if (!loop.WatchTerminationSignals()) {
    std::fputs("KROLookwatchServer: cannot watch SIGINT/SIGTERM\n", stderr);
    return 1;
  }
  // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  lw::SetDebugOutputVerbose(options.verbose);

  // One error code is shared by every filesystem call below, and none of these calls checks it, so
  // path and folder failures are not reported here.
  std::error_code ec;
  std::filesystem::path programFolder = lw::Paths::RunningProgramFolder();
  if (options.programFolder) programFolder = std::filesystem::absolute(*options.programFolder, ec);
  lw::Paths paths = lw::Paths::ForProgramFolder(programFolder);
  // WithStateDir replaces the whole set of paths. Because --log-dir is applied afterwards, it
  // overrides the log folder of the state directory.
  if (options.stateDir) paths = lw::Paths::WithStateDir(programFolder, *options.stateDir);
  if (options.logDir) paths.logFolder = std::filesystem::absolute(*options.logDir, ec);
  for (const auto& folder : {paths.dataFolder, paths.logFolder, paths.commonAppDataFolder}) {
    std::filesystem::create_directories(folder, ec);
  }
  lw::Paths::SetCurrent(paths);

  lw::Settings& settings = lw::Settings::Instance();
  const std::filesystem::path settingsFile =
      options.settingsFile ? *options.settingsFile : paths.dataFolder / "lookwatch.conf";
  // A missing default settings file is tolerated; only a settings file named with --settings that
  // cannot be read is fatal.
  if (!settings.LoadFile(settingsFile) && options.settingsFile) {
    std::fprintf(stderr, "KROLookwatchServer: cannot read settings file %s\n", settingsFile.c_str());
    return 2;
  }
  // The command-line port is written into the settings, so it takes precedence over the file when
  // the port is read back below.
  if (options.httpPort) settings.Set("HttpPort", std::to_string(*options.httpPort));
  if (options.bus) lw::SetBusChoice(*options.bus);
  // Child programs (the relay companion) and plug-ins find our folders,
  // settings and bus through the environment. Set before any thread exists.
  ::setenv("LOOKWATCH_DATA_DIR", paths.dataFolder.c_str(), 1);
  ::setenv("LOOKWATCH_LOG_DIR", paths.logFolder.c_str(), 1);
  ::setenv("LOOKWATCH_SETTINGS_FILE", std::filesystem::absolute(settingsFile, ec).c_str(), 1);
  if (options.bus) ::setenv("LOOKWATCH_BUS", options.bus->c_str(), 1);

  lw::ShellOptions shellOptions;
  const int64_t port = settings.GetInt("HttpPort", shellOptions.httpPort);
  // An out-of-range value keeps the shell's default. For example, HttpPort=70000 in the file
  // leaves shellOptions.httpPort unchanged.
  if (port >= 1 && port <= 65535) shellOptions.httpPort = static_cast<int>(port);

  lw::ServiceShell shell(loop, shellOptions);
  const int code = shell.Run();
  // A nonzero closing signal means a termination signal ended the run; the exit code is still the
  // one the shell returned.
  if (loop.ClosingSignal() != 0) {
    std::fprintf(stderr, "KROLookwatchServer: stopped on signal %d\n", loop.ClosingSignal());
  }
  return code;
}
