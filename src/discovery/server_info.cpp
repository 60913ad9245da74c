/*
 * Builds the discovery message. For each IPv4 address of an operational adapter, it prints a
 * complete XML document: an HM root with one ServerInfo element carrying that address, the
 * announced HTTP port and the computer name. All documents go one after another into one printer.
 * The text is then truncated and NUL-terminated into the fixed message buffer.
 */
#include "discovery/server_info.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstring>

#include "platform/adapters_addresses.h"
#include "platform/host_name.h"
#include "platform/settings.h"
#include "platform/win_types.h"

namespace lw {

std::vector<std::string> ListIpv4Addresses() {
  std::vector<std::string> addresses;
  std::vector<AdapterAddresses> adapters;
  // An enumeration failure yields no addresses, and so an empty message.
  if (GetAdaptersAddresses(&adapters) != ERROR_SUCCESS) return addresses;
  for (const auto& adapter : adapters) {
    if (!adapter.operUp) continue;
    for (const auto& unicast : adapter.unicast) {
      if (unicast.family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &unicast.v4, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
  }
  return addresses;
}

int AnnouncedHttpPort() {
  // Out-of-range settings such as 0 or 70000 fall back to the default.
  int64_t port = Settings::Instance().GetInt("HttpPort", kDefaultAnnouncedHttpPort);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : kDefaultAnnouncedHttpPort;
}

void PrintServerInfo(tinyxml2::XMLPrinter& printer, const std::string& address) {
  // An unreadable name is announced as an empty one: the phone still learns
  // the address and port, which is what it needs to connect.
  std::string computerName;
  GetComputerName(&computerName);

  tinyxml2::XMLDocument doc;
  // Each call adds its own declaration, so two addresses give two complete documents back to back.
  doc.InsertEndChild(doc.NewDeclaration());
  tinyxml2::XMLElement* root = doc.NewElement("HM");
  doc.InsertEndChild(root);
  tinyxml2::XMLElement* info = doc.NewElement("ServerInfo");
  info->SetAttribute("ip_address", address.c_str());
  info->SetAttribute("port", std::to_string(AnnouncedHttpPort()).c_str());
  info->SetAttribute("computer_name", computerName.c_str());
  root->InsertEndChild(info);
  doc.Print(&printer);
}

void BuildServerInfoMessage(std::span<char, kDiscoveryMessageBufferSize> buffer) {
  tinyxml2::XMLPrinter printer;
  for (const auto& address : ListIpv4Addresses()) PrintServerInfo(printer, address);
  const char* text = printer.CStr();
  // Cutting at the maximum length can end the text mid-document. The terminator written at index
  // length needs the buffer to hold one character more than that maximum.
  size_t length = std::min(std::strlen(text), kDiscoveryMessageMaxLength);
  std::memcpy(buffer.data(), text, length);
  buffer[length] = '\0';
}

}  // namespace lw
