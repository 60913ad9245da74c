// Asio brackets handler calls with standalone fences, which ThreadSanitizer
// cannot model; its queues hand handlers over under a mutex, which it does
// model, so the warning is noise here.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "platform/http_queue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/io_loops.h"
#include "platform/settings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace lw {

// Counts operations started through StartThreadpoolIo and not yet ended by a completion or by
// CancelThreadpoolIo; Wait blocks until that count is zero or below. The mutex guards the count
// and closed. The callback and context are set before the object is handed out.
struct ThreadpoolIo {
  IoCompletionCallback callback = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable drained;
  int64_t outstanding = 0;  // started and neither completed nor cancelled
  bool closed = false;

  void Start() {
    std::lock_guard<std::mutex> guard(mutex);
    ++outstanding;
  }
  void Finish() {
    std::lock_guard<std::mutex> guard(mutex);
    --outstanding;
    // Notifies on every decrement; waiters recheck the count, so only reaching zero releases Wait.
    drained.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    drained.wait(lock, [&] { return outstanding <= 0; });
  }
};

// Does a linear, case-insensitive search over the header array that Fill built, and the first
// match wins. A missing header gives an empty view, the same as an empty value.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (uint16_t i = 0; i < headerCount; ++i) {
    std::string_view n(headers[i].name, headers[i].nameLength);
    if (beast::iequals(n, name)) return {headers[i].value, headers[i].valueLength};
  }
  return {};
}

HttpQueueOptions HttpQueueOptions::FromSettings() {
  HttpQueueOptions o;
  const Settings& s = Settings::Instance();
  // Settings are whole seconds; a zero, negative or absent value keeps the default.
  // HttpIdleConnectionTimeoutSeconds = 30 gives 30,000 ms.
  auto seconds = [&](const char* key, std::chrono::milliseconds fallback) {
    const int64_t v = s.GetInt(key, fallback.count() / 1000);
    return v > 0 ? std::chrono::milliseconds(v * 1000) : fallback;
  };
  o.headerWaitTimeout = seconds("HttpHeaderWaitTimeoutSeconds", o.headerWaitTimeout);
  o.idleConnectionTimeout = seconds("HttpIdleConnectionTimeoutSeconds", o.idleConnectionTimeout);
  o.entityBodyTimeout = seconds("HttpEntityBodyTimeoutSeconds", o.entityBodyTimeout);
  const int64_t cap = s.GetInt("HttpMaxConnections", static_cast<int64_t>(o.maxConnections));
  // The connection cap must be positive. A body cap of 0 is accepted and refuses any non-empty
  // body.
  if (cap > 0) o.maxConnections = static_cast<size_t>(cap);
  const int64_t body = s.GetInt("MaxRequestBodyBytes", static_cast<int64_t>(o.maxRequestBodyBytes));
  if (body >= 0) o.maxRequestBodyBytes = static_cast<uint64_t>(body);
  const int64_t threads = s.GetInt("HttpThreads", 0);
  // A thread count outside 1 to 1024 leaves the default in place.
  if (threads > 0 && threads <= 1024) o.threads = static_cast<unsigned>(threads);
  return o;
}

