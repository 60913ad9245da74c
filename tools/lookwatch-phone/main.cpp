// lookwatch-phone: what the phone app does, on the command line.
//
//   lookwatch-phone [--server HOST] [--port N] [--timeout SECONDS] COMMAND ...
//
// Exit codes: 0 done, 1 usage, 2 server not reachable, 3 refused by the
// server (not 200, or a calibration that ended unfinished), 4 an answer that
// is not what the protocol promises.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "phone_client.h"

namespace {

using phone::Attr;
using phone::Attributes;
using phone::HttpAnswer;
using phone::PhoneClient;

constexpr int kExitUsage = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitRefused = 3;
constexpr int kExitBadAnswer = 4;

// Goes to stderr; --help uses it with exit 0 and bad usage with kExitUsage.
void Usage() {
  std::fputs(
      "usage: lookwatch-phone [--server HOST] [--port N] [--timeout SECONDS] COMMAND\n"
      "commands:\n"
      "  discover [--wait SECONDS] [--no-group]   ask port 7126 (and the group 239.254.1.2) who serves\n"
      "  register [--id ID] [--type TYPE] [--os OS] register this phone for pushes, print the relay login\n"
      "  hardware                                 the hardware report\n"
      "  fans                                     the fan table\n"
      "  set-rpm FAN RPM                          set a fan's target speed\n"
      "  profile NAME                             apply a fan profile, e.g. \"Silent (QORV)\"\n"
      "  calibrate                                calibrate the fans, with a progress bar\n"
      "  stop-calibrate                           cancel a calibration\n"
      "  watch [--count N]                        hardware and fans every second\n",
      stderr);
}

// Sends a command; prints a clear error and returns the exit code when the
// answer is not a 200.
int Call(const PhoneClient& client, const std::string& command, const std::string& document,
         HttpAnswer* out) {
  *out = client.Post(command, document);
  // reached is false when no HTTP answer came at all; the error text explains why.
  if (!out->reached) {
    std::fprintf(stderr, "lookwatch-phone: cannot reach the server at %s: %s\n", client.BaseUrl().c_str(),
                 out->error.c_str());
    return kExitUnreachable;
  }
  // 501 gets its own message but the same exit code as any other non-200.
  if (out->status == 501) {
    std::fprintf(stderr, "lookwatch-phone: the server does not implement \"%s\" (501 Not Implemented)\n",
                 command.c_str());
    return kExitRefused;
  }
  if (out->status != 200) {
    std::fprintf(stderr, "lookwatch-phone: \"%s\" answered HTTP %ld\n", command.c_str(), out->status);
    return kExitRefused;
  }
  return 0;
}

int PrintHardware(const std::string& body) {
  // A null result means the body could not be read as XML; an empty list prints only the header.
  auto params = phone::ElementsNamed(body, "Param");
  if (!params) {
    std::fprintf(stderr, "lookwatch-phone: the hardware report is not an XML document\n");
    return kExitBadAnswer;
  }
  std::printf("%-10s %-28s %12s %8s %8s\n", "reading", "sensor", "value", "bclk", "ratio");
  for (const Attributes& p : *params) {
    std::printf("%-10s %-28s %12s %8s %8s\n", Attr(p, "name").c_str(), Attr(p, "rep_name").c_str(),
                Attr(p, "value").c_str(), Attr(p, "bclk").c_str(), Attr(p, "ratio").c_str());
  }
  return 0;
}

int PrintFans(const std::string& body) {
  auto fans = phone::ElementsNamed(body, "FanInfo");
  if (!fans) {
    std::fprintf(stderr, "lookwatch-phone: the fan report is not an XML document\n");
    return kExitBadAnswer;
  }
  std::printf("%-4s %-8s %7s %7s %8s %6s %5s %5s %6s %6s\n", "fan", "enabled", "minRpm", "maxRpm", "current",
              "delay", "up", "down", "upUnit", "dnUnit");
  for (const Attributes& f : *fans) {
    std::printf("%-4s %-8s %7s %7s %8s %6s %5s %5s %6s %6s\n", Attr(f, "name").c_str(),
                Attr(f, "isEnabled").c_str(), Attr(f, "minRpm").c_str(), Attr(f, "maxRpm").c_str(),
                Attr(f, "currentRpm").c_str(), Attr(f, "stopDelayTime").c_str(),
                Attr(f, "sensitivityUpTime").c_str(), Attr(f, "sensitivityDownTime").c_str(),
                Attr(f, "stepUpUnit").c_str(), Attr(f, "stepDownUnit").c_str());
  }
  // The header is printed even with no fans, followed by this line.
  if (fans->empty()) std::printf("(no fans)\n");
  return 0;
}

int Discover(const std::string& host, std::vector<std::string> args) {
  double wait = 3.0;
  bool toGroup = true;
  for (size_t i = 0; i < args.size(); ++i) {
    // --wait needs a following value, so a trailing --wait falls to Usage; atof turns a non-number
    // into 0.
    if (args[i] == "--wait" && i + 1 < args.size()) {
      wait = std::atof(args[++i].c_str());
    } else if (args[i] == "--no-group") {
      toGroup = false;
    } else {
      Usage();
      return kExitUsage;
    }
  }
  std::string error;
  // Seconds to milliseconds: 2.5 becomes 2500 ms.
  auto infos =
      phone::Discover(host, toGroup, std::chrono::milliseconds(static_cast<long>(wait * 1000)), &error);
  // An error is fatal only when nobody answered; answers gathered before an error are still
  // listed.
  if (!error.empty() && infos.empty()) {
    std::fprintf(stderr, "lookwatch-phone: discovery failed: %s\n", error.c_str());
    return kExitUnreachable;
  }
  if (infos.empty()) {
    std::fprintf(stderr, "lookwatch-phone: no server answered within %.1f s\n", wait);
    return kExitUnreachable;
  }
  std::printf("%-16s %-6s %-20s %s\n", "address", "port", "computer", "answered from");
  for (const auto& info : infos) {
    std::printf("%-16s %-6s %-20s %s\n", info.ipAddress.c_str(), info.port.c_str(), info.computerName.c_str(),
                info.sender.c_str());
  }
  return 0;
}

int Register(const PhoneClient& client, std::vector<std::string> args) {
  // The pid keeps default ids of concurrent runs apart.
  std::string id = "lookwatch-phone-" + std::to_string(getpid());
  std::string type = "phone";
  std::string os = "linux";
  // Options come in pairs; a trailing odd argument is skipped here and caught below, e.g. "--id x
  // --os" sets the id and then fails the size check.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--id") {
      id = args[i + 1];
    } else if (args[i] == "--type") {
      type = args[i + 1];
    } else if (args[i] == "--os") {
      os = args[i + 1];
    } else {
      Usage();
      return kExitUsage;
    }
  }
  if (args.size() % 2 != 0) {
    Usage();
    return kExitUsage;
  }
  // Every value is escaped before it goes into the attribute.
  std::string doc = "<HM><DeviceInfo id=\"" + phone::XmlEscape(id) + "\" type=\"" + phone::XmlEscape(type) +
                    "\" os=\"" + phone::XmlEscape(os) + "\"/></HM>";
  HttpAnswer answer;
  if (int rc = Call(client, "register_device", doc, &answer)) return rc;
  auto response = phone::ElementsNamed(answer.body, "Response");
  if (!response || response->empty()) {
    std::fprintf(stderr, "lookwatch-phone: unexpected registration answer:\n%s\n", answer.body.c_str());
    return kExitBadAnswer;
  }
  // Only resultCode "0" is success.
  std::string code = Attr(response->front(), "resultCode");
  if (code != "0") {
    std::printf("registration refused: resultCode %s (the PC has no relay login)\n", code.c_str());
    return kExitRefused;
  }
  auto login = phone::ElementsNamed(answer.body, "LoginInfo");
  std::printf("registered %s\n", id.c_str());
  // The relay login is printed only when the answer carries LoginInfo.
  if (login && !login->empty()) {
    std::printf("relay id: %s\nrelay password: %s\n", Attr(login->front(), "id").c_str(),
                Attr(login->front(), "password").c_str());
  }
  return 0;
}

