/*
 * Turns a request body into form fields and uploaded files by way of temporary files. ParseRequest
 * installs a TempFileHold as the thread's current hold and writes the whole body to a named file.
 * It then either splits the body as multipart/form-data into fields and per-part upload files, or
 * stores it as one "postData" field. Last, it purges the temporary folder once that folder reaches
 * the threshold. Every name made while the hold lives is recorded in a process-wide multiset under
 * a mutex, and PurgeFolderFiles skips those paths, so one thread's purge leaves other parses'
 * files alone.
 */
#include "http/request_parsing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "http/win_http_server.h"

namespace lw {
namespace {

// Names built by MakeNamedFile must stay shorter than this.
constexpr size_t kPathCapacity = 260;
constexpr uint32_t kEntityReadSize = 2048;
constexpr size_t kLineCapacity = 1024;  // lines are read in pieces of at most 1023 bytes

// Files of requests still being parsed: the purge leaves them alone.
std::mutex heldLock;
// A multiset, so each Add is counted separately, even when the same path is added more than once.
std::multiset<std::string>& HeldFiles() {
  static std::multiset<std::string> held;
  return held;
}
// Set only by ParseRequest for the length of one parse on this thread. While it is null, new names
// are not held.
thread_local TempFileHold* currentHold = nullptr;

bool MakeNamedFile(HttpServerContext* context, const char* prefix, std::string& path) {
  std::string guid;
  if (!NewGuidString(guid)) return false;
  // Example: root /r gives /r/TempFiles/WinHttpServer- followed by 36 characters. This spelling
  // must match what the directory iterator produces for the same file, because PurgeFolderFiles
  // compares whole path strings.
  path = context->rootFolder + "/TempFiles/" + prefix + guid;
  if (path.size() >= kPathCapacity) return false;
  if (currentHold != nullptr) currentHold->Add(path);
  return true;
}

bool ReadLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  // Stops after a newline, at end of file or after 1023 bytes, so a longer line comes back over
  // several calls. A newline that ends the line is kept in it.
  while (line.size() < kLineCapacity - 1 && (c = std::fgetc(f)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return !line.empty();
}

std::string Trimmed(std::string text) {
  // Line endings are removed first and spaces second. Example: " x \r\n" becomes " x " and then
  // "x".
  TrimChars("\r\n", text);
  TrimChars(" ", text);
  return text;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    // An interrupted write is retried. Any other zero or negative result ends the write with
    // false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TempFileHold::~TempFileHold() {
  std::lock_guard<std::mutex> guard(heldLock);
  // erase(find(p)) removes a single copy, leaving any other hold's entry for the same path in
  // place.
  for (const auto& p : paths_) HeldFiles().erase(HeldFiles().find(p));
}

void TempFileHold::Add(const std::string& path) {
  std::lock_guard<std::mutex> guard(heldLock);
  HeldFiles().insert(path);
  paths_.push_back(path);
}

bool NewGuidString(std::string& text) {
  uuid_t id;
  uuid_generate(id);
  char buf[37];
  uuid_unparse_lower(id, buf);
  // The lower-case text form is 36 characters long, which this check confirms.
  text = buf;
  return text.size() == 36;
}

bool MakeTempFileName(HttpServerContext* context, std::string& path) {
  return MakeNamedFile(context, "WinHttpServer-", path);
}

bool MakeUploadFileName(HttpServerContext* context, std::string& path) {
  return MakeNamedFile(context, "WinHttpServerUpload-", path);
}

// Creates missing ancestors first. The recursion ends at a parent that exists or at a path with no
// slash after position 0, and creation errors are absorbed by the error codes.
bool EnsureFolderChain(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = folder.substr(0, slash);
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec) && !EnsureFolderChain(parent)) return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) std::filesystem::create_directory(folder, ec);
  return true;
}

bool QueryFileSize(const std::string& path, uint64_t& size) {
  struct stat st {};
  // Only regular files report a size; a directory or a missing path gives false.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

int CountFilesInFolder(const std::string& folder) {
  int count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    // An entry whose type cannot be read counts as a file, because is_directory then returns
    // false.
    if (!it->is_directory(typeError)) ++count;
  }
  return count;
}

