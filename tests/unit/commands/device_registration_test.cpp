/*
 * Tests RegisterDevice, which reads the postData XML field, stores the device in the INI file
 * under the state folder, sends one push notice and answers with an XML document carrying the
 * relay login. Each test points Paths at a fresh temporary folder, drops the DeviceStore singleton
 * and the relay login, and installs a fake login chain that counts its runs and succeeds only
 * while chainLogsIn_ is set. The result codes checked are 0 with LoginInfo on success, -2 when no
 * login can be had, -3 for ids the file cannot hold, and -4 when the file cannot be written. Id
 * checks come before any login attempt.
 */
#include "commands/device_registration.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "alerts/push_client.h"
#include "commands/device_store.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "relay/relay_login_state.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

// Reads the file as raw bytes so that tests can prove a later call left it byte-for-byte
// unchanged.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps every notice in call order so tests can count them and check the id, title and text.
class RecordingPush : public PushSender {
 public:
  struct Sent {
    std::string id, title, content;
  };
  void SendPush(const std::string& id, const std::string& title, const std::string& content) override {
    sent.push_back({id, title, content});
  }
  std::vector<Sent> sent;
};

// RegisterDevice takes its XML from the form field named postData, so each request is wrapped
// under that key.
FormFields Post(const std::string& xml) { return FormFields{{"postData", xml}}; }

class RegisterDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Paths::Current();
    // Paths must point at the temporary folder before the singleton is released, so that the next
    // DeviceStore::Instance loads from there and not from an earlier test's folder.
    Paths::SetCurrent(Paths::WithStateDir(dir_.path(), dir_.path()));
    DeviceStore::Release();
    RelayLoginState::Instance().ClearLogin();
    // On success the fake stores KRO_board/pw, as a real login would, so the answer has
    // credentials to carry.
    SetLoginChainRunnerForTesting([this](const std::string&, const std::string&) {
      ++chainRuns_;
      if (chainLogsIn_) RelayLoginState::Instance().CopyCredentials("KRO_board", "pw");
      return chainLogsIn_;
    });
  }
  // Undoes SetUp in reverse order, and releases the store before Paths is restored, so no store
  // stays tied to the deleted temporary folder.
  void TearDown() override {
    SetLoginChainRunnerForTesting(nullptr);
    RelayLoginState::Instance().ClearLogin();
    DeviceStore::Release();
    Paths::SetCurrent(saved_);
  }
  std::filesystem::path Ini() const { return dir_.path() / "CommServiceAccessInfo.ini"; }

  TempDir dir_;
  Paths saved_;
  RecordingPush push_;
  // Atomic because the runner is called from inside RegisterDevice rather than from the test body.
  std::atomic<int> chainRuns_{0};
  bool chainLogsIn_ = true;
};

