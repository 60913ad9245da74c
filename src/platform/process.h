// Starting and ending helper programs (the counterpart of CreateProcess and
// TerminateProcess). A child is tracked through a pidfd, so a pid that the
// kernel has reused is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace lw {

struct ProcessInformation {
  pid_t pid = 0;
  int pidFd = -1;       // -1 when no process was started or its handle is closed
  bool exited = false;  // reaped; its status is in exitStatus
  int exitStatus = 0;   // wait status as returned by waitpid
};

// Splits a command line the way the system's launcher does: blanks separate
// arguments, double quotes group them (the quotes are removed).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The program of argument 0 looked up like the launcher: a name with a slash
// is taken as it stands; otherwise firstFolder is searched first, then each
// folder of PATH. The current folder is not searched. Empty when not found.
std::filesystem::path FindProgram(const std::string& name, const std::filesystem::path& firstFolder);

// Starts the command line in its own process group (its own "console": a
// terminal's Ctrl-C reaches only us, and we end it at shutdown), with the
// environment and current folder inherited, standard input from /dev/null
// and no descriptor beyond standard output and error inherited. Returns 0
// or the errno of the failure (ENOENT when the program is not found).
int StartProcess(const std::string& commandLine, const std::filesystem::path& firstFolder,
                 ProcessInformation* info);

// Waits up to timeout for the process to end; true when it has ended (it is
// then reaped). Returns at once for a process that was never started.
bool WaitForProcess(ProcessInformation* info, std::chrono::milliseconds timeout);

// Ends a running process: SIGTERM, up to grace for it to leave, then
// SIGKILL; the process is reaped. Nothing happens for a process that was
// never started or has already ended. True when a signal was sent.
bool TerminateProcess(ProcessInformation* info, std::chrono::milliseconds grace);

// Closes the handle and forgets the process; a second call does nothing.
void CloseProcessHandles(ProcessInformation* info);

// The system's message text for an errno value.
std::string SystemErrorText(int error);

}  // namespace lw
