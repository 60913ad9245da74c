// A loopback HTTP/1.1 server for tests that records every request it gets
// (raw head and body) and answers in a chosen way. One connection is served
// at a time; each request is answered and the connection closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lw {

struct CapturedRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
  // The value of the first header with this name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  // Every header line, in order, without the request line.
  std::vector<std::string> headerLines() const;
};

class HttpCaptureServer {
 public:
  enum class Mode {
    kAnswer,           // the configured status and body
    kCloseAtOnce,      // read the request, close without a byte of answer
    kHangAfterRequest  // read the request, then say nothing until stopped
  };

  HttpCaptureServer();
  ~HttpCaptureServer();
  HttpCaptureServer(const HttpCaptureServer&) = delete;
  HttpCaptureServer& operator=(const HttpCaptureServer&) = delete;

  uint16_t port() const { return port_; }
  void SetMode(Mode mode) { mode_ = mode; }
  void SetAnswer(int status, std::string body);

  std::vector<CapturedRequest> Requests();
  // Waits until at least n requests arrived (false after timeoutMs).
  bool WaitForRequests(size_t n, int timeoutMs);

 private:
  void Run();
  void Serve(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  int status_ = 200;
  std::string answer_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

}  // namespace lw