int Progress(const PhoneClient& client, int* progress) {
  HttpAnswer answer;
  if (int rc = Call(client, "query_fan_calibration_progress", {}, &answer)) return rc;
  auto cal = phone::ElementsNamed(answer.body, "FanCalibration");
  if (!cal || cal->empty()) {
    std::fprintf(stderr, "lookwatch-phone: unexpected progress answer:\n%s\n", answer.body.c_str());
    return kExitBadAnswer;
  }
  *progress = std::atoi(Attr(cal->front(), "progress").c_str());
  return 0;
}

int Calibrate(const PhoneClient& client) {
  HttpAnswer answer;
  if (int rc = Call(client, "calibrate_fans", {}, &answer)) return rc;
  // On a terminal the bar is redrawn in place with \r; otherwise each change gets its own line.
  bool tty = isatty(STDOUT_FILENO);
  int progress = 0;
  int last = -1;
  int highest = 0;
  for (;;) {
    if (int rc = Progress(client, &progress)) return rc;
    if (progress != last) {
      // A 40-character bar: 37% gives 37 * 40 / 100 = 14 '#' and 26 '.'.
      int filled = progress * 40 / 100;
      std::printf("%scalibrating [%s%s] %3d%%%s", tty ? "\r" : "",
                  std::string(static_cast<size_t>(filled), '#').c_str(),
                  std::string(static_cast<size_t>(40 - filled), '.').c_str(), progress, tty ? "" : "\n");
      std::fflush(stdout);
      last = progress;
    }
    if (progress >= 100) break;
    // Progress only climbs while a calibration runs; it falls back to 0 when
    // one is cancelled (by any phone), fails or meets a too hot sensor, and
    // would then never reach 100.
    if (progress < highest) {
      std::printf("%s", tty ? "\n" : "");
      std::fprintf(stderr,
                   "lookwatch-phone: the calibration ended after %d%% without finishing "
                   "(cancelled, failed or stopped by a too hot sensor)\n",
                   highest);
      return kExitRefused;
    }
    // Updated each poll, so the check above compares each reading with the one before it.
    highest = progress;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (tty) std::printf("\n");
  // Once calibration reaches 100, the new fan table is printed.
  if (int rc = Call(client, "query_fan_info", {}, &answer)) return rc;
  return PrintFans(answer.body);
}

int Watch(const PhoneClient& client, std::vector<std::string> args) {
  long count = -1;
  // Only "--count N" is accepted; a negative N means no limit, and 0 runs no rounds.
  if (args.size() == 2 && args[0] == "--count") {
    count = std::atol(args[1].c_str());
  } else if (!args.empty()) {
    Usage();
    return kExitUsage;
  }
  bool tty = isatty(STDOUT_FILENO);
  for (long round = 0; count < 0 || round < count; ++round) {
    HttpAnswer hw;
    HttpAnswer fans;
    if (int rc = Call(client, "hm_params", {}, &hw)) return rc;
    if (int rc = Call(client, "query_fan_info", {}, &fans)) return rc;
    // ANSI cursor-home and clear-screen, sent only to a terminal.
    if (tty) std::printf("\033[H\033[2J");
    if (int rc = PrintHardware(hw.body)) return rc;
    std::printf("\n");
    if (int rc = PrintFans(fans.body)) return rc;
    std::printf("\n");
    std::fflush(stdout);
    // No sleep after the last round of a bounded watch.
    if (count < 0 || round + 1 < count) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8080;
  double timeout = 120.0;  // a stop of a calibration waits for the library
  int i = 1;
  // Options come before the command: the first argument not starting with '-' is the command, and
  // each option takes the next argument as its value.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      Usage();
      return kExitUsage;
    }
    if (opt == "--server") {
      host = argv[++i];
    } else if (opt == "--port") {
      // atoi gives 0 for a non-numeric port.
      port = std::atoi(argv[++i]);
    } else if (opt == "--timeout") {
      timeout = std::atof(argv[++i]);
    } else {
      Usage();
      return kExitUsage;
    }
  }
  if (i >= argc) {
    Usage();
    return kExitUsage;
  }
  std::string command = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  // Seconds to milliseconds: the default 120 becomes 120000 ms.
  PhoneClient client(host, port, std::chrono::milliseconds(static_cast<long>(timeout * 1000)));
  HttpAnswer answer;

  // Discovery uses the host but not the port or the timeout.
  if (command == "discover") return Discover(host, args);
  if (command == "register") return Register(client, args);
  // A known command with the wrong number of arguments falls through to Usage at the end.
  if (command == "hardware" && args.empty()) {
    if (int rc = Call(client, "hm_params", {}, &answer)) return rc;
    return PrintHardware(answer.body);
  }
  if (command == "fans" && args.empty()) {
    if (int rc = Call(client, "query_fan_info", {}, &answer)) return rc;
    return PrintFans(answer.body);
  }
  if (command == "set-rpm" && args.size() == 2) {
    std::string doc = "<HM><FanGroup><FanInfo name=\"" + phone::XmlEscape(args[0]) + "\" setValue=\"" +
                      phone::XmlEscape(args[1]) + "\"/></FanGroup></HM>";
    if (int rc = Call(client, "set_fan_rpm", doc, &answer)) return rc;
    return PrintFans(answer.body);
  }
  if (command == "profile" && args.size() == 1) {
    std::string doc = "<HM><FanProfile name=\"" + phone::XmlEscape(args[0]) + "\"/></HM>";
    if (int rc = Call(client, "set_fan_profile", doc, &answer)) return rc;
    return PrintFans(answer.body);
  }
  if (command == "calibrate" && args.empty()) return Calibrate(client);
  if (command == "stop-calibrate" && args.empty()) {
    // The progress queried after the stop tells where the calibration ended.
    if (int rc = Call(client, "stop_calibrate_fans", {}, &answer)) return rc;
    int progress = 0;
    if (int rc = Progress(client, &progress)) return rc;
    std::printf("calibration stopped at %d%%\n", progress);
    return 0;
  }
  if (command == "watch") return Watch(client, args);
  Usage();
  return kExitUsage;
}