void PurgeFolderFiles(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_directory(typeError)) files.push_back(it->path());
  }
  // Entries are listed before the lock is taken. The lock is then held through every removal, so
  // no hold can be added or dropped between a check and its delete.
  std::lock_guard<std::mutex> guard(heldLock);
  for (const auto& f : files) {
    if (HeldFiles().count(f.string()) != 0) continue;
    std::error_code removeError;
    std::filesystem::remove(f, removeError);
  }
}

// Creates the folder chain first, since TempFiles may not exist yet. In-memory chunks are written,
// then the rest of the body is pulled in 2048-byte reads until ERROR_HANDLE_EOF, and the bytes
// returned with EOF are written too. After a receive error the error is logged, the partial file
// is kept and true is returned.
bool WriteBodyToTempFile(HttpIoRequest* record, const std::string& path) {
  HttpServerContext* context = record->header.context;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) EnsureFolderChain(path.substr(0, slash));
  // Mode 0600 makes the file readable only by the server's user, and O_TRUNC empties it if the
  // name already exists.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    context->owner->WriteLogFormat("[WriteBodyToTempFile] Failed to Create TempFile : %s", path.c_str());
    return false;
  }
  const HttpRequest* request = record->request;
  for (uint16_t i = 0; i < request->entityChunkCount; ++i) {
    const HttpDataChunk& chunk = request->entityChunks[i];
    if (chunk.type == HttpDataChunkType::FromMemory) WriteAll(fd, chunk.buffer, chunk.bufferLength);
  }
  if ((request->flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0) {
    std::vector<char> buffer(kEntityReadSize);
    for (;;) {
      uint32_t bytes = 0;
      const uint32_t result = context->api->ReceiveRequestEntityBody(
          context->requestQueue, request->requestId, 0, buffer.data(), kEntityReadSize, &bytes);
      if (result == ERROR_SUCCESS || result == ERROR_HANDLE_EOF) WriteAll(fd, buffer.data(), bytes);
      if (result == ERROR_HANDLE_EOF) break;
      if (result != ERROR_SUCCESS) {
        context->owner->WriteLogFormat(
            "[WriteBodyToTempFile] HttpReceiveRequestEntityBody failed with %lu \n",
            static_cast<unsigned long>(result));
        break;
      }
    }
  }
  ::close(fd);
  return true;
}

// Example: "name=\"f\"" with "=" gives name f. "form-data" has no separator, so SplitString yields
// no pieces and the text is stored as main-key. A segment with two separators, such as "a=b=c",
// also falls back to main-key with the whole text. Only the name is lower-cased, and emplace keeps
// an existing entry.
bool AddHeaderParameter(HeaderParameters& parameters, const std::string& segment,
                        const std::string& separator) {
  std::vector<std::string> pieces;
  SplitString(segment, separator, pieces);
  std::string name = "main-key";
  std::string value = segment;
  if (pieces.size() == 2) {
    name = pieces[0];
    value = pieces[1];
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  TrimChars(" ", name);
  TrimChars("\"", name);
  TrimChars(" ", value);
  TrimChars("\"", value);
  if (name.empty() || value.empty()) return false;
  parameters.emplace(name, value);
  return true;
}

// The first piece splits at a colon and later ones at "=". Example: "multipart/form-data;
// boundary=XYZ" gives main-key = multipart/form-data and boundary = XYZ. "Content-Disposition:
// form-data; name=\"f\"" gives content-disposition = form-data and name = f.
void ParseHeaderValue(const std::string& value, HeaderParameters& parameters) {
  parameters.clear();
  std::vector<std::string> pieces;
  SplitString(value, ";", pieces);
  if (!pieces.empty()) {
    for (size_t i = 0; i < pieces.size(); ++i) AddHeaderParameter(parameters, pieces[i], i == 0 ? ":" : "=");
    return;
  }
  // Without a semicolon the whole value is tried as "name: value". If that yields nothing, the raw
  // value becomes main-key.
  if (!AddHeaderParameter(parameters, value, ":")) parameters.emplace("main-key", value);
}

// Reads the whole file into memory. Each offset is the byte position of the boundary text itself,
// not the start of its line.
std::vector<uint64_t> FindBoundaryOffsets(const std::string& path, const std::string& boundary) {
  std::vector<uint64_t> offsets;
  if (boundary.empty()) return offsets;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return offsets;
  std::string data;
  char block[8192];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) data.append(block, n);
  std::fclose(f);
  // Non-overlapping occurrences, left to right; a failed partial match
  // resumes one byte after its start.
  for (size_t pos = data.find(boundary); pos != std::string::npos;
       pos = data.find(boundary, pos + boundary.size())) {
    offsets.push_back(pos);
  }
  return offsets;
}

