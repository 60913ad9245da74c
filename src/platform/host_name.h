// The computer's name, the counterpart of the short (NetBIOS) computer name:
// the host name up to its first dot. Text crosses the server as UTF-8 bytes,
// widened byte by byte and narrowed back by low byte, so the bytes the
// kernel holds are the bytes callers get.
#pragma once

#include <functional>
#include <string>

namespace lw {

// False when the name cannot be read; *name is then empty.
bool GetComputerName(std::string* name);

// The short name of a full host name: everything before the first dot.
std::string ShortComputerName(const std::string& hostName);

// Replaces where the host name comes from (tests); an empty function
// restores gethostname(). The source gives the full host name.
using HostNameSource = std::function<bool(std::string*)>;
void SetHostNameSource(HostNameSource source);

}  // namespace lw
