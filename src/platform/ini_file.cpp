/*
 * Reads and writes INI-style text files as an in-memory list of raw lines, so edits keep the
 * file's comments, blank lines, key spelling and line-ending style. IniDocument parses text into
 * lines, finds sections and keys by scanning on each call with ASCII case-insensitive names, edits
 * single lines in place, and saves through a temporary file renamed over the target. Each free
 * profile function loads a fresh document per call. Writers and deleters hold one process-wide
 * mutex across load, edit and save, so concurrent writers in this process do not lose each other's
 * changes.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>

namespace lw {
namespace {

// Returned by FindSection and FindKey when nothing matches; as SIZE_MAX it can never be a real
// line index.
constexpr size_t npos = static_cast<size_t>(-1);

// All-whitespace input gives an empty view, e.g. "  a=b \r" becomes "a=b".
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string_view TrimRight(std::string_view s) {
  size_t e = s.find_last_not_of(" \t\r\n");
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// ASCII only, so names match case-insensitively just for A-Z and compare other bytes exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Only whole lines are comments; a ';' later in a key line stays part of the value.
bool IsComment(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

// The section name of a header line, or nullopt for other lines.
std::optional<std::string_view> HeaderName(std::string_view line) {
  // A missing ']' takes the rest of the line and text after ']' is ignored, so "[ Net ] x" and
  // "[Net" both name "Net".
  std::string_view t = Trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  t.remove_prefix(1);
  size_t close = t.find(']');
  if (close != std::string_view::npos) t = t.substr(0, close);
  return Trim(t);
}

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Splits on the first '=', so values may contain '='; lines without '=' are skipped. One matching
// pair of quotes is stripped after trimming, so "\" a \"" keeps its inner spaces while a lone
// quote stays.
std::optional<KeyValue> SplitKeyLine(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || IsComment(t) || t[0] == '[') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  KeyValue kv{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
  if (kv.value.size() >= 2 && (kv.value.front() == '"' || kv.value.front() == '\'') &&
      kv.value.back() == kv.value.front()) {
    kv.value = kv.value.substr(1, kv.value.size() - 2);
  }
  return kv;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A function-local static, created on first use; it serialises only threads of this process.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// write may store fewer bytes than asked, so it loops; EINTR is retried and any other error fails.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Binary mode lets '\r' reach Parse. An unreadable file still resets the document to empty, and
// the false result lets the delete functions treat it as nothing to delete.
bool IniDocument::Load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Parse({});
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  Parse(ss.str());
  return true;
}

void IniDocument::Parse(std::string_view text) {
  lines_.clear();
  eol_ = "\n";
  size_t first = text.find('\n');
  // The line ending comes from the first line only: "a\r\nb\n" gives "\r\n", which Serialize then
  // writes after every line.
  if (first != std::string_view::npos && first > 0 && text[first - 1] == '\r') eol_ = "\r\n";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.push_back({std::string(line)});
    // A final newline ends the loop without adding an empty line, so "a\nb\n" gives two lines and
    // round-trips; text without one gains it on save.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string IniDocument::Serialize() const {
  std::string out;
  for (const Line& l : lines_) {
    out += l.text;
    out += eol_;
  }
  return out;
}

bool IniDocument::Save(const std::filesystem::path& file) const {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  // The temporary file sits in the target's folder because rename replaces atomically only within
  // one filesystem.
  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  struct stat st {};
  // Keeps the existing file's mode bits; a new file keeps mkstemp's owner-only mode.
  if (::stat(file.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = WriteAll(fd, Serialize()) && ::fsync(fd) == 0;
  // close runs even after a failed write, and its error alone also fails the save.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(pattern.c_str(), file.c_str()) == 0) {
    // The rename itself must reach the disk for the new file to survive a crash.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return true;
  }
  ::unlink(pattern.c_str());
  return false;
}

// Returns the first matching header, so keys in a later duplicate section are never read or set,
// though SectionNames lists every copy.
size_t IniDocument::FindSection(std::string_view section) const {
  std::string_view wanted = Trim(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto name = HeaderName(lines_[i].text);
    if (name && SameName(*name, wanted)) return i;
  }
  return npos;
}

// Returns the next header's index or lines_.size(); key lines before the first header belong to no
// section.
size_t IniDocument::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && !HeaderName(lines_[i].text)) ++i;
  return i;
}

size_t IniDocument::FindKey(size_t header, std::string_view key) const {
  std::string_view wanted = Trim(key);
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    auto kv = SplitKeyLine(lines_[i].text);
    if (kv && SameName(kv->key, wanted)) return i;
  }
  return npos;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  size_t header = FindSection(section);
  if (header == npos) return std::nullopt;
  size_t line = FindKey(header, key);
  if (line == npos) return std::nullopt;
  return std::string(SplitKeyLine(lines_[line].text)->value);
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  for (const Line& l : lines_) {
    if (auto name = HeaderName(l.text)) names.emplace_back(*name);
  }
  return names;
}

std::optional<std::vector<std::pair<std::string, std::string>>> IniDocument::Section(
    std::string_view section) const {
  size_t header = FindSection(section);
  if (header == npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    if (auto kv = SplitKeyLine(lines_[i].text)) out.emplace_back(kv->key, kv->value);
  }
  return out;
}

bool IniDocument::ValidSectionName(std::string_view section) {
  return !HasLineBreak(section) && section.find(']') == std::string_view::npos;
}

bool IniDocument::ValidKeyName(std::string_view key) {
  std::string_view t = Trim(key);
  if (HasLineBreak(key) || key.find('=') != std::string_view::npos) return false;
  return t.empty() || (t[0] != '[' && !IsComment(t));
}

bool IniDocument::ValidValue(std::string_view value) { return !HasLineBreak(value); }

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  // Checked before any edit so the written line reads back as the same section, key and value.
  if (!ValidSectionName(section) || !ValidKeyName(key) || !ValidValue(value)) return false;
  std::string_view s = Trim(section);
  std::string_view k = Trim(key);
  size_t header = FindSection(s);
  // A new section is appended at the end with its key, without a separating blank line.
  if (header == npos) {
    lines_.push_back({"[" + std::string(s) + "]"});
    lines_.push_back({std::string(k) + "=" + std::string(value)});
    return true;
  }
  size_t line = FindKey(header, k);
  if (line != npos) {
    // Keep the spelling of the key already in the file.
    std::string existing(SplitKeyLine(lines_[line].text)->key);
    // The value is written as given, so surrounding spaces or matching quotes are trimmed or
    // stripped when read back.
    lines_[line].text = existing + "=" + std::string(value);
    return true;
  }
  // New keys go after the section's last non-blank line, before the blank
  // lines that separate it from the next section.
  size_t end = SectionEnd(header);
  size_t insertAt = end;
  while (insertAt > header + 1 && Trim(lines_[insertAt - 1].text).empty()) --insertAt;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                {std::string(k) + "=" + std::string(value)});
  return true;
}

bool IniDocument::RemoveKey(std::string_view section, std::string_view key) {
  size_t header = FindSection(section);
  if (header == npos) return false;
  size_t line = FindKey(header, key);
  if (line == npos) return false;
  // Only the first matching line goes; a duplicate key further down then becomes visible.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(line));
  return true;
}

bool IniDocument::RemoveSection(std::string_view section) {
  size_t header = FindSection(section);
  if (header == npos) return false;
  // Erases from the header up to the next header, taking trailing comments and blank lines with
  // it.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(header),
               lines_.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
  return true;
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::filesystem::path& file,
                                    size_t capacity) {
  IniDocument doc;
  doc.Load(file);
  std::string value;
  if (auto v = doc.Get(section, key)) {
    value = std::move(*v);
  } else {
    value = std::string(TrimRight(defaultValue));
  }
  // Capacity counts a terminator, so capacity 5 keeps 4 characters; 0 means no limit.
  if (capacity > 0 && value.size() > capacity - 1) value.resize(capacity - 1);
  return value;
}

int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::filesystem::path& file) {
  IniDocument doc;
  doc.Load(file);
  auto v = doc.Get(section, key);
  // Only a missing or empty value gives the default; "abc" gives 0.
  if (!v || v->empty()) return defaultValue;
  std::string_view t = Trim(*v);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // Needs a digit after "0x", since "0x" alone has size 2 and parses as 0.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  long long n = 0;
  for (char c : t) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    n = n * base + digit;
    // Clamping keeps n from overflowing on long digit strings, e.g. "4294967296" stays at
    // 0xFFFFFFFF.
    if (n > 0xFFFFFFFFLL) n = 0xFFFFFFFFLL;
  }
  // Like the Windows function the result is the low 32 bits of the value.
  uint32_t low = static_cast<uint32_t>(n);
  // Negating in unsigned arithmetic wraps: "-1" gives 0xFFFFFFFF, returned as -1, and so does
  // "0xFFFFFFFF".
  if (negative) low = 0u - low;
  return static_cast<int>(low);
}

std::vector<std::string> GetPrivateProfileSectionNames(const std::filesystem::path& file) {
  IniDocument doc;
  doc.Load(file);
  return doc.SectionNames();
}

std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(std::string_view section,
                                                                          const std::filesystem::path& file) {
  IniDocument doc;
  doc.Load(file);
  auto s = doc.Section(section);
  return s ? std::move(*s) : std::vector<std::pair<std::string, std::string>>{};
}

// All entries edit one document that is saved once; an invalid entry returns false before Save,
// leaving the file unchanged.
bool WritePrivateProfileStrings(const std::vector<ProfileEntry>& entries, const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  IniDocument doc;
  doc.Load(file);
  for (const ProfileEntry& e : entries) {
    if (!doc.Set(e.section, e.key, e.value)) return false;
  }
  return doc.Save(file);
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::filesystem::path& file) {
  return WritePrivateProfileStrings({{std::string(section), std::string(key), std::string(value)}}, file);
}

bool DeletePrivateProfileKey(std::string_view section, std::string_view key,
                             const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  IniDocument doc;
  // A missing file or, below, a missing key counts as success and writes nothing.
  if (!doc.Load(file)) return true;
  if (!doc.RemoveKey(section, key)) return true;
  return doc.Save(file);
}

bool DeletePrivateProfileSection(std::string_view section, const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  IniDocument doc;
  if (!doc.Load(file)) return true;
  if (!doc.RemoveSection(section)) return true;
  return doc.Save(file);
}

int TextToIntLikeWtoi(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    // Clamped at INT_MAX + 1 so "-2147483648" still reaches INT_MIN.
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  // n exceeds INT_MAX only at the clamp value, so -n otherwise fits in an int.
  if (negative) return n > INT_MAX ? INT_MIN : static_cast<int>(-n);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace lw
