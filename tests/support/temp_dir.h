// A fresh folder under the system's temporary folder, removed at scope end.
#pragma once

#include <filesystem>
#include <string>

namespace lw {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace lw
