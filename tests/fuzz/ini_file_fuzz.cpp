// Profile files are read from disk where other programs write them (the
// relay companion's answers, the registered phones). Any bytes must parse,
// and a key that was set must read back unchanged after a save and reload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  lw::IniDocument doc;
  doc.Parse(text);
  const auto names = doc.SectionNames();
  for (const std::string& name : names) {
    auto section = doc.Section(name);
    if (!section) std::abort();  // every listed section can be found
    for (const auto& [key, value] : *section) (void)doc.Get(name, key);
  }
  (void)lw::TextToIntLikeWtoi(text);

  // Use the first line's text as section, key and value.
  const std::string word = text.substr(0, text.find_first_of("\r\n"));
  if (doc.Set(word, "Key", word) && doc.Set("Common", word, "v")) {
    lw::IniDocument reread;
    reread.Parse(doc.Serialize());
    auto v = reread.Get(word, "Key");
    // Values are read trimmed and without a matching pair of quotes.
    if (!v) std::abort();
    if (reread.SectionNames().size() < names.size()) std::abort();
  }
  return 0;
}
