/*
 * Starts, waits for and ends child processes through posix_spawn and Linux pidfds. StartProcess
 * splits the command line, finds the program, spawns it and opens a pidfd; WaitForProcess polls
 * that pidfd, TerminateProcess signals through it, and CloseProcessHandles releases it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace lw {

namespace {
// Called directly: not every C library declares the pidfd wrappers.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}
}  // namespace

// Quotes toggle quoting and are dropped, and blanks outside quotes separate arguments; a pair of
// quotes alone still yields an empty argument, so a "" b gives a, an empty string, and b. No
// escapes are recognised.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inQuotes = false;
  bool inArg = false;
  for (char c : commandLine) {
    if (c == '"') {
      inQuotes = !inQuotes;
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (inArg) args.push_back(std::move(current));
      current.clear();
      inArg = false;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(std::move(current));
  return args;
}

namespace {
bool IsRunnableFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::filesystem::path FindProgram(const std::string& name, const std::filesystem::path& firstFolder) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return IsRunnableFile(name) ? std::filesystem::path(name) : std::filesystem::path();
  if (!firstFolder.empty() && IsRunnableFile(firstFolder / name)) return firstFolder / name;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The loop runs while start <= size, so the entry after the last colon is checked too: "a:"
  // checks a and then an empty entry.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    // An empty PATH entry would mean the current folder, which is not searched.
    if (!folder.empty() && IsRunnableFile(std::filesystem::path(folder) / name)) {
      return std::filesystem::path(folder) / name;
    }
    start = end + 1;
  }
  return {};
}

int StartProcess(const std::string& commandLine, const std::filesystem::path& firstFolder,
                 ProcessInformation* info) {
  *info = ProcessInformation{};
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty()) return EINVAL;
  const std::filesystem::path program = FindProgram(args[0], firstFolder);
  if (program.empty()) return ENOENT;

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // The child starts with no signals blocked, SIGINT, SIGTERM and SIGPIPE reset to default, and in
  // a new process group of its own (pgroup 0).
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors from 3 up are closed in the child so the server's sockets and files are not
  // inherited; stdin reads /dev/null, and stdout and stderr are shared.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;

  info->pid = pid;
  info->pidFd = PidfdOpen(pid);
  if (info->pidFd < 0) {
    // Without a handle the child could not be ended safely later; end it now.
    const int error = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    *info = ProcessInformation{};
    return error;
  }
  return 0;
}

bool WaitForProcess(ProcessInformation* info, std::chrono::milliseconds timeout) {
  // A record without a pidfd, or one already reaped, counts as finished.
  if (info->pidFd < 0 || info->exited) return true;
  pollfd fd{info->pidFd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&fd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  // A timeout or a poll error returns false and leaves the child unreaped; a readable pidfd means
  // the child has ended, so waitpid does not block.
  if (rc <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(info->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  info->exited = true;
  // If waitpid fails the status is recorded as 0; exited is set either way, so the pid is not
  // waited for again.
  info->exitStatus = r == info->pid ? status : 0;
  return true;
}

bool TerminateProcess(ProcessInformation* info, std::chrono::milliseconds grace) {
  if (info->pidFd < 0 || info->exited) return false;
  // When SIGTERM cannot be sent, a zero-timeout wait still reaps the child if it has already
  // ended, and false is returned.
  if (PidfdSendSignal(info->pidFd, SIGTERM) != 0) {
    WaitForProcess(info, std::chrono::milliseconds(0));
    return false;
  }
  // A child still running after the grace period gets SIGKILL and up to five more seconds to be
  // reaped; true only means SIGTERM was sent.
  if (!WaitForProcess(info, grace)) {
    PidfdSendSignal(info->pidFd, SIGKILL);
    WaitForProcess(info, std::chrono::milliseconds(5000));
  }
  return true;
}

void CloseProcessHandles(ProcessInformation* info) {
  if (info->pidFd >= 0) close(info->pidFd);
  *info = ProcessInformation{};
}

std::string SystemErrorText(int error) {
  char buf[256];
  return strerror_r(error, buf, sizeof buf);
}

}  // namespace lw
