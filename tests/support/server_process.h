// The whole server as a child process of a test, on a private bus, with its
// output appended to STATE/server-output.txt.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace lw::test {

class ServerProcess {
 public:
  ServerProcess(const std::string& busAddress, const std::filesystem::path& stateDir, uint16_t port);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // SIGTERM; true when the server exited with 0 within 30 s (it is killed
  // otherwise).
  bool Stop();
  // SIGKILL: no shutdown at all.
  void Kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace lw::test
