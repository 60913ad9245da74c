/*
 * Starts the server binary as a child process with a state folder, HTTP port and bus address, and
 * stops it again. The constructor spawns it at once. The child's stdout is opened in append mode
 * on server-output.txt inside the state folder, and stderr is duplicated onto it. pid_ is -1 if
 * the spawn failed. Stop sends SIGTERM and polls up to 3000 times at 10 ms, about 30 s, before
 * falling back to Kill.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace lw::test {

ServerProcess::ServerProcess(const std::string& busAddress, const std::filesystem::path& stateDir,
                             uint16_t port) {
  std::vector<std::string> argv = {std::string(LW_BIN_DIR) + "/KROLookwatchServer",
                                   "--state-dir",
                                   stateDir.string(),
                                   "--http-port",
                                   std::to_string(port),
                                   "--program-folder",
                                   LW_BIN_DIR,
                                   "--bus",
                                   busAddress};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (stateDir / "server-output.txt").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order, so stderr is duplicated from the already-opened output file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Stop() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return false;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Resetting pid_ makes later Stop and Kill calls, including the destructor's, do nothing.
  pid_ = -1;
}

}  // namespace lw::test
