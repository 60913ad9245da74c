// Discovery between two network namespaces joined by a veth pair: the
// server side runs the real service in one, a phone plays the other.
// Every address used lives inside the two namespaces this test creates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "discovery/discovery_log.h"
#include "discovery/discovery_service.h"
#include "discovery/server_info.h"
#include "platform/guarded.h"
#include "platform/host_name.h"
#include "platform/settings.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerAddress = "10.66.7.1";
constexpr const char* kServerSecondAddress = "10.66.7.11";
constexpr const char* kPhoneAddress = "10.66.7.2";
constexpr const char* kPhoneSecondAddress = "10.66.7.3";

// Runs through the shell with output discarded; returns the exit status, or -1 when the command
// did not exit normally.
int RunCommand(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs f on a thread that has entered the namespace; threads and sockets it
// creates stay there. Returns false when the namespace cannot be entered.
bool InNetns(const std::string& netns, const std::function<void()>& f) {
  // Written by the worker and read only after join.
  bool entered = false;
  std::thread worker([&] {
    // setns changes only the calling thread's namespace, so the worker enters it, and the thread
    // that calls InNetns stays where it was.
    int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) f();
  });
  worker.join();
  return entered;
}

sockaddr_in Endpoint(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

std::string Dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

struct Datagram {
  std::string bytes;
  sockaddr_in from{};
};

// Waits up to timeout for one datagram; a timeout, a poll error or a recvfrom error all give
// nullopt. 64 KiB holds any UDP payload.
std::optional<Datagram> ReceiveOne(int fd, std::chrono::milliseconds timeout) {
  pollfd wait{fd, POLLIN, 0};
  if (poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[65536];
  Datagram d;
  socklen_t length = sizeof d.from;
  ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&d.from), &length);
  if (n < 0) return std::nullopt;
  d.bytes.assign(buffer, static_cast<size_t>(n));
  return d;
}

