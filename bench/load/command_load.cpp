// Sends one command from N concurrent keep-alive clients for a while and
// prints throughput and latency percentiles as one line:
//   command=query_fan_info clients=8 requests=1234 errors=0 rps=123.4 p50_ms=1.23 p99_ms=4.56
// An answer counts only when it is 200, ends with "</HM>" and holds the text
// given with --expect or, without it, the expected number of FanInfo
// elements (a whole fan report).
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Counts non-overlapping matches because each search resumes after the previous match: "aa" in
// "aaaa" counts 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "8080", command = "query_fan_info", expect;
  int clients = 1, fans = 6;
  double seconds = 10;
  // Options come as flag and value pairs: an unknown flag is skipped together with its value, and
  // a final flag without a value is ignored. --clients is raised to at least 1; --fans is taken as
  // given.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--host")
      host = argv[i + 1];
    else if (arg == "--port")
      port = argv[i + 1];
    else if (arg == "--command")
      command = argv[i + 1];
    else if (arg == "--expect")
      expect = argv[i + 1];
    else if (arg == "--clients")
      clients = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--fans")
      fans = std::atoi(argv[i + 1]);
    else if (arg == "--seconds")
      seconds = std::atof(argv[i + 1]);
  }
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<long> errors{0};
  // All clients share one deadline; a request already in flight when it passes still finishes and
  // is counted.
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // Each client owns its io_context, connection, read buffer and latency list, so the mutex is
    // taken only once, for the final merge.
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      boost::asio::io_context io;
      tcp::resolver resolver(io);
      std::unique_ptr<beast::tcp_stream> stream;
      beast::flat_buffer buffer;
      for (unsigned i = 0; Clock::now() < end; ++i) {
        try {
          // A new connection is opened at the start, after an error and after the server asked to
          // close; clearing the buffer keeps bytes left from the old connection out of the next
          // response.
          if (!stream) {
            stream = std::make_unique<beast::tcp_stream>(io);
            stream->connect(resolver.resolve(host, port));
            buffer.clear();
          }
          http::request<http::string_body> request{http::verb::post, "/" + command, 11};
          request.set(http::field::host, host);
          request.set(http::field::content_type, "text/xml");
          if (command == "set_fan_rpm") {
            // Each client walks its own fan through a range of speeds.
            const int fan = fans > 0 ? (c + static_cast<int>(i)) % fans : 0;
            request.body() = "<?xml version=\"1.0\"?><HM><FanGroup><FanInfo name=\"" + std::to_string(fan) +
                             "\" setValue=\"" + std::to_string(800 + 100 * (i % 10)) + "\"/></FanGroup></HM>";
          }
          request.prepare_payload();
          // Latency covers writing the request and reading the whole response, never the connect.
          const auto t0 = Clock::now();
          http::write(*stream, request);
          http::response<http::string_body> response;
          http::read(*stream, buffer, response);
          const auto t1 = Clock::now();
          const std::string& body = response.body();
          // Without --expect the body must hold exactly --fans "<FanInfo " elements, so a report
          // that is short or has extra fans counts as an error.
          const bool whole = expect.empty() ? Count(body, "<FanInfo ") == static_cast<size_t>(fans)
                                            : body.find(expect) != std::string::npos;
          if (response.result_int() != 200 || body.find("</HM>") == std::string::npos || !whole) {
            ++errors;
          } else {
            mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          }
          // Follows the server's choice to close, so the next iteration reconnects instead of
          // failing on a closed socket.
          if (!response.keep_alive()) stream.reset();
        } catch (const std::exception&) {
          ++errors;
          stream.reset();
          // Each failure counts once, and the pause keeps a client from spinning on a refused
          // connection.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    if (latencies.empty()) return 0.0;
    // Nearest rank without interpolation: with 200 samples p99 picks index 198; the min keeps the
    // index in range as p nears 1.
    const size_t i = std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()));
    return latencies[i];
  };
  // requests counts successful answers only, and rps divides them by the wall time of the whole
  // run, thread start and join included.
  std::printf("command=%s clients=%d requests=%zu errors=%ld rps=%.1f p50_ms=%.2f p99_ms=%.2f\n",
              command.c_str(), clients, latencies.size(), errors.load(), latencies.size() / elapsed,
              percentile(0.50), percentile(0.99));
  // Exits 1 when no request succeeded, so a script can tell a dead server from a slow one.
  return latencies.empty() ? 1 : 0;
}
