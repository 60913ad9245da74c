/*
 * Keeps one process-wide bus choice behind a mutex and turns it into a new sd-bus connection on
 * request. OpenBusConnection reads the choice once, opens the system bus, the session bus or an
 * explicit address, and turns any sdbus::Error into a nullptr result plus an optional message.
 */
#include "platform/bus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <mutex>

namespace lw {
namespace {
std::mutex choiceMutex;
std::string& Choice() {
  static std::string choice = "session";
  return choice;
}
}  // namespace

void SetBusChoice(const std::string& choice) {
  std::lock_guard<std::mutex> lock(choiceMutex);
  // An empty choice falls back to "session", so BusChoice never returns an empty string.
  Choice() = choice.empty() ? "session" : choice;
}

std::string BusChoice() {
  std::lock_guard<std::mutex> lock(choiceMutex);
  return Choice();
}

std::unique_ptr<sdbus::IConnection> OpenBusConnection(const std::string& wellKnownName, std::string* error) {
  const std::string choice = BusChoice();
  try {
    std::unique_ptr<sdbus::IConnection> connection;
    if (choice == "system") {
      connection = sdbus::createSystemBusConnection();
    } else if (choice == "session") {
      connection = sdbus::createSessionBusConnection();
    } else {
      connection = sdbus::createSessionBusConnectionWithAddress(choice);
    }
    if (!wellKnownName.empty()) connection->requestName(wellKnownName);
    return connection;
  } catch (const sdbus::Error& e) {
    if (error) *error = e.getName() + ": " + e.getMessage();
    return nullptr;
  }
}

}  // namespace lw
