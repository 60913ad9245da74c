/*
 * Creates a uniquely named folder with mkdtemp and removes it recursively on destruction; path_
 * stays empty if creation failed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace lw {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lookwatch-test-XXXXXX").string();
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace lw
