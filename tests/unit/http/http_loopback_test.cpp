// The server engine on a real loopback socket: routing, file serving, the
// queue layer's own answers and its protections.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/local_urls.h"
#include "http/win_http_server.h"
#include "platform/paths.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Answers POST /echo with the postData field and its length; everything
// else on the command path is unknown (501).
class EchoServer : public CWinHttpServer {
 public:
  using CWinHttpServer::CWinHttpServer;
  bool MapUrlPath(const std::string&, const std::string& urlPath, std::string& buffer,
                  size_t capacity) override {
    // Strips the leading slash, so the command name for "/echo" is "echo".
    return MapUrlPathWithoutSlash(urlPath, buffer, capacity);
  }
  HttpIoResponse* HandleCommandRequest(HttpIoRequest* record, FormFields fields, UploadedFiles) override {
    std::string name;
    // The command name is taken from the request path, not from the form fields.
    MapUrlPath({}, std::string(record->request->AbsPath()), name, kUrlPathCapacity);
    if (name == "block") {
      // Stands for a command that waits on the board.
      std::unique_lock<std::mutex> lock(mutex);
      ++blocked;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return released; });
      return MakeTextResponse("unblocked");
    }
    if (name != "echo") return MakeStatusResponse(501, "Not Implemented");
    const std::string data = fields.count("postData") ? fields["postData"] : "<none>";
    return MakeTextResponse(std::to_string(data.size()) + ":" + data);
  }
  bool WaitBlocked(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // True once at least count handlers are inside /block. Gives up with false after 5 s.
    return changed.wait_for(lock, 5s, [&] { return blocked >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex);
    // Set under the lock so waiting handlers see it in their predicate. It stays true, so any
    // later /block request returns at once.
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  int blocked = 0;
  bool released = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State lives in a per-test temporary folder, so logs, the public folder and staged uploads
    // never mix between tests.
    Paths::SetCurrent(Paths::WithStateDir(Paths::RunningProgramFolder(), state_.path()));
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // The server is shut down and destroyed before api_, the object it was constructed from.
    if (server_) ShutdownHttpServer(*server_);
    server_.reset();
    api_.reset();
  }
  void Start(HttpQueueOptions options = Options()) {
    api_ = CreateHttpApi(options);
    server_ = std::make_unique<EchoServer>(api_.get());
    // The server registers exactly one URL, the loopback address on this test's port.
    server_->localUrlSource = [this] { return std::vector<std::string>{Url()}; };
    ASSERT_TRUE(StartHttpServer(*server_));
  }
  static HttpQueueOptions Options() {
    HttpQueueOptions o;
    // Short timeouts keep the slow-client and idle tests within their few-second windows.
    o.headerWaitTimeout = 1s;
    o.idleConnectionTimeout = 2s;
    o.entityBodyTimeout = 2s;
    o.threads = 4;
    return o;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  RawHttpResponse Get(const std::string& target, const std::string& verb = "GET") {
    // Connection: close lets RawHttpExchange read exactly one response and finish.
    return RawHttpExchange(port_, verb + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  RawHttpResponse Post(const std::string& target, const std::string& body, const std::string& extra = {}) {
    // Extra headers go before Content-Length, so a caller can add lines such as Expect.
    return RawHttpExchange(port_, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" +
                                      extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                      body);
  }
  std::filesystem::path Public() const { return GetPublicFolder(); }

  TempDir state_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<EchoServer> server_;
};

// Every GET answers 200 text/html. Failures show up only as notice text in the body, not as error
// statuses.
TEST_F(HttpServerTest, GetServesPublicFilesAndAnswersNoticesOtherwise) {
  Start();
  // The public folder is created empty at start.
  ASSERT_TRUE(std::filesystem::is_directory(Public()));
  // The length 12 is given explicitly, so the embedded NUL, 0xff and CRLF survive into the file.
  const std::string binary("a\0b\xff\r\n<html>", 12);
  std::ofstream(Public() / "file.bin", std::ios::binary) << binary;
  std::ofstream(Public() / "a b.txt") << "spaced";
  std::filesystem::create_directory(Public() / "sub");
  std::ofstream(Public() / "sub" / "in.txt") << "nested";
  std::ofstream(state_.path() / "secret.ini") << "push ids";
  // "escape" links to a file outside the public folder and must be refused. "inside" is a relative
  // link to a file within it and must be served.
  std::filesystem::create_symlink(state_.path() / "secret.ini", Public() / "escape");
  std::filesystem::create_symlink("sub/in.txt", Public() / "inside");

  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/file.bin", binary},
      {"/sub/in.txt", "nested"},
      {"/inside", "nested"},
      {"/a%20b.txt", "spaced"},
      {"/", "Bad path"},
      {"/missing", "File not found"},
      {"/nodir/missing", "File not found"},
      {"/sub", "File could not be opened"},
      {"/../secret.ini", "Bad path"},
      {"/sub/../../secret.ini", "Bad path"},
      {"/%2e%2e/secret.ini", "Bad path"},
      {"/c:/x", "Bad path"},
      {"//etc/passwd", "Bad path"},
      {"/escape", "Bad path"},
      {"/file.bin?x=1", "File could not be opened"},
  };
  // SCOPED_TRACE tags any failure with the target that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawHttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.headers["content-type"], "text/html");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(HttpServerTest, VerbsRouteToFileServingCommandsOrTheNotice) {
  Start();
  EXPECT_EQ(Get("/x", "DELETE").body, "Server only supports GET");
  EXPECT_EQ(Get("/x", "OPTIONS").body, "Server only supports GET");
  EXPECT_EQ(Get("/x", "PATCH").body, "Server only supports GET");
  RawHttpResponse head = Get("/x", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "24");  // the notice's length, without its bytes
  EXPECT_EQ(head.body, "");

  // Unknown commands get 501 with an empty body, unlike the notices that GET returns.
  RawHttpResponse unknown = Post("/hm_params", "<HM/>");
  EXPECT_EQ(unknown.status, 501);
  EXPECT_EQ(unknown.reason, "Not Implemented");
  EXPECT_EQ(unknown.headers["content-type"], "text/html");
  EXPECT_EQ(unknown.body, "");
  // PUT is routed to the command path like POST and echoes its body.
  RawHttpResponse put = RawHttpExchange(
      port_, "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(put.body, "3:abc");
}

TEST_F(HttpServerTest, BodiesArriveWholeWhateverTheirFraming) {
  Start();
  std::string big(200000, 'x');
  // Letters every 97 bytes make a lost, repeated or reordered piece change the echoed body.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(Post("/echo", "<a/>").body, "4:<a/>");
  EXPECT_EQ(Post("/echo", big).body, "200000:" + big);
  // The same body is sent after an Expect: 100-continue handshake.
  EXPECT_EQ(Post("/echo", big, "Expect: 100-continue\r\n").body, "200000:" + big);

  // Chunked, and a body that arrives slowly in pieces.
  RawHttpResponse chunked = RawHttpExchange(
      port_,
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "5:abcde");
  // A 10-byte body sent as 2, 3 and 5 bytes with pauses must still reach the handler whole.
  RawHttpConnection slow(port_);
  ASSERT_TRUE(
      slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 10\r\n\r\n12"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(slow.Send("345"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(slow.Send("67890"));
  EXPECT_EQ(slow.Read().body, "10:1234567890");
}

TEST_F(HttpServerTest, KeepAliveServesSeveralAndPipelinedRequests) {
  Start();
  RawHttpConnection c(port_);
  // No Connection: close, so the connection stays open for the next requests.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "Bad path");
  // Three requests in a single send. The responses must come back in request order.
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: a/b\r\nContent-Length: 2\r\n\r\nhi"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: a/b\r\nContent-Length: 3\r\n\r\nyou"
             "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "2:hi");
  EXPECT_EQ(c.Read().body, "3:you");
  EXPECT_EQ(c.Read().body, "File not found");
  // HTTP/1.0 closes unless asked to keep the connection.
  RawHttpConnection old(port_);
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.Read().headers["connection"], "close");
  EXPECT_TRUE(old.WaitClosed(2s));
}

TEST_F(HttpServerTest, OversizedHeadersGetTheNoticeAndServingGoesOn) {
  Start();
  const std::string filler = "X-Filler: " + std::string(8192, 'f') + "\r\n";
  // A header block of over 8 KiB is within the layer's limit but gets the large-buffer notice
  // instead of routing.
  RawHttpResponse large = RawHttpExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n" + filler + "\r\n");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, "Large buffer support is not implemented");
  // Beyond the layer's own header limit the layer refuses by itself.
  const std::string huge = "X-Filler: " + std::string(20000, 'f') + "\r\n";
  EXPECT_EQ(RawHttpExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n").status, 400);
  // Every receive slot is still there.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Get("/").body, "Bad path") << i;
}

TEST_F(HttpServerTest, LayerRefusesMalformedAndOversizedRequests) {
  Start();
  // Each malformed request gets 400 with Connection: close. The cases cover an unknown version, a
  // path without a slash, an encoded NUL, a duplicate Content-Length and an unsupported transfer
  // coding.
  for (const std::string& bad :
       {std::string("GARBAGE\r\n\r\n"), std::string("GET /x HTTP/9.9\r\n\r\n"),
        std::string("GET nopath HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("GET /%00 HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"),
        std::string("POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n")}) {
    SCOPED_TRACE(bad);
    RawHttpResponse r = RawHttpExchange(port_, bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers["connection"], "close");
  }
  // A body over the cap is refused before anything is staged on disk.
  const std::string body(2 * 1024 * 1024 + 1, 'b');
  EXPECT_EQ(Post("/echo", body).status, 413);
  EXPECT_EQ(Post("/echo", body, "Expect: 100-continue\r\n").status, 413);
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunked body is refused as well.
  for (int i = 0; i < 3; ++i) chunked += "80000\r\n" + std::string(0x80000, 'c') + "\r\n";
  EXPECT_EQ(RawHttpExchange(port_, chunked + "0\r\n\r\n").status, 413);
  const auto temp = GetServerRootFolder() / "TempFiles";
  // The staging folder must be absent or empty after the refusals.
  EXPECT_TRUE(!std::filesystem::exists(temp) || std::filesystem::is_empty(temp));
  // The server still serves normally after all the refusals.
  EXPECT_EQ(Post("/echo", "ok").body, "2:ok");
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreCutOffWhileOthersAreServed) {
  Start();
  // Header-wait: a client trickling one byte at a time is dropped.
  RawHttpConnection trickle(port_);
  // The request is 137 bytes, so at 50 ms a byte it needs about 6.9 s. A 1 s header wait should
  // cut it well before the loop's 3 s bail-out.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100, 'z') + "\r\n\r\n";
  const auto begin = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : request) {
    if (!trickle.Send(std::string(1, ch))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() - begin > 3s) break;
  }
  // Either a send fails or the close is seen within a further second.
  EXPECT_TRUE(cut || trickle.WaitClosed(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  // Idle: a connection that never sends is closed after the idle timeout.
  RawHttpConnection idle(port_);
  // With the idle timeout at 2 s, the close is awaited for up to 4 s.
  EXPECT_TRUE(idle.WaitClosed(4s));
}

TEST_F(HttpServerTest, ThousandIdleConnectionsDoNotStopOthers) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Both ends of each of the 1000 sockets live in this process, so about 2000 descriptors plus
  // margin are needed. The soft limit is raised to min(hard, 4096), and the test is skipped if
  // that is still short.
  if (limit.rlim_cur < 2200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2200) GTEST_SKIP() << "not enough descriptors";
  HttpQueueOptions o = Options();
  // Idle connections must not time out during the test, so that all 1000 stay open.
  o.idleConnectionTimeout = 60s;
  Start(o);
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Half of them even started a request line.
  for (int i = 0; i < 500; ++i) idle[i]->Send("GET / HT");
  const auto begin = std::chrono::steady_clock::now();
  // Twenty requests must finish within 5 s despite the held connections.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Get("/").body, "Bad path");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(HttpServerTest, HandlersThatBlockDoNotHoldUpOtherConnections) {
  // One network thread, held by two handlers in turn: the loop must be lent
  // helper threads for other clients to be served.
  HttpQueueOptions o = Options();
  o.threads = 1;
  Start(o);
  RawHttpConnection first(port_);
  // Each /block request ties up a handler until Release.
  ASSERT_TRUE(first.Send("POST /block HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"));
  ASSERT_TRUE(server_->WaitBlocked(1));
  RawHttpConnection second(port_);
  ASSERT_TRUE(second.Send("POST /block HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"));
  ASSERT_TRUE(server_->WaitBlocked(2));
  const auto begin = std::chrono::steady_clock::now();
  // Both handlers are held, yet five echoes must complete within 2 s.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Post("/echo", "hi").body, "2:hi");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  server_->Release();
  EXPECT_EQ(first.Read().body, "unblocked");
  EXPECT_EQ(second.Read().body, "unblocked");
  // Once free, the loop's own thread serves on.
  EXPECT_EQ(Get("/").body, "Bad path");
}

TEST_F(HttpServerTest, ConnectionCapRefusesTheExtraClient) {
  HttpQueueOptions o = Options();
  o.maxConnections = 3;
  Start(o);
  std::vector<std::unique_ptr<RawHttpConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Each held connection completes one request and stays open, so it keeps its slot.
    ASSERT_EQ(held.back()->Read().body, "Bad path");
  }
  // The fourth client exceeds maxConnections and gets 503.
  EXPECT_EQ(Get("/").status, 503);
  held.clear();
  // Slots come back as connections close.
  for (int i = 0; i < 50; ++i) {
    if (Get("/").status == 200) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no slot came back";
}

TEST_F(HttpServerTest, SecondServerOnTheSamePortFailsToStartWithTheUrl) {
  Start();
  // A second server on its own API but the same URL.
  auto api = CreateHttpApi(Options());
  EchoServer second(api.get());
  second.localUrlSource = [this] { return std::vector<std::string>{Url()}; };
  EXPECT_FALSE(StartHttpServer(second));
  // Shutdown is still called on the server that failed to start.
  ShutdownHttpServer(second);
  std::ifstream log(Paths::Current().logFolder / "WinHttpServer.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The log must record the failing call with its code and the URL, followed by the overall
  // failure line.
  EXPECT_NE(text.find("[InitializeHttpServer] HttpAddUrlToUrlGroup failed with code 0xb7 for url " + Url() +
                      "\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to InitializeHttpServer"), std::string::npos);
  // The first server is untouched.
  EXPECT_EQ(Get("/").body, "Bad path");
}

TEST_F(HttpServerTest, ShutdownWithClientsMidRequestEndsCleanly) {
  Start();
  // Three clients at different stages: one mid-body, one mid-request-line, and one idle on
  // keep-alive after a served request.
  RawHttpConnection half(port_);
  ASSERT_TRUE(half.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
  RawHttpConnection header(port_);
  ASSERT_TRUE(header.Send("GET / HT"));
  RawHttpConnection keep(port_);
  ASSERT_TRUE(keep.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(keep.Read().body, "Bad path");
  std::this_thread::sleep_for(100ms);
  const auto begin = std::chrono::steady_clock::now();
  ShutdownHttpServer(*server_);
  // Shutdown must not wait for the unfinished requests; it returns within 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(keep.WaitClosed(1s));
  EXPECT_TRUE(header.WaitClosed(1s));
}

}  // namespace
}  // namespace lw