namespace {

constexpr size_t kReadChunk = 4096;
// Body bytes the connection tries to have at hand before it queues a
// request, so a small body travels with its receive.
constexpr size_t kInitialBodyTarget = 3072;
// A file body goes out in pieces of this size, each read with pread into one reused buffer.
constexpr size_t kFilePiece = 65536;
// How long Linger keeps draining the client after the answer before it closes.
constexpr auto kLingerTimeout = std::chrono::seconds(2);

// A request the parser refused (answered with 400), as opposed to a client
// that went away.
bool IsProtocolError(const boost::system::error_code& ec) {
  // A clean end of stream or a cut-off message means the client left. Every other error in Beast's
  // HTTP category counts as malformed input.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Maps bind and listen failures to the Win32 codes callers expect; anything else is reported as an
// invalid parameter.
uint32_t ErrorFrom(const boost::system::error_code& ec) {
  if (ec == asio::error::address_in_use) return ERROR_ALREADY_EXISTS;
  if (ec == asio::error::access_denied) return ERROR_ACCESS_DENIED;
  return ERROR_INVALID_PARAMETER;
}

// Methods outside this list become Unknown, and Fill then passes the method text through
// unknownVerb.
HttpVerb VerbOf(http::verb v) {
  switch (v) {
    case http::verb::get:
      return HttpVerb::Get;
    case http::verb::head:
      return HttpVerb::Head;
    case http::verb::post:
      return HttpVerb::Post;
    case http::verb::put:
      return HttpVerb::Put;
    case http::verb::delete_:
      return HttpVerb::Delete;
    case http::verb::options:
      return HttpVerb::Options;
    case http::verb::trace:
      return HttpVerb::Trace;
    case http::verb::connect:
      return HttpVerb::Connect;
    default:
      return HttpVerb::Unknown;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The absolute path of a request target: from the slash after the host to
// the end, the path's escapes decoded and the query kept as sent. Nothing
// for a target that is not a path or decodes to a zero byte.
std::optional<std::string> AbsolutePath(std::string_view target) {
  // The asterisk form, as in OPTIONS *, passes through unchanged.
  if (target == "*") return std::string("*");
  if (beast::iequals(target.substr(0, 7), "http://") || beast::iequals(target.substr(0, 8), "https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target[0] == '?') return std::nullopt;
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  const size_t query = target.find('?');
  const std::string_view path = target.substr(0, query);
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Only a percent sign followed by two hex digits is decoded, so "/a%2Fb%zz" becomes "/a/b%zz".
    // A decoded zero byte refuses the whole target.
    if (path[i] == '%' && i + 2 < path.size() + 0 && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      const char c = static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      if (c == '\0') return std::nullopt;
      out += c;
      i += 2;
    } else {
      out += path[i];
    }
  }
  // The query is appended without decoding.
  if (query != std::string_view::npos) out.append(target.substr(query));
  return out;
}

// Drops the first `bytes` bytes of a gather list (after a partial write).
void DropFront(std::vector<asio::const_buffer>& buffers, size_t bytes) {
  // Erases the buffers the written count fully covers and advances the first one left. Buffers of
  // 100 and 50 bytes after 120 written leave the last 30 bytes of the second.
  auto it = buffers.begin();
  while (it != buffers.end() && bytes >= it->size()) {
    bytes -= it->size();
    ++it;
  }
  buffers.erase(buffers.begin(), it);
  if (!buffers.empty()) buffers.front() += bytes;
}

// Formats the Date value at most once per second per thread. The returned text stays valid until
// the same thread formats a later second.
const char* HttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    struct tm utc {};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedAt = now;
  }
  return text;
}

// Places the parts of a received request into the caller's buffer.
class BufferArena {
 public:
  BufferArena(void* base, size_t size) : base_(static_cast<char*>(base)), size_(size) {}
  // Rounds the used size up to the alignment, then hands out the next bytes, or nullptr when they
  // would pass the end. The checks are split so start + bytes never overflows. With 13 bytes used,
  // Take(8, 8) returns base + 16 and leaves 24 used.
  void* Take(size_t bytes, size_t align) {
    const size_t start = (used_ + align - 1) / align * align;
    if (start > size_ || bytes > size_ - start) return nullptr;
    used_ = start + bytes;
    return base_ + start;
  }
  // Empty text still gets a valid pointer, so nullptr only ever means the text did not fit.
  const char* Copy(std::string_view text) {
    auto* p = static_cast<char*>(Take(text.size(), 1));
    if (p != nullptr && !text.empty()) std::memcpy(p, text.data(), text.size());
    return p;
  }
  size_t Left() const { return size_ > used_ ? size_ - used_ : 0; }

 private:
  char* base_;
  size_t size_;
  size_t used_ = 0;
};

class AsioHttpApi;
class Connection;

// A receive the application posted while no request was ready: the buffer to fill and the
// overlapped its completion reports.
struct PendingReceive {
  HttpRequest* buffer;
  uint32_t length;
  Overlapped* overlapped;
};

// Who may touch a connection: its strand while reading or writing (Network), the queue's ready
// list (Queued), the application thread that holds the request (Delivered), or nobody after Close.
enum class Phase { Network, Queued, Delivered, Closed };

}  // namespace

// Pending receives and ready connections are never both non-empty. Each new request takes a
// waiting receive and each new receive takes a ready request, both under mutex. delivered maps
// request ids to the connections whose requests the application holds.
struct HttpRequestQueue {
  AsioHttpApi* api = nullptr;
  std::mutex mutex;
  bool shutDown = false;
  ThreadpoolIo* io = nullptr;
  std::deque<PendingReceive> receives;
  std::deque<std::shared_ptr<Connection>> ready;
  std::unordered_map<HttpRequestId, std::shared_ptr<Connection>> delivered;
  // Every open connection, for the shutdown; its own lock, as a connection
  // leaves it from its destructor.
  std::mutex connectionsMutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Ids count from 1 per queue, so 0 never names a request.
  HttpRequestId lastRequestId = 0;
  // Raised and lowered by Connection's constructor and destructor; Accept compares it with
  // maxConnections.
  std::atomic<size_t> openConnections{0};
};

namespace {

struct Listener {
  // Each acceptor has its own strand, so its accepts, cancellation and close are serialized.
  explicit Listener(asio::io_context& ioc) : acceptor(asio::make_strand(ioc)) {}
  tcp::acceptor acceptor;
  // Set on the acceptor's strand when a URL group is bound; Accept only runs after that.
  std::shared_ptr<HttpRequestQueue> queue;
};

// Listeners and urls are appended together, one listener per URL.
struct UrlGroup {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::string> urls;
};

class AsioHttpApi final : public HttpApi {
 public:
  explicit AsioHttpApi(const HttpQueueOptions& options) : options_(options) {
    // As many loops as the server keeps receives outstanding (4 per
    // processor): requests that wait on the board then rarely share a loop.
    if (options_.threads == 0) options_.threads = 4 * std::max(1u, std::thread::hardware_concurrency());
  }
  // Stops the loops before the members are destroyed, so no handler runs against a destroyed API.
  ~AsioHttpApi() override { StopThreads(); }

  const HttpQueueOptions& Options() const { return options_; }

  // Runs a completion on this thread (a loop thread, at the end of a network
  // handler); the loop counts it as held while it runs.
  void RunCompletion(ThreadpoolIo* io, Overlapped* overlapped, uint32_t result, uint64_t bytes) {
    // The callback runs on this thread; Finish afterwards lowers the count StartThreadpoolIo
    // raised, which wakes WaitForThreadpoolIoCallbacks.
    loops_->RunHeld([&] { io->callback(io->context, overlapped, result, bytes, io); });
    io->Finish();
  }

  // Deferred to the caller's own loop: the completion usually comes from a
  // handler that is about to return, so the same thread runs it next instead
  // of waking another one. It still never runs inside the caller.
  void PostCompletion(ThreadpoolIo* io, Overlapped* overlapped, uint32_t result, uint64_t bytes) {
    asio::defer(loops_->Current(),
                [this, io, overlapped, result, bytes] { RunCompletion(io, overlapped, result, bytes); });
  }

  uint32_t Initialize() override {
    std::lock_guard<std::mutex> guard(mutex_);
    // A second Initialize keeps the loops that are already running.
    if (loops_) return ERROR_SUCCESS;
    loops_ = std::make_unique<IoLoops>(options_.threads);
    loops_->Start();
    return ERROR_SUCCESS;
  }

  uint32_t Terminate() override {
    StopThreads();
    return ERROR_SUCCESS;
  }

  uint32_t CreateServerSession(HttpServerSessionId* sessionId) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Sessions, groups and queues share one counter, so ids never repeat across kinds: session 1,
    // then group 2.
    if (!loops_) return ERROR_INVALID_STATE;
    *sessionId = ++lastId_;
    sessions_.insert(*sessionId);
    return ERROR_SUCCESS;
  }

  // Only the id is removed; groups created under the session stay open.
  uint32_t CloseServerSession(HttpServerSessionId sessionId) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return sessions_.erase(sessionId) != 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }

  uint32_t CreateUrlGroup(HttpServerSessionId sessionId, HttpUrlGroupId* groupId) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (sessions_.count(sessionId) == 0) return ERROR_INVALID_PARAMETER;
    *groupId = ++lastId_;
    groups_[*groupId];
    return ERROR_SUCCESS;
  }

