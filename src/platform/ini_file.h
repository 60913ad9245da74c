// Private profile (INI) files with the Windows lookup rules:
//  - section and key names match without regard to ASCII case; the first
//    matching section and the first matching key in it win;
//  - names and values are trimmed of blanks; a value wrapped in a matching
//    pair of quotes (" or ') is read without them;
//  - a missing file, section or key yields the default (trailing blanks of
//    the default removed);
//  - lines before the first section header and comment lines (';' or '#')
//    are kept on write but never match.
// Every change rewrites the file through a temporary file in the same folder
// that is flushed (fsync) and renamed over the old one, so a crash leaves
// either the old or the new file, never a torn one. Writes in this process
// are serialised; readers need no lock because the rename is atomic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {

// An INI file held in memory: parse, query, change, save atomically. Lines
// that are not touched by a change keep their bytes.
class IniDocument {
 public:
  // A missing or unreadable file gives an empty document (false).
  bool Load(const std::filesystem::path& file);
  void Parse(std::string_view text);
  std::string Serialize() const;
  // Temporary file + fsync + rename (+ fsync of the folder). The file mode
  // of an existing file is kept; a new file is readable by its owner only,
  // as some profiles hold tickets.
  bool Save(const std::filesystem::path& file) const;

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::vector<std::string> SectionNames() const;  // file order, duplicates kept
  // Keys of the first matching section in file order; nullopt when absent.
  std::optional<std::vector<std::pair<std::string, std::string>>> Section(std::string_view section) const;

  // Refuse (false) names and values that would change the file's structure
  // when written: line breaks anywhere, '=' or a leading '[' , ';' or '#'
  // in a key, ']' in a section name.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  bool RemoveKey(std::string_view section, std::string_view key);
  bool RemoveSection(std::string_view section);

  static bool ValidSectionName(std::string_view section);
  static bool ValidKeyName(std::string_view key);
  static bool ValidValue(std::string_view value);

 private:
  struct Line {
    std::string text;  // without the line break
  };
  // Index of the header line of the first section named `section`, or npos.
  size_t FindSection(std::string_view section) const;
  // End (exclusive) of the section whose header is at `header`.
  size_t SectionEnd(size_t header) const;
  size_t FindKey(size_t header, std::string_view key) const;

  std::vector<Line> lines_;
  std::string eol_ = "\n";
};

// GetPrivateProfileString: the value, or the default when absent. capacity
// is the caller's buffer size in characters including the terminator (0 =
// unlimited): longer text is cut to capacity - 1 characters.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::filesystem::path& file,
                                    size_t capacity = 0);

// GetPrivateProfileInt: absent or empty value -> defaultValue; otherwise the
// leading integer (decimal, or hexadecimal after "0x"), 0 when none.
int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::filesystem::path& file);

// GetPrivateProfileSectionNames: section names in file order (a name met
// twice is listed twice). An empty list when the file is missing.
std::vector<std::string> GetPrivateProfileSectionNames(const std::filesystem::path& file);

// GetPrivateProfileSection: the key/value pairs of the first matching section.
std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(std::string_view section,
                                                                          const std::filesystem::path& file);

// WritePrivateProfileString: sets a key (creating the file and section when
// needed). False when the text is refused or the file cannot be written.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::filesystem::path& file);
// WritePrivateProfileString with a null value / a null key.
bool DeletePrivateProfileKey(std::string_view section, std::string_view key,
                             const std::filesystem::path& file);
bool DeletePrivateProfileSection(std::string_view section, const std::filesystem::path& file);

// Several keys in one atomic rewrite (one fsync instead of one per key).
struct ProfileEntry {
  std::string section;
  std::string key;
  std::string value;
};
bool WritePrivateProfileStrings(const std::vector<ProfileEntry>& entries, const std::filesystem::path& file);

// _wtoi rules: leading blanks, optional sign, decimal digits up to the first
// other character; 0 when there are none; saturates at the int limits.
int TextToIntLikeWtoi(std::string_view text);

}  // namespace lw
