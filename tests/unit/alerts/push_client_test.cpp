/*
 * Tests the push client: the exact JSON body it builds and its escaping, the HTTP request it sends
 * to a local capture server, and what it logs when sending or receiving fails. The fixture pairs a
 * temporary folder for the log with an HttpCaptureServer. Client builds a CWinHttpClient aimed at
 * that server's port on 127.0.0.1. A successful send leaves the log empty, so the log text is what
 * these tests check for errors.
 */
#include "alerts/push_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/http_capture_server.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  // Binding port 0 and closing again gives a port that was just free, so a connect there is
  // expected to be refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(PushBodyTest, LayoutIsPrettyPrintedAndExact) {
  const std::string expected =
      "{\n"
      "    \"device_ids\": [\n"
      "        \"abc\"\n"
      "    ],\n"
      "    \"data\": {\n"
      "        \"title\": \"T\",\n"
      "        \"content\": \"C\"\n"
      "    }\n"
      "}";
  std::string body = CWinHttpClient::BuildPushBody("abc", "T", "C");
  EXPECT_EQ(body, expected);
  // The 109-byte length pins the exact layout: four-space indents, newline line ends and no
  // trailing newline.
  EXPECT_EQ(body.size(), 109u);
}

TEST(PushBodyTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Vcore : 1.250 v\r\n", "\"Vcore : 1.250 v\\r\\n\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"", "\"\""},
      {std::string("\x01\x1f\b\t\f", 5), "\"\\u0001\\u001F\\b\\t\\f\""},
      {"caf\xc3\xa9 / \x7f", "\"caf\xc3\xa9 / \x7f\""},
  };
  for (const Case& c : cases) {
    std::string body = CWinHttpClient::BuildPushBody("id", c.in, "x");
    EXPECT_NE(body.find("\"title\": " + c.out + ",\n"), std::string::npos) << body;
  }
}

class PushClientTest : public ::testing::Test {
 protected:
  CWinHttpClient Client(uint16_t port, std::optional<WinHttpTimeouts> timeouts = std::nullopt) {
    PushClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.logPath = dir_.path() / "WinHttpClient.log";
    o.timeouts = timeouts;
    return CWinHttpClient(o);
  }
  std::string LogText() { return ReadAll(dir_.path() / "WinHttpClient.log"); }

  TempDir dir_;
  HttpCaptureServer server_;
};

TEST_F(PushClientTest, PostsTheBodyWithTheExpectedRequest) {
  CWinHttpClient client = Client(server_.port());
  client.SendPush("abc", "KRO Lookwatch Server", "Line \"1\"\r\n");
  ASSERT_TRUE(server_.WaitForRequests(1, 5000));
  CapturedRequest r = server_.Requests().at(0);
  EXPECT_EQ(r.requestLine(), "POST /Gravelhorn/PagePushGravelhorn.aspx HTTP/1.1");
  EXPECT_EQ(r.header("User-Agent"), "WinHTTP Example/1.0");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(r.body, CWinHttpClient::BuildPushBody("abc", "KRO Lookwatch Server", "Line \"1\"\r\n"));
  // Quotes and CRLF in the content reach the wire as JSON escapes.
  EXPECT_NE(r.body.find("\"content\": \"Line \\\"1\\\"\\r\\n\""), std::string::npos);
  // Only the one content type; no headers WinHTTP would not send.
  int contentTypes = 0;
  for (const std::string& line : r.headerLines()) {
    if (line.rfind("Content-Type:", 0) == 0) ++contentTypes;
    EXPECT_NE(line.rfind("Expect:", 0), 0u) << line;
    EXPECT_NE(line.rfind("Accept:", 0), 0u) << line;
  }
  EXPECT_EQ(contentTypes, 1);
  EXPECT_EQ(LogText(), "");
}

