/*
 * Implements the handle-based HTTP client over libcurl with one struct for all three kinds of
 * handle. WinHttpOpen makes a session. Connect copies the session's user agent and time-outs into
 * a connection with a checked host and port. OpenRequest copies those into a request that owns a
 * curl easy handle. AddRequestHeaders must come before SendRequest, which runs the whole exchange
 * and stores status and body in the handle. ReceiveResponse then opens that answer to
 * QueryDataAvailable and ReadData, which walk the stored body by an offset. Every failure returns
 * false or null and records a code in a thread-local variable.
 */
#include "platform/win_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win_types.h"

namespace lw {

// Child handles copy their parent's fields when created, so a handle never points to its parent
// and can be closed in any order.
struct WinHttpHandle {
  enum class Kind { kSession, kConnection, kRequest };
  Kind kind = Kind::kSession;
  WinHttpTimeouts timeouts;

  std::string userAgent;  // all kinds (copied down from the session)
  std::string host;       // connection and request
  uint16_t port = 0;

  // Request only.
  std::string verb;
  std::string objectName;
  std::vector<std::string> headers;
  CURL* curl = nullptr;
  // sent, responseOk and received move only forward, and they gate which calls a request accepts.
  bool sent = false;          // the request went out
  bool responseOk = false;    // a complete answer was read
  bool received = false;      // WinHttpReceiveResponse succeeded
  uint32_t receiveError = 0;  // why the answer is missing
  uint32_t status = 0;
  std::string body;
  size_t readOffset = 0;

  // Deleting a request through WinHttpCloseHandle frees its curl handle here.
  ~WinHttpHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

// Each thread sees only its own code. A successful call does not reset it.
thread_local uint32_t lastError = ERROR_SUCCESS;

bool Fail(uint32_t code) {
  lastError = code;
  return false;
}

HINTERNET FailHandle(uint32_t code) {
  lastError = code;
  return nullptr;
}

void EnsureCurlInitialised() {
  // curl_global_init is not thread-safe; the first handle of the process runs it once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Characters allowed in an unbracketed name or IPv4 literal. This excludes '/', '@', ':' and
// spaces, which would alter the URL.
bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// The host part of the URL: a name or IPv4 literal, or an IPv6 literal
// (bracketed here). Anything else could change what the URL addresses.
bool UrlHost(const std::string& name, std::string* out) {
  if (name.empty() || name.size() > 253) return false;
  std::string inner = name;
  // "[::1]" and bare "::1" both come out as "[::1]".
  if (name.front() == '[' && name.back() == ']') inner = name.substr(1, name.size() - 2);
  if (inner.find(':') != std::string::npos) {
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return false;
    *out = "[" + inner + "]";
    return true;
  }
  // A bracketed text without ':' is refused ("[abc]" makes inner differ from name), as is
  // "host/x".
  if (inner != name || !std::all_of(name.begin(), name.end(), IsHostChar)) return false;
  *out = name;
  return true;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Splits header text into "Name: value" lines; false when a line is not a header.
bool ParseHeaderLines(const std::string& text, std::vector<std::string>* lines) {
  std::vector<std::string> parsed;
  size_t pos = 0;
  // Using <= lets the last segment be read even without a trailing terminator. For example, "A:
  // 1\r\nB: 2" yields "A: 1", an empty segment between \r and \n (skipped), and "B: 2".
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar))
      return false;
    if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\0'; })) return false;
    parsed.push_back(line);
  }
  // Lines are appended only when every line parsed, so a bad line adds none of the others.
  lines->insert(lines->end(), parsed.begin(), parsed.end());
  return true;
}

// Returning the full byte count keeps curl going. Any other value would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* handle = static_cast<WinHttpHandle*>(user);
  handle->body.append(data, size * count);
  return size * count;
}

// Checks the handle for null and for its kind. A mismatch sets lastError and yields null.
WinHttpHandle* AsKind(HINTERNET h, WinHttpHandle::Kind kind) {
  if (!h) {
    lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (h->kind != kind) {
    lastError = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
    return nullptr;
  }
  return h;
}

}  // namespace

// Proxy and flag arguments are ignored. The session holds only the user agent and the default
// time-outs.
HINTERNET WinHttpOpen(const std::string& userAgent, uint32_t, const char*, const char*, uint32_t) {
  EnsureCurlInitialised();
  auto* h = new WinHttpHandle;
  h->kind = WinHttpHandle::Kind::kSession;
  h->userAgent = userAgent;
  return h;
}

