/*
 * Handles phone registration: reads id, type and os from HM > DeviceInfo in the postData field,
 * checks them, secures a relay login, stores the phone and returns a fixed XML answer carrying a
 * resultCode. Every answer is one Response element between the same head and tail, with relay
 * values escaped so they cannot break the single-quoted markup. A successful registration, new or
 * repeated, also sends the confirmation push before the answer is returned.
 */
#include "commands/device_registration.h"

#include <tinyxml2.h>

#include "alerts/push_client.h"
#include "commands/device_store.h"
#include "platform/debug_output.h"
#include "relay/relay_login_state.h"

namespace lw {
namespace {

constexpr const char* kAnswerHead = "<?xml version='1.0' encoding='UTF-8'?>\n<HM>\n<Relay>\n";
constexpr const char* kAnswerTail = "</Relay>\n</HM>";

// Attribute text between single quotes: a board string with a quote or an
// ampersand must not break the document.
std::string EscapeAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each byte is handled alone; bytes of multi-byte UTF-8 characters never match these five
  // characters and pass through unchanged, so "a'b" becomes "a&apos;b".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct DeviceArguments {
  std::string id;
  std::string type;
  std::string os;
};

DeviceArguments ReadArguments(const FormFields& formFields) {
  DeviceArguments args;
  auto it = formFields.find("postData");
  // Every failure below returns the still-empty arguments rather than an error; the store check
  // then decides their fate.
  if (it == formFields.end()) return args;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(it->second.data(), it->second.size()) != tinyxml2::XML_SUCCESS) return args;
  const tinyxml2::XMLElement* hm = doc.FirstChildElement("HM");
  const tinyxml2::XMLElement* info = hm ? hm->FirstChildElement("DeviceInfo") : nullptr;
  if (!info) return args;
  auto attr = [info](const char* name) {
    const char* v = info->Attribute(name);
    return v ? std::string(v) : std::string();
  };
  args.id = attr("id");
  args.type = attr("type");
  args.os = attr("os");
  return args;
}

}  // namespace

std::string RegistrationSuccessAnswer(const std::string& relayId, const std::string& relayPassword) {
  return std::string(kAnswerHead) + "<Response resultCode='0' />\n<LoginInfo id='" +
         EscapeAttribute(relayId) + "' password='" + EscapeAttribute(relayPassword) + "' />\n" + kAnswerTail;
}

std::string RegistrationNoLoginAnswer() {
  return std::string(kAnswerHead) + "<Response resultCode='-2' />\n" + kAnswerTail;
}

std::string RegistrationRefusedAnswer() {
  return std::string(kAnswerHead) +
         "<Response resultCode='-3' message='device id refused: control characters, square brackets, "
         "surrounding blanks and ids differing from a registered one only in letter case cannot be stored' "
         "/>\n" +
         kAnswerTail;
}

std::string RegistrationNotSavedAnswer() {
  return std::string(kAnswerHead) +
         "<Response resultCode='-4' message='the registration could not be saved' />\n" + kAnswerTail;
}

std::string RegisterDevice(const FormFields& formFields, PushSender* pushClient) {
  DeviceArguments args = ReadArguments(formFields);
  // Checked before any login work, so an id that can never be stored is refused without running
  // the login chain.
  if (!DeviceStore::CanStore(args.id, args.type, args.os)) {
    OutputDebugText("register_device: refused a device id or value that cannot be stored\n");
    return RegistrationRefusedAnswer();
  }

  RelayLogin login = RelayLoginState::Instance().CurrentLogin();
  if (!login.Available()) {
    // The chain runs once with the fallback settings and the login is read again; a second miss
    // answers resultCode -2 without storing the phone.
    RunLoginChainWithFallbackSettings();
    login = RelayLoginState::Instance().CurrentLogin();
    if (!login.Available()) return RegistrationNoLoginAnswer();
  }

  switch (DeviceStore::Instance()->AddDevice(args.id, args.type, args.os)) {
    // A repeated registration of a known id counts as success: the phone gets the login and the
    // push again.
    case AddDeviceResult::kAdded:
    case AddDeviceResult::kAlreadyRegistered:
      break;
    case AddDeviceResult::kRefused:
      OutputDebugText("register_device: refused a device id that clashes with a registered one\n");
      return RegistrationRefusedAnswer();
    case AddDeviceResult::kWriteFailed:
      OutputDebugText("register_device: CommServiceAccessInfo.ini could not be written\n");
      return RegistrationNotSavedAnswer();
  }

  // The answer is built before the push, so the returned text does not depend on the push, which
  // reports no failure.
  std::string answer = RegistrationSuccessAnswer(login.relayId, login.relayPassword);
  if (pushClient) pushClient->SendPush(args.id, kRegistrationPushTitle, kRegistrationPushContent);
  return answer;
}

}  // namespace lw
