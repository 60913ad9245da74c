// Debug lines (the debugger output of the original design) go to standard
// error when verbose output is on; tests can capture them.
#pragma once

#include <functional>
#include <string>

namespace lw {

void OutputDebugText(const std::string& text);
// printf-style convenience; the text is cut at 1024 bytes.
void OutputDebugFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

void SetDebugOutputVerbose(bool verbose);
void SetDebugOutputSink(std::function<void(const std::string&)> sink);

}  // namespace lw