// The documents of one datagram, each parsed on its own.
struct ServerInfo {
  std::string ipAddress, port, computerName;
};
// Splits at each "<?xml", each part running up to the next one, so "<?xml A<?xml B" gives two
// parts. A part that fails to parse or lacks HM/ServerInfo clears allParsed, and the loop goes on.
// A missing attribute becomes "?". A message with no "<?xml" gives an empty list with allParsed
// true.
std::vector<ServerInfo> ParseDocuments(const std::string& message, bool* allParsed) {
  std::vector<ServerInfo> infos;
  *allParsed = true;
  size_t start = message.find("<?xml");
  while (start != std::string::npos) {
    size_t next = message.find("<?xml", start + 1);
    std::string part = message.substr(start, next == std::string::npos ? std::string::npos : next - start);
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* info = nullptr;
    if (doc.Parse(part.c_str()) == tinyxml2::XML_SUCCESS && doc.FirstChildElement("HM") != nullptr) {
      info = doc.FirstChildElement("HM")->FirstChildElement("ServerInfo");
    }
    if (info == nullptr) {
      *allParsed = false;
    } else {
      auto attr = [&](const char* name) {
        return std::string(info->Attribute(name) ? info->Attribute(name) : "?");
      };
      infos.push_back({attr("ip_address"), attr("port"), attr("computer_name")});
    }
    start = next;
  }
  return infos;
}

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root, skipReason is set, and every test skips in SetUp.
    if (geteuid() != 0) {
      skipReason = "network namespaces need root";
      return;
    }
    RemoveStaleNamespaces();
    // Names carry the pid, so concurrent runs do not collide and RemoveStaleNamespaces can find
    // the process that owns each name.
    const std::string pid = std::to_string(getpid());
    serverNs = "lwdisc" + pid + "s";
    phoneNs = "lwdisc" + pid + "p";
    const std::string serverIf = "ld" + pid + "s", phoneIf = "ld" + pid + "p";
    const std::vector<std::string> steps = {
        "ip netns add " + serverNs,
        "ip netns add " + phoneNs,
        "ip link add " + serverIf + " netns " + serverNs + " type veth peer name " + phoneIf + " netns " +
            phoneNs,
        "ip -n " + serverNs + " addr add " + kServerAddress + "/24 dev " + serverIf,
        "ip -n " + phoneNs + " addr add " + kPhoneAddress + "/24 dev " + phoneIf,
        "ip -n " + phoneNs + " addr add " + kPhoneSecondAddress + "/24 dev " + phoneIf,
        "ip -n " + serverNs + " link set " + serverIf + " up",
        "ip -n " + phoneNs + " link set " + phoneIf + " up",
        // Multicast leaves by the route for the group, as on a LAN host.
        "ip -n " + serverNs + " route add 224.0.0.0/4 dev " + serverIf,
        "ip -n " + phoneNs + " route add 224.0.0.0/4 dev " + phoneIf,
    };
    // Saved before the steps, so the two-address test can add an address to this interface.
    serverInterface = serverIf;
    for (const auto& step : steps) {
      if (RunCommand(step) != 0) {
        skipReason = "cannot set up network namespaces: " + step;
        // A failed step removes whichever namespaces were named, and the suite then skips.
        TearDownTestSuite();
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    // Names are cleared, so a second call deletes nothing.
    if (!serverNs.empty()) RunCommand("ip netns del " + serverNs);
    if (!phoneNs.empty()) RunCommand("ip netns del " + phoneNs);
    serverNs.clear();
    phoneNs.clear();
  }

  // Namespaces left by a run that crashed: their process is gone.
  static void RemoveStaleNamespaces() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      std::string name = entry.path().filename();
      // Names look like lwdisc<pid>s or lwdisc<pid>p; the length of at least 8 leaves room for one
      // digit, and the substring drops the prefix and the last character: "lwdisc1234s" gives
      // "1234".
      if (name.rfind("lwdisc", 0) != 0 || name.size() < 8) continue;
      std::string pid = name.substr(6, name.size() - 7);
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // Signal 0 only checks that the process exists; ESRCH means it is gone, while EPERM (alive
      // under another user) keeps the namespace.
      if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) RunCommand("ip netns del " + name);
    }
  }

  void SetUp() override {
    // Settings are cleared so values such as HttpPort from another test do not carry over, and the
    // sink collects every discovery log line into log.
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    Settings::Instance().Clear();
    SetDiscoveryLogSink([this](const std::string& text) { log.Lock()->push_back(text); });
  }

  void TearDown() override {
    // The service is destroyed while the sink still points at this fixture's log, so any lines
    // logged during destruction are kept; the sockets are closed after that.
    service.reset();
    SetDiscoveryLogSink({});
    Settings::Instance().Clear();
    for (int fd : sockets) close(fd);
  }

  // A socket stays in the namespace it was created in, so it is made on the namespace thread;
  // every fd is recorded so TearDown closes it.
  int Socket(const std::string& netns, int type = SOCK_DGRAM, int protocol = 0) {
    int fd = -1;
    EXPECT_TRUE(InNetns(netns, [&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol); }));
    EXPECT_GE(fd, 0);
    if (fd >= 0) sockets.push_back(fd);
    return fd;
  }

  // A socket on the announcement port that has joined the group.
  int GroupListener(const std::string& netns, const char* interfaceAddress) {
    int fd = Socket(netns);
    int one = 1;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in local = Endpoint("0.0.0.0", kDiscoveryAnnouncePort);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ip_mreq membership{};
    inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
    // Joins the discovery group on the interface that has the given address.
    inet_pton(AF_INET, interfaceAddress, &membership.imr_interface);
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0) << errno;
    return fd;
  }

  // A phone socket bound to one of the phone's addresses.
  int PhoneSocket(const char* address) {
    int fd = Socket(phoneNs);
    // Port 0 lets the kernel pick one; the fixed address chooses which phone address the datagrams
    // come from.
    sockaddr_in local = Endpoint(address, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    return fd;
  }

  static void SendTo(int fd, const std::string& bytes, const char* address, uint16_t port) {
    sockaddr_in to = Endpoint(address, port);
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()))
        << errno;
  }

  // Starts the service inside the server namespace once the server's
  // addresses are visible there, so the message names all of them.
  void StartServer(const std::vector<std::string>& expectedAddresses) {
    // Polls every 50 ms for up to 10 s until ListIpv4Addresses equals the expected list, in order;
    // on timeout it goes on anyway. StartDiscovery also runs in the namespace, so the service's
    // sockets live there.
    ASSERT_TRUE(InNetns(serverNs, [&] {
      auto deadline = Clock::now() + 10s;
      while (ListIpv4Addresses() != expectedAddresses && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    }));
    service = std::make_unique<DiscoveryService>();
    int rc = -1;
    ASSERT_TRUE(InNetns(serverNs, [&] { rc = service->StartDiscovery(); }));
    ASSERT_EQ(rc, 0);
  }

  // The datagram's documents, checked to be complete.
  static std::vector<ServerInfo> Documents(const Datagram& d) {
    bool allParsed = false;
    auto infos = ParseDocuments(d.bytes, &allParsed);
    EXPECT_TRUE(allParsed) << d.bytes;
    return infos;
  }

  // Returns a copy taken under the lock.
  std::vector<std::string> LogLines() { return *log.Lock(); }
  int CountLog(const std::string& text) {
    int n = 0;
    for (const auto& line : LogLines()) n += line == text ? 1 : 0;
    return n;
  }

  static std::string ExpectedComputerName() {
    std::string name;
    GetComputerName(&name);
    return name;
  }

  // Inline statics shared by every test in the suite, set once by SetUpTestSuite.
  static inline std::string skipReason;
  static inline std::string serverNs, phoneNs, serverInterface;
  std::unique_ptr<DiscoveryService> service;
  Guarded<std::vector<std::string>> log;
  std::vector<int> sockets;
};

