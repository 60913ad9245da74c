/*
 * Plays the relay web service against files in the data folder. Each copy-data request is routed
 * by code and payload size to a handler, which decides a result, calls Answer to rewrite the
 * answer file, and has the outcome logged with control characters masked. Accounts live in an INI
 * store, one section per user holding a salt, a PBKDF2-SHA-256 hash and a device ID. A
 * registration succeeds only right after a service area that proved the fallback account;
 * fallbackArea_ carries that between the two calls.
 */
#include "relay_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/ini_file.h"
#include "relay/relay_client.h"

namespace relayws {
namespace {

constexpr const char* kAccountFile = "RelayWSAccounts.ini";
constexpr int kHashIterations = 20000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Two lowercase digits per byte, high nibble first, so {0xA5, 0x07} gives "a507".
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return {};
  return Hex(buf.data(), buf.size());
}

// The salt goes in as the bytes of its hex text, not decoded, so the stored Salt string must come
// back exactly; the result is 64 hex digits, or empty when the derivation fails.
std::string HashPassword(const std::string& password, const std::string& saltHex) {
  uint8_t out[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(saltHex.data()),
                        static_cast<int>(saltHex.size()), kHashIterations, EVP_sha256(), sizeof out,
                        out) != 1) {
    return {};
  }
  return Hex(out, sizeof out);
}

// Names from requests go into the log; control characters would forge lines.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Bytes below 0x20 and DEL become '?', so "a\nb" logs as "a?b"; bytes of 0x80 and above pass
    // unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

