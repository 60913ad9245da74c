// A scriptable request queue for driving the server core without sockets.
// Everything runs on the test's thread: Deliver completes one posted receive
// through the bound callback, then completes the sends it caused.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http_queue.h"

namespace lw {

struct FakeHttpRequestSpec {
  FakeHttpRequestSpec() = default;
  FakeHttpRequestSpec(HttpVerb v, std::string p, std::string type = {}, std::string inlineBytes = {},
                      std::string rest = {}, uint32_t error = 0)
      : verb(v),
        path(std::move(p)),
        contentType(std::move(type)),
        inlineBody(std::move(inlineBytes)),
        restOfBody(std::move(rest)),
        restError(error) {}

  HttpVerb verb = HttpVerb::Get;
  std::string path = "/";
  std::string contentType;  // no header when empty
  std::string inlineBody;   // copied with the receive
  std::string restOfBody;   // read with ReceiveRequestEntityBody
  uint32_t restError = 0;   // returned once the rest has been read (0: end of body)
};

struct FakeSentResponse {
  HttpRequestId requestId = 0;
  uint16_t status = 0;
  std::string reason;
  std::string contentType;
  std::string body;
  bool fromFile = false;
};

class FakeHttpApi : public HttpApi {
 public:
  // Failure injection.
  uint32_t initializeResult = 0, sessionResult = 0, groupResult = 0, queueResult = 0, bindResult = 0;
  bool ioFails = false;
  std::map<std::string, uint32_t> urlResults;
  // Result of each ReceiveHttpRequest call (default: pending). An immediate
  // ERROR_MORE_DATA fills in a request id as the system does.
  std::function<uint32_t()> receiveResult;
  uint32_t sendResult = ERROR_IO_PENDING;
  // ShutdownRequestQueue completes the first posted receive with a request
  // (as when a request lands while the server stops) instead of an abort.
  bool deliverOnShutdown = false;

  // Observations.
  std::vector<std::string> calls;  // every call by name, in order
  std::vector<std::string> addedUrls;
  std::vector<FakeSentResponse> sent;
  std::vector<HttpRequestId> cancelled;
  int64_t outstandingIo = 0;  // started minus completed or cancelled
  size_t PostedReceives() const { return posted_.size(); }
  int Count(const std::string& call) const;

  // Completes one posted receive with the request (result 0) or with the
  // given result. False when no receive is posted.
  bool Deliver(const FakeHttpRequestSpec& desc, uint32_t result = 0);

  uint32_t Initialize() override;
  uint32_t Terminate() override;
  uint32_t CreateServerSession(HttpServerSessionId* sessionId) override;
  uint32_t CloseServerSession(HttpServerSessionId sessionId) override;
  uint32_t CreateUrlGroup(HttpServerSessionId sessionId, HttpUrlGroupId* groupId) override;
  uint32_t CloseUrlGroup(HttpUrlGroupId groupId) override;
  uint32_t AddUrlToUrlGroup(HttpUrlGroupId groupId, const std::string& url) override;
  uint32_t CreateRequestQueue(const std::string& name, HttpRequestQueue** queue) override;
  uint32_t BindUrlGroup(HttpUrlGroupId groupId, HttpRequestQueue* queue) override;
  uint32_t ShutdownRequestQueue(HttpRequestQueue* queue) override;
  uint32_t CloseRequestQueue(HttpRequestQueue* queue) override;
  ThreadpoolIo* CreateThreadpoolIo(HttpRequestQueue* queue, IoCompletionCallback callback,
                                   void* context) override;
  void StartThreadpoolIo(ThreadpoolIo* io) override;
  void CancelThreadpoolIo(ThreadpoolIo* io) override;
  void WaitForThreadpoolIoCallbacks(ThreadpoolIo* io, bool cancelPendingCallbacks) override;
  void CloseThreadpoolIo(ThreadpoolIo* io) override;
  uint32_t ReceiveHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                              HttpRequest* buffer, uint32_t bufferLength, Overlapped* overlapped) override;
  uint32_t ReceiveRequestEntityBody(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                                    void* buffer, uint32_t bufferLength, uint32_t* bytesReturned) override;
  uint32_t SendHttpResponse(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                            const HttpResponse* response, Overlapped* overlapped) override;
  uint32_t CancelHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId) override;

 private:
  struct Posted {
    HttpRequest* buffer;
    Overlapped* overlapped;
  };
  struct Body {
    std::string rest;
    size_t offset = 0;
    uint32_t error = 0;
  };
  void Fill(HttpRequest* out, const FakeHttpRequestSpec& desc, HttpRequestId id);
  void Complete(Overlapped* overlapped, uint32_t result);
  void CompleteSends();

  IoCompletionCallback callback_ = nullptr;
  void* context_ = nullptr;
  ThreadpoolIo* io_ = nullptr;
  std::deque<Posted> posted_;
  std::vector<Overlapped*> pendingSends_;
  std::map<HttpRequestId, Body> bodies_;
  HttpRequestId lastId_ = 0;
  // Storage the filled requests point into.
  std::deque<std::string> strings_;
  std::deque<HttpHeaderField> headers_;
  std::deque<HttpDataChunk> chunks_;
};

}  // namespace lw
