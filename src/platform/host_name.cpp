/*
 * Reads the host name from gethostname or an installed test source and cuts it at the first dot.
 * The source is copied under its lock and called outside it.
 */
#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace lw {
namespace {

std::mutex sourceLock;
HostNameSource& Source() {
  static HostNameSource source;
  return source;
}

bool SystemHostName(std::string* name) {
  char buffer[HOST_NAME_MAX + 1] = {};
  // One byte is held back, so the name stays zero-terminated even if gethostname fills the buffer.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return false;
  *name = buffer;
  return true;
}

}  // namespace

std::string ShortComputerName(const std::string& hostName) { return hostName.substr(0, hostName.find('.')); }

bool GetComputerName(std::string* name) {
  name->clear();
  HostNameSource source;
  {
    std::lock_guard<std::mutex> lock(sourceLock);
    source = Source();
  }
  std::string full;
  if (!(source ? source(&full) : SystemHostName(&full))) return false;
  *name = ShortComputerName(full);
  return true;
}

void SetHostNameSource(HostNameSource source) {
  std::lock_guard<std::mutex> lock(sourceLock);
  Source() = std::move(source);
}

}  // namespace lw
