#include "commands/command_handlers.h"

namespace lw {

CommandHandlers MakeCommandHandlers() {
  CommandHandlers handlers;
  // Each subsystem assigns its slot here when its handler lands (see
  // command_handlers.h); an empty slot answers 501 "Not Implemented".
  return handlers;
}

}  // namespace lw
