// The ServerInfo message that discovery sends: one small XML document per
// local IPv4 address, naming the address, the HTTP port and the computer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLPrinter;
}

namespace lw {

constexpr size_t kDiscoveryMessageBufferSize = 1024;
// The longest message copied into the buffer; the rest of a longer text is cut.
constexpr size_t kDiscoveryMessageMaxLength = kDiscoveryMessageBufferSize - 2;
constexpr int kDefaultAnnouncedHttpPort = 8080;

// Every IPv4 unicast address of every adapter that is up, in adapter order
// and the adapter's own order; duplicates kept. Empty when the adapter
// query fails.
std::vector<std::string> ListIpv4Addresses();

// The HTTP port the command server listens on: the "HttpPort" setting,
// 8080 when it is unset or not a port number.
int AnnouncedHttpPort();

// Prints one document (declaration, HM, ServerInfo) for the address into
// the shared printer.
void PrintServerInfo(tinyxml2::XMLPrinter& printer, const std::string& address);

// Fills the buffer with the documents of all addresses, cut to at most
// kDiscoveryMessageMaxLength bytes and terminated.
void BuildServerInfoMessage(std::span<char, kDiscoveryMessageBufferSize> buffer);

}  // namespace lw
