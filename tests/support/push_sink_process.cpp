/*
 * Runs the push-sink helper as a child process and reads back the pushes it has received. Start
 * spawns the helper with port 0 and a port file in the object's temporary folder. It then polls
 * that file until the child writes the port it chose, and port_ stays 0 until then. Pushes fetches
 * GET /pushes on a fresh raw HTTP connection and turns each JSON array entry into a ReceivedPush,
 * decoding the nested push document when it parses. WaitForPushes polls Pushes, and Stop, which
 * the destructor also runs, terminates and reaps the child.
 */
#include "support/push_sink_process.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/raw_http_client.h"

extern char** environ;

namespace lw::test {

PushSinkProcess::PushSinkProcess() = default;

PushSinkProcess::~PushSinkProcess() { Stop(); }

bool PushSinkProcess::Start() {
  // A second Start while a child is running is refused, so the first pid is not lost.
  if (pid_ > 0) return false;
  const std::string portFile = (dir_.path() / "port").string();
  std::vector<std::string> argv = {
      std::string(LW_BIN_DIR) + "/push-sink", "--port", "0", "--port-file", portFile, "--quiet"};
  std::vector<char*> args;
  // The char pointers point into argv's strings, so argv must outlive the spawn call.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  // Up to 500 polls 10 ms apart, about five seconds, before the child is stopped.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(portFile);
    unsigned port = 0;
    // An empty or partly written file fails the read or yields 0, so the loop just tries again.
    if (in >> port && port > 0) {
      port_ = static_cast<uint16_t>(port);
      return true;
    }
    // A child that has already exited will never write the port; reaping it here also clears pid_,
    // so Stop then does nothing.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

bool PushSinkProcess::Stop() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

std::vector<ReceivedPush> PushSinkProcess::Pushes() const {
  std::vector<ReceivedPush> out;
  if (port_ == 0) return out;
  RawHttpResponse r =
      RawHttpExchange(port_, "GET /pushes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  rapidjson::Document doc;
  // A failed exchange (status 0), a non-200 answer or a non-array body gives an empty list, which
  // WaitForPushes counts as zero pushes.
  if (r.status != 200 || doc.Parse(r.body.c_str()).HasParseError() || !doc.IsArray()) return out;
  // A missing or non-string member reads as an empty string, so the entry is still kept.
  auto text = [](const rapidjson::Value& o, const char* name) {
    auto it = o.FindMember(name);
    return it != o.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
  };
  for (const auto& item : doc.GetArray()) {
    if (!item.IsObject()) continue;
    ReceivedPush p{text(item, "path"),
                   text(item, "contentType"),
                   text(item, "userAgent"),
                   text(item, "body"),
                   {},
                   {},
                   {}};
    rapidjson::Document body;
    // The raw body is parsed a second time; when it is not a JSON object, the decoded fields stay
    // empty.
    if (!body.Parse(p.body.c_str()).HasParseError() && body.IsObject()) {
      auto ids = body.FindMember("device_ids");
      if (ids != body.MemberEnd() && ids->value.IsArray())
        for (const auto& id : ids->value.GetArray())
          if (id.IsString()) p.deviceIds.emplace_back(id.GetString(), id.GetStringLength());
      auto data = body.FindMember("data");
      if (data != body.MemberEnd() && data->value.IsObject()) {
        p.title = text(data->value, "title");
        p.content = text(data->value, "content");
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool PushSinkProcess::WaitForPushes(size_t n, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Pushes().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a push that arrived during the final sleep still counts.
  return Pushes().size() >= n;
}

}  // namespace lw::test
