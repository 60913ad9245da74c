// Turns a POST or PUT request into form fields and uploaded files. The body
// always goes through a temporary file in <root>/TempFiles first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "http/text_helpers.h"

namespace lw {

struct HttpIoRequest;
struct HttpServerContext;

// name -> value; the first value stored for a name is kept.
using FormFields = std::map<std::string, std::string>;
// name -> full path of the temporary file holding the uploaded content.
using UploadedFiles = std::map<std::string, std::string>;
// lower-case name -> value; the leading value of a header is "main-key".
using HeaderParameters = std::map<std::string, std::string>;

// Fills both maps from the request. False when the body file could not be
// named or written; the caller goes on either way.
bool ParseRequest(HttpIoRequest* record, FormFields& formFields, UploadedFiles& uploadedFiles);

bool WriteBodyToTempFile(HttpIoRequest* record, const std::string& path);
void ParseHeaderValue(const std::string& value, HeaderParameters& parameters);
bool AddHeaderParameter(HeaderParameters& parameters, const std::string& segment,
                        const std::string& separator);
void ParseMultipartBody(const std::string& boundary, const std::string& bodyFile, HttpServerContext* context,
                        FormFields& formFields, UploadedFiles& uploadedFiles);

std::vector<uint64_t> FindBoundaryOffsets(const std::string& path, const std::string& boundary);
uint64_t FindPartDataStart(const std::string& path, uint64_t offset);
bool CopyFileRange(const std::string& source, uint64_t offset, int64_t length,
                   const std::string& destination);

bool MakeTempFileName(HttpServerContext* context, std::string& path);
bool MakeUploadFileName(HttpServerContext* context, std::string& path);
bool NewGuidString(std::string& text);

bool EnsureFolderChain(const std::string& folder);
bool QueryFileSize(const std::string& path, uint64_t& size);
int CountFilesInFolder(const std::string& folder);
// Deletes every file of the folder except those of requests still being
// parsed.
void PurgeFolderFiles(const std::string& folder);

// Files that PurgeFolderFiles must leave alone while this object lives.
class TempFileHold {
 public:
  TempFileHold() = default;
  ~TempFileHold();
  TempFileHold(const TempFileHold&) = delete;
  TempFileHold& operator=(const TempFileHold&) = delete;
  void Add(const std::string& path);

 private:
  std::vector<std::string> paths_;
};

// The purge threshold of "TempFiles".
constexpr int kTempFilesPurgeCount = 100;

}  // namespace lw
