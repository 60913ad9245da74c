/*
 * Tests the process helpers with real shell-script children in temporary folders: command-line
 * splitting, program lookup, and starting and ending children. Each child reports its state by
 * writing a file, and WaitForFile polls until it has content, so checks run only once the child
 * has reached a known point. Checks cover the child's input, its descriptors and its response to
 * SIGTERM with the parent's SIGTERM blocked. Tests that change PATH, the working folder or the
 * signal mask put them back at the end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// The script is made owner read, write and execute only, enough for StartProcess to run it.
void WriteScript(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until file has content (the child has reached its steady state).
bool WaitForFile(const std::filesystem::path& path) {
  // Up to 500 polls 10 ms apart, about 5 s, before giving up.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Quotes keep spaces inside one argument, runs of spaces or tabs separate arguments, "" gives one
// empty argument and a blank line gives none.
TEST(ProcessTest, CommandLinesSplitLikeTheLauncher) {
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"\"QORVRelayWS\"", {"QORVRelayWS"}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"with space\" x", {"with space", "x"}},
      {"\"\"", {""}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(ProcessTest, ProgramFolderIsSearchedBeforePathAndTheCurrentFolderNever) {
  TempDir first, onPath, cwd;
  WriteScript(first.path() / "tool", "exit 0");
  WriteScript(onPath.path() / "tool", "exit 0");
  WriteScript(onPath.path() / "other", "exit 0");
  WriteScript(cwd.path() / "only-here", "exit 0");
  const std::string oldPath = getenv("PATH");
  const auto oldCwd = std::filesystem::current_path();
  setenv("PATH", (":" + onPath.path().string()).c_str(), 1);  // an empty entry must not mean "."
  std::filesystem::current_path(cwd.path());

  // Found in the program folder before the PATH copy; "other" exists only on PATH; "only-here"
  // exists only in the current folder and is not found.
  EXPECT_EQ(FindProgram("tool", first.path()), first.path() / "tool");
  EXPECT_EQ(FindProgram("other", first.path()), onPath.path() / "other");
  EXPECT_EQ(FindProgram("only-here", first.path()), std::filesystem::path());
  ProcessInformation info;
  // Lookup failure reaches StartProcess as ENOENT, with no handle left open.
  EXPECT_EQ(StartProcess("\"only-here\"", first.path(), &info), ENOENT);
  EXPECT_EQ(info.pidFd, -1);

  std::filesystem::current_path(oldCwd);
  setenv("PATH", oldPath.c_str(), 1);
}

TEST(ProcessTest, ChildGetsDefaultSignalsNullInputAndNoInheritedDescriptors) {
  TempDir dir;
  const auto report = dir.path() / "report";
  // Lists its open descriptors and its own input, then waits for SIGTERM.
  WriteScript(dir.path() / "child", "ls /proc/$$/fd | sort -n | tr '\\n' ' ' > " + report.string() +
                                        ".tmp; readlink /proc/$$/fd/0 >> " + report.string() + ".tmp; mv " +
                                        report.string() + ".tmp " + report.string() + "; exec sleep 30");
  // The parent has the termination signals blocked, as the shell does.
  sigset_t set, old;
  // SIGTERM is blocked in this thread; the child still ending on SIGTERM below shows that it did
  // not keep this mask.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // A descriptor without close-on-exec that the child must not see.
  // Placed high so it cannot coincide with the child's own descriptors.
  const int leaked = fcntl(STDERR_FILENO, F_DUPFD, 200);
  ASSERT_GE(leaked, 200);

  ProcessInformation info;
  ASSERT_EQ(StartProcess("child", dir.path(), &info), 0);
  EXPECT_GT(info.pid, 0);
  ASSERT_TRUE(WaitForFile(report));
  const std::string text = ReadFile(report);
  // ls output is joined by spaces and sorted after 0, 1 and 2, so " 200 " can only match the
  // leaked descriptor, never 2000.
  EXPECT_EQ(text.find(" " + std::to_string(leaked) + " "), std::string::npos) << text;
  // The readlink of descriptor 0 is appended, so /dev/null here is the child's input.
  EXPECT_NE(text.find("/dev/null"), std::string::npos) << text;
  // The child ends in a 30 s sleep, so after 50 ms it is still running.
  EXPECT_FALSE(WaitForProcess(&info, 50ms));

  // It leaves on SIGTERM itself, well within the grace.
  EXPECT_TRUE(TerminateProcess(&info, 5s));
  EXPECT_TRUE(info.exited);
  // Death by SIGTERM, not SIGKILL, shows the child left within the grace.
  EXPECT_TRUE(WIFSIGNALED(info.exitStatus));
  EXPECT_EQ(WTERMSIG(info.exitStatus), SIGTERM);

  close(leaked);
  // Restored only after the child has been ended.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  CloseProcessHandles(&info);
}

TEST(ProcessTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  TempDir dir;
  const auto ready = dir.path() / "ready";
  WriteScript(dir.path() / "stubborn",
              "trap '' TERM; echo up > " + ready.string() + "; while :; do sleep 1; done");
  ProcessInformation info;
  ASSERT_EQ(StartProcess("stubborn", dir.path(), &info), 0);
  ASSERT_TRUE(WaitForFile(ready));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(TerminateProcess(&info, 200ms));
  // The elapsed time reaching the grace shows TerminateProcess waited before killing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_TRUE(info.exited);
  EXPECT_EQ(WTERMSIG(info.exitStatus), SIGKILL);
  CloseProcessHandles(&info);
}

TEST(ProcessTest, EndedOrNeverStartedProcessesAreNeitherSignalledNorClosedTwice) {
  TempDir dir;
  WriteScript(dir.path() / "quick", "exit 3");
  ProcessInformation info;
  ASSERT_EQ(StartProcess("quick", dir.path(), &info), 0);
  EXPECT_TRUE(WaitForProcess(&info, 5s));
  EXPECT_TRUE(WIFEXITED(info.exitStatus));
  EXPECT_EQ(WEXITSTATUS(info.exitStatus), 3);
  // An exited process is not signalled, so the result is false.
  EXPECT_FALSE(TerminateProcess(&info, 100ms));
  CloseProcessHandles(&info);
  EXPECT_EQ(info.pidFd, -1);
  // pidFd is already -1, so this second call closes nothing.
  CloseProcessHandles(&info);

  ProcessInformation never;
  // A default-constructed ProcessInformation counts as already ended.
  EXPECT_TRUE(WaitForProcess(&never, 3s));  // returns at once
  EXPECT_FALSE(TerminateProcess(&never, 100ms));
  CloseProcessHandles(&never);
}

TEST(ProcessTest, SystemErrorTextIsTheSystemsMessage) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace lw
