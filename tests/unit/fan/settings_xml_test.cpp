/*
 * Tests the settings XML helpers: loading a document from a file or from text, finding child
 * elements, and reading integer values. LoadSettingsDocument and ParseSettingsDocument accept and
 * reject the same inputs, and Loaded reports the outcome. FindChild and ReadIntValue both work on
 * the document's root element.
 */
#include "fan/settings_xml.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace lw {
namespace {

TEST(SettingsXml, LoadAcceptsOnlyDeclarationFollowedByRootElement) {
  struct Case {
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<root><fan key=\"0\"/></root>", true},
      {"<?xml version=\"1.0\"?><r/>", true},
      {"<root><fan key=\"0\"/></root>", false},                    // no declaration
      {"<?xml version=\"1.0\"?>\n<!-- note -->\n<root/>", false},  // comment before the root
      {"<?xml version=\"1.0\"?>\n<root><fan></root>", false},      // does not parse
      {"<?xml version=\"1.0\"?>\n", false},                        // no root
      {"", false},
  };
  // Each case overwrites the same file, truncated, so the file and text paths see identical bytes.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto path = dir.path() / "doc.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    SettingsDocument fromFile;
    EXPECT_EQ(LoadSettingsDocument(path, &fromFile), c.loads);
    EXPECT_EQ(fromFile.Loaded(), c.loads);
    SettingsDocument fromText;
    EXPECT_EQ(ParseSettingsDocument(c.text, &fromText), c.loads);
  }
  SettingsDocument missing;
  // A missing file fails to load.
  EXPECT_FALSE(LoadSettingsDocument(dir.path() / "absent.xml", &missing));
}

TEST(SettingsXml, FindChildMatchesLowerCasedNameAndKeyIgnoringCase) {
  SettingsDocument doc;
  ASSERT_TRUE(ParseSettingsDocument(
      "<?xml version=\"1.0\"?><root>"
      "<fan key=\"1\" id=\"a\"/><other key=\"2\"/><fan key=\"AbC\" id=\"b\"/><fan key=\"2\" id=\"c\"/>"
      "<Mixed key=\"0\"/></root>",
      &doc));
  auto id = [](const TiXmlElement* e) { return e ? std::string(e->Attribute("id")) : std::string("none"); };
  // The requested name is lower-cased before lookup, so FAN and Fan both find fan elements; key
  // values compare ignoring case.
  EXPECT_EQ(id(FindChild(doc.root, "FAN")), "a");  // no key: the first of that name
  EXPECT_EQ(id(FindChild(doc.root, "fan", "2")), "c");
  EXPECT_EQ(id(FindChild(doc.root, "Fan", "abc")), "b");
  EXPECT_EQ(id(FindChild(doc.root, "fan", "3")), "none");
  // Names are looked up lower-cased, so an element written in mixed case is never found.
  EXPECT_EQ(FindChild(doc.root, "Mixed"), nullptr);
  // A null parent gives null.
  EXPECT_EQ(FindChild(nullptr, "fan"), nullptr);
}

TEST(SettingsXml, ReadIntValueFollowsAtoiAndSkipsKeyedElements) {
  SettingsDocument doc;
  ASSERT_TRUE(ParseSettingsDocument(
      "<?xml version=\"1.0\"?><root>"
      "<v key=\"0\">5</v><v>  -12abc</v><empty/><word>abc</word><big>99999999999</big><plus>+7</plus>"
      "<stepUpTime>3</stepUpTime></root>",
      &doc));
  struct Case {
    const char* name;
    bool found;
    int value;
  };
  const Case cases[] = {
      {"v", true, -12},  // the keyed <v> is skipped
      {"empty", true, 0},
      {"word", true, 0},
      {"big", true, 2147483647},
      {"plus", true, 7},
      {"stepUpTime", false, 42},  // looked up as "stepuptime": not found, value
                                  // untouched
      {"absent", false, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int value = 42;
    // On failure the value keeps its earlier 42. Text is read like atoi: leading spaces and a plus
    // sign are accepted, trailing letters are ignored, non-numbers give 0, and an out-of-range
    // number gives 2147483647.
    EXPECT_EQ(ReadIntValue(doc.root, c.name, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace lw
