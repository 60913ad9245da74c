// The relay companion program as a child process of a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_messages.h"
#include "relay/relay_client.h"

extern char** environ;

namespace lw::test {

class CompanionProcess {
 public:
  // Runs LW_BIN_DIR/QORVRelayWS with the data folder and settings file given
  // as options; the bus comes from the inherited environment.
  CompanionProcess(const std::filesystem::path& dataDir, const std::filesystem::path& settingsFile,
                   const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> argv = {std::string(LW_BIN_DIR) + "/QORVRelayWS", "--data-dir", dataDir.string(),
                                     "--settings", settingsFile.string()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~CompanionProcess() { Stop(); }

  // Waits until the companion owns its window.
  bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (FindWindowW(kRelayWindowTitle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for it to leave on its own: its exit code, or -1 when it was
  // killed by a signal or is still running after limit.
  int WaitExit(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; pid_ > 0;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // SIGTERM; true when it left with status 0 within 5 s.
  bool Stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The messages of a time-stamped log ("MM/DD/YYYY, hh:mm:ss  message"), one
// per line.
inline std::vector<std::string> LogMessages(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::stringstream in(ReadFile(p));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto at = line.find("  ");
    if (at != std::string::npos) out.push_back(line.substr(at + 2));
  }
  return out;
}

}  // namespace lw::test