  uint32_t CloseUrlGroup(HttpUrlGroupId groupId) override {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = groups_.find(groupId);
      if (it == groups_.end()) return ERROR_INVALID_PARAMETER;
      // The listeners are moved out under the lock, then each is closed on its own strand.
      listeners = std::move(it->second.listeners);
      groups_.erase(it);
    }
    for (auto& l : listeners) CloseListener(l);
    return ERROR_SUCCESS;
  }

  uint32_t AddUrlToUrlGroup(HttpUrlGroupId groupId, const std::string& url) override {
    // http://<IPv4 address, "localhost", "+" or "*">:<port>/
    std::string_view rest(url);
    if (!beast::iequals(rest.substr(0, 7), "http://")) return ERROR_INVALID_PARAMETER;
    rest.remove_prefix(7);
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon ||
        rest.substr(slash) != "/") {
      return ERROR_INVALID_PARAMETER;
    }
    std::string host(rest.substr(0, colon));
    const std::string portText(rest.substr(colon + 1, slash - colon - 1));
    // At most five digits keeps stoi in range, and the check below caps the value at 65535.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
      return ERROR_INVALID_PARAMETER;
    }
    const int port = std::stoi(portText);
    if (port > 65535) return ERROR_INVALID_PARAMETER;
    // The wildcards bind every IPv4 address and localhost binds loopback. Any host that is still
    // not an IPv4 literal after this is refused.
    if (host == "+" || host == "*") host = "0.0.0.0";
    if (beast::iequals(host, "localhost")) host = "127.0.0.1";
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (ec) return ERROR_INVALID_PARAMETER;

    std::lock_guard<std::mutex> guard(mutex_);
    auto group = groups_.find(groupId);
    if (group == groups_.end() || !loops_) return ERROR_INVALID_PARAMETER;
    // Duplicates are only checked within this group, case-insensitively. An address-in-use failure
    // from bind becomes ERROR_ALREADY_EXISTS through ErrorFrom.
    for (const auto& known : group->second.urls) {
      if (beast::iequals(known, url)) return ERROR_ALREADY_EXISTS;
    }
    // Each listener gets a strand on the next loop, which spreads listeners over the loops.
    auto listener = std::make_shared<Listener>(loops_->Next());
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    listener->acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a restarted server bind a port whose old connections are still in
    // TIME_WAIT.
    if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // On failure the listener is dropped, and the group gains neither a listener nor a URL.
    if (ec) return ErrorFrom(ec);
    group->second.listeners.push_back(std::move(listener));
    group->second.urls.push_back(url);
    return ERROR_SUCCESS;
  }

  uint32_t CreateRequestQueue(const std::string& /*name*/, HttpRequestQueue** queue) override {
    // The shared pointer kept in queues_ owns the queue. Callers get the raw pointer as their
    // handle, which is also the map's key.
    auto q = std::make_shared<HttpRequestQueue>();
    q->api = this;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!loops_) return ERROR_INVALID_STATE;
    *queue = q.get();
    queues_.emplace(q.get(), std::move(q));
    return ERROR_SUCCESS;
  }

  uint32_t BindUrlGroup(HttpUrlGroupId groupId, HttpRequestQueue* queue) override {
    std::vector<std::shared_ptr<Listener>> listeners;
    std::shared_ptr<HttpRequestQueue> q;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto group = groups_.find(groupId);
      auto found = queues_.find(queue);
      if (group == groups_.end() || found == queues_.end()) return ERROR_INVALID_PARAMETER;
      // The listeners are copied under the lock, and each is given the queue and starts accepting
      // on its own strand. BindUrlGroup returns before any accept runs.
      listeners = group->second.listeners;
      q = found->second;
    }
    for (auto& l : listeners) {
      asio::post(l->acceptor.get_executor(), [this, l, q] {
        l->queue = q;
        Accept(l);
      });
    }
    return ERROR_SUCCESS;
  }

  uint32_t ShutdownRequestQueue(HttpRequestQueue* queue) override;
  uint32_t CloseRequestQueue(HttpRequestQueue* queue) override;

  ThreadpoolIo* CreateThreadpoolIo(HttpRequestQueue* queue, IoCompletionCallback callback,
                                   void* context) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = queues_.find(queue);
    // The io is attached under the queue's mutex because the receive and completion paths read
    // queue->io under that lock. A later call replaces it.
    if (found == queues_.end() || callback == nullptr) return nullptr;
    auto io = std::make_unique<ThreadpoolIo>();
    io->callback = callback;
    io->context = context;
    ThreadpoolIo* raw = io.get();
    // I/O objects live as long as this layer, so a completion that is still
    // unwinding never touches a freed object.
    ios_.push_back(std::move(io));
    std::lock_guard<std::mutex> queueGuard(found->second->mutex);
    found->second->io = raw;
    return raw;
  }
  // Start and Cancel only move the outstanding count; Cancel accounts for a started operation that
  // will never complete.
  void StartThreadpoolIo(ThreadpoolIo* io) override { io->Start(); }
  void CancelThreadpoolIo(ThreadpoolIo* io) override { io->Finish(); }
  void WaitForThreadpoolIoCallbacks(ThreadpoolIo* io, bool /*cancelPendingCallbacks*/) override {
    io->Wait();
  }
  // Only marks the object; it stays in ios_ until the API is destroyed.
  void CloseThreadpoolIo(ThreadpoolIo* io) override {
    std::lock_guard<std::mutex> guard(io->mutex);
    io->closed = true;
  }

  uint32_t ReceiveHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                              HttpRequest* buffer, uint32_t bufferLength, Overlapped* overlapped) override;
  uint32_t ReceiveRequestEntityBody(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                                    void* buffer, uint32_t bufferLength, uint32_t* bytesReturned) override;
  uint32_t SendHttpResponse(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t flags,
                            const HttpResponse* response, Overlapped* overlapped) override;
  uint32_t CancelHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId) override;

 private:
  void Accept(const std::shared_ptr<Listener>& l);
  // Closing on the strand ends the pending accept; its handler then sees a closed acceptor and
  // does not accept again.
  void CloseListener(const std::shared_ptr<Listener>& l) {
    asio::post(l->acceptor.get_executor(), [l] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    });
  }
  // Stop runs with mutex_ released. loops_ is reset last, so queued handlers, and the listeners
  // and connections they hold, are destroyed after the maps are cleared.
  void StopThreads() {
    IoLoops* loops;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!loops_) return;
      loops = loops_.get();
    }
    loops->Stop();
    std::lock_guard<std::mutex> guard(mutex_);
    groups_.clear();
    queues_.clear();
    // Destroys the handlers still queued, and the connections they hold.
    loops_.reset();
  }

  HttpQueueOptions options_;
  std::mutex mutex_;
  std::unique_ptr<IoLoops> loops_;
  uint64_t lastId_ = 0;
  std::set<HttpServerSessionId> sessions_;
  std::map<HttpUrlGroupId, UrlGroup> groups_;
  std::map<HttpRequestQueue*, std::shared_ptr<HttpRequestQueue>> queues_;
  std::vector<std::unique_ptr<ThreadpoolIo>> ios_;
};