bool SameSecret(const std::string& a, const std::string& b) {
  // Texts of different lengths are unequal at once; only texts of equal length are compared over
  // every byte.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// log_ is built from config_.logFile, which works because config_ is declared before log_ and so
// is moved in first.
RelayService::RelayService(ServiceConfig config) : config_(std::move(config)), log_(config_.logFile, 0) {}

std::filesystem::path RelayService::AnswerFile() const { return config_.dataFolder / lw::kRelayAnswerFile; }
std::filesystem::path RelayService::AccountFile() const { return config_.dataFolder / kAccountFile; }

int64_t RelayService::OnCopyData(uint64_t code, const std::vector<uint8_t>& bytes) {
  const std::string user = lw::RelayPayloadText(bytes, 0);
  const std::string password = lw::RelayPayloadText(bytes, 520);
  // A known code with the wrong payload size falls through to the last branch and is answered as
  // an unknown request.
  int result = kResultUnknownRequest;
  if (code == lw::kRelayCodeServiceArea && bytes.size() == lw::kRelayRequestPayloadSize) {
    result = ServiceArea(user, password);
    log_.WriteFormat("service area: user %s: result %d\n", Printable(user).c_str(), result);
  } else if (code == lw::kRelayCodeRegistration && bytes.size() == lw::kRelayRequestPayloadSize) {
    result = Register(user, password);
    log_.WriteFormat("registration: user %s: result %d\n", Printable(user).c_str(), result);
  } else if (code == lw::kRelayCodeLogin && bytes.size() == lw::kRelayRequestPayloadSize) {
    result = Login(user, password);
    log_.WriteFormat("login: user %s: result %d\n", Printable(user).c_str(), result);
  } else if (code == lw::kRelayCodeLogout && bytes.size() == lw::kRelayLogoutPayloadSize) {
    result = Logout();
    log_.WriteFormat("logout: result %d\n", result);
  } else {
    Answer(result, false, false);
    log_.WriteFormat("unknown request %llu (%zu bytes): result %d\n", static_cast<unsigned long long>(code),
                     bytes.size(), result);
  }
  // The caller always gets 0; the outcome reaches the server only through the answer file.
  return 0;
}

int64_t RelayService::OnMessage(uint32_t msg, uint64_t, int64_t) {
  log_.WriteFormat("message %u\n", msg);
  return 0;
}

int RelayService::ServiceArea(const std::string& user, const std::string& password) {
  // Any account gets its service area; only the fallback account's opens
  // the way to a registration.
  fallbackArea_ = false;
  // A non-fallback user gets 0 without any password check; an empty fallbackUser means no service
  // area ever opens registration.
  int result = user.empty() ? kResultBadRequest : 0;
  if (result == 0 && !config_.fallbackUser.empty() && user == config_.fallbackUser) {
    if (SameSecret(password, config_.fallbackPassword)) {
      fallbackArea_ = true;
    } else {
      result = kResultRefused;
    }
  }
  Answer(result, false, false);
  return result;
}

int RelayService::Register(const std::string& user, const std::string& password) {
  int result = 0;
  // Every registration attempt clears fallbackArea_ below, so each one needs its own fallback
  // service area first.
  if (!fallbackArea_) {
    result = kResultNotAllowed;
  } else if (user.empty() || password.empty() || user == config_.fallbackUser ||
             !lw::IniDocument::ValidSectionName(user)) {
    result = kResultBadRequest;
  } else {
    lw::IniDocument accounts;
    accounts.Load(AccountFile());
    if (accounts.Get(user, "Hash")) {
      std::string ignored;
      // Registering an existing user again with the same password answers 0; another password
      // answers kResultExists and leaves the entry unchanged.
      result = CheckAccount(user, password, &ignored) ? 0 : kResultExists;
    } else {
      const std::string salt = RandomHex(kSaltBytes);
      // An empty salt or device ID marks a failed random source; that, or any failed Set or Save,
      // answers kResultStoreFailed.
      const std::string hash = salt.empty() ? std::string() : HashPassword(password, salt);
      const std::string deviceId = RandomHex(6);
      if (hash.empty() || deviceId.empty() || !accounts.Set(user, "Salt", salt) ||
          !accounts.Set(user, "Hash", hash) || !accounts.Set(user, "DeviceID", "dev-" + deviceId) ||
          !accounts.Save(AccountFile())) {
        result = kResultStoreFailed;
      }
    }
  }
  fallbackArea_ = false;
  Answer(result, false, false);
  return result;
}

bool RelayService::CheckAccount(const std::string& user, const std::string& password,
                                std::string* deviceId) const {
  lw::IniDocument accounts;
  // The store is read anew on each check, so accounts saved by Register count at once; a missing
  // DeviceID gives an empty one.
  accounts.Load(AccountFile());
  auto salt = accounts.Get(user, "Salt");
  auto hash = accounts.Get(user, "Hash");
  if (!salt || !hash || hash->empty()) return false;
  if (!SameSecret(HashPassword(password, *salt), *hash)) return false;
  *deviceId = accounts.Get(user, "DeviceID").value_or("");
  return true;
}

int RelayService::Login(const std::string& user, const std::string& password) {
  std::string deviceId;
  // An empty user is refused without reading the store.
  const bool ok = !user.empty() && CheckAccount(user, password, &deviceId);
  const int result = ok ? 0 : kResultRefused;
  Answer(result, ok, !ok, deviceId);
  return result;
}

int RelayService::Logout() {
  Answer(0, false, true);
  return 0;
}

void RelayService::Answer(int result, bool loggedIn, bool dropLogin, const std::string& deviceId) {
  lw::IniDocument answer;
  // The earlier answer is loaded and only some keys are rewritten, so a service area or
  // registration answer keeps the DeviceID and DeviceTicket of a previous login.
  answer.Load(AnswerFile());
  const char* section = lw::kRelayAnswerSection;
  answer.Set(section, "Result", std::to_string(result));
  auto lists = [&](const char* countKey, const char* entryKey, const std::vector<std::string>& entries) {
    // With two relays, Relayinfo_0 and Relayinfo_1 are set and every higher slot up to
    // kTunnelMaxServers is removed, so entries of a longer earlier list do not linger.
    const size_t n = std::min(entries.size(), lw::kTunnelMaxServers);
    answer.Set(section, countKey, std::to_string(n));
    for (size_t i = 0; i < lw::kTunnelMaxServers; ++i) {
      const std::string key = std::string(entryKey) + "_" + std::to_string(i);
      if (i < n) {
        answer.Set(section, key, entries[i]);
      } else {
        answer.RemoveKey(section, key);
      }
    }
  };
  if (loggedIn) {
    answer.Set(section, "DeviceID", deviceId);
    answer.Set(section, "DeviceTicket", RandomHex(16));
    lists("RelayCount", "Relayinfo", config_.relays);
    lists("StunCount", "Stuninfo", config_.stuns);
    lists("TurnCount", "Turninfo", config_.turns);
  } else if (dropLogin) {
    // A refused login or a logout leaves no ticket behind.
    answer.RemoveKey(section, "DeviceTicket");
    answer.RemoveKey(section, "DeviceID");
  }
  // A failed save is only logged; the request still returns normally.
  if (!answer.Save(AnswerFile())) log_.Write("cannot write the answer file\n");
}

}  // namespace relayws
