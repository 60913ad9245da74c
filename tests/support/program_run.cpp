/*
 * Spawns a child with stdin from /dev/null and with stdout and stderr on two pipes. ReadSome
 * gathers output by polling both read ends. WaitForOutput and Finish both drive ReadSome against a
 * steady-clock deadline. Finish then reaps the child, killing it once the deadline passes. Output
 * and status accumulate in result_. The destructor kills and reaps any child still unreaped.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace lw::test {

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
  int outPipe[2];
  int errPipe[2];
  // If either pipe fails, started stays false and pid_ stays -1, so Finish returns right away.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // The parent closes its write ends after the spawn; otherwise the read ends would never reach
  // EOF. O_CLOEXEC keeps the original pipe descriptors out of the child, which sees only the dup'd
  // 1 and 2.
  result_.started = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  fds_[0] = outPipe[0];
  fds_[1] = errPipe[0];
  if (!result_.started) pid_ = -1;
}

RunningProgram::~RunningProgram() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool RunningProgram::ReadSome(std::chrono::milliseconds limit) {
  pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (p[0].fd < 0 && p[1].fd < 0) return false;
  // A timeout or poll error returns true, since the pipes are still open, and the caller rechecks
  // its deadline.
  if (::poll(p, 2, static_cast<int>(limit.count())) <= 0) return true;
  std::string* sinks[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if (p[i].fd < 0 || p[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

bool RunningProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (result_.out.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The remaining time is recomputed on every loop. Once it runs out, the answer reflects the
    // output gathered so far.
    if (left.count() <= 0 || !ReadSome(left)) return result_.out.find(text) != std::string::npos;
  }
  return true;
}

ProgramResult RunningProgram::Finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return result_;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Both pipes to their end (the program exited or closed them) or the
  // deadline, whichever comes first.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The first phase drains output until both pipes close or the deadline passes.
    if (left.count() <= 0 || !ReadSome(left)) break;
  }
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0) {  // reaped by someone else: nothing to report
      pid_ = -1;
      return result_;
    }
    // The pipes can close before the child exits, so the exit is awaited in 5 ms steps until the
    // same deadline.
    if (std::chrono::steady_clock::now() >= end) {
      result_.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return result_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // exitCode stays -1 when the child was ended by a signal.
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  return result_;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  RunningProgram program(argv);
  return program.Finish(deadline);
}

}  // namespace lw::test