// One client connection. Its network phase runs on its strand; while its
// request waits in the queue the queue owns it, and once delivered the
// application thread that holds the request owns it until it answers.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Holds a reference to the API's options, so the API must outlive every connection. The raw
  // descriptor is kept for ShutdownSocket and for body reads made off the strand.
  Connection(std::shared_ptr<HttpRequestQueue> queue, tcp::socket socket)
      : queue_(std::move(queue)),
        options_(queue_->api->Options()),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        fd_(socket_.native_handle()) {
    queue_->openConnections.fetch_add(1);
  }
  // Runs on whichever thread drops the last owner.
  ~Connection() {
    queue_->openConnections.fetch_sub(1);
    std::lock_guard<std::mutex> guard(queue_->connectionsMutex);
    queue_->connections.erase(this);
  }

  void Start() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Direct writes must never block a loop thread (WritePiece).
    socket_.non_blocking(true, ec);
    ReadRequest();
  }

  // Network phase only (on the strand).
  void Close() {
    // Closed is stored first, so read handlers still in flight see it and stop.
    phase_.store(Phase::Closed);
    StopTimer();
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Uses the raw descriptor and no strand, so the shutdown thread can call it while an application
  // thread waits in ReadBody's poll; that poll then returns.
  void ShutdownSocket() { ::shutdown(fd_, SHUT_RDWR); }
  Phase CurrentPhase() const { return phase_.load(); }
  auto Executor() { return socket_.get_executor(); }

  // Queue or application phase: fills a receive buffer with the request.
  uint32_t Fill(HttpRequest* out, uint32_t length);
  uint32_t ReadBody(void* buffer, uint32_t length, uint32_t* bytes);
  uint32_t Send(const HttpResponse* response, Overlapped* overlapped);

  // Assigned under the queue mutex in Enqueue; it is the key in delivered.
  HttpRequestId requestId = 0;
  // Atomic because the shutdown path and application threads read and set it off the strand.
  std::atomic<Phase> phase_{Phase::Network};

 private:
  // The connection's one timeout (on the strand). Arm and Disarm only move
  // the deadline: one wait is outstanding at a time and, when it ends before
  // the deadline, waits again. Cancelling and re-arming the timer around
  // every read and write woke other threads and the reactor several times
  // per request, which cost more than the request itself.
  void Arm(std::chrono::milliseconds timeout, void (Connection::*onExpiry)()) {
    // A later deadline lets the current wait run out, after which OnTimer finds it early and waits
    // again. An earlier deadline cancels, so the timer fires on time. Waiting until t+10s,
    // re-arming for t+2s cancels, while re-arming for t+30s does not.
    deadline_ = std::chrono::steady_clock::now() + timeout;
    onExpiry_ = onExpiry;
    if (!timerWaiting_) {
      WaitForDeadline();
    } else if (deadline_ < timer_.expiry()) {
      timer_.cancel();  // ends the wait now; it waits again for the earlier deadline
    }
  }
  // The maximum time point means no deadline, so OnTimer ends without acting or waiting again.
  void Disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // Also ends the outstanding wait, which holds the connection.
  void StopTimer() {
    Disarm();
    if (timerWaiting_) timer_.cancel();
  }
  void WaitForDeadline() {
    timerWaiting_ = true;
    timer_.expires_at(deadline_);
    // The error code is ignored: a cancelled wait and an expired one are told apart only by
    // comparing the clock with deadline_.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->OnTimer(); });
  }
  void OnTimer() {
    timerWaiting_ = false;
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < deadline_) {
      WaitForDeadline();
      return;
    }
    // Disarmed before the call, so the expiry action cannot run twice.
    Disarm();
    (this->*onExpiry_)();
  }

  void ReadRequest();
  // Reads what has arrived (at least `atLeast` bytes of room) into the
  // buffer and goes on with `next`; a failed read closes the connection.
  void ReadSome(void (Connection::*next)(), size_t atLeast = 0);
  void ReadHeader();
  void ParseHeader();
  void OnHeader(const boost::system::error_code& ec);
  void ReadInitialBody();
  void ReadMoreBody();
  void Enqueue();
  void Refuse(unsigned status, const char* reason);
  void WriteThenLinger(std::shared_ptr<std::string> text);
  void Linger();
  void WritePiece(bool first);
  void OnWritten(const boost::system::error_code& ec);

  std::shared_ptr<HttpRequestQueue> queue_;
  const HttpQueueOptions& options_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  void (Connection::*onExpiry_)() = nullptr;
  bool timerWaiting_ = false;
  beast::flat_buffer buffer_;
  // A new header parser for each request. For a chunked body its state moves into chunkedParser_,
  // which then holds the request.
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::request_parser<http::string_body>> chunkedParser_;

  // The current request.
  bool keepAlive_ = false;
  bool isHead_ = false;
  // Set when a body read on the application thread timed out or failed. The rest of the body is
  // then refused and the connection closes after the response.
  bool broken_ = false;
  unsigned version_ = 11;
  bool chunked_ = false;
  std::string chunkedBody_;
  size_t chunkedOffset_ = 0;
  uint64_t bodyRemaining_ = 0;  // Content-Length bytes not yet taken

  // The response being sent.
  std::string head_;
  const char* memoryBody_ = nullptr;
  size_t memoryLength_ = 0;
  int file_ = -1;
  uint64_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;
  // Holds the file piece being written; it must stay unchanged until the write that gathers it
  // completes.
  std::vector<char> filePiece_;
  std::vector<asio::const_buffer> gather_;
  bool closeAfter_ = false;
  Overlapped* sendOverlapped_ = nullptr;
  uint64_t sentBytes_ = 0;
  // The sink for the bytes Linger drains.
  std::array<char, 4096> discard_{};
};

void AsioHttpApi::Accept(const std::shared_ptr<Listener>& l) {
  // Each accepted socket gets a new strand on the next loop, which spreads connections over the
  // threads.
  l->acceptor.async_accept(
      asio::make_strand(loops_->Next()), [this, l](const boost::system::error_code& ec, tcp::socket socket) {
        // Apart from this case and a shut-down queue, every path accepts again, after 50 ms when
        // descriptors ran out.
        if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) return;
        auto& q = l->queue;
        if (!ec) {
          bool shutDown;
          {
            std::lock_guard<std::mutex> guard(q->mutex);
            shutDown = q->shutDown;
          }
          // The accepted socket closes when the handler's socket object is destroyed, and
          // accepting stops.
          if (shutDown) return;
          // Over the cap, a fixed 503 goes out in one non-blocking send and the socket closes at
          // once. MSG_NOSIGNAL keeps a reset client from raising SIGPIPE.
          if (q->openConnections.load() >= options_.maxConnections) {
            static constexpr char kBusy[] =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n"
                "Content-Length: 19\r\n\r\nService Unavailable";
            ::send(socket.native_handle(), kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            boost::system::error_code ignored;
            socket.close(ignored);
          } else {
            // Registered before Start, so a shutdown that runs meanwhile finds it. The map holds
            // only a weak pointer; the strand's handlers keep the connection alive.
            auto c = std::make_shared<Connection>(q, std::move(socket));
            {
              std::lock_guard<std::mutex> guard(q->connectionsMutex);
              q->connections.emplace(c.get(), c);
            }
            asio::dispatch(c->Executor(), [c] { c->Start(); });
          }
        } else if (ec == asio::error::no_descriptors) {
          // Out of descriptors: give the others a moment to close.
          auto t =
              std::make_shared<asio::steady_timer>(l->acceptor.get_executor(), std::chrono::milliseconds(50));
          t->async_wait([this, l, t](const boost::system::error_code&) { Accept(l); });
          return;
        }
        Accept(l);
      });
}

