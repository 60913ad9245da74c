/*
 * Writes each notice to standard error and then to an optional sink, both under one mutex, so
 * notices and sink changes never interleave.
 */
#include "platform/notices.h"

#include <cstdio>
#include <mutex>

namespace lw {
namespace {
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const Notice&)>& Sink() {
  static std::function<void(const Notice&)> sink;
  return sink;
}
}  // namespace

void ShowNotice(const std::string& caption, const std::string& text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  std::fprintf(stderr, "notice [%s]: %s\n", caption.c_str(), text.c_str());
  // The sink runs with the mutex held, so it must not call ShowNotice or SetNoticeSink.
  if (Sink()) Sink()(Notice{caption, text});
}

void SetNoticeSink(std::function<void(const Notice&)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace lw
