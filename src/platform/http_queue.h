// An HTTP.sys-like request queue on Boost.Beast/Asio.
//
// The server core was designed on the kernel HTTP server and its thread-pool
// completion model; this layer keeps that model so the core stays as it was
// designed: URL groups register http://addr:port/ URLs (one listening socket
// each), a request queue receives their requests, receives are records posted
// by the caller and completed on the layer's threads, entity-body reads are
// synchronous, sends are asynchronous with a completion. Like the kernel
// server, the layer answers malformed requests itself (400), handles
// keep-alive and "Expect: 100-continue", and protects itself with a
// header-wait, an idle-connection and an entity-body timeout, a cap on open
// connections and a cap on request bodies (413).
//
// HttpApi is abstract so the server core can be driven through a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace lw {

using HttpServerSessionId = uint64_t;
using HttpUrlGroupId = uint64_t;
using HttpRequestId = uint64_t;

// Opaque handles.
struct HttpRequestQueue;
struct ThreadpoolIo;

// The head of every asynchronous record. The completion hands back the
// address given to the call, so callers put it first in their records.
struct Overlapped {
  uint64_t internal;
  uint64_t internalHigh;
};

// Runs on one of the layer's threads for every completion of an asynchronous call made
// after StartThreadpoolIo: (context given to CreateThreadpoolIo, the record,
// the result code, bytes transferred, the I/O object).
using IoCompletionCallback = void (*)(void* context, Overlapped* overlapped, uint32_t result, uint64_t bytes,
                                      ThreadpoolIo* io);

enum class HttpVerb : uint16_t {
  Unparsed,
  Unknown,
  Invalid,
  Options,
  Get,
  Head,
  Post,
  Put,
  Delete,
  Trace,
  Connect
};

// Receive flag: copy as much entity body as fits into the receive buffer.
constexpr uint32_t HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY = 1;
// Request flag: more entity body remains to be read with ReceiveRequestEntityBody.
constexpr uint32_t HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS = 1;
// Byte-range length meaning "to the end of the file".
constexpr uint64_t HTTP_BYTE_RANGE_TO_EOF = ~uint64_t{0};

enum class HttpDataChunkType : uint32_t { FromMemory = 0, FromFileHandle = 1 };

struct HttpByteRange {
  uint64_t startingOffset;
  uint64_t length;  // HTTP_BYTE_RANGE_TO_EOF: to the end of the file
};

struct HttpDataChunk {
  HttpDataChunkType type;
  // FromMemory
  const void* buffer;
  uint32_t bufferLength;
  // FromFileHandle
  HttpByteRange byteRange;
  int fileHandle;
};

struct HttpHeaderField {
  const char* name;
  uint16_t nameLength;
  const char* value;
  uint16_t valueLength;
};

// What a completed receive writes at the start of the caller's buffer. Every
// pointer points into that same buffer, which also holds the header block and
// the copied body; the whole must fit the buffer, otherwise the receive
// completes with ERROR_MORE_DATA (requestId and verb still filled in).
struct HttpRequest {
  uint32_t flags;  // HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS
  HttpRequestId requestId;
  HttpVerb verb;
  uint16_t versionMajor;
  uint16_t versionMinor;
  uint16_t unknownVerbLength;
  const char* unknownVerb;  // the method text when verb is Unknown
  uint16_t rawUrlLength;
  const char* rawUrl;  // the request target as sent
  // The path from the slash after the host to the end of the URL, the query
  // string included; percent-escapes of the path (not the query) decoded.
  uint16_t absPathLength;
  const char* absPath;
  uint16_t headerCount;
  const HttpHeaderField* headers;
  uint16_t entityChunkCount;
  const HttpDataChunk* entityChunks;

  std::string_view AbsPath() const { return {absPath ? absPath : "", absPathLength}; }
  // The value of a header (case-insensitive name), empty when absent.
  std::string_view Header(std::string_view name) const;
  std::string_view ContentType() const { return Header("Content-Type"); }
};

struct HttpKnownHeader {
  uint16_t rawValueLength;
  const char* rawValue;
};

// The response block of a send. Only what the server sets is modelled.
struct HttpResponse {
  uint16_t statusCode;
  uint16_t reasonLength;
  const char* reason;
  HttpKnownHeader contentType;
  uint16_t entityChunkCount;
  const HttpDataChunk* entityChunks;
};

