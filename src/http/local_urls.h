// The addresses and URLs the server listens on, and its root folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lw {

// "127.0.0.1" first, then the first IPv4 address of every adapter that has
// one (not "0.0.0.0"), in adapter order. Prints a description of every
// adapter to standard output while it walks them.
std::vector<std::string> EnumerateLocalAddresses();

// "http://<address>:<port>/" for every local address, each address once:
// a duplicate would fail the second registration and with it the whole
// listener. The port is the setting "HttpPort" (default 8080) when not given.
std::vector<std::string> GetLocalUrls();
std::vector<std::string> GetLocalUrls(int port);

// The setting "HttpPort" (default 8080).
int HttpPortSetting();

// The data folder followed by "TempFile"; temporary request files live in
// its folder "TempFiles".
std::filesystem::path GetServerRootFolder();

// The only folder GET serves files from: "www" in the data folder.
std::filesystem::path GetPublicFolder();

}  // namespace lw
