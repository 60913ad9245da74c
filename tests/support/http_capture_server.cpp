/*
 * Serves HTTP on loopback from one background thread, accepting one connection at a time,
 * recording its single request and replying according to the current mode. The constructor binds a
 * kernel-chosen port and starts Run, which hands each accepted socket to Serve. Serve reads up to
 * the blank line, takes the body length from Content-Length, and stores the request. requests_ and
 * the answer share mutex_ with Requests, SetAnswer and WaitForRequests, and arrived_ wakes waiters
 * after each stored request. The destructor sets stopping_, which both loops recheck at least
 * every 50 ms, and then joins.
 */
#include "support/http_capture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace lw {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> CapturedRequest::headerLines() const {
  std::vector<std::string> lines;
  // Starts at the CRLF that ends the request line, and takes each span up to the next CRLF as one
  // header. It stops at the blank line (two adjacent CRLFs) or when no further CRLF exists. For
  // example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" yields just "Host: a".
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t end = head.find("\r\n", pos + 2);
    if (end == std::string::npos || end == pos + 2) break;
    lines.push_back(head.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  return lines;
}

std::string CapturedRequest::header(const std::string& name) const {
  for (const std::string& line : headerLines()) {
    size_t colon = line.find(':');
    // The name is compared case-insensitively and the first match wins. Leading spaces of the
    // value are skipped, so a header with only spaces gives "".
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != Lower(name)) continue;
    size_t v = line.find_first_not_of(' ', colon + 1);
    return v == std::string::npos ? std::string() : line.substr(v);
  }
  return {};
}

HttpCaptureServer::HttpCaptureServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname writes back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

HttpCaptureServer::~HttpCaptureServer() {
  stopping_ = true;
  thread_.join();
  ::close(listenFd_);
}

void HttpCaptureServer::SetAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  answer_ = std::move(body);
}

std::vector<CapturedRequest> HttpCaptureServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpCaptureServer::WaitForRequests(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

void HttpCaptureServer::Run() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The short poll timeout lets the loop notice stopping_ even when no client ever connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void HttpCaptureServer::Serve(int fd) {
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  // Reads until the head and Content-Length bytes of body are in, or the peer stops.
  for (;;) {
    // Reading stops once the head is complete and the body has reached Content-Length bytes. Extra
    // bytes that came in the same read stay in the body.
    if (headEnd != std::string::npos && data.size() >= headEnd + want) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    // Checked after each poll, so a stalled client cannot block shutdown. A request cut short this
    // way is never recorded.
    if (stopping_) return;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // EOF or a read error ends the loop. If the head was already complete, the request is recorded
    // with whatever body had arrived.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      headEnd += 4;
      CapturedRequest probe{data.substr(0, headEnd), {}};
      std::string cl = probe.header("Content-Length");
      // An absent Content-Length means no body is awaited.
      want = cl.empty() ? 0 : std::stoul(cl);
    }
  }
  if (headEnd == std::string::npos) return;
  CapturedRequest req{data.substr(0, headEnd), data.substr(headEnd)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(req));
  }
  // Waiters are notified after the lock is released. WaitForRequests rechecks the count under the
  // lock itself.
  arrived_.notify_all();

  switch (mode_.load()) {
    case Mode::kCloseAtOnce:
      return;
    case Mode::kHangAfterRequest:
      while (!stopping_) ::usleep(20000);
      return;
    case Mode::kAnswer:
      break;
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Status and body are read together under the lock, so a concurrent SetAnswer cannot mix two
    // answers. The reason phrase is always "X", and Connection: close matches closing the socket
    // after each reply.
    answer = "HTTP/1.1 " + std::to_string(status_) +
             " X\r\nContent-Length: " + std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" +
             answer_;
  }
  size_t off = 0;
  while (off < answer.size()) {
    // MSG_NOSIGNAL turns a peer that already closed into an error return instead of SIGPIPE. The
    // loop resends after partial writes.
    ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace lw
