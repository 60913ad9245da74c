// push-sink: a small HTTP service that accepts push messages.
//
//   push-sink [--listen ADDRESS] [--port N] [--port-file FILE] [--store FILE] [--quiet]
//
// Every POST or PUT is answered 200 with {"result":"ok"}; its body is printed
// on standard output (followed by an empty line) and kept. GET /pushes
// answers a JSON array of what arrived: {"path", "contentType", "userAgent",
// "body"} per push, oldest first; DELETE /pushes forgets them. With --store
// every push is also appended to FILE as one JSON line. Port 0 (the default
// is 8088) picks a free port; the port is printed on the first line
// ("push-sink listening on ADDRESS:PORT") and written to --port-file.
// SIGINT and SIGTERM stop it.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kKeptLimit = 100000;  // oldest pushes are dropped beyond this

struct Push {
  std::string path;
  std::string contentType;
  std::string userAgent;
  std::string body;
};

struct Sink {
  std::vector<Push> pushes;
  std::string storeFile;
  bool quiet = false;
};

template <typename Writer>
void WritePush(Writer& w, const Push& p) {
  w.StartObject();
  w.Key("path");
  w.String(p.path.data(), static_cast<rapidjson::SizeType>(p.path.size()));
  w.Key("contentType");
  w.String(p.contentType.data(), static_cast<rapidjson::SizeType>(p.contentType.size()));
  w.Key("userAgent");
  w.String(p.userAgent.data(), static_cast<rapidjson::SizeType>(p.userAgent.size()));
  w.Key("body");
  w.String(p.body.data(), static_cast<rapidjson::SizeType>(p.body.size()));
  w.EndObject();
}

std::string PushesJson(const std::vector<Push>& pushes) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartArray();
  for (const Push& p : pushes) WritePush(w, p);
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Keep(Sink& sink, Push push) {
  if (!sink.quiet) {
    std::cout << push.body << "\n\n" << std::flush;
  }
  if (!sink.storeFile.empty()) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    WritePush(w, push);
    std::ofstream(sink.storeFile, std::ios::app | std::ios::binary) << buffer.GetString() << '\n';
  }
  if (sink.pushes.size() >= kKeptLimit) sink.pushes.erase(sink.pushes.begin());
  sink.pushes.push_back(std::move(push));
}

// One connection: requests answered in turn until the peer closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Sink& sink) : stream_(std::move(socket)), sink_(sink) {}

  void Start() { Read(); }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return Answer(http::status::payload_too_large, "", false);
    if (ec) return;
    http::request<http::string_body> req = parser_->release();
    bool keepAlive = req.keep_alive();
    std::string target(req.target());
    if (req.method() == http::verb::post || req.method() == http::verb::put) {
      Keep(sink_, Push{target, std::string(req[http::field::content_type]),
                       std::string(req[http::field::user_agent]), std::move(req.body())});
      return Answer(http::status::ok, "{\"result\":\"ok\"}", keepAlive);
    }
    if (target == "/pushes" && req.method() == http::verb::get)
      return Answer(http::status::ok, PushesJson(sink_.pushes), keepAlive);
    if (target == "/pushes" && req.method() == http::verb::delete_) {
      sink_.pushes.clear();
      return Answer(http::status::ok, "[]", keepAlive);
    }
    Answer(http::status::not_found, "", keepAlive);
  }

  void Answer(http::status status, std::string body, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "application/json");
    res->keep_alive(keepAlive);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Sink& sink_;
};

void Accept(tcp::acceptor& acceptor, Sink& sink) {
  acceptor.async_accept([&acceptor, &sink](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), sink)->Start();
    Accept(acceptor, sink);
  });
}

int Usage() {
  std::cerr << "usage: push-sink [--listen ADDRESS] [--port N] [--port-file FILE] [--store FILE] [--quiet]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  long port = 8088;
  std::string portFile;
  Sink sink;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      if (!value(listen)) return Usage();
    } else if (a == "--port") {
      if (!value(v)) return Usage();
      char* end = nullptr;
      port = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage();
    } else if (a == "--port-file") {
      if (!value(portFile)) return Usage();
    } else if (a == "--store") {
      if (!value(sink.storeFile)) return Usage();
    } else if (a == "--quiet") {
      sink.quiet = true;
    } else {
      return Usage();
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    tcp::endpoint endpoint(asio::ip::make_address(listen), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "push-sink: cannot listen on " << listen << ":" << port << ": " << e.what() << "\n";
    return 1;
  }
  // Handlers go in before the port is announced: a test may stop us as soon as it reads it.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    beast::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });
  unsigned short bound = acceptor.local_endpoint().port();
  std::cout << "push-sink listening on " << listen << ":" << bound << "\n" << std::flush;
  if (!portFile.empty()) {
    // Written whole under another name first so a reader never sees half a number.
    std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << bound << "\n";
    std::rename(tmp.c_str(), portFile.c_str());
  }

  Accept(acceptor, sink);
  io.run();
  return 0;
}
