/*
 * Sends one push notification per call as an HTTP POST whose JSON body names one device. Host,
 * port and timeouts come from the options when set, otherwise from the settings. SendPush opens a
 * session, a connection and a request in that order, and PushHandles closes whichever were opened
 * when it returns. GetJsonParams adds the headers and sends the body, GetResponse reads the reply;
 * failures go to the client's log file and SendPush reports nothing to its caller.
 */
#include "alerts/push_client.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/settings.h"

namespace lw {
namespace {

// The handles of one push, closed request first, then connection, then session.
struct PushHandles {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  PushHandles() = default;
  PushHandles(const PushHandles&) = delete;
  PushHandles& operator=(const PushHandles&) = delete;
  // Copying is deleted so no handle can be closed twice.
  ~PushHandles() {
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
  }
};

std::string Format(const char* format, const std::string& text) {
  // The body can be longer than any fixed buffer; a cut entry would lose its
  // line end and run into the next one.
  int n = std::snprintf(nullptr, 0, format, text.c_str());
  if (n < 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, text.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace
}  // namespace lw

using namespace lw;

CWinHttpClient::CWinHttpClient(PushClientOptions options)
    : options_(std::move(options)),
      log_(options_.logPath ? LogFile(*options_.logPath, 0) : LogFile("WinHttpClient.log")) {}

std::string CWinHttpClient::BuildPushBody(const std::string& deviceId, const std::string& title,
                                          const std::string& content) {
  // The body has the shape {"device_ids":[id],"data":{"title":...,"content":...}}, indented by the
  // pretty writer.
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  auto str = [&writer](const std::string& s) {
    // Lengths are passed explicitly, so texts are written whole even if they hold NUL bytes.
    writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  writer.StartObject();
  writer.Key("device_ids");
  writer.StartArray();
  str(deviceId);
  writer.EndArray();
  writer.Key("data");
  writer.StartObject();
  writer.Key("title");
  str(title);
  writer.Key("content");
  str(content);
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void CWinHttpClient::SendPush(const std::string& deviceId, const std::string& title,
                              const std::string& content) {
  std::string body = BuildPushBody(deviceId, title, content);

  std::string host = options_.host ? *options_.host : Settings::Instance().GetString(kPushServiceHostKey);
  int64_t port = options_.port ? *options_.port : Settings::Instance().GetInt(kPushServicePortKey, 80);
  // An out-of-range port, such as 0 or 70000 from the settings, ends the push before any handle is
  // opened.
  if (port < 1 || port > 65535) return;

  // Failures to open the three handles end the push silently.
  PushHandles h;
  h.session = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  if (!h.session) return;
  if (options_.timeouts) {
    const WinHttpTimeouts& t = *options_.timeouts;
    WinHttpSetTimeouts(h.session, t.resolveMs, t.connectMs, t.sendMs, t.receiveMs);
  }
  // The cast keeps the value, since the port was checked to lie within 1 to 65535.
  h.connection = WinHttpConnect(h.session, host, static_cast<uint16_t>(port), 0);
  if (!h.connection) return;
  h.request = WinHttpOpenRequest(h.connection, "POST", kPath, nullptr, nullptr, nullptr, 0);
  if (!h.request) return;

  GetJsonParams(h.request, body);
  GetResponse(h.request);
}

bool CWinHttpClient::GetJsonParams(HINTERNET request, const std::string& body) {
  if (!request) return false;
  if (!WinHttpAddRequestHeaders(request, kHeaders, UINT32_MAX, WINHTTP_ADDREQ_FLAG_ADD)) {
    log_.Write(Format("[CWinHttpClient - GetJsonParams] AddHeaders %s Error.\n", kHeaders));
    return false;
  }
  bool sent = WinHttpSendRequest(request, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()),
                                 static_cast<uint32_t>(body.size()), 0);
  // The log line holds the whole body, which is why Format sizes its output to fit.
  if (!sent) log_.Write(Format("[CWinHttpClient - GetJsonParams] WinHttpSendRequest %s Error.\n", body));
  return sent;
}

std::string CWinHttpClient::GetResponse(HINTERNET request) {
  if (!WinHttpReceiveResponse(request, nullptr)) {
    log_.Write("[CWinHttpClient - GetResponse] WinHttpReceiveResponse error\n");
    return {};
  }
  std::string collected;
  for (;;) {
    uint32_t available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      log_.WriteFormat("[CWinHttpClient - GetResponse] WinHttpQueryDataAvailable error %u.\n",
                       WinHttpGetLastError());
      return {};
    }
    // Zero-filled, with one byte more than the announced size.
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[size_t{available} + 1]());
    if (!chunk) {
      log_.Write("[CWinHttpClient - GetResponse] out of memory.\n");
      return {};
    }
    uint32_t read = 0;
    if (!WinHttpReadData(request, chunk.get(), available + 1, &read)) {
      log_.WriteFormat("[CWinHttpClient - GetResponse] WinHttpReadData error %u.\n", WinHttpGetLastError());
      return {};
    }
    collected.append(chunk.get());
    // A zero-sized chunk marks the end of the reply; everything collected before it is returned.
    if (available == 0) return collected;
  }
}
