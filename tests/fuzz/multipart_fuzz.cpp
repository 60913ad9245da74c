// A multipart body as the phone or anyone on the LAN may send it. The first
// line of the input is the Content-Type value; the rest is the body file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/request_parsing.h"
#include "http/win_http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/lw-multipart-fuzz-XXXXXX";
    std::filesystem::path made(::mkdtemp(pattern));
    std::filesystem::create_directories(made / "TempFiles");  // the server stages bodies there
    return made;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string contentType = input.substr(0, eol);
  const std::string body = eol == std::string::npos ? std::string() : input.substr(eol + 1);

  lw::HeaderParameters parameters;
  lw::ParseHeaderValue(contentType, parameters);
  const auto boundary = parameters.find("boundary");
  if (boundary == parameters.end() || boundary->second.size() > 259) return 0;

  lw::HttpServerContext context;
  context.rootFolder = root.string();
  const std::string bodyFile = (root / "body").string();
  std::ofstream(bodyFile, std::ios::binary) << body;
  lw::FormFields fields;
  lw::UploadedFiles uploads;
  lw::ParseMultipartBody(boundary->second, bodyFile, &context, fields, uploads);
  for (const auto& [name, path] : uploads) {
    // Every upload is a slice of the body.
    if (std::filesystem::file_size(path) > body.size()) std::abort();
  }
  lw::PurgeFolderFiles((root / "TempFiles").string());
  return 0;
}