HINTERNET WinHttpConnect(HINTERNET session, const std::string& serverName, uint16_t port, uint32_t) {
  WinHttpHandle* s = AsKind(session, WinHttpHandle::Kind::kSession);
  if (!s) return nullptr;
  std::string host;
  if (!UrlHost(serverName, &host)) return FailHandle(ERROR_WINHTTP_INVALID_URL);
  auto* h = new WinHttpHandle;
  h->kind = WinHttpHandle::Kind::kConnection;
  h->timeouts = s->timeouts;
  h->userAgent = s->userAgent;
  h->host = host;
  // A port of 0 becomes 80.
  h->port = port == 0 ? INTERNET_DEFAULT_HTTP_PORT : port;
  return h;
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const std::string& verb, const std::string& objectName,
                             const char*, const char*, const char* const*, uint32_t flags) {
  WinHttpHandle* c = AsKind(connection, WinHttpHandle::Kind::kConnection);
  if (!c) return nullptr;
  // Any flag, such as a secure request, is refused, since only plain HTTP is spoken.
  if (flags != 0) return FailHandle(ERROR_INVALID_PARAMETER);
  std::string method = verb.empty() ? "GET" : verb;
  // An empty verb means GET. Only token characters are allowed, so the verb cannot break the
  // request line.
  if (!std::all_of(method.begin(), method.end(), IsTokenChar)) return FailHandle(ERROR_INVALID_PARAMETER);
  std::string path = objectName.empty() ? "/" : objectName;
  // The path must start with '/' and contain no space, control character or DEL.
  if (path.front() != '/' || std::any_of(path.begin(), path.end(), [](char ch) {
        return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f;
      }))
    return FailHandle(ERROR_WINHTTP_INVALID_URL);
  CURL* curl = curl_easy_init();
  if (!curl) return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  auto* h = new WinHttpHandle;
  h->kind = WinHttpHandle::Kind::kRequest;
  h->timeouts = c->timeouts;
  h->userAgent = c->userAgent;
  h->host = c->host;
  h->port = c->port;
  h->verb = method;
  h->objectName = path;
  h->curl = curl;
  return h;
}

bool WinHttpAddRequestHeaders(HINTERNET request, const std::string& headers, uint32_t length, uint32_t) {
  WinHttpHandle* r = AsKind(request, WinHttpHandle::Kind::kRequest);
  if (!r) return false;
  if (r->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // substr clamps, so a length beyond the text takes the whole text. The modifiers argument is not
  // used.
  std::string text = length == UINT32_MAX ? headers : headers.substr(0, length);
  if (!ParseHeaderLines(text, &r->headers)) return Fail(ERROR_WINHTTP_INVALID_HEADER);
  return true;
}

bool WinHttpSendRequest(HINTERNET request, const char* extraHeaders, uint32_t extraHeadersLength,
                        const void* optional, uint32_t optionalLength, uint32_t, uintptr_t) {
  WinHttpHandle* r = AsKind(request, WinHttpHandle::Kind::kRequest);
  if (!r) return false;
  if (r->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Extra headers join the request's stored list. If they fail, that call has already set
  // lastError.
  if (extraHeaders && !WinHttpAddRequestHeaders(request, extraHeaders, extraHeadersLength, 0)) return false;
  if (optionalLength > 0 && !optional) return Fail(ERROR_INVALID_PARAMETER);

  CURL* curl = r->curl;
  std::string url = "http://" + r->host + ":" + std::to_string(r->port) + r->objectName;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // These options limit curl to HTTP, ignore proxy environment variables with an empty proxy,
  // avoid signals for time-outs in threaded use, and do not follow redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (!r->userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, r->userAgent.c_str());
  // A bodyless GET stays a GET. Otherwise the body is sent as a POST whose method name
  // CUSTOMREQUEST can replace, as with PUT.
  if (r->verb == "GET" && optionalLength == 0) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(optionalLength));
    // The size is set first so that libcurl copies exactly optionalLength bytes. The caller's
    // buffer need not outlive the call.
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, optionalLength ? static_cast<const char*>(optional) : "");
    if (r->verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
  }
  if (r->timeouts.connectMs > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long{r->timeouts.connectMs});
  // Send and receive time-outs limit how long the exchange may make no
  // progress at all, which is what WinHTTP's per-operation limits amount to.
  int stallMs = std::max(r->timeouts.sendMs, r->timeouts.receiveMs);
  // Curl aborts when under 1 byte per second flows for the stall time. For example, 1500 ms rounds
  // up to (1500+999)/1000 = 2 s, so a sub-second limit never becomes 0.
  if (stallMs > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((stallMs + 999) / 1000));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, r);

  // WinHTTP sends no Accept or Expect header of its own.
  curl_slist* list = nullptr;
  bool listOk = true;
  // A header name with nothing after the colon makes curl drop its own default header of that
  // name.
  for (const char* line : {"Accept:", "Expect:"}) {
    curl_slist* next = curl_slist_append(list, line);
    if (!next)
      listOk = false;
    else
      list = next;
  }
  for (const std::string& line : r->headers) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next)
      listOk = false;
    else
      list = next;
  }
  // On any failed append, the whole list is freed and the request stays unsent.
  if (!listOk) {
    curl_slist_free_all(list);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(curl);
  // The option is cleared before the list is freed so the easy handle keeps no pointer to freed
  // memory.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  long requestSize = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestSize);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // The request counts as out when request bytes were written and the whole body was uploaded.
  // This decides whether a failure belongs to the sender or the receiver.
  bool wentOut = requestSize > 0 && uploaded >= static_cast<curl_off_t>(optionalLength);

  // Any HTTP status, including 4xx and 5xx, counts as a successful exchange.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    r->status = static_cast<uint32_t>(code);
    r->sent = true;
    r->responseOk = true;
    return true;
  }
  // Curl codes that are not listed below are reported as a connection error.
  uint32_t error = ERROR_WINHTTP_CONNECTION_ERROR;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      error = ERROR_WINHTTP_NAME_NOT_RESOLVED;
      break;
    case CURLE_COULDNT_CONNECT:
      error = ERROR_WINHTTP_CANNOT_CONNECT;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error = ERROR_WINHTTP_TIMEOUT;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
      error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      break;
    case CURLE_OUT_OF_MEMORY:
      error = ERROR_NOT_ENOUGH_MEMORY;
      break;
    default:
      break;
  }
  // sent stays false, so the failure shows up here and the call may be made again.
  if (!wentOut) return Fail(error);
  // The request is out; the missing answer is the receiver's failure.
  r->sent = true;
  r->receiveError = error;
  // Partial data gathered before the failure is dropped.
  r->body.clear();
  return true;
}