// Limits and threads of the queue layer. Settings keys (docs/operations.md):
// HttpHeaderWaitTimeoutSeconds, HttpIdleConnectionTimeoutSeconds,
// HttpEntityBodyTimeoutSeconds, HttpMaxConnections, MaxRequestBodyBytes,
// HttpThreads.
struct HttpQueueOptions {
  std::chrono::milliseconds headerWaitTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idleConnectionTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds entityBodyTimeout{std::chrono::seconds(30)};
  size_t maxConnections = 4096;
  uint64_t maxRequestBodyBytes = 1048576;
  // A header block larger than this is refused with 400 by the layer itself;
  // blocks between the receive buffer size and this complete with
  // ERROR_MORE_DATA so the server can answer them.
  size_t maxHeaderBytes = 16384;
  // Network threads, one event loop each, which also run the completion
  // callbacks (0: four per processor). A loop whose threads are all held by
  // callbacks is lent helper threads (IoLoops).
  unsigned threads = 0;

  static HttpQueueOptions FromSettings();
};

class HttpApi {
 public:
  virtual ~HttpApi() = default;

  virtual uint32_t Initialize() = 0;
  virtual uint32_t Terminate() = 0;
  virtual uint32_t CreateServerSession(HttpServerSessionId* sessionId) = 0;
  virtual uint32_t CloseServerSession(HttpServerSessionId sessionId) = 0;
  virtual uint32_t CreateUrlGroup(HttpServerSessionId sessionId, HttpUrlGroupId* groupId) = 0;
  virtual uint32_t CloseUrlGroup(HttpUrlGroupId groupId) = 0;
  // Binds and listens at once, so a URL that cannot be served fails here
  // (ERROR_ALREADY_EXISTS when the address and port are taken,
  // ERROR_INVALID_PARAMETER for a URL or address that cannot be used).
  virtual uint32_t AddUrlToUrlGroup(HttpUrlGroupId groupId, const std::string& url) = 0;
  virtual uint32_t CreateRequestQueue(const std::string& name, HttpRequestQueue** queue) = 0;
  // HttpSetUrlGroupProperty(HttpServerBindingProperty): the group's
  // requests go to the queue from now on.
  virtual uint32_t BindUrlGroup(HttpUrlGroupId groupId, HttpRequestQueue* queue) = 0;
  // Completes every pending receive with ERROR_OPERATION_ABORTED, refuses new
  // ones and closes the connections.
  virtual uint32_t ShutdownRequestQueue(HttpRequestQueue* queue) = 0;
  virtual uint32_t CloseRequestQueue(HttpRequestQueue* queue) = 0;

  virtual ThreadpoolIo* CreateThreadpoolIo(HttpRequestQueue* queue, IoCompletionCallback callback,
                                           void* context) = 0;
  // Called before every asynchronous call / when that call failed at once.
  virtual void StartThreadpoolIo(ThreadpoolIo* io) = 0;
  virtual void CancelThreadpoolIo(ThreadpoolIo* io) = 0;
  // Waits until every started completion has run (or been cancelled).
  virtual void WaitForThreadpoolIoCallbacks(ThreadpoolIo* io, bool cancelPendingCallbacks) = 0;
  virtual void CloseThreadpoolIo(ThreadpoolIo* io) = 0;

  // Asynchronous: ERROR_IO_PENDING, then a completion with 0,
  // ERROR_MORE_DATA or an error. The buffer must stay valid until then.
  virtual uint32_t ReceiveHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                                      HttpRequest* buffer, uint32_t bufferLength, Overlapped* overlapped) = 0;
  // Synchronous: 0 with bytes, ERROR_HANDLE_EOF at the end of the body, or an
  // error (the connection is then closed).
  virtual uint32_t ReceiveRequestEntityBody(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                                            void* buffer, uint32_t bufferLength, uint32_t* bytesReturned) = 0;
  // Asynchronous: the response block is read during the call, memory chunks
  // and file handles must stay valid until the completion.
  virtual uint32_t SendHttpResponse(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                                    const HttpResponse* response, Overlapped* overlapped) = 0;
  // Drops a request that will not be answered: its connection is closed.
  virtual uint32_t CancelHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId) = 0;
};

// The Beast/Asio implementation.
std::unique_ptr<HttpApi> CreateHttpApi(const HttpQueueOptions& options);

}  // namespace lw
