// A push-sink process on a free loopback port for tests: what the server
// pushed can be read back from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lw::test {

struct ReceivedPush {
  std::string path;
  std::string contentType;
  std::string userAgent;
  std::string body;
  // The body's fields (empty when the body is not a push document).
  std::vector<std::string> deviceIds;
  std::string title;
  std::string content;
};

class PushSinkProcess {
 public:
  PushSinkProcess();
  ~PushSinkProcess();
  PushSinkProcess(const PushSinkProcess&) = delete;
  PushSinkProcess& operator=(const PushSinkProcess&) = delete;

  // Starts LW_BIN_DIR/push-sink and waits until it listens.
  bool Start();
  // SIGTERM; true when it exited with status 0.
  bool Stop();
  uint16_t port() const { return port_; }

  // Every push received so far, oldest first (empty on any error).
  std::vector<ReceivedPush> Pushes() const;
  // Waits until at least n pushes arrived; false after timeoutMs.
  bool WaitForPushes(size_t n, int timeoutMs) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lw::test
