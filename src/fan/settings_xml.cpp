/*
 * Turns a file or text into a TinyXML document, which counts as a settings document only when a
 * declaration is followed by a root element. It also offers the two lookups the fan files use on
 * its elements. Names are lower-cased before TinyXML compares them; only key attributes are
 * compared ignoring ASCII case.
 */
#include "fan/settings_xml.h"

#include <climits>
#include <cstdlib>

namespace lw {
namespace {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; other bytes, including non-ASCII ones, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

bool Finish(std::unique_ptr<TiXmlDocument> document, SettingsDocument* out) {
  // On any failed check the document is destroyed when this returns, and *out stays as Reset left
  // it.
  TiXmlNode* first = document->FirstChild();
  if (!first || !first->ToDeclaration()) return false;
  TiXmlNode* next = first->NextSibling();
  if (!next || !next->ToElement()) return false;
  out->root = next->ToElement();
  // root is taken before the move; moving the unique_ptr does not move the document, so root still
  // points into it.
  out->document = std::move(document);
  return true;
}

}  // namespace

bool ParseSettingsDocument(std::string_view text, SettingsDocument* out) {
  out->Reset();
  // The parser reads up to the first NUL; a copy makes the end explicit.
  std::string copy(text);
  auto document = std::make_unique<TiXmlDocument>();
  document->Parse(copy.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  if (document->Error()) return false;
  return Finish(std::move(document), out);
}

bool LoadSettingsDocument(const std::filesystem::path& path, SettingsDocument* out) {
  out->Reset();
  auto document = std::make_unique<TiXmlDocument>();
  if (!document->LoadFile(path.c_str())) return false;
  return Finish(std::move(document), out);
}

TiXmlElement* FindChild(const TiXmlElement* parent, std::string_view name, std::string_view key) {
  if (!parent) return nullptr;
  const std::string wanted = LowerAscii(name);
  const TiXmlElement* child = parent->FirstChildElement(wanted.c_str());
  if (!key.empty()) {
    // When no sibling's key matches, the loop runs off the end and nullptr is returned.
    for (; child; child = child->NextSiblingElement(wanted.c_str())) {
      const char* value = child->Attribute("key");
      if (value && EqualIgnoringAsciiCase(value, key)) break;
    }
  }
  return const_cast<TiXmlElement*>(child);
}

bool ReadIntValue(const TiXmlElement* parent, std::string_view name, int* value) {
  if (!parent) return false;
  const std::string wanted = LowerAscii(name);
  const TiXmlElement* child = parent->FirstChildElement(wanted.c_str());
  while (child && child->Attribute("key")) child = child->NextSiblingElement(wanted.c_str());
  if (!child) return false;
  const TiXmlNode* content = child->FirstChild();
  const char* text = content ? content->Value() : "";
  // atoi's rules without its undefined overflow: out-of-range values clamp.
  long parsed = std::strtol(text ? text : "", nullptr, 10);
  // Where long is wider than int, "99999999999" becomes INT_MAX; "42abc" reads 42, and text
  // without digits reads 0.
  if (parsed > INT_MAX) parsed = INT_MAX;
  if (parsed < INT_MIN) parsed = INT_MIN;
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace lw
