// The HTTP server engine: registers the local URLs on the request queue,
// keeps a fixed number of receives outstanding, routes each request by its
// verb (GET serves a file, POST and PUT go to HandleCommandRequest, anything
// else gets a notice), sends the response asynchronously and tears down in a
// fixed order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/request_parsing.h"
#include "http/text_helpers.h"
#include "platform/http_queue.h"
#include "platform/log_file.h"

namespace lw {

class CWinHttpServerBase;
struct HttpServerContext;
struct HttpIoHeader;

// The completion routine of a record kind (receive or send).
using HttpIoCompletion = void (*)(HttpIoHeader* record, ThreadpoolIo* io, uint32_t result);

// The head of every asynchronous record; the platform's overlapped block is
// first so the completion receives the record itself.
struct HttpIoHeader {
  Overlapped overlapped;
  HttpIoCompletion completion;
  HttpServerContext* context;
};

constexpr uint32_t kHttpReceiveBufferSize = 4096;

// One outstanding receive. The receive writes the request structure at the
// start of the buffer, followed by its headers and the copied body.
struct HttpIoRequest {
  HttpIoHeader header;
  HttpRequest* request;
  alignas(16) unsigned char buffer[kHttpReceiveBufferSize];
};

// One response being sent; released by its send completion.
struct HttpIoResponse {
  HttpIoHeader header;
  HttpResponse response;
  HttpDataChunk chunk;
  // The copy made by MakeTextResponse; nothing for the other kinds.
  char* ownedText;
};

constexpr size_t kRootFolderCapacity = 128;  // terminator included
constexpr size_t kUrlPathCapacity = 256;
constexpr const char* kRequestQueueName = "Test_Http_Server_HTTPAPI_V2";

struct HttpServerContext {
  std::string rootFolder;
  HttpServerSessionId serverSessionId = 0;
  HttpUrlGroupId urlGroupId = 0;
  HttpRequestQueue* requestQueue = nullptr;
  ThreadpoolIo* queueIo = nullptr;
  uint32_t apiInitialized = 0;
  // Written by the stopping thread before the queue is shut down, read by
  // completions on pool threads.
  std::atomic<uint32_t> stopping{0};
  CWinHttpServerBase* owner = nullptr;
  // The queue layer the context works on (not owned).
  HttpApi* api = nullptr;

  // Back to the zero-filled state (the api stays).
  void Reset();
};

// Notices (sent with 200 "OK").
constexpr const char* kNoticeLargeBuffer = "Large buffer support is not implemented";
constexpr const char* kNoticeOnlyGet = "Server only supports GET";
constexpr const char* kNoticeBadPath = "Bad path";
constexpr const char* kNoticeFileNotFound = "File not found";
constexpr const char* kNoticeCannotOpen = "File could not be opened";

// Response constructors: a new record (nothing when it cannot be allocated).
// Every response carries Content-Type "text/html".
HttpIoResponse* MakeStatusResponse(HttpServerContext* context, uint16_t statusCode, const char* reason);
HttpIoResponse* MakeTextResponse(HttpServerContext* context, const std::string& text);
// text is a fixed text of the program; it is not copied.
HttpIoResponse* MakeNoticeResponse(HttpServerContext* context, const char* text);
// Takes ownership of fileHandle (closed when the record is released).
HttpIoResponse* MakeFileResponse(HttpServerContext* context, int fileHandle);
void FreeHttpIoResponse(HttpIoResponse* response);

// GET: the file named by the URL path in the public folder, or a notice.
HttpIoResponse* ServeFile(HttpIoRequest* record);

// The mapping every server of this system uses: the URL path without its
// first character; false for "/" or an empty path, or when the remainder
// does not fit capacity characters with a terminator.
bool MapUrlPathWithoutSlash(const std::string& urlPath, std::string& buffer, size_t capacity);

class CWinHttpServerBase {
 public:
  // api: the queue layer (tests pass a fake); nothing means the system's
  // layer, configured from the settings.
  explicit CWinHttpServerBase(HttpApi* api = nullptr);
  virtual ~CWinHttpServerBase();
  CWinHttpServerBase(const CWinHttpServerBase&) = delete;
  CWinHttpServerBase& operator=(const CWinHttpServerBase&) = delete;

  virtual void OnReceiveCompleted(HttpIoRequest* record, ThreadpoolIo* io, uint32_t result);
  virtual void OnSendCompleted(HttpIoResponse* record, ThreadpoolIo* io, uint32_t result);
  // Joins the root folder and the URL path; false when it does not fit.
  virtual bool MapUrlPath(const std::string& rootFolder, const std::string& urlPath, std::string& buffer,
                          size_t capacity);
  virtual void ProcessRequest(HttpIoRequest* record, ThreadpoolIo* io, uint32_t result);

  bool InitializeHttpServer(std::vector<std::string> urls, const std::string& rootFolder,
                            HttpServerContext* context);
  bool InitializeServerIo(HttpServerContext* context);
  bool StartServer(HttpServerContext* context);
  void StopServer(HttpServerContext* context);
  void UninitializeServerIo(HttpServerContext* context);
  void UninitializeHttpServer(HttpServerContext* context);
  HttpIoRequest* AllocateHttpIoRequest(HttpServerContext* context);
  void RepostReceive(HttpServerContext* context, ThreadpoolIo* io);

  HttpIoResponse* MakeStatusResponse(uint16_t statusCode, const char* reason);
  HttpIoResponse* MakeTextResponse(const std::string& text);
  HttpIoResponse* MakeNoticeResponse(const char* text);
  HttpIoResponse* MakeFileResponse(int fileHandle);

  HttpServerContext& Context() { return context_; }
  HttpApi* Api() { return api_; }
  // The server log ("WinHttpServer.log"); nothing when it could not be made.
  LogFile* Log() { return log_.get(); }
  void WriteLog(const std::string& message);
  void WriteLogFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Sources the start sequence asks; tests replace them.
  std::function<std::vector<std::string>()> localUrlSource;
  std::function<std::optional<unsigned>()> affinitySource;

  // Receives to keep outstanding when the affinity cannot be read.
  static constexpr int kDefaultReceiveCount = 16;

 protected:
  std::unique_ptr<LogFile> log_;
  HttpServerContext context_;

 private:
  bool PostReceive(HttpServerContext* context, ThreadpoolIo* io, HttpIoRequest* record, uint32_t* result);

  std::unique_ptr<HttpApi> ownedApi_;
  HttpApi* api_ = nullptr;
};

class CWinHttpServer : public CWinHttpServerBase {
 public:
  using CWinHttpServerBase::CWinHttpServerBase;

  void OnReceiveCompleted(HttpIoRequest* record, ThreadpoolIo* io, uint32_t result) override;
  void OnSendCompleted(HttpIoResponse* record, ThreadpoolIo* io, uint32_t result) override;
  void ProcessRequest(HttpIoRequest* record, ThreadpoolIo* io, uint32_t result) override;

  // The command path of POST and PUT; the two maps are the handler's copies.
  virtual HttpIoResponse* HandleCommandRequest(HttpIoRequest* record, FormFields formFields,
                                               UploadedFiles uploadedFiles);

  HttpIoResponse* ServeCommand(HttpIoRequest* record);
};

// The start sequence for the server object (URLs, root folder, queue,
// receives); false when the server could not start (logged).
bool StartHttpServer(CWinHttpServerBase& server);
// Stops and closes everything that exists; safe after a failed start and
// when called twice.
bool ShutdownHttpServer(CWinHttpServerBase& server);

}  // namespace lw