TEST_F(PushClientTest, ResponseBodyIsReadWhole) {
  std::string big(70000, 'r');
  server_.SetAnswer(200, big);
  CWinHttpClient client = Client(server_.port());
  // The handles are opened by hand so GetJsonParams and GetResponse can be called directly on one
  // request; they are closed innermost first.
  HINTERNET s = WinHttpOpen(CWinHttpClient::kUserAgent, 0, nullptr, nullptr, 0);
  HINTERNET c = WinHttpConnect(s, "127.0.0.1", server_.port(), 0);
  HINTERNET q = WinHttpOpenRequest(c, "POST", CWinHttpClient::kPath, nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(client.GetJsonParams(q, "{}"));
  EXPECT_EQ(client.GetResponse(q), big);
  // A null request handle makes GetJsonParams fail.
  EXPECT_FALSE(client.GetJsonParams(nullptr, "{}"));
  WinHttpCloseHandle(q);
  WinHttpCloseHandle(c);
  WinHttpCloseHandle(s);
}

TEST_F(PushClientTest, ServiceDownLogsTheSendWithTheBody) {
  CWinHttpClient client = Client(ClosedPort());
  client.SendPush("abc", "T", "C");
  std::string log = LogText();
  std::string body = CWinHttpClient::BuildPushBody("abc", "T", "C");
  std::string body_crlf;
  // The log writes the body with CRLF line ends, so each newline in the expected text is
  // converted.
  for (char ch : body) body_crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_NE(log.find("  [CWinHttpClient - GetJsonParams] WinHttpSendRequest " + body_crlf + " Error.\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  [CWinHttpClient - GetResponse] WinHttpReceiveResponse error\r\n"), std::string::npos);
}

TEST_F(PushClientTest, NoHostOrBadHostSendsNothingAndLogsNothing) {
  // Empty hosts, hosts with a space, a path or user info are all rejected before any request or
  // log line.
  for (const char* host : {"", "bad host", "evil.example/x?", "h@127.0.0.1"}) {
    PushClientOptions o;
    o.host = host;
    o.port = server_.port();
    o.logPath = dir_.path() / "WinHttpClient.log";
    CWinHttpClient client(o);
    client.SendPush("abc", "T", "C");
  }
  EXPECT_EQ(LogText(), "");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PushClientTest, AnswerMissingAfterTheRequestWentOutIsAReceiveFailure) {
  for (auto mode : {HttpCaptureServer::Mode::kCloseAtOnce, HttpCaptureServer::Mode::kHangAfterRequest}) {
    // Each round starts with no log file, so the checks see only this round's output.
    std::filesystem::remove(dir_.path() / "WinHttpClient.log");
    server_.SetMode(mode);
    size_t before = server_.Requests().size();
    CWinHttpClient client = Client(server_.port(), WinHttpTimeouts{0, 2000, 1000, 1000});
    auto start = std::chrono::steady_clock::now();
    client.SendPush("abc", "T", "C");
    // The short timeouts keep the hanging mode from stalling the send past ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(server_.Requests().size(), before + 1);
    std::string log = LogText();
    // The request did reach the server, so no send error is logged, only the receive failure.
    EXPECT_EQ(log.find("WinHttpSendRequest"), std::string::npos) << log;
    EXPECT_NE(log.find("[CWinHttpClient - GetResponse] WinHttpReceiveResponse error\r\n"), std::string::npos)
        << log;
    // The server goes back to answering for the next round and for the rest of the fixture.
    server_.SetMode(HttpCaptureServer::Mode::kAnswer);
  }
}

TEST_F(PushClientTest, ConcurrentPushesUseTheirOwnHandles) {
  CWinHttpClient client = Client(server_.port());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&client, t] {
      // Ids t*10+i are distinct for t below 6 and i below 4, so 24 different bodies show that no
      // request was mixed up between threads.
      for (int i = 0; i < 4; ++i) client.SendPush("dev" + std::to_string(t * 10 + i), "T", "C");
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(server_.WaitForRequests(24, 5000));
  std::set<std::string> bodies;
  for (const auto& r : server_.Requests()) bodies.insert(r.body);
  ASSERT_EQ(bodies.size(), 24u);
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(bodies.count(CWinHttpClient::BuildPushBody("dev" + std::to_string(t * 10 + i), "T", "C")),
                1u);
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace lw
