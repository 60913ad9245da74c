// The "register_device" command: stores the phone, hands it the PC's relay
// login and confirms the registration with a push.
#pragma once

#include <string>

#include "http/request_parsing.h"

namespace lw {

class PushSender;

// Answer documents (fixed texts with single-quoted attributes).
std::string RegistrationSuccessAnswer(const std::string& relayId, const std::string& relayPassword);
std::string RegistrationNoLoginAnswer();   // resultCode '-2'
std::string RegistrationRefusedAnswer();   // resultCode '-3': the device id cannot be stored
std::string RegistrationNotSavedAnswer();  // resultCode '-4': the file could not be written

// The confirmation push.
constexpr const char* kRegistrationPushTitle = "KRO Lookwatch Server";
constexpr const char* kRegistrationPushContent = "This device is successfully registered.";

// Reads <HM><DeviceInfo id type os/></HM> from "postData" (absent, not
// parsing, or without those elements: empty values), makes sure the PC has
// a relay login (running the login chain when it has none), stores the
// phone and pushes the confirmation through pushClient (may be null). The
// answer is returned after the push has finished.
std::string RegisterDevice(const FormFields& formFields, PushSender* pushClient);

}  // namespace lw
