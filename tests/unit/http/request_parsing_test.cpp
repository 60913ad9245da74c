// Request bodies to form fields and uploaded files, through the server core
// and a fake request queue, so the temporary files are real.
#include "http/request_parsing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/win_http_server.h"
#include "platform/paths.h"
#include "support/fake_http_api.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::string_literals;

// Reads in binary so that embedded zero bytes and CR LF pairs survive the comparison.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records exactly what the command handler receives. Each upload's bytes are read inside the
// handler, while its staged file is in place.
class CapturingServer : public CWinHttpServer {
 public:
  using CWinHttpServer::CWinHttpServer;
  HttpIoResponse* HandleCommandRequest(HttpIoRequest*, FormFields fields, UploadedFiles uploads) override {
    this->fields = fields;
    this->uploads = uploads;
    for (const auto& [name, path] : uploads) uploadContents[name] = ReadFile(path);
    // The tests here inspect only the captured fields, so the answer is a plain 501.
    return MakeStatusResponse(501, "Not Implemented");
  }
  FormFields fields;
  UploadedFiles uploads;
  std::map<std::string, std::string> uploadContents;
};

class RequestParsingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state directory is the temporary dir, so staged bodies land under
    // dir_/TempFile/TempFiles. Fixed URL and affinity sources keep startup away from the real
    // system.
    Paths::SetCurrent(Paths::WithStateDir(Paths::RunningProgramFolder(), dir_.path()));
    server_ = std::make_unique<CapturingServer>(&api_);
    server_->localUrlSource = [] { return std::vector<std::string>{"http://127.0.0.1:8080/"}; };
    server_->affinitySource = [] { return 1u; };
    ASSERT_TRUE(StartHttpServer(*server_));
  }
  void TearDown() override { ShutdownHttpServer(*server_); }
  // inlineBytes splits the body: the first part arrives with the request, and the rest must be
  // read separately. npos sends it all inline. For example, 10000 bytes with 1000 inline leaves
  // 9000 to read.
  void Post(const std::string& contentType, const std::string& body, size_t inlineBytes = std::string::npos) {
    FakeHttpRequestSpec desc{HttpVerb::Post, "/cmd", contentType};
    desc.inlineBody = body.substr(0, inlineBytes);
    if (inlineBytes < body.size()) desc.restOfBody = body.substr(inlineBytes);
    ASSERT_TRUE(api_.Deliver(desc));
  }
  std::filesystem::path TempFiles() const { return dir_.path() / "TempFile" / "TempFiles"; }
  // Returns the contents, not the names, of each staged file, skipping directories. Directory
  // order is unspecified, so callers compare this only when one file is expected.
  std::vector<std::string> BodyFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(TempFiles())) {
      if (!e.is_directory()) names.push_back(ReadFile(e.path()));
    }
    return names;
  }

  TempDir dir_;
  FakeHttpApi api_;
  std::unique_ptr<CapturingServer> server_;
};

// Three parts: a plain field, a field spread over several lines, and a file. The file part's
// content holds CR LF, a zero byte, a partial boundary and a high byte, to prove the copy is
// exact. The s suffix keeps the embedded zero in the string.
const std::string kMultipartBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"postData\"\r\n"
    "\r\n"
    "<HM cmd=\"1\"/>\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"multi\"\r\n"
    "\r\n"
    "  line one \r\n"
    "line two\r\n"
    "line three\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "bin\r\nary\0--Xy\xff\r\n"
    "--XyZ--\r\n"s;

