/*
 * Exercises the profile-file helpers: string, integer, section-name and whole-section lookups
 * against one sample file, the wtoi-like integer parse, edits that keep a file's other lines,
 * refusal of text that would add lines or headers, atomic replacement that keeps the mode, and
 * writers on several threads. Each test works in its own TempDir, builds files byte for byte with
 * WriteText and compares exact text read back with ReadAll.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace lw {
namespace {

// Binary mode lets CR LF pairs reach the comparisons unchanged.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode writes "\r\n" exactly as given, which the hand-edited-file test relies on.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Each line probes one parsing rule: a comment, a key before any header, blanks around name and
// value, matching and mismatched quotes, an empty value, a repeated key in other case, a line
// without '=', and a second section whose name differs only in case.
const char kSample[] =
    "; comment=not a key\n"
    "orphan=before any section\n"
    "[Common]\n"
    "  Result = 3  \n"
    "DeviceID=\"quoted value\"\n"
    "Single='x'\n"
    "Mismatch=\"x'\n"
    "Empty=\n"
    "result=second key with the same name\n"
    "NoEquals\n"
    "Hex=0x1F\n"
    "Neg=-12abc\n"
    "Text=abc\n"
    "[ spaced name ]\n"
    "k=v\n"
    "[COMMON]\n"
    "Result=from the duplicate section\n"
    "Other=only in the duplicate\n";

TEST(IniFileTest, LookupFollowsTheProfileRules) {
  TempDir dir;
  auto file = dir.path() / "a.ini";
  WriteText(file, kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"Common", "Result", "3"},               // blanks trimmed
      {"common", "RESULT", "3"},               // names match without case; first key wins
      {"Common", "DeviceID", "quoted value"},  // matching quotes removed
      {"Common", "Single", "x"},
      {"Common", "Mismatch", "\"x'"},  // quotes that do not match stay
      {"Common", "Empty", ""},         // present but empty: not the default
      {"Common", "NoEquals", "dflt"},  // a line without '=' is no key
      {"Common", "Other", "dflt"},     // only the first matching section counts
      {"spaced name", "k", "v"},
      {"Common", "comment", "dflt"},
      {"", "orphan", "dflt"},  // lines before a header belong to no section
      {"Missing", "Result", "dflt"},
  };
  for (const Case& c : cases) {
    // The default "dflt  " has trailing blanks, yet every miss expects "dflt", so the default is
    // trimmed like a read value.
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "dflt  ", file), c.expected)
        << c.section << "/" << c.key;
  }
  // DeviceID holds "quoted value"; a size of 7 leaves room for 6 characters plus the terminator,
  // so "quoted" comes back.
  EXPECT_EQ(GetPrivateProfileString("Common", "DeviceID", "", file, 7),
            "quoted");  // buffer of 7 incl. terminator
  EXPECT_EQ(GetPrivateProfileString("Common", "x", "d", dir.path() / "none.ini"), "d");

  EXPECT_EQ(GetPrivateProfileInt("Common", "Result", 9, file), 3);
  // "0x1F" is read as hex, giving 31, and "-12abc" stops at the first non-digit, giving -12.
  EXPECT_EQ(GetPrivateProfileInt("Common", "Hex", 9, file), 31);
  EXPECT_EQ(GetPrivateProfileInt("Common", "Neg", 9, file), -12);
  // Text with no digits gives 0, while an empty value falls back to the default 9 just as an
  // absent key does.
  EXPECT_EQ(GetPrivateProfileInt("Common", "Text", 9, file), 0);
  EXPECT_EQ(GetPrivateProfileInt("Common", "Empty", 9, file), 9);
  EXPECT_EQ(GetPrivateProfileInt("Common", "Absent", 9, file), 9);

  // Every header is listed in file order, the duplicate COMMON included, although lookups only see
  // the first.
  EXPECT_EQ(GetPrivateProfileSectionNames(file),
            (std::vector<std::string>{"Common", "spaced name", "COMMON"}));
  EXPECT_TRUE(GetPrivateProfileSectionNames(dir.path() / "none.ini").empty());
  auto section = GetPrivateProfileSection("spaced NAME", file);
  ASSERT_EQ(section.size(), 1u);
  EXPECT_EQ(section[0], (std::pair<std::string, std::string>{"k", "v"}));
}

TEST(IniFileTest, TextToIntFollowsWtoi) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"  42", 42},
      {"-7x", -7},
      {"+5", 5},
      {"abc", 0},
      {"12 3", 12},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  // "12 3" gives 12 because parsing stops at the blank; values past the int range clamp to INT_MAX
  // or INT_MIN.
  for (auto [text, expected] : cases) EXPECT_EQ(TextToIntLikeWtoi(text), expected) << text;
}

TEST(IniFileTest, WritesCreateReplaceInsertAndKeepOtherLines) {
  TempDir dir;
  auto file = dir.path() / "CommServiceAccessInfo.ini";
  // Writes into an empty folder create the file, add sections in the order first written, and use
  // LF endings.
  ASSERT_TRUE(WritePrivateProfileString("abc", "DeviceType", "phone", file));
  ASSERT_TRUE(WritePrivateProfileString("abc", "DeviceOs", "android", file));
  ASSERT_TRUE(WritePrivateProfileString("def", "DeviceType", "tablet", file));
  EXPECT_EQ(ReadAll(file), "[abc]\nDeviceType=phone\nDeviceOs=android\n[def]\nDeviceType=tablet\n");

  // A hand-edited file: comments, blank separators, CR LF and spelling stay.
  WriteText(file, "; phones\r\n[abc]\r\ndevicetype = phone\r\n\r\n[def]\r\nDeviceType=tablet\r\n");
  // "ABC" finds [abc] and "DeviceType" finds devicetype: the existing spelling stays, the value is
  // replaced, the blanks around '=' go, and the new DeviceOs goes after the section's last key,
  // ahead of the blank separator, with CR LF kept.
  ASSERT_TRUE(WritePrivateProfileString("ABC", "DeviceType", "watch", file));
  ASSERT_TRUE(WritePrivateProfileString("abc", "DeviceOs", "ios", file));
  EXPECT_EQ(ReadAll(file),
            "; phones\r\n[abc]\r\ndevicetype=watch\r\nDeviceOs=ios\r\n\r\n[def]\r\nDeviceType=tablet\r\n");

  // Deleting [def] removes its header and key but keeps the blank line that preceded it.
  ASSERT_TRUE(DeletePrivateProfileKey("abc", "devicetype", file));
  ASSERT_TRUE(DeletePrivateProfileSection("def", file));
  EXPECT_EQ(ReadAll(file), "; phones\r\n[abc]\r\nDeviceOs=ios\r\n\r\n");

  // An empty section name is a section like any other.
  ASSERT_TRUE(WritePrivateProfileString("", "DeviceType", "", file));
  EXPECT_EQ(GetPrivateProfileSectionNames(file), (std::vector<std::string>{"abc", ""}));
  EXPECT_EQ(GetPrivateProfileString("", "DeviceType", "d", file), "");
}

TEST(IniFileTest, RefusesTextThatWouldInjectStructure) {
  TempDir dir;
  auto file = dir.path() / "a.ini";
  ASSERT_TRUE(WritePrivateProfileString("s", "k", "v", file));
  const std::string before = ReadAll(file);
  // Each call tries to put a line break or ']' into a section, '=', a leading '[' or ';' into a
  // key, or CR LF into a value; each returns false.
  EXPECT_FALSE(WritePrivateProfileString("x\n[evil]", "k", "v", file));
  EXPECT_FALSE(WritePrivateProfileString("x]y", "k", "v", file));
  EXPECT_FALSE(WritePrivateProfileString("s", "k=1", "v", file));
  EXPECT_FALSE(WritePrivateProfileString("s", "[k", "v", file));
  EXPECT_FALSE(WritePrivateProfileString("s", ";k", "v", file));
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "v\r\nDeviceType=x", file));
  // A batch with one bad entry writes nothing at all.
  EXPECT_FALSE(WritePrivateProfileStrings({{"s", "a", "1"}, {"s", "b", "2\n"}}, file));
  EXPECT_EQ(ReadAll(file), before);
}

TEST(IniFileTest, SaveReplacesAtomicallyAndKeepsTheMode) {
  TempDir dir;
  auto file = dir.path() / "RelayServerAgent.ini";
  ASSERT_TRUE(WritePrivateProfileString("Common", "Result", "0", file));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // new files are private: they may hold tickets
  // Changing the mode to 0640 lets the rewrite below show that the existing mode is kept rather
  // than 0600 being applied again.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const ino_t oldInode = st.st_ino;

  ASSERT_TRUE(WritePrivateProfileStrings({{"Common", "Result", "3"}, {"Common", "DeviceID", "d"}}, file));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(st.st_ino, oldInode);  // a new file renamed over the old one, not rewritten in place
  EXPECT_EQ(ReadAll(file), "[Common]\nResult=3\nDeviceID=d\n");
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A folder that does not exist: the write fails and reports it.
  EXPECT_FALSE(WritePrivateProfileString("Common", "Result", "1", dir.path() / "no" / "such.ini"));
}

TEST(IniFileTest, ConcurrentWritersLoseNoUpdate) {
  TempDir dir;
  auto file = dir.path() / "a.ini";
  std::vector<std::thread> threads;
  // Eight threads each write ten keys into their own section with no ordering; return values go
  // unchecked, so only the read-back proves the result.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        WritePrivateProfileString("dev" + std::to_string(t), "k" + std::to_string(i), std::to_string(i),
                                  file);
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 8 sections and 80 values survive only if each read-modify-write of the shared file
  // excludes the others.
  EXPECT_EQ(GetPrivateProfileSectionNames(file).size(), 8u);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(GetPrivateProfileInt("dev" + std::to_string(t), "k" + std::to_string(i), -1, file), i);
    }
  }
}

}  // namespace
}  // namespace lw