bool WinHttpReceiveResponse(HINTERNET request, void*) {
  WinHttpHandle* r = AsKind(request, WinHttpHandle::Kind::kRequest);
  if (!r) return false;
  if (!r->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // A send that went out without a full answer fails here with the stored error.
  if (!r->responseOk) return Fail(r->receiveError);
  r->received = true;
  return true;
}

bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available) {
  WinHttpHandle* r = AsKind(request, WinHttpHandle::Kind::kRequest);
  if (!r) return false;
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Reports 0 once the whole body has been read.
  size_t left = r->body.size() - r->readOffset;
  if (available) *available = static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX));
  return true;
}

bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t toRead, uint32_t* read) {
  WinHttpHandle* r = AsKind(request, WinHttpHandle::Kind::kRequest);
  if (!r) return false;
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (toRead > 0 && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  // With a 10-byte body and toRead 4, successive reads give 4, 4, 2 and then 0, which signals the
  // end.
  size_t n = std::min<size_t>(toRead, r->body.size() - r->readOffset);
  if (n) std::memcpy(buffer, r->body.data() + r->readOffset, n);
  r->readOffset += n;
  if (read) *read = static_cast<uint32_t>(n);
  return true;
}

uint32_t WinHttpStatusCode(HINTERNET request) {
  WinHttpHandle* r = AsKind(request, WinHttpHandle::Kind::kRequest);
  // Returns 0 for an invalid handle as well, with lastError set by AsKind.
  return r && r->received ? r->status : 0;
}

bool WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  // Any kind of handle is accepted. Children created later copy these values, while existing
  // children keep their own.
  if (resolveMs < -1 || connectMs < -1 || sendMs < -1 || receiveMs < -1) return Fail(ERROR_INVALID_PARAMETER);
  // -1 means no limit, as 0 does.
  auto norm = [](int v) { return v < 0 ? 0 : v; };
  handle->timeouts = {norm(resolveMs), norm(connectMs), norm(sendMs), norm(receiveMs)};
  return true;
}

bool WinHttpCloseHandle(HINTERNET handle) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  delete handle;
  return true;
}

uint32_t WinHttpGetLastError() { return lastError; }

}  // namespace lw
