// The small XML layer that fan profiles and the calibration data file share.
// Element names are looked up lower-cased and matched case-sensitively, so
// those files use lower-case names; a `key` attribute tells siblings apart.
#pragma once

#include <tinyxml.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lw {

struct SettingsDocument {
  std::unique_ptr<TiXmlDocument> document;
  TiXmlElement* root = nullptr;  // the element right after the declaration

  bool Loaded() const { return root != nullptr; }
  void Reset() {
    root = nullptr;
    document.reset();
  }
};

// Loads path. Succeeds only when the file parses, its first node is an XML
// declaration and the node right after it is an element (the root). On
// failure *out is left empty.
bool LoadSettingsDocument(const std::filesystem::path& path, SettingsDocument* out);
// The same rules for text already in memory (tests, fuzzing).
bool ParseSettingsDocument(std::string_view text, SettingsDocument* out);

// The first child element named name (lower-cased); with a non-empty key,
// the first such child whose `key` attribute equals key ignoring ASCII case.
TiXmlElement* FindChild(const TiXmlElement* parent, std::string_view name, std::string_view key = {});

// The integer at the start of the text of the first child element named
// name (lower-cased) that has no `key` attribute, with atoi rules; an empty
// element reads 0. Returns false (and leaves *value alone) when there is no
// such element.
bool ReadIntValue(const TiXmlElement* parent, std::string_view name, int* value);

}  // namespace lw
