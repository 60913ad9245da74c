/*
 * Gives tests a plain-socket HTTP client that sends arbitrary bytes to a loopback port and parses
 * one response back. The constructor opens the connection, and connected() tells whether it
 * worked. Send writes every byte. Read parses the status line, headers and body out of pending_, a
 * buffer that keeps any bytes past one response for the next Read on the same connection.
 * RawHttpExchange wraps one request on a new connection, and FreeLoopbackPort asks the kernel for
 * an unused port by binding port 0.
 */
#include "support/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw {

RawHttpConnection::RawHttpConnection(uint16_t port, const char* address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  // On a failed connect the socket is closed and fd_ is set to -1, which is all connected()
  // checks.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A partial send advances done and loops; EINTR was already retried above, so any other error
    // or a zero write fails.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

RawHttpResponse RawHttpConnection::Read(std::chrono::milliseconds timeout) {
  RawHttpResponse r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool closed = false;
  // fill reads one chunk into pending_ and returns false on timeout, error or peer close. It
  // recomputes the time left on each call, so the whole Read shares one deadline.
  auto fill = [&]() {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      // If the header block never completes, r is still the default, with status 0.
      if (!fill()) return r;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    const size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const size_t sp1 = statusLine.find(' ');
    const size_t sp2 = statusLine.find(' ', sp1 + 1);
    r = RawHttpResponse{};
    // For "HTTP/1.1 200 OK", sp1 is 8 and sp2 is 12, so the substring parsed is "200".
    r.status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    r.reason = sp2 == std::string::npos ? "" : statusLine.substr(sp2 + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(pos, next - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Names are lower-cased so lookups such as content-length match whatever case the server
        // sends; a repeated header keeps its last value.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers[name] = line.substr(v);
      }
      pos = next + 2;
    }
    // A 100 head is dropped, and the loop parses the next head from the bytes that remain.
    if (r.status == 100) continue;  // interim answer
    break;
  }
  auto length = r.headers.find("content-length");
  if (length != r.headers.end()) {
    const size_t want = std::stoul(length->second);
    // If the peer stops early, the body is whatever arrived, shorter than want.
    while (pending_.size() < want && fill()) {
    }
    r.body = pending_.substr(0, want);
    pending_.erase(0, std::min(want, pending_.size()));
  } else {
    // Without Content-Length, the body runs until the peer closes or the deadline passes.
    while (fill()) {
    }
    r.body = std::move(pending_);
    pending_.clear();
  }
  (void)closed;
  return r;
}

bool RawHttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Any data read is discarded; only end of stream or a receive error counts as closed.
    if (n <= 0) return true;
  }
}

RawHttpResponse RawHttpExchange(uint16_t port, const std::string& request) {
  RawHttpConnection c(port);
  if (!c.connected() || !c.Send(request)) return {};
  return c.Read();
}

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  // Port 0 lets the kernel pick a port; once this socket closes, another process may take it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace lw