TEST_F(DiscoveryNetnsTest, AnnouncesTheServerAddressToTheGroupButNotToItself) {
  int phone = GroupListener(phoneNs, kPhoneAddress);
  int serverSide = GroupListener(serverNs, kServerAddress);
  StartServer({kServerAddress});

  // 15 s matches the announcement interval shown in the log.
  auto announcement = ReceiveOne(phone, 15s);
  ASSERT_TRUE(announcement.has_value()) << "no announcement within 15 s";
  EXPECT_EQ(Dotted(announcement->from), kServerAddress);
  auto infos = Documents(*announcement);
  ASSERT_EQ(infos.size(), 1u) << announcement->bytes;
  EXPECT_EQ(infos[0].ipAddress, kServerAddress);
  EXPECT_EQ(infos[0].port, "8080");
  EXPECT_EQ(infos[0].computerName, ExpectedComputerName());
  // The datagram is exactly the service's message.
  EXPECT_EQ(announcement->bytes, service->Message());

  // Multicast loopback is off: the server's own host never hears it.
  EXPECT_FALSE(ReceiveOne(serverSide, 1s).has_value());

  auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  // The first two log lines give the group, ports, TTL and interval for announcing and for
  // listening.
  EXPECT_EQ(lines[0],
            "Sending IP address in UDP multicast approach : 239.254.1.2, Port:7125, IP TTL:2, Interval:15\n");
  EXPECT_EQ(lines[1],
            "Listening request(s) for the IP address of this host : 239.254.1.2, Port:7126, IP TTL:2, "
            "Interval:15\n\n");
  // This announcement was logged exactly once.
  EXPECT_EQ(CountLog("[RunMulticastingThread] Sent XML Doc:\n==========\n" + announcement->bytes +
                     "==========\nto: 239.254.1.2:7125\n\n"),
            1);
}

TEST_F(DiscoveryNetnsTest, TwoAddressesShareOneDatagramAndTheConfiguredHttpPort) {
  // Adds the second address inside the server namespace before the service starts, so both
  // addresses appear.
  ASSERT_EQ(
      RunCommand("ip -n " + serverNs + " addr add " + kServerSecondAddress + "/24 dev " + serverInterface),
      0);
  // The configured HttpPort, 8091, replaces the 8080 that the first test expects.
  Settings::Instance().Set("HttpPort", "8091");
  int phone = GroupListener(phoneNs, kPhoneAddress);
  StartServer({kServerAddress, kServerSecondAddress});

  auto announcement = ReceiveOne(phone, 15s);
  // The address is removed before any assertion, so a failed assertion cannot leave it for later
  // tests.
  RunCommand("ip -n " + serverNs + " addr del " + kServerSecondAddress + "/24 dev " + serverInterface);
  ASSERT_TRUE(announcement.has_value());
  auto infos = Documents(*announcement);
  ASSERT_EQ(infos.size(), 2u) << announcement->bytes;
  EXPECT_EQ(infos[0].ipAddress, kServerAddress);
  EXPECT_EQ(infos[1].ipAddress, kServerSecondAddress);
  EXPECT_EQ(infos[0].port, "8091");
  EXPECT_EQ(infos[1].port, "8091");
}

