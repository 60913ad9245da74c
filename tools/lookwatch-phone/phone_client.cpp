/*
 * Implements the phone side of the protocol: PhoneClient posts XML command documents to host:port
 * over HTTP with libcurl and hands back the status, body or transport error. Discover sends a
 * one-byte UDP request to a host, to the multicast group or to both on port 7126, then gathers
 * replies until its wait runs out. ParseServerInfo splits each datagram into XML documents, and
 * ElementsNamed and Attr pull out the ServerInfo attributes. Discover drops replies that repeat an
 * address, port and name. XmlEscape serves callers that build argument documents.
 */
#include "phone_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace phone {
namespace {

// Port asked on both the host and the group; replies arrive on the ephemeral port the first sendto
// bound, so they are read from the same socket.
constexpr int kRequestPort = 7126;
constexpr const char* kGroup = "239.254.1.2";

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA; returning
// the full byte count tells libcurl the chunk was taken, and anything less would abort the
// transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Owns one IPv4 UDP descriptor and closes it at scope exit; copying is deleted so it is closed
// once. fd() is negative when socket() failed, and callers must check it.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends the single byte '?' to host:port. Host must be a dotted IPv4 literal because inet_pton
// resolves no names; on failure the message goes to *error and the result is false.
bool SendTo(int fd, const std::string& host, int port, std::string* error) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return false;
  }
  const char request = '?';
  if (sendto(fd, &request, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) {
    *error = "cannot send to " + host + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

PhoneClient::PhoneClient(std::string host, int port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

std::string PhoneClient::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_) + "/"; }

// Each call creates and frees its own easy handle, so no state carries between requests. reached
// is true whenever any HTTP response arrived, even with a 404 or 500 status; only transport
// failures such as a timeout or a refused connection fill error.
HttpAnswer PhoneClient::Post(const std::string& command, const std::string& document) const {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.error = "cannot create an HTTP handle";
    return answer;
  }
  std::string url = BaseUrl() + command;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  // An empty Expect header stops libcurl from sending Expect: 100-continue on larger bodies and
  // pausing for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl reads the body from this pointer during perform, so document must outlive the call;
  // the explicit size lets a body contain NUL bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, document.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(document.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // The limit covers the whole transfer, connecting included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps libcurl from using signals for its timeouts, which matters in threaded programs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    answer.reached = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// The root element is matched too. Children are pushed last to first, so they pop in document
// order: for <a><b/><c/></a> the stack gets c then b, and b is visited first.
std::optional<std::vector<Attributes>> ElementsNamed(const std::string& xml, const std::string& element) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  std::vector<Attributes> found;
  // Depth-first over the whole tree: the answers are small.
  std::vector<const tinyxml2::XMLElement*> stack;
  for (auto* e = doc.LastChildElement(); e; e = e->PreviousSiblingElement()) stack.push_back(e);
  while (!stack.empty()) {
    const tinyxml2::XMLElement* e = stack.back();
    stack.pop_back();
    if (element == e->Name()) {
      Attributes attrs;
      for (auto* a = e->FirstAttribute(); a; a = a->Next()) attrs.emplace_back(a->Name(), a->Value());
      found.push_back(std::move(attrs));
    }
    for (auto* c = e->LastChildElement(); c; c = c->PreviousSiblingElement()) stack.push_back(c);
  }
  return found;
}

// First attribute named name wins; an absent attribute and an empty one both give an empty string.
std::string Attr(const Attributes& attrs, const std::string& name) {
  for (const auto& [k, v] : attrs) {
    if (k == name) return v;
  }
  return {};
}

// Only the five XML special characters are replaced; every other byte, control characters
// included, passes unchanged.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<ServerInfo> ParseServerInfo(const std::string& datagram, const std::string& sender) {
  // One datagram may hold several complete documents, one per address.
  std::vector<ServerInfo> infos;
  // Every "<?xml" opens a new piece that runs to the next one or to the end; text before the first
  // is ignored, and a datagram without any declaration yields no entries.
  const std::string declaration = "<?xml";
  size_t start = datagram.find(declaration);
  while (start != std::string::npos) {
    size_t next = datagram.find(declaration, start + declaration.size());
    std::string one = datagram.substr(start, next == std::string::npos ? std::string::npos : next - start);
    // A piece that does not parse is skipped without error.
    if (auto elements = ElementsNamed(one, "ServerInfo")) {
      for (const auto& attrs : *elements) {
        infos.push_back(
            {sender, Attr(attrs, "ip_address"), Attr(attrs, "port"), Attr(attrs, "computer_name")});
      }
    }
    start = next;
  }
  return infos;
}

// Succeeds if at least one send worked; the host's send error is reported before the group's.
// error is set only when the socket fails or nothing could be sent, and an empty result otherwise
// just means no replies came back.
std::vector<ServerInfo> Discover(const std::string& host, bool toGroup, std::chrono::milliseconds wait,
                                 std::string* error) {
  std::vector<ServerInfo> infos;
  Socket sock;
  if (sock.fd() < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return infos;
  }
  std::string sendError;
  bool sent = !host.empty() && SendTo(sock.fd(), host, kRequestPort, &sendError);
  if (toGroup) {
    // setsockopt's result is not checked; a failure leaves the system's default TTL.
    unsigned char ttl = 1;  // stay on the local link
    setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    std::string groupError;
    if (SendTo(sock.fd(), kGroup, kRequestPort, &groupError)) {
      sent = true;
    } else if (sendError.empty()) {
      sendError = groupError;
    }
  }
  if (!sent) {
    *error = sendError.empty() ? "nothing to send to" : sendError;
    return infos;
  }
  std::set<std::string> seen;
  // Always listens until the deadline, however many replies arrive; each pass recomputes the
  // milliseconds left, and a poll timeout or error ends the loop.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{sock.fd(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    // A datagram longer than 2048 bytes is truncated, so its cut-off document fails to parse and
    // is dropped.
    char buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(sock.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Failed or empty reads are skipped, not treated as fatal.
    if (n <= 0) continue;
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    std::string sender = std::string(addr) + ":" + std::to_string(ntohs(from.sin_port));
    for (auto& info : ParseServerInfo(std::string(buf, static_cast<size_t>(n)), sender)) {
      // The key leaves out sender, so a server answering both the unicast and the group request is
      // listed once, with the sender of whichever reply came first.
      std::string key = info.ipAddress + "|" + info.port + "|" + info.computerName;
      if (seen.insert(key).second) infos.push_back(std::move(info));
    }
  }
  return infos;
}

}  // namespace phone
