// The server core driven through a fake request queue: start sequence and
// its failures, receive counting, completion routing, repost and teardown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/win_http_server.h"
#include "platform/paths.h"
#include "support/fake_http_api.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

// Maps URL paths by dropping the leading slash, counts command calls and keeps the last fields. A
// request for "/none" gets a null answer, to test how a missing response is handled.
class CountingServer : public CWinHttpServer {
 public:
  using CWinHttpServer::CWinHttpServer;
  bool MapUrlPath(const std::string&, const std::string& urlPath, std::string& buffer,
                  size_t capacity) override {
    return MapUrlPathWithoutSlash(urlPath, buffer, capacity);
  }
  HttpIoResponse* HandleCommandRequest(HttpIoRequest* record, FormFields fields, UploadedFiles) override {
    ++commands;
    lastFields = fields;
    if (record->request->AbsPath() == "/none") return nullptr;
    return MakeTextResponse("<HM/>");
  }
  int commands = 0;
  FormFields lastFields;
};

class ServerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { UseDataFolder(dir_.path() / "data"); }
  // The log folder stays under dir_/log whatever data folder is chosen, so LogText finds the log
  // after UseDataFolder switches folders mid-test.
  void UseDataFolder(const std::filesystem::path& data) {
    Paths p = Paths::WithStateDir(Paths::RunningProgramFolder(), data);
    p.logFolder = dir_.path() / "log";
    Paths::SetCurrent(p);
  }
  std::unique_ptr<CountingServer> MakeServer(std::vector<std::string> urls = {"http://127.0.0.1:8080/"},
                                             std::optional<unsigned> processors = 2) {
    auto server = std::make_unique<CountingServer>(&api_);
    server->localUrlSource = [urls] { return urls; };
    server->affinitySource = [processors] { return processors; };
    return server;
  }
  // The log without its time stamps.
  std::string LogText() const {
    std::ifstream in(dir_.path() / "log" / "WinHttpServer.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string raw = ss.str();
    // Each 'd' matches a digit and every other character must match exactly. Every run of this
    // shape is removed, wherever it occurs.
    const std::string shape = "dd/dd/dddd, dd:dd:dd  ";
    auto isStamp = [&](size_t at) {
      if (at + shape.size() > raw.size()) return false;
      for (size_t k = 0; k < shape.size(); ++k) {
        const char c = raw[at + k];
        if (shape[k] == 'd' ? (c < '0' || c > '9') : c != shape[k]) return false;
      }
      return true;
    };
    std::string text;
    for (size_t i = 0; i < raw.size();) {
      if (isStamp(i)) {
        i += shape.size();
      } else {
        text += raw[i++];
      }
    }
    return text;
  }

  TempDir dir_;
  FakeHttpApi api_;
};

