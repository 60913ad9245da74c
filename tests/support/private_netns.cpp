/*
 * Unshares the network namespace, then sets IFF_UP on the new namespace's lo through SIOCGIFFLAGS
 * and SIOCSIFFLAGS on a throwaway UDP socket. When why is given, it receives the step that failed
 * together with strerror(errno).
 */
#include "support/private_netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw {

bool EnterPrivateNetworkNamespace(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so setting IFF_UP leaves the other flags as they were.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok && why) *why = std::string("bringing lo up: ") + std::strerror(errno);
  close(fd);
  return ok;
}

}  // namespace lw