// Shuts a queue down: accepts bound to it are cancelled and waiting receives complete with
// ERROR_OPERATION_ABORTED. Queued and network-phase connections close on their strands, while
// delivered ones only have their socket shut down. A second call returns ERROR_SUCCESS and does
// nothing more.
uint32_t AsioHttpApi::ShutdownRequestQueue(HttpRequestQueue* queue) {
  std::shared_ptr<HttpRequestQueue> q;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = queues_.find(queue);
    if (found == queues_.end()) return ERROR_INVALID_HANDLE;
    q = found->second;
    // Every group's listeners are gathered; the strand task below cancels only those bound to this
    // queue.
    for (auto& [id, group] : groups_) {
      for (auto& l : group.listeners) listeners.push_back(l);
    }
  }
  for (auto& l : listeners) {
    asio::post(l->acceptor.get_executor(), [l, q] {
      boost::system::error_code ec;
      // cancel ends the pending accept with operation_aborted, so the accept handler returns
      // without accepting again; the acceptor itself stays open.
      if (l->queue == q) l->acceptor.cancel(ec);
    });
  }
  std::deque<PendingReceive> receives;
  std::vector<std::shared_ptr<Connection>> all;
  std::vector<std::shared_ptr<Connection>> toClose;
  ThreadpoolIo* io = nullptr;
  {
    // Live connections are copied out as strong pointers, which keep each one alive until the
    // close tasks below are posted.
    std::lock_guard<std::mutex> guard(q->connectionsMutex);
    for (auto& [raw, weak] : q->connections) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
  }
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    if (q->shutDown) return ERROR_SUCCESS;
    q->shutDown = true;
    io = q->io;
    receives.swap(q->receives);
    // Ready connections go back to Network because Close will run on their strand; they are in
    // all, so they join toClose below.
    for (auto& c : q->ready) c->phase_.store(Phase::Network);
    q->ready.clear();
    // A connection that opens from now on closes itself when it sees the
    // shutdown (Enqueue).
    for (auto& c : all) {
      if (c->CurrentPhase() == Phase::Delivered) {
        // Its application thread owns it: only wake a body read it may be
        // blocked in; its send then fails and closes it.
        c->ShutdownSocket();
      } else {
        toClose.push_back(c);
      }
    }
  }
  // Completions are posted after the lock is released. io is non-null whenever receives exist,
  // because ReceiveHttpRequest queues one only after an I/O object is attached.
  for (auto& r : receives) PostCompletion(io, r.overlapped, ERROR_OPERATION_ABORTED, 0);
  for (auto& c : toClose) asio::post(c->Executor(), [c] { c->Close(); });
  return ERROR_SUCCESS;
}

// After the shutdown, requests the application still holds are taken away. Later sends, body reads
// or cancels for them get ERROR_CONNECTION_INVALID. Erasing from queues_ drops the API's owner;
// connections keep their own.
uint32_t AsioHttpApi::CloseRequestQueue(HttpRequestQueue* queue) {
  if (ShutdownRequestQueue(queue) == ERROR_INVALID_HANDLE) return ERROR_INVALID_HANDLE;
  // Requests the application never answered (it was stopping) are dropped.
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    for (auto& [id, c] : queue->delivered) left.push_back(std::move(c));
    queue->delivered.clear();
  }
  for (auto& c : left) {
    c->phase_.store(Phase::Network);
    asio::post(c->Executor(), [c] { c->Close(); });
  }
  std::lock_guard<std::mutex> guard(mutex_);
  queues_.erase(queue);
  return ERROR_SUCCESS;
}

// Either hands over the first ready request, filled and with its completion posted, or parks the
// receive until Enqueue has a request. Both return ERROR_IO_PENDING, so Fill's result reaches the
// caller only through the completion.
uint32_t AsioHttpApi::ReceiveHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t /*flags*/,
                                         HttpRequest* buffer, uint32_t bufferLength, Overlapped* overlapped) {
  if (queue == nullptr || buffer == nullptr || overlapped == nullptr || requestId != 0)
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Connection> c;
  uint32_t result = 0;
  ThreadpoolIo* io;
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    if (queue->shutDown) return ERROR_OPERATION_ABORTED;
    if (queue->io == nullptr) return ERROR_INVALID_STATE;
    io = queue->io;
    if (queue->ready.empty()) {
      queue->receives.push_back({buffer, bufferLength, overlapped});
      return ERROR_IO_PENDING;
    }
    c = std::move(queue->ready.front());
    queue->ready.pop_front();
    // Filled under the queue mutex, so each ready request goes to exactly one receive.
    result = c->Fill(buffer, bufferLength);
    queue->delivered.emplace(c->requestId, c);
    c->phase_.store(Phase::Delivered);
  }
  PostCompletion(io, overlapped, result, 0);
  return ERROR_IO_PENDING;
}

// The lookup happens under the lock and the read without it, on the caller's thread. The local
// shared pointer keeps the connection alive even if the queue closes meanwhile.
uint32_t AsioHttpApi::ReceiveRequestEntityBody(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t,
                                               void* buffer, uint32_t bufferLength, uint32_t* bytesReturned) {
  *bytesReturned = 0;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    auto found = queue->delivered.find(requestId);
    if (found == queue->delivered.end()) return ERROR_CONNECTION_INVALID;
    c = found->second;
  }
  return c->ReadBody(buffer, bufferLength, bytesReturned);
}

// The entry is removed before sending, so a second send or a cancel for the same id fails with
// ERROR_CONNECTION_INVALID.
uint32_t AsioHttpApi::SendHttpResponse(HttpRequestQueue* queue, HttpRequestId requestId, uint32_t,
                                       const HttpResponse* response, Overlapped* overlapped) {
  if (response == nullptr || overlapped == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    auto found = queue->delivered.find(requestId);
    if (found == queue->delivered.end()) return ERROR_CONNECTION_INVALID;
    if (queue->io == nullptr) return ERROR_INVALID_STATE;
    c = std::move(found->second);
    queue->delivered.erase(found);
  }
  return c->Send(response, overlapped);
}

// The phase is reset under the queue lock so a concurrent shutdown does not treat the connection
// as delivered; Close then runs on its strand.
uint32_t AsioHttpApi::CancelHttpRequest(HttpRequestQueue* queue, HttpRequestId requestId) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    auto found = queue->delivered.find(requestId);
    if (found == queue->delivered.end()) return ERROR_CONNECTION_INVALID;
    c = std::move(found->second);
    queue->delivered.erase(found);
    c->phase_.store(Phase::Network);
  }
  asio::post(c->Executor(), [c] { c->Close(); });
  return ERROR_SUCCESS;
}

// Bytes already buffered are a pipelined next request and are parsed at once, without the idle
// timeout.
void Connection::ReadRequest() {
  if (buffer_.size() > 0) {
    ReadHeader();
    return;
  }
  // Idle between requests: the idle-connection timeout applies until the
  // first byte of the next request arrives.
  Arm(options_.idleConnectionTimeout, &Connection::Close);
  ReadSome(&Connection::ReadHeader);
}

void Connection::ReadSome(void (Connection::*next)(), size_t atLeast) {
  // Prepares at least kReadChunk bytes of room. The handler holds the connection, and a read error
  // or a Close made during the read ends it.
  socket_.async_read_some(buffer_.prepare(std::max(atLeast, kReadChunk)),
                          [self = shared_from_this(), next](const boost::system::error_code& ec, size_t n) {
                            if (ec || self->phase_.load() == Phase::Closed) {
                              self->Close();
                              return;
                            }
                            self->buffer_.commit(n);
                            (self.get()->*next)();
                          });
}

