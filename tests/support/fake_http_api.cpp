#include "support/fake_http_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace lw {
namespace {
// Distinct non-null handles.
HttpRequestQueue* const kQueue = reinterpret_cast<HttpRequestQueue*>(uintptr_t{0x1000});
ThreadpoolIo* const kIo = reinterpret_cast<ThreadpoolIo*>(uintptr_t{0x2000});
}  // namespace

int FakeHttpApi::Count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

uint32_t FakeHttpApi::Initialize() {
  calls.push_back("Initialize");
  return initializeResult;
}
uint32_t FakeHttpApi::Terminate() {
  calls.push_back("Terminate");
  return 0;
}
uint32_t FakeHttpApi::CreateServerSession(HttpServerSessionId* sessionId) {
  calls.push_back("CreateServerSession");
  // The id is written only on success, leaving the caller's variable untouched when a failure is
  // injected.
  if (sessionResult == 0) *sessionId = 11;
  return sessionResult;
}
uint32_t FakeHttpApi::CloseServerSession(HttpServerSessionId) {
  calls.push_back("CloseServerSession");
  return 0;
}
uint32_t FakeHttpApi::CreateUrlGroup(HttpServerSessionId, HttpUrlGroupId* groupId) {
  calls.push_back("CreateUrlGroup");
  if (groupResult == 0) *groupId = 22;
  return groupResult;
}
uint32_t FakeHttpApi::CloseUrlGroup(HttpUrlGroupId) {
  calls.push_back("CloseUrlGroup");
  return 0;
}
uint32_t FakeHttpApi::AddUrlToUrlGroup(HttpUrlGroupId, const std::string& url) {
  calls.push_back("AddUrlToUrlGroup");
  addedUrls.push_back(url);
  auto it = urlResults.find(url);
  // URLs absent from urlResults succeed; each URL is recorded even when its result is a failure.
  return it == urlResults.end() ? 0 : it->second;
}
uint32_t FakeHttpApi::CreateRequestQueue(const std::string&, HttpRequestQueue** queue) {
  calls.push_back("CreateRequestQueue");
  if (queueResult == 0) *queue = kQueue;
  return queueResult;
}
uint32_t FakeHttpApi::BindUrlGroup(HttpUrlGroupId, HttpRequestQueue*) {
  calls.push_back("BindUrlGroup");
  return bindResult;
}
uint32_t FakeHttpApi::ShutdownRequestQueue(HttpRequestQueue*) {
  calls.push_back("ShutdownRequestQueue");
  // The queue is swapped out first, so receives that the callbacks below post again stay pending
  // instead of being completed in this loop.
  std::deque<Posted> posted;
  posted.swap(posted_);
  bool first = true;
  for (const Posted& p : posted) {
    // With deliverOnShutdown, only the first parked receive gets a request (a POST to "/"); the
    // rest are aborted.
    if (first && deliverOnShutdown) {
      FakeHttpRequestSpec desc;
      desc.verb = HttpVerb::Post;
      Fill(p.buffer, desc, ++lastId_);
      Complete(p.overlapped, 0);
    } else {
      Complete(p.overlapped, ERROR_OPERATION_ABORTED);
    }
    first = false;
  }
  // Sends raised by those callbacks then complete as well.
  CompleteSends();
  return 0;
}
uint32_t FakeHttpApi::CloseRequestQueue(HttpRequestQueue*) {
  calls.push_back("CloseRequestQueue");
  return 0;
}
ThreadpoolIo* FakeHttpApi::CreateThreadpoolIo(HttpRequestQueue*, IoCompletionCallback callback,
                                              void* context) {
  calls.push_back("CreateThreadpoolIo");
  // Nothing is stored on failure, so the callback, context and handle keep their earlier values.
  if (ioFails) return nullptr;
  callback_ = callback;
  context_ = context;
  io_ = kIo;
  return io_;
}
// Complete and CancelThreadpoolIo each decrement this count, so it returns to zero once every
// started operation has finished one way or the other.
void FakeHttpApi::StartThreadpoolIo(ThreadpoolIo*) { ++outstandingIo; }
void FakeHttpApi::CancelThreadpoolIo(ThreadpoolIo*) { --outstandingIo; }
void FakeHttpApi::WaitForThreadpoolIoCallbacks(ThreadpoolIo*, bool) {
  calls.push_back("WaitForThreadpoolIoCallbacks");
}
void FakeHttpApi::CloseThreadpoolIo(ThreadpoolIo*) { calls.push_back("CloseThreadpoolIo"); }

uint32_t FakeHttpApi::ReceiveHttpRequest(HttpRequestQueue*, HttpRequestId, uint32_t, HttpRequest* buffer,
                                         uint32_t, Overlapped* overlapped) {
  // Without receiveResult every receive is left pending.
  const uint32_t result = receiveResult ? receiveResult() : ERROR_IO_PENDING;
  // An immediate 0 is parked too, so its completion still arrives only through Deliver or
  // shutdown.
  if (result == ERROR_IO_PENDING || result == 0) {
    posted_.push_back({buffer, overlapped});
  } else if (result == ERROR_MORE_DATA) {
    FakeHttpRequestSpec desc;
    Fill(buffer, desc, ++lastId_);
  }
  return result;
}

