// The phone's side of the protocol: commands over HTTP, discovery over UDP.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace phone {

struct HttpAnswer {
  bool reached = false;  // false: no HTTP answer at all (see error)
  long status = 0;
  std::string body;
  std::string error;
};

struct ServerInfo {
  std::string sender;  // address:port the answer came from
  std::string ipAddress;
  std::string port;
  std::string computerName;
};

// One element's attributes, in document order.
using Attributes = std::vector<std::pair<std::string, std::string>>;

class PhoneClient {
 public:
  PhoneClient(std::string host, int port, std::chrono::milliseconds timeout);

  // POST /command with the argument document as the body (text/xml).
  HttpAnswer Post(const std::string& command, const std::string& document = {}) const;

  std::string BaseUrl() const;

 private:
  std::string host_;
  int port_;
  std::chrono::milliseconds timeout_;
};

// Sends one datagram to host:7126 (and to the group when asked) and collects
// the ServerInfo documents that come back within the wait.
std::vector<ServerInfo> Discover(const std::string& host, bool toGroup, std::chrono::milliseconds wait,
                                 std::string* error);

// Every ServerInfo element of a datagram that may hold several documents.
std::vector<ServerInfo> ParseServerInfo(const std::string& datagram, const std::string& sender);

// The attributes of every element named `element` below the root, in order;
// nullopt when the text is not an XML document.
std::optional<std::vector<Attributes>> ElementsNamed(const std::string& xml, const std::string& element);

std::string Attr(const Attributes& attrs, const std::string& name);

// Escapes text for an attribute value in double quotes.
std::string XmlEscape(const std::string& text);

}  // namespace phone
