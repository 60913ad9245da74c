// Which D-Bus bus the server and our board components use: "session"
// (DBUS_SESSION_BUS_ADDRESS, the private bus of scripts/run and the tests),
// "system", or a bus address such as "unix:path=/run/x". Set once at
// start-up from --bus; default "session".
#pragma once

#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace lw {

void SetBusChoice(const std::string& choice);
std::string BusChoice();

// A new connection to the chosen bus, optionally requesting a well-known
// name. Returns nullptr (never throws) when the bus cannot be reached; the
// reason goes to *error when given.
std::unique_ptr<sdbus::IConnection> OpenBusConnection(const std::string& wellKnownName = {},
                                                      std::string* error = nullptr);

}  // namespace lw
