// Response records: what each constructor sets and what releasing frees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "http/win_http_server.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

TEST(ResponsesTest, ConstructorsSetStatusTypeAndBody) {
  HttpServerContext context;
  // A status response has one chunk with no buffer, a text/html content type, and the context
  // stored in its header.
  HttpIoResponse* status = MakeStatusResponse(&context, 501, "Not Implemented");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->response.statusCode, 501);
  EXPECT_EQ(std::string(status->response.reason, status->response.reasonLength), "Not Implemented");
  EXPECT_EQ(std::string(status->response.contentType.rawValue, status->response.contentType.rawValueLength),
            "text/html");
  EXPECT_EQ(status->response.entityChunkCount, 1);
  EXPECT_EQ(status->chunk.buffer, nullptr);
  EXPECT_EQ(status->chunk.bufferLength, 0u);
  EXPECT_EQ(status->header.context, &context);
  FreeHttpIoResponse(status);

  std::string text = "<HM/>";
  HttpIoResponse* owned = MakeTextResponse(&context, text);
  text[0] = 'X';  // the record keeps its own copy
  EXPECT_EQ(owned->response.statusCode, 200);
  EXPECT_EQ(std::string(static_cast<const char*>(owned->chunk.buffer), owned->chunk.bufferLength), "<HM/>");
  // The copy is zero-terminated after its five bytes.
  EXPECT_EQ(static_cast<const char*>(owned->chunk.buffer)[5], '\0');
  FreeHttpIoResponse(owned);  // ASan: the copy is freed with the record

  // The notice chunk points at the constant itself, so freeing the record must not free that text.
  HttpIoResponse* notice = MakeNoticeResponse(&context, kNoticeBadPath);
  EXPECT_EQ(notice->chunk.buffer, kNoticeBadPath);  // fixed text, not copied
  EXPECT_EQ(notice->chunk.bufferLength, 8u);
  FreeHttpIoResponse(notice);
}

// A file response covers the whole file, from offset 0 to the end, and freeing it closes the
// descriptor. The fcntl call then fails with EBADF.
TEST(ResponsesTest, FileResponseCoversTheWholeFileAndClosesIt) {
  TempDir dir;
  const auto path = dir.path() / "f";
  // The mode 0600 is needed because O_CREAT is given.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  HttpServerContext context;
  HttpIoResponse* file = MakeFileResponse(&context, fd);
  EXPECT_EQ(file->chunk.type, HttpDataChunkType::FromFileHandle);
  EXPECT_EQ(file->chunk.byteRange.startingOffset, 0u);
  EXPECT_EQ(file->chunk.byteRange.length, HTTP_BYTE_RANGE_TO_EOF);
  EXPECT_EQ(file->chunk.fileHandle, fd);
  FreeHttpIoResponse(file);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace lw