void Connection::ReadHeader() {
  // The whole header block must arrive within the header-wait timeout, so a
  // client that trickles bytes cannot hold the connection.
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(options_.maxHeaderBytes));
  parser_->body_limit(boost::none);  // the layer applies its own cap
  chunkedParser_.reset();
  // The header wait starts here, even when bytes of the request are already buffered.
  Arm(options_.headerWaitTimeout, &Connection::Close);
  ParseHeader();
}

// Parses what has arrived and reads on only when the block is incomplete.
// Beast's async_read_header would post its completion when the block is
// already at hand, which is the common case, and cost a thread hand-over.
void Connection::ParseHeader() {
  while (buffer_.size() > 0 && !parser_->is_header_done()) {
    boost::system::error_code ec;
    // put returns how many bytes it took. need_more means the buffered bytes are not enough, so
    // the loop ends and more are read.
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) break;
    if (ec) {
      OnHeader(ec);
      return;
    }
  }
  if (parser_->is_header_done()) {
    OnHeader({});
    return;
  }
  ReadSome(&Connection::ParseHeader);
}

void Connection::OnHeader(const boost::system::error_code& ec) {
  // Disarmed first, so the header timeout cannot close the connection while the checks and any
  // refusal run.
  Disarm();
  if (phase_.load() == Phase::Closed) return;
  if (ec) {
    if (IsProtocolError(ec)) {
      Refuse(400, "Bad Request");
    } else {
      Close();
    }
    return;
  }
  const auto& req = parser_->get();
  version_ = req.version();
  // Only HTTP/1.0 and 1.1 are served; Beast encodes them as 10 and 11.
  if (version_ != 10 && version_ != 11) {
    Refuse(400, "Bad Request");
    return;
  }
  // The target is checked here, and Fill dereferences the result of decoding it again, relying on
  // this check.
  if (!AbsolutePath(req.target())) {
    Refuse(400, "Bad Request");
    return;
  }
  // A body whose framing is not chunked-last cannot be delimited.
  if (req.find(http::field::transfer_encoding) != req.end() && !parser_->chunked()) {
    Refuse(400, "Bad Request");
    return;
  }
  keepAlive_ = parser_->keep_alive();
  isHead_ = req.method() == http::verb::head;
  broken_ = false;
  chunked_ = parser_->chunked();
  chunkedBody_.clear();
  chunkedOffset_ = 0;
  // A request with neither Content-Length nor chunked framing has no body. Content-Length 5000
  // over a cap of 4096 is refused with 413 before any body byte is read.
  bodyRemaining_ = chunked_ ? 0 : parser_->content_length().value_or(0);
  if (!chunked_ && bodyRemaining_ > options_.maxRequestBodyBytes) {
    Refuse(413, "Request Entity Too Large");
    return;
  }
  const bool hasBody = chunked_ || bodyRemaining_ > 0;
  // 100 Continue only goes to HTTP/1.1 clients that asked for it and have a body to send.
  if (hasBody && version_ == 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Arm(options_.entityBodyTimeout, &Connection::Close);
    // kContinue is static, so its buffer outlives the write.
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](const boost::system::error_code& e, size_t) {
                        self->Disarm();
                        if (e) {
                          self->Close();
                          return;
                        }
                        self->ReadInitialBody();
                      });
    return;
  }
  ReadInitialBody();
}

void Connection::ReadInitialBody() {
  if (chunked_) {
    // A chunked body has no announced length: it is read whole here, within
    // the body cap, before the request is queued.
    chunkedParser_.emplace(std::move(*parser_));
    chunkedParser_->body_limit(options_.maxRequestBodyBytes);
    Arm(options_.entityBodyTimeout, &Connection::Close);
    http::async_read(socket_, buffer_, *chunkedParser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       self->Disarm();
                       if (self->phase_.load() == Phase::Closed) return;
                       // body_limit also belongs to Beast's HTTP category, so it must be tested
                       // before IsProtocolError to answer 413 rather than 400.
                       if (ec == http::error::body_limit) {
                         self->Refuse(413, "Request Entity Too Large");
                       } else if (IsProtocolError(ec)) {
                         self->Refuse(400, "Bad Request");
                       } else if (ec) {
                         self->Close();
                       } else {
                         // Keep-alive is taken from the parser that read the whole message.
                         self->keepAlive_ = self->chunkedParser_->keep_alive();
                         self->chunkedBody_ = std::move(self->chunkedParser_->get().body());
                         self->Enqueue();
                       }
                     });
    return;
  }
  Arm(options_.entityBodyTimeout, &Connection::Close);
  ReadMoreBody();
}

void Connection::ReadMoreBody() {
  // Waits for at most kInitialBodyTarget bytes: Content-Length 10000 waits for 3072,
  // Content-Length 100 for all 100, and no body for none.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(bodyRemaining_, kInitialBodyTarget));
  if (buffer_.size() >= want) {
    Disarm();
    Enqueue();
    return;
  }
  // Asks for room for the rest of the target; ReadSome still prepares at least kReadChunk.
  ReadSome(&Connection::ReadMoreBody, want - buffer_.size());
}

void Connection::Enqueue() {
  PendingReceive receive{};
  uint32_t result = 0;
  ThreadpoolIo* io = nullptr;
  {
    std::lock_guard<std::mutex> guard(queue_->mutex);
    if (queue_->shutDown) {
      // falls through to Close below
    } else {
      // The id is assigned under the queue lock, before any receive can see the connection.
      requestId = ++queue_->lastRequestId;
      if (queue_->receives.empty()) {
        // The ready list now owns the connection; nothing more happens to it until a receive takes
        // it.
        phase_.store(Phase::Queued);
        queue_->ready.push_back(shared_from_this());
        return;
      }
      receive = queue_->receives.front();
      queue_->receives.pop_front();
      result = Fill(receive.buffer, receive.length);
      queue_->delivered.emplace(requestId, shared_from_this());
      phase_.store(Phase::Delivered);
      io = queue_->io;
    }
  }
  // io stays null only after a shutdown, since a receive is queued only once an I/O object exists.
  if (io == nullptr) {
    Close();
    return;
  }
  // This is the connection's loop thread at the end of a network handler:
  // the completion runs here instead of waking another thread for it.
  queue_->api->RunCompletion(io, receive.overlapped, result, 0);
}