// Returns the offset just past the first blank line (CRLF CRLF) at or after offset, which is where
// a part's headers end. It returns the file length when no blank line follows or when offset lies
// past the end.
uint64_t FindPartDataStart(const std::string& path, uint64_t offset) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return offset;
  std::string data;
  char block[8192];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) data.append(block, n);
  std::fclose(f);
  if (offset > data.size()) return data.size();
  const size_t pos = data.find("\r\n\r\n", static_cast<size_t>(offset));
  return pos == std::string::npos ? data.size() : pos + 4;
}

// False when the destination could not be created: the caller must not
// list an upload that does not exist.
bool CopyFileRange(const std::string& source, uint64_t offset, int64_t length,
                   const std::string& destination) {
  FILE* out = std::fopen(destination.c_str(), "wb");
  if (out == nullptr) return false;
  FILE* in = std::fopen(source.c_str(), "rb");
  // A missing source, a length of zero or less, or a failed seek leaves the destination empty but
  // still returns true. The copy also stops early at end of file.
  if (in != nullptr && length > 0 && ::fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0) {
    char block[1024];
    auto left = static_cast<uint64_t>(length);
    while (left > 0) {
      const size_t n = std::fread(block, 1, std::min<uint64_t>(left, sizeof block), in);
      if (n == 0) break;
      std::fwrite(block, 1, n, out);
      left -= n;
    }
  }
  if (in != nullptr) std::fclose(in);
  std::fclose(out);
  return true;
}

// Walks the body line by line, and uses the byte offsets only to copy file content. The first line
// must contain the boundary. Pass k reads one part's header lines up to a blank line and merges
// them so that the first value of a key wins. A part without content-disposition or name ends
// parsing. Parts without content-type become text fields; the others are file parts, copied from
// between offsets[k - 1] and offsets[k].
void ParseMultipartBody(const std::string& boundary, const std::string& bodyFile, HttpServerContext* context,
                        FormFields& formFields, UploadedFiles& uploadedFiles) {
  const std::vector<uint64_t> offsets = FindBoundaryOffsets(bodyFile, boundary);
  FILE* f = std::fopen(bodyFile.c_str(), "rb");
  if (f == nullptr) return;
  std::string line;
  if (!ReadLine(f, line) || line.find(boundary) == std::string::npos) {
    std::fclose(f);
    return;
  }
  for (size_t k = 1;; ++k) {
    HeaderParameters partHeaders;
    std::string current;
    bool endOfFile = false;
    for (;;) {
      if (!ReadLine(f, line)) {
        endOfFile = true;
        break;
      }
      current = Trimmed(line);
      if (current.empty()) break;
      HeaderParameters entries;
      ParseHeaderValue(current, entries);
      for (auto& entry : entries) partHeaders.insert(entry);
    }
    if (endOfFile) break;  // the part is not stored
    const auto disposition = partHeaders.find("content-disposition");
    const auto nameEntry = partHeaders.find("name");
    if (disposition == partHeaders.end() || nameEntry == partHeaders.end()) break;
    std::string value;
    if (partHeaders.find("content-type") == partHeaders.end()) {
      // current is still the empty blank line here, so at least one line is read. Lines are
      // trimmed and joined without separators: "a", "b", "--X" give "ab".
      while (current.find(boundary) == std::string::npos) {
        if (!ReadLine(f, line)) {
          endOfFile = true;
          break;
        }
        current = Trimmed(line);
        const size_t p = current.find(boundary);
        // On the boundary line only the text before the two dashes is kept. With "--X" alone, p is
        // 2 and nothing is added.
        value += p == std::string::npos ? current : current.substr(0, p >= 2 ? p - 2 : 0);
      }
    } else {
      // Part k needs a following boundary at offsets[k]; without one, parsing stops.
      if (k + 1 > offsets.size()) break;
      std::string upload;
      if (MakeUploadFileName(context, upload)) {
        const uint64_t start = FindPartDataStart(bodyFile, offsets[k - 1]);
        // The 4 bytes subtracted are the CRLF and the two dashes that come before the next
        // boundary. Example: data starting at 300 with the next boundary at 500 copies 196 bytes.
        if (CopyFileRange(bodyFile, start, static_cast<int64_t>(offsets[k]) - static_cast<int64_t>(start) - 4,
                          upload)) {
          uploadedFiles.emplace(DecodeToWide(CP_ACP, nameEntry->second), upload);
        }
      }
      // For a file part, the field's value is the client file name, or empty when the part has
      // none.
      if (auto fileName = partHeaders.find("filename"); fileName != partHeaders.end())
        value = fileName->second;
      // Skips the part's content in the line stream up to the next boundary line, keeping the line
      // reader in step with the byte copy above.
      for (;;) {
        if (!ReadLine(f, line)) {
          endOfFile = true;
          break;
        }
        if (line.find(boundary) != std::string::npos) break;
      }
    }
    // emplace keeps the first field of a name, so a repeated name keeps its first value, as the
    // upload map does.
    formFields.emplace(DecodeToWide(CP_ACP, nameEntry->second), DecodeToWide(CP_ACP, value));
    if (endOfFile) break;
  }
  std::fclose(f);
}

