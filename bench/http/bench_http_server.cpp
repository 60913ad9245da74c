// Benchmark driver: the server engine on 127.0.0.1:<port> serving the
// public folder of a state folder; every command answers 501.
//   bench_http_server <state-dir> <port>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/win_http_server.h"
#include "platform/paths.h"

namespace {

// Serves the benchmark on the server engine; the only change from CWinHttpServer is how a request
// path becomes a file path.
class BenchServer : public lw::CWinHttpServer {
 public:
  using CWinHttpServer::CWinHttpServer;
  // The first argument is not used; the URL path alone is mapped by lw::MapUrlPathWithoutSlash
  // into the caller's buffer, limited to capacity.
  bool MapUrlPath(const std::string&, const std::string& urlPath, std::string& buffer,
                  size_t capacity) override {
    return lw::MapUrlPathWithoutSlash(urlPath, buffer, capacity);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <state-dir> <port>\n", argv[0]);
    return 2;
  }
  lw::Paths::SetCurrent(lw::Paths::WithStateDir(lw::Paths::RunningProgramFolder(), argv[1]));
  const std::string url = std::string("http://127.0.0.1:") + argv[2] + "/";
  // SIGINT and SIGTERM are blocked before the server starts, so any threads it creates inherit the
  // mask and the signals wait for sigwait below instead of ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  BenchServer server;
  // The server gets exactly one local URL, the loopback address built from the port argument.
  server.localUrlSource = [url] { return std::vector<std::string>{url}; };
  if (!lw::StartHttpServer(server)) {
    std::fprintf(stderr, "server did not start (see the log in %s/log)\n", argv[1]);
    return 1;
  }
  std::printf("listening on %s\n", url.c_str());
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM, then shuts the server down and exits 0.
  sigwait(&set, &sig);
  lw::ShutdownHttpServer(server);
  return 0;
}