// Each case injects one failure, so start fails at that step. Shutdown then runs twice, and only
// the teardown calls are collected, in order. The closes grow as start gets further, so a failure
// releases exactly what was opened before it. In the receive case, the third receive fails and the
// first two return 997.
TEST_F(ServerCoreTest, EachStartFailureLogsItsTextAndClosesWhatItOpened) {
  struct Case {
    const char* name;
    std::function<void(FakeHttpApi&)> inject;
    std::string log;
    std::vector<std::string> closes;  // teardown calls expected from start + shutdown
  } cases[] = {
      {"initialize",
       [](FakeHttpApi& a) { a.initializeResult = 5; },
       "[InitializeHttpServer] HttpInitialized failed\r\nFailed to InitializeHttpServer",
       {}},
      {"session",
       [](FakeHttpApi& a) { a.sessionResult = 5; },
       "[InitializeHttpServer] HttpCreateServerSession failed\r\nFailed to InitializeHttpServer",
       {"Terminate"}},
      {"group",
       [](FakeHttpApi& a) { a.groupResult = 5; },
       "[InitializeHttpServer] HttpCreateUrlGroup failed\r\nFailed to InitializeHttpServer",
       {"CloseServerSession", "Terminate"}},
      {"url",
       [](FakeHttpApi& a) { a.urlResults["http://10.0.0.2:8080/"] = 0xb7; },
       "[InitializeHttpServer] HttpAddUrlToUrlGroup failed with code 0xb7 for url http://10.0.0.2:8080/\r\n"
       "Failed to InitializeHttpServer",
       {"CloseUrlGroup", "CloseServerSession", "Terminate"}},
      {"queue",
       [](FakeHttpApi& a) { a.queueResult = 5; },
       "[InitializeServerIo] HttpCreateRequestQueue failed\r\nFailed to InitializeServerIo",
       {"CloseUrlGroup", "CloseServerSession", "Terminate"}},
      {"bind",
       [](FakeHttpApi& a) { a.bindResult = 5; },
       "[InitializeServerIo] HttpSetUrlGroupProperty(...HttpServerBindingProperty...) failed\r\n"
       "Failed to InitializeServerIo",
       {"ShutdownRequestQueue", "CloseRequestQueue", "CloseUrlGroup", "CloseServerSession", "Terminate"}},
      {"io",
       [](FakeHttpApi& a) { a.ioFails = true; },
       "[InitializeServerIo] Creating a new I/O completion object failed\r\nFailed to InitializeServerIo",
       {"ShutdownRequestQueue", "CloseRequestQueue", "CloseUrlGroup", "CloseServerSession", "Terminate"}},
      {"receive",
       [](FakeHttpApi& a) { a.receiveResult = [n = 0]() mutable { return ++n == 3 ? 5u : 997u; }; },
       "[StartServer] HttpReceiveHttpRequest failed, error 0x5\r\nFailed to StartServer",
       {"ShutdownRequestQueue", "WaitForThreadpoolIoCallbacks", "CloseRequestQueue", "CloseThreadpoolIo",
        "CloseUrlGroup", "CloseServerSession", "Terminate"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is deleted per case, so LogText holds only this case's text.
    std::filesystem::remove(dir_.path() / "log" / "WinHttpServer.log");
    // A fresh fake per case resets its call list, counters and injected results.
    api_ = FakeHttpApi{};
    c.inject(api_);
    // Three URLs, so the url case fails at the middle one and the third is never added.
    auto server = MakeServer({"http://127.0.0.1:8080/", "http://10.0.0.2:8080/", "http://10.0.0.3:8080/"});
    EXPECT_FALSE(StartHttpServer(*server));
    ShutdownHttpServer(*server);
    ShutdownHttpServer(*server);
    EXPECT_EQ(LogText(), c.log);
    std::vector<std::string> closes;
    for (const auto& call : api_.calls) {
      if (call.rfind("Close", 0) == 0 || call == "Terminate" || call == "ShutdownRequestQueue" ||
          call == "WaitForThreadpoolIoCallbacks") {
        closes.push_back(call);
      }
    }
    EXPECT_EQ(closes, c.closes);
    // Even a start that failed partway leaves no outstanding I/O and no posted receives.
    EXPECT_EQ(api_.outstandingIo, 0);
    EXPECT_EQ(api_.PostedReceives(), 0u);
  }
  // A URL failure stops registration at that URL.
  EXPECT_EQ(api_.addedUrls.size(), 3u);
  api_ = FakeHttpApi{};
  api_.urlResults["http://10.0.0.2:8080/"] = 0xb7;
  auto server = MakeServer({"http://127.0.0.1:8080/", "http://10.0.0.2:8080/", "http://10.0.0.3:8080/"});
  EXPECT_FALSE(StartHttpServer(*server));
  EXPECT_EQ(api_.addedUrls, (std::vector<std::string>{"http://127.0.0.1:8080/", "http://10.0.0.2:8080/"}));
}

TEST_F(ServerCoreTest, EmptyUrlListOrLongRootFolderFailBeforeTheQueueIsTouched) {
  // An empty URL list fails before any queue API call. Its log text has no line break.
  auto server = MakeServer({});
  EXPECT_FALSE(StartHttpServer(*server));
  EXPECT_TRUE(api_.calls.empty());
  EXPECT_EQ(LogText(), "Failed to GetLocalUrls");

  // The top-level texts carry no line break: the next entry runs on.
  UseDataFolder(dir_.path() / std::string(120, 'd'));
  // A data folder name of 120 'd' characters makes the root folder too long, so start fails before
  // Initialize is called.
  auto second = MakeServer();
  EXPECT_FALSE(StartHttpServer(*second));
  EXPECT_EQ(
      LogText(),
      "Failed to GetLocalUrls[InitializeHttpServer] Invalid command line arguments. Application stopped.\r\n"
      "Failed to InitializeHttpServer");
  EXPECT_EQ(api_.Count("Initialize"), 0);
}

TEST_F(ServerCoreTest, ReceiveCountFollowsTheAffinityMask) {
  // An affinity value of 3 gives 12 posted receives, and the fixture's default of 2 gives 8.
  auto server = MakeServer({"http://127.0.0.1:8080/"}, 3);
  ASSERT_TRUE(StartHttpServer(*server));
  EXPECT_EQ(api_.PostedReceives(), 12u);
  EXPECT_EQ(LogText(), "");
  ShutdownHttpServer(*server);

  api_ = FakeHttpApi{};
  // When no value is available, 16 receives are posted and the fallback is logged.
  auto unknown = MakeServer({"http://127.0.0.1:8080/"}, std::nullopt);
  ASSERT_TRUE(StartHttpServer(*unknown));
  EXPECT_EQ(api_.PostedReceives(), 16u);
  EXPECT_EQ(
      LogText(),
      "[StartServer] We could not calculate the number of processor's, the server will continue with the "
      "default number = 16\r\n");
  ShutdownHttpServer(*unknown);
  EXPECT_EQ(api_.PostedReceives(), 0u);
  EXPECT_EQ(api_.outstandingIo, 0);
}

TEST_F(ServerCoreTest, CompletionsRouteByVerbAndEveryReceiveIsReposted) {
  auto server = MakeServer();
  ASSERT_TRUE(StartHttpServer(*server));
  ASSERT_EQ(api_.PostedReceives(), 8u);
  struct Case {
    FakeHttpRequestSpec desc;
    uint32_t result;
    int status;
    std::string body;
  } cases[] = {
      {{HttpVerb::Get, "/"}, 0, 200, "Bad path"},
      {{HttpVerb::Post, "/hm_params", "text/xml", "<a/>"}, 0, 200, "<HM/>"},
      {{HttpVerb::Put, "/hm_params", "text/xml", "<a/>"}, 0, 200, "<HM/>"},
      {{HttpVerb::Delete, "/x"}, 0, 200, "Server only supports GET"},
      {{HttpVerb::Head, "/x"}, 0, 200, "Server only supports GET"},
      {{HttpVerb::Unknown, "/x"}, 0, 200, "Server only supports GET"},
      {{HttpVerb::Get, "/"}, ERROR_MORE_DATA, 200, "Large buffer support is not implemented"},
  };
  for (const auto& c : cases) {
    api_.sent.clear();
    ASSERT_TRUE(api_.Deliver(c.desc, c.result));
    ASSERT_EQ(api_.sent.size(), 1u);
    EXPECT_EQ(api_.sent[0].status, c.status);
    EXPECT_EQ(api_.sent[0].reason, "OK");
    EXPECT_EQ(api_.sent[0].contentType, "text/html");
    EXPECT_EQ(api_.sent[0].body, c.body);
    // After each completion the receive is reposted, so the pool stays at 8.
    EXPECT_EQ(api_.PostedReceives(), 8u);
  }
  EXPECT_EQ(server->commands, 2);
  EXPECT_EQ(server->lastFields.at("postData"), "<a/>");

  // A failed receive answers nothing; a handler without an answer drops
  // its request instead of leaving the client hanging.
  api_.sent.clear();
  // A completion that reports a failure sends nothing. The "/none" request, whose handler returns
  // null, is cancelled instead.
  ASSERT_TRUE(api_.Deliver({}, ERROR_CONNECTION_INVALID));
  ASSERT_TRUE(api_.Deliver({HttpVerb::Post, "/none"}));
  EXPECT_TRUE(api_.sent.empty());
  EXPECT_EQ(api_.cancelled.size(), 1u);
  EXPECT_EQ(api_.PostedReceives(), 8u);

  // A send that fails at once releases its response (ASan checks the leak).
  api_.sendResult = ERROR_CONNECTION_INVALID;
  ASSERT_TRUE(api_.Deliver({HttpVerb::Post, "/hm_params", "text/xml", "<a/>"}));
  // Only the 8 posted receives remain outstanding; the failed send holds no I/O.
  EXPECT_EQ(api_.outstandingIo, 8);
  ShutdownHttpServer(*server);
  EXPECT_EQ(api_.outstandingIo, 0);
}

TEST_F(ServerCoreTest, FailedRepostIsRetriedSoThePoolKeepsItsSize) {
  auto server = MakeServer();
  ASSERT_TRUE(StartHttpServer(*server));
  int failures = 2;
  // The repost after the GET first meets ERROR_MORE_DATA, which is answered, then
  // ERROR_NOT_ENOUGH_MEMORY, which is retried until it is pending. sent[0] is the GET's bad-path
  // answer.
  api_.receiveResult = [&failures]() -> uint32_t {
    if (failures == 2) return --failures, ERROR_MORE_DATA;  // a request that does not fit: answered
    if (failures == 1) return --failures, ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_IO_PENDING;
  };
  ASSERT_TRUE(api_.Deliver({HttpVerb::Get, "/"}));
  EXPECT_EQ(api_.PostedReceives(), 8u);
  ASSERT_EQ(api_.sent.size(), 2u);
  EXPECT_EQ(api_.sent[1].body, "Large buffer support is not implemented");
  ShutdownHttpServer(*server);
  EXPECT_EQ(api_.outstandingIo, 0);
}

TEST_F(ServerCoreTest, NothingIsProcessedOnceStoppingIsSet) {
  auto server = MakeServer();
  ASSERT_TRUE(StartHttpServer(*server));
  // The fake delivers requests while shutdown runs. None reaches the handler or gets an answer.
  api_.deliverOnShutdown = true;
  ShutdownHttpServer(*server);
  EXPECT_EQ(server->commands, 0);
  EXPECT_TRUE(api_.sent.empty());
  EXPECT_EQ(api_.PostedReceives(), 0u);
  EXPECT_EQ(api_.outstandingIo, 0);
  // Twice: nothing is closed a second time.
  ShutdownHttpServer(*server);
  for (const char* call : {"ShutdownRequestQueue", "CloseRequestQueue", "CloseThreadpoolIo", "CloseUrlGroup",
                           "CloseServerSession", "Terminate"}) {
    EXPECT_EQ(api_.Count(call), 1) << call;
  }
}

TEST_F(ServerCoreTest, ImmediateMoreDataAtStartIsAnsweredAndFailsTheStart) {
  // Every receive returns ERROR_MORE_DATA. The first is answered, then start stops and logs the
  // code as 0xea.
  api_.receiveResult = [] { return ERROR_MORE_DATA; };
  auto server = MakeServer();
  EXPECT_FALSE(StartHttpServer(*server));
  ASSERT_EQ(api_.sent.size(), 1u);
  EXPECT_EQ(api_.sent[0].body, "Large buffer support is not implemented");
  EXPECT_EQ(LogText(), "[StartServer] HttpReceiveHttpRequest failed, error 0xea\r\nFailed to StartServer");
}

TEST(MapUrlPathTest, PathWithoutItsSlash) {
  struct Case {
    std::string path;
    size_t capacity;
    bool ok;
    std::string name;
  } cases[] = {
      {"", 256, false, ""},       {"/", 256, false, ""},
      {"/a", 256, true, "a"},     {"/hm_params", 256, true, "hm_params"},
      {"/abcd", 5, true, "abcd"}, {"/abcde", 5, false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(MapUrlPathWithoutSlash(c.path, out, c.capacity), c.ok) << c.path;
    EXPECT_EQ(out, c.name) << c.path;
  }
}

}  // namespace
}  // namespace lw