TEST_F(RequestParsingTest, BodiesBecomeFieldsByTheirContentType) {
  const std::string xml = "<HM><Fan id=\"1\"/>\xc3\xa9</HM>";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    FormFields fields;
  } cases[] = {
      {"xml", "text/xml", xml, {{"postData", xml}}},
      {"xml with charset", "text/xml; charset=utf-8", xml, {{"postData", xml}}},
      {"url-encoded", "application/x-www-form-urlencoded", "a=1&b=2", {}},
      {"no content type", "", xml, {}},
      {"capitalised multipart",
       "Multipart/Form-Data; boundary=XyZ",
       kMultipartBody.substr(0, 60),
       {{"postData", kMultipartBody.substr(0, 60)}}},
      {"zero byte", "text/xml", std::string("<a/>\0<b/>", 9), {{"postData", "<a/>"}}},
      {"bad utf-8",
       "text/xml",
       "a\xff"
       "b",
       {{"postData",
         "a\xef\xbf\xbd"
         "b"}}},
      {"multipart without boundary", "multipart/form-data", kMultipartBody, {}},
      {"boundary with its separator", "multipart/form-data; boundary=a=b", kMultipartBody, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no staged files, so BodyFiles sees only this request's body.
    std::filesystem::remove_all(TempFiles());
    Post(c.contentType, c.body);
    EXPECT_EQ(server_->fields, c.fields);
    // The body is always staged, byte for byte.
    EXPECT_EQ(BodyFiles(), std::vector<std::string>{c.body});
  }
}

TEST_F(RequestParsingTest, MultipartFieldsAndUploads) {
  Post("multipart/form-data; boundary=XyZ", kMultipartBody);
  // The lines of a multi-line field are joined without their breaks, and the first line loses its
  // outer spaces. A file part's field value is its file name, while its content goes to an upload:
  // 14 bytes, ending before the CR LF that precedes the closing boundary.
  EXPECT_EQ(server_->fields, (FormFields{{"postData", "<HM cmd=\"1\"/>"},
                                         {"multi", "line oneline twoline three"},
                                         {"file", "data.bin"}}));
  ASSERT_EQ(server_->uploads.size(), 1u);
  EXPECT_EQ(server_->uploadContents["file"], std::string("bin\r\nary\0--Xy\xff", 14));
  EXPECT_EQ(
      std::filesystem::path(server_->uploads["file"]).filename().string().rfind("WinHttpServerUpload-", 0),
      0u);

  // A file name holding an equals sign is not taken as the parameter; a
  // part without a name ends the parse.
  const std::string odd =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x=y.txt\"\r\nContent-Type: "
      "text/plain\r\n\r\n"
      "abc\r\n--B\r\nContent-Disposition: form-data\r\n\r\nlost\r\n--B\r\nContent-Disposition: form-data; "
      "name=\"after\"\r\n\r\nv\r\n--B--\r\n";
  Post("multipart/form-data; boundary=B", odd);
  // f gets an empty value because its filename held '='. Its content still becomes an upload.
  // "after" is missing because the nameless part before it stopped the parse.
  EXPECT_EQ(server_->fields, (FormFields{{"f", ""}}));
  EXPECT_EQ(server_->uploadContents["f"], "abc");
}

TEST_F(RequestParsingTest, RestOfTheBodyIsReadInPiecesAndReadErrorsAreLogged) {
  std::string body(10000, 'x');
  // The letters cycle every 23 bytes, which does not divide 1000, so a chunk stored at the wrong
  // offset would change the result.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  Post("text/xml", body, 1000);
  EXPECT_EQ(server_->fields["postData"], body);

  std::filesystem::remove_all(TempFiles());
  // The spec fields are: inline "head-", rest "tail", then a read error. The bytes read before the
  // error are kept in postData, and the failure is logged with code 1229.
  FakeHttpRequestSpec desc{HttpVerb::Post, "/cmd", "text/xml", "head-", "tail", ERROR_CONNECTION_INVALID};
  ASSERT_TRUE(api_.Deliver(desc));
  EXPECT_EQ(server_->fields["postData"], "head-tail");
  const std::string log = ReadFile(Paths::Current().logFolder / "WinHttpServer.log");
  EXPECT_NE(log.find("  [WriteBodyToTempFile] HttpReceiveRequestEntityBody failed with 1229 \r\n"),
            std::string::npos)
      << log;
}

