#include "commands/backend.h"

namespace lw {

// The start and stop steps are added here as their subsystems land; until
// then the server object has no backend to start.
void StartBackend(CMyWinHttpServer& /*server*/) {}

void StopBackend(CMyWinHttpServer& /*server*/) {}

}  // namespace lw
