// The relay web service as the companion plays it: accounts kept in a file
// of the data folder (salted PBKDF2 hashes, never the passwords), the
// fallback account from the settings, service areas, registration after a
// service area of the fallback account, login and logout. Every answer is
// written to the answer file before the request returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log_file.h"

namespace relayws {

// "Result" values besides 0.
constexpr int kResultRefused = 6;       // unknown account or wrong password
constexpr int kResultNotAllowed = 7;    // registration without a fallback service area
constexpr int kResultBadRequest = 8;    // empty or unstorable account
constexpr int kResultExists = 9;        // registered before with another password
constexpr int kResultStoreFailed = 10;  // the account store cannot be written
constexpr int kResultUnknownRequest = 11;

struct ServiceConfig {
  std::filesystem::path dataFolder;  // answer file and account store
  std::filesystem::path logFile;
  std::string fallbackUser;
  std::string fallbackPassword;
  std::vector<std::string> relays;
  std::vector<std::string> stuns;
  std::vector<std::string> turns;
};

class RelayService {
 public:
  explicit RelayService(ServiceConfig config);

  // WM_COPYDATA with its code and bytes; returns the message's result.
  int64_t OnCopyData(uint64_t code, const std::vector<uint8_t>& bytes);
  // A plain message.
  int64_t OnMessage(uint32_t msg, uint64_t wparam, int64_t lparam);

  std::filesystem::path AnswerFile() const;
  std::filesystem::path AccountFile() const;

 private:
  int ServiceArea(const std::string& user, const std::string& password);
  int Register(const std::string& user, const std::string& password);
  int Login(const std::string& user, const std::string& password);
  int Logout();
  bool CheckAccount(const std::string& user, const std::string& password, std::string* deviceId) const;
  // Writes "Result" (and the login answer) in one atomic rewrite; dropLogin
  // removes the device keys of an earlier login.
  void Answer(int result, bool loggedIn, bool dropLogin, const std::string& deviceId = {});

  ServiceConfig config_;
  lw::LogFile log_;
  bool fallbackArea_ = false;  // the last service area was the fallback account's
};

// Texts compare in constant time (passwords).
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace relayws