TEST_F(RequestParsingTest, PurgeAtHundredFilesSparesRequestsInFlight) {
  std::filesystem::create_directories(TempFiles());
  // 98 existing files plus this request's staged body make 99, which is under the limit, so
  // nothing is deleted.
  for (int i = 0; i < 98; ++i) std::ofstream(TempFiles() / ("old" + std::to_string(i))) << i;
  Post("text/xml", "<a/>");  // the 99th file: nothing is deleted
  EXPECT_EQ(CountFilesInFolder(TempFiles().string()), 99);
  std::filesystem::create_directory(TempFiles() / "folder");  // folders are neither counted nor deleted
  // The 100th file triggers a purge that removes every other file but spares this request's body
  // and the subdirectory.
  Post("text/xml", "<b/>");  // the 100th: purge, but this request's own body stays
  EXPECT_EQ(BodyFiles(), std::vector<std::string>{"<b/>"});
  EXPECT_TRUE(std::filesystem::is_directory(TempFiles() / "folder"));

  // A file held by a request being parsed elsewhere survives a purge.
  const std::string held = (TempFiles() / "WinHttpServer-held").string();
  std::ofstream(held) << "x";
  {
    // While hold lives, the files added to it are skipped by a purge. Once it goes out of scope,
    // the next purge deletes them.
    TempFileHold hold;
    hold.Add(held);
    PurgeFolderFiles(TempFiles().string());
    EXPECT_TRUE(std::filesystem::exists(held));
  }
  PurgeFolderFiles(TempFiles().string());
  EXPECT_FALSE(std::filesystem::exists(held));
}

TEST(HeaderValueTest, ParametersByShape) {
  struct Case {
    std::string value;
    HeaderParameters expected;
  } cases[] = {
      {"text/xml", {{"main-key", "text/xml"}}},
      {"multipart/form-data; boundary=----abc",
       {{"main-key", "multipart/form-data"}, {"boundary", "----abc"}}},
      {"Content-Disposition: form-data; name=\"a b\"; filename=\"x.txt\"",
       {{"content-disposition", "form-data"}, {"name", "a b"}, {"filename", "x.txt"}}},
      {"Content-Type: text/plain", {{"content-type", "text/plain"}}},
      {"a; name=1; NAME=2", {{"main-key", "a"}, {"name", "1"}}},
      {"a; x=1=2", {{"main-key", "a"}}},
      {" ", {{"main-key", " "}}},
      {"x: \"\"", {{"main-key", "x: \"\""}}},
  };
  for (const auto& c : cases) {
    // The stale entry checks that ParseHeaderValue replaces the map rather than adding to it.
    HeaderParameters p{{"stale", "1"}};
    ParseHeaderValue(c.value, p);
    EXPECT_EQ(p, c.expected) << c.value;
  }
}

TEST(TempFileHelpersTest, CopyRangeAndDataStart) {
  TempDir dir;
  const std::string src = (dir.path() / "src").string();
  // The layout is "--B" at 0, the header ends at 11, the blank line brings the content start to
  // 13, "content" runs to 20, CR LF to 22, and "--B--" runs 22 to 27.
  std::ofstream(src, std::ios::binary) << "--B\r\nH: v\r\n\r\ncontent\r\n--B--";
  // The offsets are where the given text occurs, found without overlap: "B" sits at 2 and 24, and
  // "--" at 0, 22 and 25.
  EXPECT_EQ(FindBoundaryOffsets(src, "B"), (std::vector<uint64_t>{2, 24}));
  EXPECT_EQ(FindBoundaryOffsets(src, "--"), (std::vector<uint64_t>{0, 22, 25}));
  EXPECT_EQ(FindPartDataStart(src, 2), 13u);
  // With no blank line after offset 14, the data start is the file size, 27.
  EXPECT_EQ(FindPartDataStart(src, 14), 27u);  // none: empty content at the end
  const std::string dst = (dir.path() / "dst").string();
  // The length 24 - 13 - 4 = 7 leaves out the CR LF and "--" before the boundary at 24. The
  // negative length below yields an empty file.
  CopyFileRange(src, 13, 24 - 13 - 4, dst);
  EXPECT_EQ(ReadFile(dst), "content");
  CopyFileRange(src, 13, -3, dst);
  EXPECT_EQ(ReadFile(dst), "");
  EXPECT_TRUE(EnsureFolderChain((dir.path() / "a" / "b" / "c").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
  uint64_t size = 0;
  EXPECT_TRUE(QueryFileSize(src, size));
  EXPECT_EQ(size, 27u);
  // A directory has no file size to report.
  EXPECT_FALSE(QueryFileSize(dir.path().string(), size));
}

}  // namespace
}  // namespace lw
