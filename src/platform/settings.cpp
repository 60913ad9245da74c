/*
 * Keeps settings in a mutex-guarded map filled by LoadFile and Set, while Get looks first at a
 * LOOKWATCH_ environment variable and only then at the map. GetString and GetInt are built on Get,
 * so an environment value also overrides the file for every typed reader, and Instance hands out
 * one process-wide object.
 */
#include "platform/settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace lw {
namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

// Returns false when the file cannot be opened, and the stored values are then left as they were.
bool Settings::LoadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::map<std::string, std::string> read;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq));
    // For example, "  port = 8080 " gives key "port" and value "8080". "name =" stores an empty
    // value, "= x" is skipped, and a key seen twice keeps its last value.
    if (!key.empty()) read[key] = Trim(t.substr(eq + 1));
  }
  // The file is parsed into a local map first so the lock is held only for the merge. Keys absent
  // from the file keep their earlier values.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [k, v] : read) values_[k] = v;
  return true;
}

void Settings::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

void Settings::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
}

std::string Settings::EnvironmentName(const std::string& key) {
  std::string name = "LOOKWATCH_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Map keys are case-sensitive but the environment name is upper-cased, so "TempUnit" and
// "tempunit" read the same variable.
std::optional<std::string> Settings::Get(const std::string& key) const {
  // getenv is read-only here; nothing in the process calls setenv after start-up.
  if (const char* env = std::getenv(EnvironmentName(key).c_str())) return std::string(env);  // NOLINT(concurrency-mt-unsafe)
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Settings::GetString(const std::string& key, const std::string& fallback) const {
  auto v = Get(key);
  return v ? *v : fallback;
}

int64_t Settings::GetInt(const std::string& key, int64_t fallback) const {
  auto v = Get(key);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  // Base 0 reads "0x10" as 16 and "010" as 8. For "12abc" or "5 ", end stops short of the
  // terminator and the fallback is returned.
  long long n = std::strtoll(v->c_str(), &end, 0);
  if (end == v->c_str() || *end != '\0') return fallback;
  return n;
}

Settings& Settings::Instance() {
  static Settings settings;
  return settings;
}

}  // namespace lw
