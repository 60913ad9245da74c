/*
 * Runs an HTTP server on an HttpApi request queue whose completions arrive on a thread pool.
 * StartHttpServer calls Reset, InitializeHttpServer, InitializeServerIo and StartServer in that
 * order, and the last posts a fixed number of receives. Each receive or send is a heap record that
 * starts with an HttpIoHeader holding the overlapped structure, the completion routine and the
 * context, so a completion finds its record from the overlapped pointer alone. A finished receive
 * is answered, replaced by a new receive and deleted, and a finished send frees its response.
 * Shutdown sets the stopping flag, shuts the queue and closes handles in reverse order.
 */
#include "http/win_http_server.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <new>
#include <thread>

#include "http/local_urls.h"
#include "platform/affinity.h"

namespace lw {
namespace {

// The thread-pool routine bound to the queue: hands the completion to the
// routine stored in the record.
void QueueIoCallback(void* /*context*/, Overlapped* overlapped, uint32_t result, uint64_t /*bytes*/,
                     ThreadpoolIo* io) {
  // The static_asserts below keep overlapped at the very start of the record, so this cast
  // recovers the record.
  auto* record = reinterpret_cast<HttpIoHeader*>(overlapped);
  record->completion(record, io, result);
}

// AllocateHttpIoRequest stores this routine in each receive record. Send records carry the lambda
// from NewResponse instead.
void ReceiveCompletion(HttpIoHeader* record, ThreadpoolIo* io, uint32_t result) {
  auto* request = reinterpret_cast<HttpIoRequest*>(record);
  record->context->owner->OnReceiveCompleted(request, io, result);
}

// Either result means the operation was accepted and its record now belongs to the completion
// path.
bool IsPosted(uint32_t result) { return result == ERROR_SUCCESS || result == ERROR_IO_PENDING; }

// A repost that fails at once for another reason than a request that did
// not fit is tried again a few times before the pool gives the slot up.
constexpr int kRepostAttempts = 5;

}  // namespace

static_assert(std::is_standard_layout_v<HttpIoHeader>);
static_assert(std::is_standard_layout_v<HttpIoRequest>);
static_assert(std::is_standard_layout_v<HttpIoResponse>);
// The casts between overlapped, header and full record depend on these layouts. Placing any member
// before overlapped or header would break dispatch.
static_assert(offsetof(HttpIoHeader, overlapped) == 0);
static_assert(offsetof(HttpIoRequest, header) == 0);
static_assert(offsetof(HttpIoResponse, header) == 0);

// stopping is cleared so that a context reused after a shutdown accepts requests again. api is
// left as it is.
void HttpServerContext::Reset() {
  rootFolder.clear();
  serverSessionId = 0;
  urlGroupId = 0;
  requestQueue = nullptr;
  queueIo = nullptr;
  apiInitialized = 0;
  stopping.store(0);
  owner = nullptr;
}

// log_ may be null after a failed allocation, which WriteLog tolerates. Without an api, one is
// created from the queue settings and kept in ownedApi_.
CWinHttpServerBase::CWinHttpServerBase(HttpApi* api) : log_(new (std::nothrow) LogFile("WinHttpServer.log")) {
  if (api == nullptr) {
    ownedApi_ = CreateHttpApi(HttpQueueOptions::FromSettings());
    api = ownedApi_.get();
  }
  api_ = api;
  context_.api = api;
}

CWinHttpServerBase::~CWinHttpServerBase() {
  // The owner stops the server before destroying it; this only closes what
  // a forgotten shutdown left open.
  StopServer(&context_);
  // Each teardown step checks and clears its handles, so running after ShutdownHttpServer does
  // nothing more.
  UninitializeServerIo(&context_);
  UninitializeHttpServer(&context_);
}

// The base class ignores completions and requests; CWinHttpServer supplies the handling.
void CWinHttpServerBase::OnReceiveCompleted(HttpIoRequest*, ThreadpoolIo*, uint32_t) {}
void CWinHttpServerBase::OnSendCompleted(HttpIoResponse*, ThreadpoolIo*, uint32_t) {}
void CWinHttpServerBase::ProcessRequest(HttpIoRequest*, ThreadpoolIo*, uint32_t) {}

// capacity counts a terminating byte. Example: root "/srv" and path "/a" join to "/srv/a", 6
// characters, which needs a capacity of at least 7.
bool CWinHttpServerBase::MapUrlPath(const std::string& rootFolder, const std::string& urlPath,
                                    std::string& buffer, size_t capacity) {
  buffer.clear();
  std::string joined = rootFolder + urlPath;
  if (joined.size() + 1 > capacity) return false;
  buffer = std::move(joined);
  return true;
}

void CWinHttpServerBase::WriteLog(const std::string& message) {
  if (log_) log_->Write(message);
}

void CWinHttpServerBase::WriteLogFormat(const char* format, ...) {
  char buf[LogFile::kMessageCapacity];
  va_list args;
  va_start(args, format);
  // Messages longer than the buffer are cut to LogFile::kMessageCapacity - 1 characters.
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  WriteLog(buf);
}

HttpIoResponse* CWinHttpServerBase::MakeStatusResponse(uint16_t statusCode, const char* reason) {
  return lw::MakeStatusResponse(&context_, statusCode, reason);
}
HttpIoResponse* CWinHttpServerBase::MakeTextResponse(const std::string& text) {
  return lw::MakeTextResponse(&context_, text);
}
HttpIoResponse* CWinHttpServerBase::MakeNoticeResponse(const char* text) {
  return lw::MakeNoticeResponse(&context_, text);
}
HttpIoResponse* CWinHttpServerBase::MakeFileResponse(int fileHandle) {
  return lw::MakeFileResponse(&context_, fileHandle);
}

bool CWinHttpServerBase::InitializeHttpServer(std::vector<std::string> urls, const std::string& rootFolder,
                                              HttpServerContext* context) {
  context->owner = this;
  context->api = api_;
  // The root folder plus a terminating byte must fit in kRootFolderCapacity.
  if (rootFolder.size() + 1 > kRootFolderCapacity) {
    WriteLog("[InitializeHttpServer] Invalid command line arguments. Application stopped.\n");
    return false;
  }
  context->rootFolder = rootFolder;
  if (api_->Initialize() != ERROR_SUCCESS) {
    WriteLog("[InitializeHttpServer] HttpInitialized failed\n");
    return false;
  }
  // The flag lets UninitializeHttpServer call Terminate only after a successful Initialize. On
  // each failure below the new id is zeroed so it is never closed, while handles created earlier
  // stay in the context for the uninitialize functions.
  context->apiInitialized = 1;
  if (api_->CreateServerSession(&context->serverSessionId) != ERROR_SUCCESS) {
    context->serverSessionId = 0;
    WriteLog("[InitializeHttpServer] HttpCreateServerSession failed\n");
    return false;
  }
  if (api_->CreateUrlGroup(context->serverSessionId, &context->urlGroupId) != ERROR_SUCCESS) {
    context->urlGroupId = 0;
    WriteLog("[InitializeHttpServer] HttpCreateUrlGroup failed\n");
    return false;
  }
  // Each URL is cut to 259 characters, and one failed registration fails the whole start.
  for (const std::string& url : urls) {
    const std::string copy = url.substr(0, 259);
    const uint32_t result = api_->AddUrlToUrlGroup(context->urlGroupId, copy);
    if (result != ERROR_SUCCESS) {
      WriteLogFormat("[InitializeHttpServer] HttpAddUrlToUrlGroup failed with code 0x%x for url %s\n", result,
                     copy.c_str());
      return false;
    }
  }
  return true;
}

bool CWinHttpServerBase::InitializeServerIo(HttpServerContext* context) {
  if (api_->CreateRequestQueue(kRequestQueueName, &context->requestQueue) != ERROR_SUCCESS) {
    context->requestQueue = nullptr;
    WriteLog("[InitializeServerIo] HttpCreateRequestQueue failed\n");
    return false;
  }
  if (api_->BindUrlGroup(context->urlGroupId, context->requestQueue) != ERROR_SUCCESS) {
    WriteLog("[InitializeServerIo] HttpSetUrlGroupProperty(...HttpServerBindingProperty...) failed\n");
    return false;
  }
  // QueueIoCallback becomes the routine for every completion on this queue.
  context->queueIo = api_->CreateThreadpoolIo(context->requestQueue, QueueIoCallback, nullptr);
  if (context->queueIo == nullptr) {
    WriteLog("[InitializeServerIo] Creating a new I/O completion object failed\n");
    return false;
  }
  return true;
}

HttpIoRequest* CWinHttpServerBase::AllocateHttpIoRequest(HttpServerContext* context) {
  auto* record = new (std::nothrow) HttpIoRequest{};
  if (record == nullptr) return nullptr;
  record->header.completion = ReceiveCompletion;
  record->header.context = context;
  // The request is received into the record's own buffer, so it lives exactly as long as the
  // record.
  record->request = reinterpret_cast<HttpRequest*>(record->buffer);
  return record;
}

bool CWinHttpServerBase::PostReceive(HttpServerContext* context, ThreadpoolIo* io, HttpIoRequest* record,
                                     uint32_t* result) {
  // StartThreadpoolIo comes before the receive. CancelThreadpoolIo undoes it when the receive
  // fails at once, since no completion will arrive for that receive.
  api_->StartThreadpoolIo(io);
  *result = api_->ReceiveHttpRequest(context->requestQueue, 0, HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY,
                                     record->request, kHttpReceiveBufferSize, &record->header.overlapped);
  if (IsPosted(*result)) return true;
  api_->CancelThreadpoolIo(io);
  // A request too big for kHttpReceiveBufferSize is still answered with a notice before the record
  // is freed. On false the record is already deleted, so callers must not touch it.
  if (*result == ERROR_MORE_DATA) ProcessRequest(record, io, *result);
  delete record;
  return false;
}

bool CWinHttpServerBase::StartServer(HttpServerContext* context) {
  int count;
  // Example: 8 processors give 32 outstanding receives. When the count is unknown,
  // kDefaultReceiveCount is used instead.
  if (auto processors = affinitySource ? affinitySource() : ProcessAffinityCount()) {
    count = 4 * static_cast<int>(*processors);
  } else {
    count = kDefaultReceiveCount;
    WriteLogFormat(
        "[StartServer] We could not calculate the number of processor's, the server will continue with the "
        "default "
        "number = %d\n",
        count);
  }
  while (count > 0) {
    HttpIoRequest* record = AllocateHttpIoRequest(context);
    if (record == nullptr) {
      WriteLogFormat("[StartServer] AllocateHttpIoRequest failed for context %d\n", count);
      return false;
    }
    uint32_t result = 0;
    // A failure returns with the receives posted so far still outstanding; StartHttpServer then
    // stops the queue.
    if (!PostReceive(context, context->queueIo, record, &result)) {
      WriteLogFormat("[StartServer] HttpReceiveHttpRequest failed, error 0x%lx\n",
                     static_cast<unsigned long>(result));
      return false;
    }
    --count;
  }
  return true;
}

void CWinHttpServerBase::RepostReceive(HttpServerContext* context, ThreadpoolIo* io) {
  // Keeps the number of outstanding receives constant: a request that did
  // not fit was answered and its slot is posted again; other failures are
  // retried a few times.
  for (int attempt = 0; attempt < kRepostAttempts && context->stopping.load() == 0;) {
    HttpIoRequest* record = AllocateHttpIoRequest(context);
    if (record == nullptr) {
      ++attempt;
      // Each counted failure waits 10 ms. The loop condition also ends the retries as soon as
      // stopping is set.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    uint32_t result = 0;
    if (PostReceive(context, io, record, &result)) return;
    std::fprintf(stderr, "HttpReceiveHttpRequest failed, error 0x%lx\n", static_cast<unsigned long>(result));
    if (result != ERROR_MORE_DATA) {
      ++attempt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void CWinHttpServerBase::StopServer(HttpServerContext* context) {
  if (context->requestQueue != nullptr) {
    // stopping is set before the shutdown, so receives that complete because of it are freed
    // without being processed or reposted.
    context->stopping.store(1);
    api_->ShutdownRequestQueue(context->requestQueue);
  }
  // Waits for completion callbacks still in progress before the caller goes on to close the queue
  // and the I/O object.
  if (context->queueIo != nullptr) api_->WaitForThreadpoolIoCallbacks(context->queueIo, false);
}

void CWinHttpServerBase::UninitializeServerIo(HttpServerContext* context) {
  if (context->requestQueue != nullptr) {
    api_->CloseRequestQueue(context->requestQueue);
    context->requestQueue = nullptr;
  }
  if (context->queueIo != nullptr) {
    api_->CloseThreadpoolIo(context->queueIo);
    context->queueIo = nullptr;
  }
}

void CWinHttpServerBase::UninitializeHttpServer(HttpServerContext* context) {
  if (context->urlGroupId != 0) {
    api_->CloseUrlGroup(context->urlGroupId);
    context->urlGroupId = 0;
  }
  if (context->serverSessionId != 0) {
    api_->CloseServerSession(context->serverSessionId);
    context->serverSessionId = 0;
  }
  if (context->apiInitialized == 1) {
    api_->Terminate();
    context->apiInitialized = 0;
  }
}

void CWinHttpServer::OnReceiveCompleted(HttpIoRequest* record, ThreadpoolIo* io, uint32_t result) {
  HttpServerContext* context = record->header.context;
  // Once stopping is set, the record is only freed. Otherwise the request is answered and a new
  // receive takes its place before the record is deleted, which keeps the number of outstanding
  // receives steady.
  if (context->stopping.load() == 0) {
    ProcessRequest(record, io, result);
    RepostReceive(context, io);
  }
  delete record;
}

void CWinHttpServer::OnSendCompleted(HttpIoResponse* record, ThreadpoolIo*, uint32_t) {
  // Closes the file or frees the copied text the response owns, then frees the record.
  FreeHttpIoResponse(record);
}

void CWinHttpServer::ProcessRequest(HttpIoRequest* record, ThreadpoolIo* io, uint32_t result) {
  HttpServerContext* context = record->header.context;
  HttpIoResponse* response = nullptr;
  if (result != ERROR_SUCCESS) {
    // Other failures get no answer; the caller deletes the record.
    if (result != ERROR_MORE_DATA) return;
    response = lw::MakeNoticeResponse(context, kNoticeLargeBuffer);
  } else {
    // GET reads from the public folder, POST and PUT go to the command handler, and every other
    // verb gets the only-GET notice.
    switch (record->request->verb) {
      case HttpVerb::Get:
        response = ServeFile(record);
        break;
      case HttpVerb::Post:
      case HttpVerb::Put:
        response = ServeCommand(record);
        break;
      default:
        response = lw::MakeNoticeResponse(context, kNoticeOnlyGet);
        break;
    }
  }
  HttpApi* api = context->api;
  if (response == nullptr) {
    // An unanswered request would hold its client and a connection slot
    // until the client gives up; drop it instead.
    api->CancelHttpRequest(context->requestQueue, record->request->requestId);
    return;
  }
  // Once the send is posted, the response belongs to its completion, whose lambda from NewResponse
  // calls OnSendCompleted to free it.
  api->StartThreadpoolIo(io);
  const uint32_t sent = api->SendHttpResponse(context->requestQueue, record->request->requestId, 0,
                                              &response->response, &response->header.overlapped);
  if (!IsPosted(sent)) {
    api->CancelThreadpoolIo(io);
    std::fprintf(stderr, "HttpSendHttpResponse failed, error 0x%lx\n", static_cast<unsigned long>(sent));
    FreeHttpIoResponse(response);
  }
}

// Default handler that answers 501. An override receives its own copies of both maps.
HttpIoResponse* CWinHttpServer::HandleCommandRequest(HttpIoRequest*, FormFields, UploadedFiles) {
  return MakeStatusResponse(501, "Not Implemented");
}

HttpIoResponse* CWinHttpServer::ServeCommand(HttpIoRequest* record) {
  FormFields formFields;
  UploadedFiles uploadedFiles;
  // The result is ignored: the handler runs with whatever fields and uploads were filled.
  ParseRequest(record, formFields, uploadedFiles);
  return HandleCommandRequest(record, formFields, uploadedFiles);
}

bool StartHttpServer(CWinHttpServerBase& server) {
  // localUrlSource, when set, replaces the adapter scan.
  std::vector<std::string> urls = server.localUrlSource ? server.localUrlSource() : GetLocalUrls();
  if (urls.empty()) {
    server.WriteLog("Failed to GetLocalUrls");
    return false;
  }
  const std::string rootFolder = GetServerRootFolder().string();
  // GET serves this folder and nothing else; it starts out empty.
  std::error_code ec;
  // A failure to create the folder is ignored; ServeFile then answers requests with notices.
  std::filesystem::create_directories(GetPublicFolder(), ec);

  HttpServerContext* context = &server.Context();
  context->Reset();
  if (!server.InitializeHttpServer(std::move(urls), rootFolder, context)) {
    server.WriteLog("Failed to InitializeHttpServer");
    return false;
  }
  if (!server.InitializeServerIo(context)) {
    server.WriteLog("Failed to InitializeServerIo");
    server.StopServer(context);
    server.UninitializeServerIo(context);
    return false;
  }
  if (!server.StartServer(context)) {
    server.WriteLog("Failed to StartServer");
    // Teardown runs in reverse order of setup: stop, then the queue and I/O, then the URL group,
    // session and API.
    server.StopServer(context);
    server.UninitializeServerIo(context);
    server.UninitializeHttpServer(context);
    return false;
  }
  return true;
}

bool ShutdownHttpServer(CWinHttpServerBase& server) {
  // Returns true in all cases. Because each step clears what it closes, the destructor that
  // follows finds nothing left to close.
  HttpServerContext* context = &server.Context();
  server.StopServer(context);
  server.UninitializeServerIo(context);
  server.UninitializeHttpServer(context);
  return true;
}

}  // namespace lw
