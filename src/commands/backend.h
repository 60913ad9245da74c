// The backend that the server object starts from its constructor and stops
// from its destructor: hardware access, processor sampling, the fan manager
// and the relay login. Both run on the shell's thread while no request is
// being served.
#pragma once

namespace lw {

class CMyWinHttpServer;

// Returns when every start step has finished.
void StartBackend(CMyWinHttpServer& server);
void StopBackend(CMyWinHttpServer& server);

}  // namespace lw