TEST_F(RegisterDeviceTest, FirstAndRepeatedRegistration) {
  // The login holds all five XML special characters, and the expected answer escapes each one as
  // &apos;, &amp;, &lt;, &gt; and &quot;.
  RelayLoginState::Instance().CopyCredentials("KRO_a'b&c<d>\"", "p'w");
  const std::string want =
      "<?xml version='1.0' encoding='UTF-8'?>\n<HM>\n<Relay>\n<Response resultCode='0' />\n"
      "<LoginInfo id='KRO_a&apos;b&amp;c&lt;d&gt;&quot;' password='p&apos;w' />\n</Relay>\n</HM>";
  EXPECT_EQ(RegisterDevice(Post("<HM><DeviceInfo id=\"abc\" type=\"phone\" os=\"android\"/></HM>"), &push_),
            want);
  // A login was already present, so registration must not start the chain.
  EXPECT_EQ(chainRuns_, 0);
  EXPECT_EQ(GetPrivateProfileString("abc", "DeviceType", "", Ini()), "phone");
  EXPECT_EQ(GetPrivateProfileString("abc", "DeviceOs", "", Ini()), "android");
  ASSERT_EQ(push_.sent.size(), 1u);
  EXPECT_EQ(push_.sent[0].id, "abc");
  EXPECT_EQ(push_.sent[0].title, "KRO Lookwatch Server");
  EXPECT_EQ(push_.sent[0].content, "This device is successfully registered.");

  // The repeat uses a different os. The file must stay identical, because the first registration
  // wins, yet the answer is still success and a second notice goes out.
  std::string file = ReadAll(Ini());
  EXPECT_EQ(RegisterDevice(Post("<HM><DeviceInfo id=\"abc\" type=\"phone\" os=\"ios\"/></HM>"), &push_),
            want);
  EXPECT_EQ(ReadAll(Ini()), file);
  EXPECT_EQ(push_.sent.size(), 2u);
  // The answer parses as XML even with those characters in the login.
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(want.c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_STREQ(doc.FirstChildElement("HM")
                   ->FirstChildElement("Relay")
                   ->FirstChildElement("LoginInfo")
                   ->Attribute("id"),
               "KRO_a'b&c<d>\"");
}

TEST_F(RegisterDeviceTest, NoLoginRunsTheChainAndOnFailureStoresAndPushesNothing) {
  chainLogsIn_ = false;
  // -2 means no login could be obtained. Nothing is written and nothing is pushed.
  EXPECT_EQ(
      RegisterDevice(Post("<HM><DeviceInfo id=\"abc\" type=\"phone\" os=\"android\"/></HM>"), &push_),
      "<?xml version='1.0' encoding='UTF-8'?>\n<HM>\n<Relay>\n<Response resultCode='-2' />\n</Relay>\n</HM>");
  EXPECT_EQ(chainRuns_, 1);
  EXPECT_FALSE(std::filesystem::exists(Ini()));
  EXPECT_TRUE(push_.sent.empty());

  // The failed attempt is not remembered. The next call runs the chain again, which brings the run
  // count to 2, and now succeeds.
  chainLogsIn_ = true;
  EXPECT_NE(RegisterDevice(Post("<HM><DeviceInfo id=\"abc\" type=\"phone\" os=\"android\"/></HM>"), &push_)
                .find("<LoginInfo id='KRO_board' password='pw' />"),
            std::string::npos);
  EXPECT_EQ(chainRuns_, 2);
  EXPECT_EQ(push_.sent.size(), 1u);
}

TEST_F(RegisterDeviceTest, IdsTheFileCannotHoldAreRefusedBeforeAnythingHappens) {
  RelayLoginState::Instance().CopyCredentials("KRO_board", "pw");
  RegisterDevice(Post("<HM><DeviceInfo id=\"abc\" type=\"phone\" os=\"android\"/></HM>"), &push_);
  std::string file = ReadAll(Ini());
  // The login is cleared so that a zero run count at the end proves the refusals happen before any
  // login attempt.
  RelayLoginState::Instance().ClearLogin();
  // The XML character references decode to a newline, a carriage return and control character 1
  // once parsed. The other ids hold section brackets or a leading blank.
  for (const char* id : {"a&#10;b", "a&#13;[x]", "[abc]", "x]", "a&#1;", " abc"}) {
    std::string answer = RegisterDevice(
        Post(std::string("<HM><DeviceInfo id=\"") + id + "\" type=\"t\" os=\"o\"/></HM>"), &push_);
    EXPECT_NE(answer.find("<Response resultCode='-3'"), std::string::npos) << id;
    EXPECT_EQ(answer.find("LoginInfo"), std::string::npos);
  }
  EXPECT_EQ(chainRuns_, 0);
  // A case-only twin of a registered id is refused once the login is there.
  RelayLoginState::Instance().CopyCredentials("KRO_board", "pw");
  // The id "ABC" differs from the stored "abc" only in case, so the file could not tell the two
  // apart.
  EXPECT_NE(RegisterDevice(Post("<HM><DeviceInfo id=\"ABC\" type=\"t\" os=\"o\"/></HM>"), &push_)
                .find("resultCode='-3'"),
            std::string::npos);
  EXPECT_EQ(ReadAll(Ini()), file);
  EXPECT_EQ(push_.sent.size(), 1u);
  EXPECT_EQ(DeviceStore::Instance()->Count(), 1u);
}

TEST_F(RegisterDeviceTest, MissingOrBrokenArgumentsRegisterEmptyValues) {
  RelayLoginState::Instance().CopyCredentials("KRO_board", "pw");
  // An absent field, cut-short XML, an empty HM, a wrong root and a DeviceInfo without id all end
  // up as one device with empty id, type and os. Later calls hit that same empty id and are
  // already registered.
  for (const FormFields& fields : {FormFields{}, Post("<HM><DeviceInfo id="), Post("<HM/>"), Post("<X/>"),
                                   Post("<HM><DeviceInfo type=\"phone\"/></HM>")}) {
    // A null push sender is accepted here.
    EXPECT_NE(RegisterDevice(fields, nullptr).find("resultCode='0'"), std::string::npos);
  }
  auto devices = DeviceStore::Instance()->ListDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (DeviceRecord{"", "", ""}));
  EXPECT_EQ(GetPrivateProfileSectionNames(Ini()), (std::vector<std::string>{""}));
}

TEST_F(RegisterDeviceTest, UnwritableFileIsNotAcknowledged) {
  RelayLoginState::Instance().CopyCredentials("KRO_board", "pw");
  // A folder at the file's path makes the write fail. The store must then hold nothing and no
  // notice may go out.
  std::filesystem::create_directory(Ini());  // a folder where the file should be
  std::string answer = RegisterDevice(Post("<HM><DeviceInfo id=\"abc\" type=\"t\" os=\"o\"/></HM>"), &push_);
  EXPECT_NE(answer.find("resultCode='-4'"), std::string::npos);
  EXPECT_TRUE(push_.sent.empty());
  EXPECT_EQ(DeviceStore::Instance()->Count(), 0u);
}

}  // namespace
}  // namespace lw