bool ParseRequest(HttpIoRequest* record, FormFields& formFields, UploadedFiles& uploadedFiles) {
  HttpServerContext* context = record->header.context;
  // Declared before Restore, so Restore's destructor runs first on every return and puts the outer
  // hold back before this hold releases its paths.
  TempFileHold hold;
  TempFileHold* outer = currentHold;
  currentHold = &hold;
  struct Restore {
    TempFileHold* outer;
    ~Restore() { currentHold = outer; }
  } restore{outer};

  std::string bodyFile;
  if (!MakeTempFileName(context, bodyFile)) return false;
  if (!WriteBodyToTempFile(record, bodyFile)) return false;

  const std::string contentType(record->request->ContentType());
  if (!contentType.empty()) {
    HeaderParameters parameters;
    ParseHeaderValue(contentType, parameters);
    const auto mainKey = parameters.find("main-key");
    if (mainKey != parameters.end()) {
      if (mainKey->second == "multipart/form-data") {
        const auto boundary = parameters.find("boundary");
        if (boundary != parameters.end() && boundary->second.size() <= 259) {
          ParseMultipartBody(boundary->second, bodyFile, context, formFields, uploadedFiles);
        }
      } else {
        uint64_t size = 0;
        if (QueryFileSize(bodyFile, size)) {
          // The string is shrunk to the bytes actually read. DecodeToWide then stops at the first
          // zero byte.
          std::string data(static_cast<uint32_t>(size), '\0');
          if (FILE* f = std::fopen(bodyFile.c_str(), "rb")) {
            data.resize(std::fread(data.data(), 1, data.size(), f));
            std::fclose(f);
          }
          const std::string text = DecodeToWide(CP_UTF8, data);
          // URL-encoded bodies produce no field here. Any other non-empty text becomes "postData".
          if (mainKey->second != "application/x-www-form-urlencoded" && !text.empty()) {
            formFields.emplace("postData", text);
          }
        }
      }
    }
  }
  const std::string tempFolder = context->rootFolder + "/TempFiles";
  // The purge runs while this request's hold still lives, so its own body and upload files are
  // spared.
  if (CountFilesInFolder(tempFolder) >= kTempFilesPurgeCount) PurgeFolderFiles(tempFolder);
  return true;
}

}  // namespace lw
