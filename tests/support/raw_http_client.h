// A deliberately simple loopback HTTP client for tests: raw bytes in, one
// parsed response out, so tests can send malformed or trickled requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace lw {

struct RawHttpResponse {
  int status = 0;  // 0: no response (connection closed or timed out)
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class RawHttpConnection {
 public:
  explicit RawHttpConnection(uint16_t port, const char* address = "127.0.0.1");
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response (Content-Length framed, or up to the close).
  RawHttpResponse Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed (or reset) the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends one request on a fresh connection and reads the response.
RawHttpResponse RawHttpExchange(uint16_t port, const std::string& request);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace lw
