// The program's HTTP server: the command dispatcher on top of the server
// engine, the state the commands share, and the backend it starts on
// construction and stops on destruction.
#pragma once

#include <mutex>
#include <string>

#include "commands/backend.h"
#include "commands/command_handlers.h"
#include "http/win_http_server.h"

// The push client (its own subsystem); the server only passes it on.
class CWinHttpClient;

namespace lw {

// A command of the table: its name and whether it needs "postData".
struct CommandEntry {
  const char* name;
  bool needsPostData;
};

// The eleven commands in table order; the first name the command text
// begins with wins (no name is a prefix of another).
extern const CommandEntry kCommandTable[11];
constexpr int kNoCommand = -1;
// Index into kCommandTable of the command a command text selects.
int FindCommand(const std::string& commandText);

// What the constructor starts and the destructor stops; tests of the
// dispatcher alone pass hooks that do nothing.
struct BackendHooks {
  void (*start)(CMyWinHttpServer&) = StartBackend;
  void (*stop)(CMyWinHttpServer&) = StopBackend;
};

class CMyWinHttpServer : public CWinHttpServer {
 public:
  // pushClient: the push client the start-up created first (not owned; may
  // be absent). handlers: the work behind each command. api: the request
  // queue layer (nothing for the system's own). backend: the start and
  // stop of the backend.
  explicit CMyWinHttpServer(CWinHttpClient* pushClient = nullptr,
                            CommandHandlers handlers = MakeCommandHandlers(), HttpApi* api = nullptr,
                            BackendHooks backend = {});
  ~CMyWinHttpServer() override;

  // The command text: the URL path without its leading slash.
  bool MapUrlPath(const std::string& rootFolder, const std::string& urlPath, std::string& buffer,
                  size_t capacity) override;
  HttpIoResponse* HandleCommandRequest(HttpIoRequest* record, FormFields formFields,
                                       UploadedFiles uploadedFiles) override;

  // Set by the backend start-up when the ACPI library works.
  uint32_t acpiAvailable = 0;
  CWinHttpClient* PushClient() const { return pushClient; }
  // The folder of the program file; the maker's libraries are loaded from it.
  const std::string& ProgramFolder() const { return programFolder_; }

 private:
  // The answer text of command index, or false when its handler is absent.
  bool RunCommand(int index, const FormFields& formFields, std::string& answer);

  CWinHttpClient* pushClient = nullptr;
  // Serialises set_fan_profile commands with each other only.
  std::mutex commandLock;
  std::string programFolder_;
  CommandHandlers handlers_;
  BackendHooks backend_;
};

// The program folder of the live server object (empty when there is none).
std::string ProgramFolder();

}  // namespace lw
