// Message boxes become logged notices that never block. Tests install a
// sink to capture them.
#pragma once

#include <functional>
#include <string>

namespace lw {

struct Notice {
  std::string caption;
  std::string text;
};

// Logs "notice [caption]: text" on standard error and passes it to the sink.
void ShowNotice(const std::string& caption, const std::string& text);

// Replaces the sink (nullptr restores the default: standard error only).
void SetNoticeSink(std::function<void(const Notice&)> sink);

}  // namespace lw