// Lays the request out in the caller's buffer: the HttpRequest, the header-field array, one data
// chunk, an unknown verb's text, the raw URL and the decoded path. The header names and values
// follow, then as much body as fits. Any piece before the body that does not fit gives
// ERROR_MORE_DATA.
uint32_t Connection::Fill(HttpRequest* out, uint32_t length) {
  // After a chunked body the request lives in chunkedParser_, since parser_ was moved from.
  const auto& req = chunkedParser_ ? chunkedParser_->get().base() : parser_->get().base();
  BufferArena arena(out, length);
  auto* r = static_cast<HttpRequest*>(arena.Take(sizeof(HttpRequest), alignof(HttpRequest)));
  if (r == nullptr) return ERROR_MORE_DATA;
  // Placement new value-initialises the HttpRequest, so every pointer and count not set below is
  // zero.
  new (r) HttpRequest{};
  r->requestId = requestId;
  r->verb = VerbOf(req.method());
  r->versionMajor = static_cast<uint16_t>(version_ / 10);
  r->versionMinor = static_cast<uint16_t>(version_ % 10);

  const std::string absPath = *AbsolutePath(req.target());
  size_t fieldCount = 0;
  for (auto it = req.begin(); it != req.end(); ++it) ++fieldCount;
  auto* fields = static_cast<HttpHeaderField*>(
      arena.Take(sizeof(HttpHeaderField) * std::max<size_t>(fieldCount, 1), alignof(HttpHeaderField)));
  auto* chunk = static_cast<HttpDataChunk*>(arena.Take(sizeof(HttpDataChunk), alignof(HttpDataChunk)));
  bool fits = fields != nullptr && chunk != nullptr;
  const char* unknownVerb = nullptr;
  if (fits && r->verb == HttpVerb::Unknown) fits = (unknownVerb = arena.Copy(req.method_string())) != nullptr;
  const char* rawUrl = fits ? arena.Copy(req.target()) : nullptr;
  const char* path = rawUrl != nullptr ? arena.Copy(absPath) : nullptr;
  fits = fits && rawUrl != nullptr && path != nullptr;
  size_t i = 0;
  for (auto it = req.begin(); fits && it != req.end(); ++it, ++i) {
    const char* name = arena.Copy(it->name_string());
    const char* value = name != nullptr ? arena.Copy(it->value()) : nullptr;
    if (name == nullptr || value == nullptr) {
      fits = false;
      break;
    }
    fields[i] = {name, static_cast<uint16_t>(it->name_string().size()), value,
                 static_cast<uint16_t>(it->value().size())};
  }
  if (!fits) return ERROR_MORE_DATA;
  if (unknownVerb != nullptr) {
    r->unknownVerb = unknownVerb;
    r->unknownVerbLength = static_cast<uint16_t>(req.method_string().size());
  }
  r->rawUrl = rawUrl;
  r->rawUrlLength = static_cast<uint16_t>(req.target().size());
  r->absPath = path;
  r->absPathLength = static_cast<uint16_t>(absPath.size());
  r->headers = fields;
  r->headerCount = static_cast<uint16_t>(fieldCount);

  // As much of the body as fits goes with the request.
  size_t copied = 0;
  // Taking zero bytes only yields the current end, where the body is copied; the Take after the
  // copy commits its length.
  char* dest = static_cast<char*>(arena.Take(0, 1));
  const size_t room = arena.Left();
  if (chunked_) {
    copied = std::min(room, chunkedBody_.size());
    if (copied > 0) std::memcpy(dest, chunkedBody_.data(), copied);
    chunkedOffset_ = copied;
    // The flag tells the application to call ReceiveRequestEntityBody for the rest.
    if (chunkedOffset_ < chunkedBody_.size()) r->flags |= HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
  } else {
    // The least of the room left, the bytes buffered and the body remaining. With 1000 bytes of
    // room, 3072 buffered and Content-Length 5000, 1000 are delivered and 4000 are left for
    // ReadBody.
    copied = static_cast<size_t>(std::min<uint64_t>({room, buffer_.size(), bodyRemaining_}));
    if (copied > 0) {
      asio::buffer_copy(asio::buffer(dest, copied), buffer_.data());
      buffer_.consume(copied);
      bodyRemaining_ -= copied;
    }
    if (bodyRemaining_ > 0) r->flags |= HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
  }
  arena.Take(copied, 1);
  if (copied > 0) {
    *chunk = HttpDataChunk{};
    chunk->type = HttpDataChunkType::FromMemory;
    chunk->buffer = dest;
    chunk->bufferLength = static_cast<uint32_t>(copied);
    r->entityChunks = chunk;
    r->entityChunkCount = 1;
  }
  return ERROR_SUCCESS;
}

// Returns the next body bytes: a chunked body from the copy read whole, any other body first from
// buffer_ and then from the socket. ERROR_HANDLE_EOF marks the end of the body.
uint32_t Connection::ReadBody(void* buffer, uint32_t length, uint32_t* bytes) {
  if (chunked_) {
    const size_t n = std::min<size_t>(length, chunkedBody_.size() - chunkedOffset_);
    if (n == 0) return ERROR_HANDLE_EOF;
    std::memcpy(buffer, chunkedBody_.data() + chunkedOffset_, n);
    chunkedOffset_ += n;
    *bytes = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
  }
  if (bodyRemaining_ == 0) return ERROR_HANDLE_EOF;
  if (broken_) return ERROR_CONNECTION_INVALID;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(length, bodyRemaining_));
  if (buffer_.size() > 0) {
    const size_t n = std::min(want, buffer_.size());
    asio::buffer_copy(asio::buffer(buffer, n), buffer_.data());
    buffer_.consume(n);
    bodyRemaining_ -= n;
    *bytes = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
  }
  // The rest of the body comes straight from the socket on the caller's
  // thread; each wait is bounded by the entity-body timeout.
  for (;;) {
    // Never asks for more than the body has left, so the bytes of a following request stay in the
    // socket for the strand.
    const ssize_t n = ::recv(fd_, buffer, want, MSG_DONTWAIT);
    if (n > 0) {
      bodyRemaining_ -= static_cast<uint64_t>(n);
      *bytes = static_cast<uint32_t>(n);
      return ERROR_SUCCESS;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out, or fails other than by EINTR, marks the connection broken. A
      // readable or hung-up socket retries recv, which then reports the data, the end or the
      // error.
      const int ready = ::poll(&p, 1, static_cast<int>(options_.entityBodyTimeout.count()));
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      broken_ = true;
      return ERROR_TIMEOUT;
    }
    // recv returning 0 means the client closed before sending the whole body.
    broken_ = true;
    return ERROR_CONNECTION_INVALID;
  }
}