uint32_t FakeHttpApi::ReceiveRequestEntityBody(HttpRequestQueue*, HttpRequestId requestId, uint32_t,
                                               void* buffer, uint32_t bufferLength, uint32_t* bytesReturned) {
  *bytesReturned = 0;
  auto it = bodies_.find(requestId);
  // Requests without a remainder were never added to bodies_.
  if (it == bodies_.end()) return ERROR_CONNECTION_INVALID;
  Body& b = it->second;
  // Hands out up to bufferLength bytes from the current offset; for example, 10 bytes read through
  // a 4-byte buffer come as 4, 4, 2, then the end result.
  const size_t n = std::min<size_t>(bufferLength, b.rest.size() - b.offset);
  // Once the rest is used up, every further call returns restError, or ERROR_HANDLE_EOF when that
  // is zero.
  if (n == 0) return b.error != 0 ? b.error : ERROR_HANDLE_EOF;
  std::memcpy(buffer, b.rest.data() + b.offset, n);
  b.offset += n;
  *bytesReturned = static_cast<uint32_t>(n);
  return 0;
}

uint32_t FakeHttpApi::SendHttpResponse(HttpRequestQueue*, HttpRequestId requestId, uint32_t,
                                       const HttpResponse* response, Overlapped* overlapped) {
  calls.push_back("SendHttpResponse");
  // Injected immediate failures are neither recorded in sent nor completed later.
  if (sendResult != ERROR_IO_PENDING && sendResult != 0) return sendResult;
  FakeSentResponse s;
  s.requestId = requestId;
  s.status = response->statusCode;
  s.reason.assign(response->reason, response->reasonLength);
  s.contentType.assign(response->contentType.rawValue, response->contentType.rawValueLength);
  for (uint16_t i = 0; i < response->entityChunkCount; ++i) {
    const HttpDataChunk& c = response->entityChunks[i];
    if (c.type == HttpDataChunkType::FromMemory) {
      if (c.buffer != nullptr) s.body.append(static_cast<const char*>(c.buffer), c.bufferLength);
    } else {
      s.fromFile = true;
      char buf[4096];
      // A file chunk is read from startingOffset in 4096-byte blocks until pread returns zero or
      // an error.
      for (off_t off = static_cast<off_t>(c.byteRange.startingOffset);;) {
        const ssize_t n = ::pread(c.fileHandle, buf, sizeof buf, off);
        if (n <= 0) break;
        s.body.append(buf, static_cast<size_t>(n));
        off += n;
      }
    }
  }
  sent.push_back(std::move(s));
  // Completed only by CompleteSends, so the server sees the send finish after the receive
  // completion that caused it.
  pendingSends_.push_back(overlapped);
  return sendResult;
}

uint32_t FakeHttpApi::CancelHttpRequest(HttpRequestQueue*, HttpRequestId requestId) {
  cancelled.push_back(requestId);
  return 0;
}

void FakeHttpApi::Fill(HttpRequest* out, const FakeHttpRequestSpec& desc, HttpRequestId id) {
  // Placement new resets the caller's buffer before any field is set.
  auto* r = new (out) HttpRequest{};
  r->requestId = id;
  r->verb = desc.verb;
  r->versionMajor = 1;
  r->versionMinor = 1;
  // Deques never move existing elements on emplace_back, so pointers handed out for earlier
  // requests stay valid.
  const std::string& path = strings_.emplace_back(desc.path);
  r->absPath = path.c_str();
  r->absPathLength = static_cast<uint16_t>(path.size());
  r->rawUrl = r->absPath;
  r->rawUrlLength = r->absPathLength;
  if (!desc.contentType.empty()) {
    const std::string& name = strings_.emplace_back("Content-Type");
    const std::string& value = strings_.emplace_back(desc.contentType);
    HttpHeaderField& f = headers_.emplace_back();
    f = {name.c_str(), static_cast<uint16_t>(name.size()), value.c_str(),
         static_cast<uint16_t>(value.size())};
    r->headers = &f;
    r->headerCount = 1;
  }
  if (!desc.inlineBody.empty()) {
    const std::string& body = strings_.emplace_back(desc.inlineBody);
    HttpDataChunk& c = chunks_.emplace_back();
    c.type = HttpDataChunkType::FromMemory;
    c.buffer = body.data();
    c.bufferLength = static_cast<uint32_t>(body.size());
    r->entityChunks = &c;
    r->entityChunkCount = 1;
  }
  // A body error alone also sets the more-data flag, so the server reads once and receives that
  // error.
  if (!desc.restOfBody.empty() || desc.restError != 0) {
    r->flags |= HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
    // Ids come from ++lastId_, starting at 1, so each request gets its own entry.
    bodies_[id] = Body{desc.restOfBody, 0, desc.restError};
  }
}

void FakeHttpApi::Complete(Overlapped* overlapped, uint32_t result) {
  // Runs the server's callback synchronously on the test thread, then counts the operation as no
  // longer outstanding.
  callback_(context_, overlapped, result, 0, io_);
  --outstandingIo;
}

void FakeHttpApi::CompleteSends() {
  while (!pendingSends_.empty()) {
    Overlapped* o = pendingSends_.front();
    // Sends complete in the order they were issued.
    pendingSends_.erase(pendingSends_.begin());
    Complete(o, 0);
  }
}

bool FakeHttpApi::Deliver(const FakeHttpRequestSpec& desc, uint32_t result) {
  // Returns false without invoking any callback when no receive is parked.
  if (posted_.empty()) return false;
  // The oldest parked receive is completed first.
  const Posted p = posted_.front();
  posted_.pop_front();
  Fill(p.buffer, desc, ++lastId_);
  Complete(p.overlapped, result);
  CompleteSends();
  return true;
}

}  // namespace lw
