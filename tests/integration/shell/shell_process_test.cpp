// The server program as operators run it: started with a state folder and a
// port, asked over HTTP, stopped with SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/netns_environment.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// The server listens on every local address; here that is loopback only.
[[maybe_unused]] auto* const netnsEnvironment = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// The port is fixed. The private network set up by NetnsEnvironment keeps it free of other
// listeners.
constexpr int kPort = 8080;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search restarts one character after each match, so overlapping matches are counted too.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One request on its own connection; the whole answer as received.
std::string Ask(const std::string& request) {
  // The 5 s receive timeout ends the read loop if the server leaves the connection open. Otherwise
  // the loop ends when the peer closes.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or a short send gives an empty answer. MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// Connection: close makes the server close after answering, which ends Ask's read loop without
// waiting for the timeout.
std::string Post(const std::string& path) {
  return Ask("POST " + path +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Without the blank line that ends the headers, the body is empty.
std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& stateDir, const std::filesystem::path& programFolder) {
    log_ = stateDir / "server.out";
    // In the child, stdout and stderr go to server.out, so tests can read the program's log
    // through Output().
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      const std::string exe = std::string(LW_BIN_DIR) + "/KROLookwatchServer";
      const std::string state = stateDir.string(), folder = programFolder.string(),
                        port = std::to_string(kPort);
      execl(exe.c_str(), exe.c_str(), "--state-dir", state.c_str(), "--http-port", port.c_str(),
            "--program-folder", folder.c_str(), "--verbose", static_cast<char*>(nullptr));
      // This is reached only if execl fails. _exit leaves the child without running the parent's
      // destructors or atexit handlers.
      _exit(127);
    }
  }
  // Kills and reaps only a child that has not already been reaped by WaitUntilServing or StopWith.
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Polls for up to 300 × 50 ms, which is 15 s. Any non-empty answer counts as serving, even a 501
  // error. An early exit is reaped and reported as false.
  bool WaitUntilServing() {
    for (int i = 0; i < 300; ++i) {
      if (!Post("/").empty()) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Sends sig and waits up to timeout for the exit; the exit status or -1.
  int StopWith(int sig, std::chrono::milliseconds timeout, std::chrono::milliseconds* took) {
    const auto start = std::chrono::steady_clock::now();
    kill(pid_, sig);
    while (std::chrono::steady_clock::now() - start < timeout) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        *took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // A death by signal is reported as 128 plus the signal number. took is written only when
        // the process has exited.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Output() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::filesystem::path log_;
};

class ShellProcessTest : public ::testing::Test {
 protected:
  // Each test is skipped unless the private network is available.
  void SetUp() override { LW_REQUIRE_PRIVATE_NETWORK(); }
  TempDir state, programFolder;
};

// programFolder holds no QORVRelayWS here, so the server runs without a companion.
TEST_F(ShellProcessTest, WithoutCompanionItServesRefusesUnknownCommandsAndStopsOnSigterm) {
  ServerProcess server(state.path(), programFolder.path());
  ASSERT_TRUE(server.WaitUntilServing()) << server.Output();

  for (const char* path : {"/reboot", "/"}) {
    const std::string answer = Post(path);
    // rfind with start position 0 checks that the answer begins with this status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << path << "\n" << answer;
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos) << answer;
    EXPECT_EQ(Body(answer), "") << path;
  }
  // GET is never a command: it is served (or not) as a file.
  const std::string get = Ask("GET /hm_params HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(get), "File not found") << get;

  std::chrono::milliseconds took{};
  EXPECT_EQ(server.StopWith(SIGTERM, 10s, &took), 0) << server.Output();
  const std::string out = server.Output();
  // The missing companion is expected to produce exactly one error notice.
  EXPECT_EQ(CountOf(out, "notice [Error]: No such file or directory"), 1) << out;
  EXPECT_NE(out.find("shell: stop: HTTP server and server object"), std::string::npos) << out;
  EXPECT_EQ(out.find("shell: stop: relay companion"), std::string::npos) << out;
  // Once the server has exited, the connection fails and Ask returns an empty answer.
  EXPECT_EQ(Post("/reboot"), "");
}

TEST_F(ShellProcessTest, CompanionRunsWhileServingAndEndsWithTheServerOnSigint) {
  const auto companion = programFolder.path() / "QORVRelayWS";
  const auto pidFile = state.path() / "companion.pid";
  // The fake companion appends its pid and then execs sleep, so the recorded pid stays the live
  // process for 60 s.
  std::ofstream(companion) << "#!/bin/sh\necho $$ >> " << pidFile.string() << "\nexec sleep 60\n";
  // owner_all includes execute permission, so the server can run the script.
  std::filesystem::permissions(companion, std::filesystem::perms::owner_all);

  ServerProcess server(state.path(), programFolder.path());
  ASSERT_TRUE(server.WaitUntilServing()) << server.Output();
  std::istringstream pids(ReadFile(pidFile));
  pid_t pid = 0;
  ASSERT_TRUE(pids >> pid) << server.Output();
  pid_t another = 0;
  // A second pid in the file would mean the server started the companion more than once.
  EXPECT_FALSE(pids >> another) << "started more than once";
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(kill(pid, 0), 0);

  std::chrono::milliseconds took{};
  EXPECT_EQ(server.StopWith(SIGINT, 10s, &took), 0) << server.Output();
  EXPECT_EQ(kill(pid, 0), -1) << "the companion outlived the server";
  const std::string out = server.Output();
  EXPECT_EQ(out.find("notice [Error]"), std::string::npos) << out;
  const size_t http = out.find("shell: stop: HTTP server and server object");
  const size_t companionStop = out.find("shell: stop: relay companion");
  ASSERT_NE(http, std::string::npos) << out;
  ASSERT_NE(companionStop, std::string::npos) << out;
  // The HTTP server and server object must stop before the companion does.
  EXPECT_LT(http, companionStop);
}

}  // namespace
}  // namespace lw
