/*
 * Builds the response records the server sends and chooses the file that a GET request names.
 * NewResponse allocates one record whose single entity chunk points back into the record itself.
 * The Make functions fill that chunk from a copied string, a borrowed string or an open
 * descriptor, and FreeHttpIoResponse releases whatever the chunk owns. ServeFile maps the URL path
 * to a name, rejects names that leave the public folder or hold forbidden characters, and opens
 * the file beneath that folder; whenever a step fails it answers with a notice instead.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include "http/local_urls.h"
#include "http/win_http_server.h"

namespace lw {
namespace {

// Every response built here carries this content type, file responses included.
constexpr char kContentType[] = "text/html";

// Returns null when allocation fails. The reason pointer is stored, not copied, so it must stay
// valid until the send completes. The completion lambda casts the header back to the whole record,
// which works because the header sits at offset zero, and passes it to the owner's
// OnSendCompleted.
HttpIoResponse* NewResponse(HttpServerContext* context, uint16_t statusCode, const char* reason) {
  auto* r = new (std::nothrow) HttpIoResponse{};
  if (r == nullptr) return nullptr;
  r->header.context = context;
  r->header.completion = [](HttpIoHeader* record, ThreadpoolIo* io, uint32_t result) {
    auto* response = reinterpret_cast<HttpIoResponse*>(record);
    response->header.context->owner->OnSendCompleted(response, io, result);
  };
  r->response.statusCode = statusCode;
  r->response.reason = reason;
  r->response.reasonLength = static_cast<uint16_t>(std::strlen(reason));
  r->response.contentType.rawValue = kContentType;
  r->response.contentType.rawValueLength = sizeof kContentType - 1;
  r->response.entityChunkCount = 1;
  // The one chunk lives inside the record, so there is no separate chunk array to allocate or
  // free.
  r->response.entityChunks = &r->chunk;
  r->chunk.type = HttpDataChunkType::FromMemory;
  return r;
}

// A name that stays inside the public folder: not absolute, no drive or
// stream (colon), no ".." segment.
bool StaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find(':') != std::string::npos) return false;
  size_t start = 0;
  // Splits at either slash. The bound uses <= so that the segment after the last separator is
  // checked too. Example: "a/../b" gives the segments "a", ".." and "b" and fails, while "..."
  // passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Characters the system never allows in file names.
bool HasForbiddenCharacter(const std::string& name) {
  for (char c : name) {
    // The unsigned cast keeps bytes of 0x80 and above, such as those in UTF-8 names, from counting
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>\"|?*", c) != nullptr) return true;
  }
  return false;
}

// Opens name below folder without letting ".." or a symbolic link lead out
// of it. Returns the descriptor, or -1 with the errno (EXDEV: it would leave
// the folder).
int OpenBeneath(const std::filesystem::path& folder, const std::string& name, int& error) {
  // The O_PATH descriptor only anchors the lookup and is closed right after openat2, whatever
  // openat2 returns.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = errno;
    return -1;
  }
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. ServeFile then refuses anything
  // that is not a regular file.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // RESOLVE_BENEATH makes the kernel refuse any resolution that leaves dir and report EXDEV.
  // ServeFile turns that error into the bad-path notice.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
  error = fd < 0 ? errno : 0;
  ::close(dir);
  // Only ENOSYS and EPERM fall through to the path check below. A descriptor, or any other error,
  // is returned as it is.
  if (fd >= 0 || (error != ENOSYS && error != EPERM)) return fd;
  // Kernels without openat2: resolve first and compare.
  std::error_code ec;
  const auto base = std::filesystem::canonical(folder, ec);
  if (ec) {
    error = ENOENT;
    return -1;
  }
  // weakly_canonical accepts a missing tail, so a nonexistent file still reaches open and fails
  // there with ENOENT. Example: base /d/www and name "x/../../etc" resolve to /d/etc, whose
  // relative path starts with "..", which gives EXDEV.
  const auto target = std::filesystem::weakly_canonical(base / name, ec);
  const auto rel = target.lexically_relative(base);
  if (ec || rel.empty() || *rel.begin() == "..") {
    error = EXDEV;
    return -1;
  }
  fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  error = fd < 0 ? errno : 0;
  return fd;
}

}  // namespace

HttpIoResponse* MakeStatusResponse(HttpServerContext* context, uint16_t statusCode, const char* reason) {
  return NewResponse(context, statusCode, reason);
}

HttpIoResponse* MakeTextResponse(HttpServerContext* context, const std::string& text) {
  // The copy is made before the record, so a failed record allocation only has the copy to
  // release. FreeHttpIoResponse later deletes it through ownedText.
  auto* copy = new (std::nothrow) char[text.size() + 1]();
  if (copy == nullptr) return nullptr;
  HttpIoResponse* r = NewResponse(context, 200, "OK");
  if (r == nullptr) {
    delete[] copy;
    return nullptr;
  }
  std::memcpy(copy, text.data(), text.size());
  r->ownedText = copy;
  r->chunk.buffer = copy;
  r->chunk.bufferLength = static_cast<uint32_t>(text.size());
  return r;
}

HttpIoResponse* MakeNoticeResponse(HttpServerContext* context, const char* text) {
  HttpIoResponse* r = NewResponse(context, 200, "OK");
  if (r == nullptr) return nullptr;
  // The text is borrowed and ownedText stays null, so the text must outlive the send.
  r->chunk.buffer = text;
  r->chunk.bufferLength = static_cast<uint32_t>(std::strlen(text));
  return r;
}

// Takes ownership of fileHandle. It is closed here if the record cannot be made, and otherwise by
// FreeHttpIoResponse.
HttpIoResponse* MakeFileResponse(HttpServerContext* context, int fileHandle) {
  HttpIoResponse* r = NewResponse(context, 200, "OK");
  if (r == nullptr) {
    ::close(fileHandle);
    return nullptr;
  }
  r->chunk.type = HttpDataChunkType::FromFileHandle;
  r->chunk.byteRange.startingOffset = 0;
  r->chunk.byteRange.length = HTTP_BYTE_RANGE_TO_EOF;
  r->chunk.fileHandle = fileHandle;
  return r;
}

void FreeHttpIoResponse(HttpIoResponse* response) {
  if (response == nullptr) return;
  if (response->chunk.type == HttpDataChunkType::FromFileHandle) ::close(response->chunk.fileHandle);
  delete[] response->ownedText;
  delete response;
}

// Drops the leading character of the URL path, and capacity counts a terminating byte. Example:
// "/a.html" becomes "a.html", while "/" or an empty path gives false.
bool MapUrlPathWithoutSlash(const std::string& urlPath, std::string& buffer, size_t capacity) {
  buffer.clear();
  if (urlPath.size() <= 1) return false;
  if (urlPath.size() - 1 + 1 > capacity) return false;
  buffer = urlPath.substr(1);
  return true;
}

HttpIoResponse* ServeFile(HttpIoRequest* record) {
  HttpServerContext* context = record->header.context;
  std::string name;
  const std::string path(record->request->AbsPath());
  // StaysInside runs before backslashes are converted, which is why it checks both separators
  // itself.
  if (!context->owner->MapUrlPath(context->rootFolder, path, name, kUrlPathCapacity) || !StaysInside(name)) {
    return MakeNoticeResponse(context, kNoticeBadPath);
  }
  if (HasForbiddenCharacter(name)) return MakeNoticeResponse(context, kNoticeCannotOpen);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  int error = 0;
  const int fd = OpenBeneath(GetPublicFolder(), name, error);
  if (fd < 0) {
    if (error == EXDEV) return MakeNoticeResponse(context, kNoticeBadPath);
    if (error == ENOENT || error == ENOTDIR) return MakeNoticeResponse(context, kNoticeFileNotFound);
    return MakeNoticeResponse(context, kNoticeCannotOpen);
  }
  struct stat st {};
  // On this failure the descriptor is closed here. On success MakeFileResponse takes it over.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return MakeNoticeResponse(context, kNoticeCannotOpen);
  }
  return MakeFileResponse(context, fd);
}

}  // namespace lw
