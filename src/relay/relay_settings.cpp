/*
 * Reads relay settings by key from the process-wide settings store.
 */
#include "relay/relay_settings.h"

#include "platform/settings.h"

namespace lw {

std::string RelaySetting(const char* key) { return Settings::Instance().GetString(key); }

}  // namespace lw