uint32_t Connection::Send(const HttpResponse* response, Overlapped* overlapped) {
  // The response block is read now; bodies stay the caller's until the
  // completion.
  uint64_t contentLength = 0;
  memoryBody_ = nullptr;
  memoryLength_ = 0;
  file_ = -1;
  fileOffset_ = 0;
  fileLeft_ = 0;
  // Only the first chunk is used. A file range is clamped to the file's current size: a 1000-byte
  // file with offset 900 and length 500 sends 100 bytes.
  for (uint16_t i = 0; i < response->entityChunkCount; ++i) {
    const HttpDataChunk& chunk = response->entityChunks[i];
    if (chunk.type == HttpDataChunkType::FromMemory) {
      memoryBody_ = static_cast<const char*>(chunk.buffer);
      memoryLength_ = chunk.buffer != nullptr ? chunk.bufferLength : 0;
      contentLength = memoryLength_;
    } else {
      struct stat st {};
      if (::fstat(chunk.fileHandle, &st) != 0) return ERROR_INVALID_HANDLE;
      const auto size = static_cast<uint64_t>(st.st_size);
      fileOffset_ = std::min(chunk.byteRange.startingOffset, size);
      fileLeft_ = chunk.byteRange.length == HTTP_BYTE_RANGE_TO_EOF
                      ? size - fileOffset_
                      : std::min(chunk.byteRange.length, size - fileOffset_);
      file_ = chunk.fileHandle;
      contentLength = fileLeft_;
    }
    break;  // one chunk per response
  }
  // Keep-alive only when the request was read to its end.
  closeAfter_ = !keepAlive_ || broken_ || bodyRemaining_ > 0;
  head_.clear();
  head_.reserve(256);
  head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head_ += std::to_string(response->statusCode);
  head_ += ' ';
  head_.append(response->reason != nullptr ? response->reason : "", response->reasonLength);
  head_ += "\r\n";
  if (response->contentType.rawValue != nullptr) {
    head_ += "Content-Type: ";
    head_.append(response->contentType.rawValue, response->contentType.rawValueLength);
    head_ += "\r\n";
  }
  head_ += "Date: ";
  head_ += HttpDate();
  head_ += "\r\nContent-Length: ";
  head_ += std::to_string(contentLength);
  head_ += "\r\n";
  // HTTP/1.1 keeps connections open by default, so only a 1.0 answer needs the keep-alive header.
  if (closeAfter_) {
    head_ += "Connection: close\r\n";
  } else if (version_ == 10) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  // A HEAD answer keeps the Content-Length the body would have had, but no body bytes are written.
  if (isHead_) {
    memoryLength_ = 0;
    fileLeft_ = 0;
  }
  sendOverlapped_ = overlapped;
  sentBytes_ = 0;
  // The connection goes back to its strand; the application no longer holds the request.
  phase_.store(Phase::Network);
  // Deferred for the same reason as completions.
  asio::defer(socket_.get_executor(), [self = shared_from_this()] { self->WritePiece(true); });
  return ERROR_IO_PENDING;
}

void Connection::WritePiece(bool first) {
  if (!socket_.is_open()) {
    OnWritten(asio::error::not_connected);
    return;
  }
  gather_.clear();
  // The head and a memory body go only in the first write; later calls carry only the next file
  // piece.
  if (first) gather_.push_back(asio::buffer(head_));
  if (first && memoryLength_ > 0) gather_.push_back(asio::buffer(memoryBody_, memoryLength_));
  if (fileLeft_ > 0) {
    filePiece_.resize(kFilePiece);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(fileLeft_, kFilePiece));
    // pread leaves the descriptor's own file offset alone.
    const ssize_t n = ::pread(file_, filePiece_.data(), want, static_cast<off_t>(fileOffset_));
    if (n <= 0) {
      // The file shrank under us: the announced length cannot be kept.
      OnWritten(asio::error::broken_pipe);
      return;
    }
    fileOffset_ += static_cast<uint64_t>(n);
    fileLeft_ -= static_cast<uint64_t>(n);
    gather_.push_back(asio::buffer(filePiece_.data(), static_cast<size_t>(n)));
  }
  if (first) {
    // A small answer nearly always fits the socket's send buffer: writing it
    // now (the socket is non-blocking) spares a round through the reactor
    // and the thread hand-over that comes with it.
    boost::system::error_code ec;
    const size_t total = asio::buffer_size(gather_);
    // The direct write may be partial. With 10 KB gathered and 6 KB written, DropFront leaves the
    // last 4 KB for async_write.
    size_t n = socket_.write_some(gather_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    sentBytes_ += n;
    // An error, or a complete answer with no file data left, ends the send here. A complete write
    // with more file to send goes on to the next piece.
    if (ec || (n == total && fileLeft_ == 0)) {
      OnWritten(ec);
      return;
    }
    if (n == total) {
      WritePiece(false);
      return;
    }
    DropFront(gather_, n);
  }
  // A client that stops reading is cut off after the idle timeout.
  Arm(options_.idleConnectionTimeout, &Connection::Close);
  // async_write sends every remaining byte before calling back, so each callback means one
  // finished piece.
  asio::async_write(socket_, gather_,
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                      self->Disarm();
                      // sentBytes_ includes the head, so the completion reports every byte
                      // written.
                      self->sentBytes_ += n;
                      if (!ec && self->fileLeft_ > 0) {
                        self->WritePiece(false);
                        return;
                      }
                      self->OnWritten(ec);
                    });
}

// Posts the send's completion and then picks the next step: close on error, linger when the answer
// said close or the queue is shut down, otherwise read the next request. io and shutDown are read
// under the queue lock.
void Connection::OnWritten(const boost::system::error_code& ec) {
  ThreadpoolIo* io;
  bool shutDown;
  {
    std::lock_guard<std::mutex> guard(queue_->mutex);
    io = queue_->io;
    shutDown = queue_->shutDown;
  }
  queue_->api->PostCompletion(io, sendOverlapped_, ec ? ERROR_CONNECTION_INVALID : ERROR_SUCCESS, sentBytes_);
  // The caller may free the body once its completion runs, so the pointers to it are cleared here.
  sendOverlapped_ = nullptr;
  memoryBody_ = nullptr;
  file_ = -1;
  if (ec || !socket_.is_open()) {
    Close();
  } else if (closeAfter_ || shutDown) {
    Linger();
  } else {
    ReadRequest();
  }
}

// Refusals by the layer itself; the connection closes after them.
void Connection::Refuse(unsigned status, const char* reason) {
  // Refusals always use HTTP/1.1 and repeat the reason as a plain body, so a 400 is sent with
  // Content-Length 11 for "Bad Request".
  auto text = std::make_shared<std::string>();
  const std::string body = reason;
  *text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  WriteThenLinger(std::move(text));
}

void Connection::WriteThenLinger(std::shared_ptr<std::string> text) {
  // The idle timeout cuts off a client that never reads the refusal.
  Arm(options_.idleConnectionTimeout, &Connection::Close);
  asio::async_write(socket_, asio::buffer(*text),
                    [self = shared_from_this(), text](const boost::system::error_code& ec, size_t) {
                      self->Disarm();
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->Linger();
                    });
}

// Half-closes and drains what the client still sends for a short while, so
// that the answer is not lost to a reset caused by unread request bytes.
void Connection::Linger() {
  boost::system::error_code ignored;
  // Only the sending side is shut, so the client sees the end of the answer while its remaining
  // bytes are still read and thrown away.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // The drain ends when a read fails, for instance at the client's end of stream, or when this
  // timeout closes the socket.
  Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTimeout), &Connection::Close);
  struct Drain {
    std::shared_ptr<Connection> self;
    void operator()(const boost::system::error_code& ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      auto* c = self.get();
      // Each read passes the same functor on, and the shared pointer moves with it.
      c->socket_.async_read_some(asio::buffer(c->discard_), std::move(*this));
    }
  };
  socket_.async_read_some(asio::buffer(discard_), Drain{shared_from_this()});
}

}  // namespace

// The API starts with no loops. Initialize must come first, or creating sessions and queues fails
// with ERROR_INVALID_STATE.
std::unique_ptr<HttpApi> CreateHttpApi(const HttpQueueOptions& options) {
  return std::make_unique<AsioHttpApi>(options);
}

}  // namespace lw