TEST_F(DiscoveryNetnsTest, AnswersEveryRequestAndOutlivesBadDatagrams) {
  StartServer({kServerAddress});
  int phone = PhoneSocket(kPhoneAddress);
  sockaddr_in phoneLocal{};
  socklen_t length = sizeof phoneLocal;
  ASSERT_EQ(getsockname(phone, reinterpret_cast<sockaddr*>(&phoneLocal), &length), 0);

  auto expectAnswer = [&](const char* what) {
    auto answer = ReceiveOne(phone, 3s);
    ASSERT_TRUE(answer.has_value()) << what;
    EXPECT_EQ(Dotted(answer->from), kServerAddress) << what;
    // Answers come from the request port itself.
    EXPECT_EQ(ntohs(answer->from.sin_port), kDiscoveryRequestPort) << what;
    EXPECT_EQ(answer->bytes, service->Message()) << what;
  };

  SendTo(phone, "?", kServerAddress, kDiscoveryRequestPort);
  expectAnswer("direct request");
  SendTo(phone, "anything at all", kDiscoveryGroup, kDiscoveryRequestPort);
  expectAnswer("request to the group");
  // Both requests, the direct one and the one to the group, are logged with the phone's address.
  EXPECT_EQ(CountLog(std::string("[RunListeningThread] received request from: ") + kPhoneAddress + "\n"), 2);

  // An empty datagram, one longer than the receive buffer, and one whose
  // claimed source port cannot be answered.
  SendTo(phone, "", kServerAddress, kDiscoveryRequestPort);
  SendTo(phone, std::string(1400, 'x'), kServerAddress, kDiscoveryRequestPort);
  // A raw UDP socket lets the datagram carry a header with source port 0; uh_ulen is 8 + 1 = 9 for
  // the header and the single "?".
  int raw = Socket(phoneNs, SOCK_RAW, IPPROTO_UDP);
  udphdr header{};
  header.uh_sport = 0;
  header.uh_dport = htons(kDiscoveryRequestPort);
  header.uh_ulen = htons(sizeof header + 1);
  std::string portZero(reinterpret_cast<const char*>(&header), sizeof header);
  portZero += "?";
  SendTo(raw, portZero, kServerAddress, 0);

  SendTo(phone, "still there?", kServerAddress, kDiscoveryRequestPort);
  expectAnswer("request after the bad datagrams");
  // 300 ms of silence shows that none of the three bad datagrams got an answer.
  EXPECT_FALSE(ReceiveOne(phone, 300ms).has_value()) << "a bad datagram was answered";

  // Of the three bad datagrams, two log the generic error and one a failed send, and the listener
  // never leaves its loop.
  EXPECT_EQ(CountLog("[RunListeningThread] uh oh - something went wrong!\n"), 2);
  EXPECT_EQ(CountLog("[RunListeningThread] error occurred while sending response!\n"), 1);
  EXPECT_EQ(CountLog("Leaving RunListeningThread()...\n"), 0);
}

TEST_F(DiscoveryNetnsTest, FloodFromOneSenderIsLimitedWhileAnotherIsAnswered) {
  StartServer({kServerAddress});
  int flooder = PhoneSocket(kPhoneAddress);
  int other = PhoneSocket(kPhoneSecondAddress);

  auto floodStart = Clock::now();
  // 1000 requests, sent back to back.
  for (int i = 0; i < 1000; ++i) SendTo(flooder, "?", kServerAddress, kDiscoveryRequestPort);
  // The flood can fill the listener's socket buffer, where the kernel drops
  // whatever else arrives; a phone asks again, as this one does.
  std::optional<Datagram> otherAnswer;
  // Up to ten tries of 200 ms each.
  for (int attempt = 0; attempt < 10 && !otherAnswer; ++attempt) {
    SendTo(other, "?", kServerAddress, kDiscoveryRequestPort);
    otherAnswer = ReceiveOne(other, 200ms);
  }
  ASSERT_TRUE(otherAnswer.has_value()) << "the second sender was not answered";
  EXPECT_EQ(otherAnswer->bytes, service->Message());

  int answers = 0;
  while (ReceiveOne(flooder, 500ms).has_value()) ++answers;
  double seconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
  // The limit is burst plus the per-second rate times the elapsed time, truncated when compared.
  double allowed = SenderRateLimiter::kDefaultBurst + SenderRateLimiter::kDefaultPerSecond * seconds;
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, static_cast<int>(allowed)) << "within " << seconds << " s";
}

TEST_F(DiscoveryNetnsTest, StopEndsBothThreadsAtOnceAndClosesTheSockets) {
  int phone = GroupListener(phoneNs, kPhoneAddress);
  StartServer({kServerAddress});
  // The announcer is now in its 15-second pause and the listener waiting.
  ASSERT_TRUE(ReceiveOne(phone, 15s).has_value());
  // A short wait so both threads are settled in their waits before the stop.
  std::this_thread::sleep_for(200ms);

  auto before = Clock::now();
  service->StopDiscovery();
  auto took = Clock::now() - before;
  // Stopping takes less than 5 s, although the announcer's pause is 15 s.
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";

  auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  // The last log line says every child thread has finished.
  EXPECT_EQ(lines.back(), "[In CtrlHandler()] All child threads are finished executing.\n");
  EXPECT_EQ(CountLog("Leaving RunMulticastingThread()...\n"), 1);
  EXPECT_EQ(CountLog("Leaving RunListeningThread()...\n"), 1);
  // Both sockets report -1 after the stop.
  EXPECT_EQ(service->AnnounceSocketFd(), -1);
  EXPECT_EQ(service->ListenSocketFd(), -1);

  // The request port is free again, which it is not while the listener's
  // socket stays open.
  int probe = Socket(serverNs);
  sockaddr_in local = Endpoint("0.0.0.0", kDiscoveryRequestPort);
  // The bind works only if nothing in the server namespace still holds the request port.
  EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << errno;
}

}  // namespace
}  // namespace lw
