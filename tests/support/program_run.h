// Runs a program as a test's child process: its standard output and error
// captured, its exit code, and a deadline after which it is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lw::test {

struct ProgramResult {
  bool started = false;
  bool timedOut = false;  // killed at the deadline
  int exitCode = -1;      // -1 unless it exited on its own
  std::string out;
  std::string err;
};

// A program started now, whose output can be watched while it runs.
class RunningProgram {
 public:
  // argv[0] is the program's path; the test's environment is passed on;
  // standard input is /dev/null.
  explicit RunningProgram(const std::vector<std::string>& argv);
  ~RunningProgram();  // kills it when it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return result_.started; }
  // Reads its output until standard output holds `text`; false at the
  // deadline or when the program closed its output first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Reads the rest of its output and waits for its exit; kills it at the
  // deadline.
  ProgramResult Finish(std::chrono::milliseconds limit);

 private:
  // One poll round of at most `limit`; false when both pipes are closed.
  bool ReadSome(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // stdout, stderr
  ProgramResult result_;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

}  // namespace lw::test
