// Raw bytes from a client, through the whole listener: the queue layer's
// parsing and refusals, the server core's routing, body staging and form
// parsing. One server lives for the whole run, on a loopback port.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/win_http_server.h"
#include "platform/paths.h"

namespace {

// URLs map to paths without a leading slash, and a command request is answered with its form
// fields as text, so fields a=1 and b=2 give "a=1;b=2;" in the order FormFields iterates.
class FuzzServer : public lw::CWinHttpServer {
 public:
  using CWinHttpServer::CWinHttpServer;
  bool MapUrlPath(const std::string&, const std::string& urlPath, std::string& buffer,
                  size_t capacity) override {
    return lw::MapUrlPathWithoutSlash(urlPath, buffer, capacity);
  }
  lw::HttpIoResponse* HandleCommandRequest(lw::HttpIoRequest*, lw::FormFields fields,
                                           lw::UploadedFiles) override {
    std::string answer;
    for (const auto& [name, value] : fields) answer += name + "=" + value + ";";
    return MakeTextResponse(answer);
  }
};

// One server for the whole process, in a fresh temporary state folder; the destructor shuts the
// server down and frees it before the API it was built on, then removes the folder.
struct Harness {
  std::filesystem::path state;
  std::unique_ptr<lw::HttpApi> api;
  std::unique_ptr<FuzzServer> server;
  uint16_t port = 0;

  Harness() {
    char pattern[] = "/tmp/lw-http-fuzz-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder.
    state = ::mkdtemp(pattern);
    lw::Paths::SetCurrent(lw::Paths::WithStateDir(lw::Paths::RunningProgramFolder(), state));
    lw::HttpQueueOptions options;
    // Half-second timeouts let a stalled or partial request end quickly; the client waits at most
    // 3 s per poll.
    options.headerWaitTimeout = std::chrono::milliseconds(500);
    options.idleConnectionTimeout = std::chrono::milliseconds(500);
    options.entityBodyTimeout = std::chrono::milliseconds(500);
    options.maxRequestBodyBytes = 65536;
    options.threads = 4;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      // The port comes from the pid and the attempt, within 20000 to 59999: pid 1000 gives 20000 +
      // 7000 = 27000, and attempt 1 gives 27131; each attempt creates a new API.
      port = static_cast<uint16_t>(20000 + (::getpid() * 7 + attempt * 131) % 40000);
      api = lw::CreateHttpApi(options);
      auto s = std::make_unique<FuzzServer>(api.get());
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
      s->localUrlSource = [url] { return std::vector<std::string>{url}; };
      if (lw::StartHttpServer(*s)) {
        server = std::move(s);
      } else {
        // A failed start is shut down before the next attempt tries another port.
        lw::ShutdownHttpServer(*s);
      }
    }
    // Twenty failed ports end the run.
    if (!server) std::abort();
    std::ofstream(state / "www" / "f.txt") << "file";
  }
  ~Harness() {
    lw::ShutdownHttpServer(*server);
    server.reset();
    api.reset();
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and destroyed at process exit.
  static Harness harness;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(harness.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server is already listening, so a failed connect ends the run.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  ::send(fd, data, size, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reads until the server closes, an error occurs, or 3 s pass with nothing to read.
    if (::poll(&p, 1, 3000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Whatever came back is HTTP.
  if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0) std::abort();
  return 0;
}
