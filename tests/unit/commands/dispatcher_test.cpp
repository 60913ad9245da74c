/*
 * Tests CMyWinHttpServer::HandleCommandRequest, which maps a POST path to one entry of
 * CommandHandlers and wraps that handler's text in a text/html response. Dispatch builds the small
 * request record the server core would pass, then copies status, reason, content type and body out
 * before freeing the response. Named gives every handler a body that answers with its own name and
 * records the call, so each test can see which handler a path chose. Further tests cover 501 for
 * absent handlers and missing arguments, one-at-a-time running of the profile command, and the
 * backend start and stop hooks tied to construction and destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commands/my_win_http_server.h"
#include "platform/paths.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

struct Answer {
  uint16_t status = 0;
  std::string reason;
  std::string contentType;
  std::string body;
};

// One POST as the server core hands it over: the record and the form fields.
Answer Dispatch(CMyWinHttpServer& server, const std::string& path, FormFields fields = {}) {
  // The request struct and path text are borrowed, not copied. They only need to live through the
  // HandleCommandRequest call below.
  auto record = std::make_unique<HttpIoRequest>();
  HttpRequest request{};
  request.verb = HttpVerb::Post;
  request.absPath = path.c_str();
  // The longest path tested, at 310 characters, still fits the 16-bit length.
  request.absPathLength = static_cast<uint16_t>(path.size());
  record->request = &request;
  HttpIoResponse* r = server.HandleCommandRequest(record.get(), std::move(fields), {});
  Answer a;
  // A null response leaves status 0, which no case expects, so it would fail the test.
  if (r == nullptr) return a;
  a.status = r->response.statusCode;
  a.reason.assign(r->response.reason, r->response.reasonLength);
  a.contentType.assign(r->response.contentType.rawValue, r->response.contentType.rawValueLength);
  // The body is copied only if the response carries a buffer. The 501 and action answers expect an
  // empty body.
  if (r->chunk.buffer) a.body.assign(static_cast<const char*>(r->chunk.buffer), r->chunk.bufferLength);
  // The copies above were taken first because the response, and the text it points to, is released
  // here.
  FreeHttpIoResponse(r);
  return a;
}

// With both hooks null, construction starts no backend and destruction stops none.
BackendHooks NoBackend() { return BackendHooks{nullptr, nullptr}; }

// Every handler answers with its own name and records the argument it got.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string lastPostData;
  // Locked so that handlers may call it from any thread.
  void Note(const std::string& name, const std::string& postData = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(name);
    lastPostData = postData;
  }
};

CommandHandlers Named(Recorder& rec) {
  CommandHandlers h;
  // Three handler shapes are built here. Set handlers get postData and write the answer, report
  // handlers return their text, and actions return nothing, so their responses have an empty body.
  auto set = [&rec](const char* name) {
    return [&rec, name](const std::string& postData, std::string& answer) {
      rec.Note(name, postData);
      answer = name;
    };
  };
  auto report = [&rec](const char* name) {
    return [&rec, name]() {
      rec.Note(name);
      return std::string(name);
    };
  };
  auto action = [&rec](const char* name) { return [&rec, name]() { rec.Note(name); }; };
  h.hmParams = [&rec](CMyWinHttpServer&) {
    rec.Note("hm_params");
    return std::string("hm_params");
  };
  h.queryFanInfo = report("query_fan_info");
  h.setFanRpm = set("set_fan_rpm");
  h.setFanProfile = set("set_fan_profile");
  h.calibrateFans = action("calibrate_fans");
  h.stopCalibrateFans = action("stop_calibrate_fans");
  h.registerDevice = [&rec](CMyWinHttpServer&, const FormFields& fields) {
    auto it = fields.find("postData");
    rec.Note("register_device", it == fields.end() ? "<none>" : it->second);
    return std::string("register_device");
  };
  h.queryFanCalibrationProgress = report("query_fan_calibration_progress");
  h.setFanStopDelayTime = set("set_fan_stop_delay_time");
  h.setFanSensitivityTime = set("set_fan_sensitivity_time");
  h.setFanStepUnit = set("set_fan_step_unit");
  return h;
}

TEST(DispatcherTest, CommandTextSelectsTheFirstCommandItBeginsWith) {
  Recorder rec;
  // No backend and no server core are needed, since Dispatch calls the command handler directly.
  CMyWinHttpServer server(nullptr, Named(rec), nullptr, NoBackend());
  const FormFields data{{"postData", "<HM/>"}};
  const struct {
    std::string path;
    FormFields fields;
    const char* handler;  // nullptr: refused with 501
  } cases[] = {
      {"/hm_params", {}, "hm_params"},
      {"/hm_params?x=1", {}, "hm_params"},
      {"/hm_paramsXYZ", {}, "hm_params"},
      {"/query_fan_info", {}, "query_fan_info"},
      {"/set_fan_rpm", data, "set_fan_rpm"},
      {"/set_fan_profile", data, "set_fan_profile"},
      {"/calibrate_fans", {}, "calibrate_fans"},
      {"/stop_calibrate_fans", {}, "stop_calibrate_fans"},
      {"/register_device", data, "register_device"},
      {"/register_device", {}, "register_device"},  // a missing postData is not refused here
      {"/query_fan_calibration_progress", {}, "query_fan_calibration_progress"},
      {"/set_fan_stop_delay_time", data, "set_fan_stop_delay_time"},
      {"/set_fan_sensitivity_time", data, "set_fan_sensitivity_time"},
      {"/set_fan_step_unit", data, "set_fan_step_unit"},
      {"/", {}, nullptr},
      {"", {}, nullptr},
      {"/reboot", data, nullptr},
      {"/hm_param", {}, nullptr},
      {"/HM_PARAMS", {}, nullptr},
      {"/" + std::string("hm_params") + std::string(300, 'x'), {}, nullptr},  // does not fit 256 characters
      {"/set_fan_rpm", {{"other", "x"}}, nullptr},
      {"/set_fan_profile", {}, nullptr},
      {"/set_fan_stop_delay_time", {}, nullptr},
      {"/set_fan_sensitivity_time", {}, nullptr},
      {"/set_fan_step_unit", {}, nullptr},
  };
  for (const auto& c : cases) {
    // Cleared between cases so each check sees only the calls from its own request.
    rec.calls.clear();
    const Answer a = Dispatch(server, c.path, c.fields);
    EXPECT_EQ(a.contentType, "text/html") << c.path;
    if (c.handler == nullptr) {
      EXPECT_EQ(a.status, 501) << c.path;
      EXPECT_EQ(a.reason, "Not Implemented") << c.path;
      EXPECT_EQ(a.body, "") << c.path;
      EXPECT_TRUE(rec.calls.empty()) << c.path;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.reason, "OK") << c.path;
    ASSERT_EQ(rec.calls, std::vector<std::string>{c.handler}) << c.path;
    // Only the two calibration actions answer with an empty body. Every other handler echoes its
    // name.
    const bool action = std::string(c.handler).find("calibrate_fans") != std::string::npos;
    EXPECT_EQ(a.body, action ? "" : c.handler) << c.path;
  }
}

TEST(DispatcherTest, HandlersGetTheArgumentDocumentUnchanged) {
  Recorder rec;
  CMyWinHttpServer server(nullptr, Named(rec), nullptr, NoBackend());
  // A declaration, quotes and a trailing CRLF check that postData is passed on byte for byte.
  const std::string doc = "<?xml version=\"1.0\"?>\n<HM><Fan index=\"1\" rpm=\"1200\"/></HM>\r\n";
  Dispatch(server, "/set_fan_step_unit", {{"postData", doc}});
  EXPECT_EQ(rec.lastPostData, doc);
  Dispatch(server, "/register_device", {});
  EXPECT_EQ(rec.lastPostData, "<none>");
}

TEST(DispatcherTest, AbsentHandlersAnswerNotImplemented) {
  // A default CommandHandlers holds no callables, so every command, register_device included, gets
  // 501 with an empty body.
  CMyWinHttpServer server(nullptr, CommandHandlers{}, nullptr, NoBackend());
  for (const char* path :
       {"/hm_params", "/query_fan_info", "/calibrate_fans", "/register_device", "/set_fan_rpm"}) {
    const Answer a = Dispatch(server, path, {{"postData", "<HM/>"}});
    EXPECT_EQ(a.status, 501) << path;
    EXPECT_EQ(a.body, "") << path;
  }
}

TEST(DispatcherTest, ProfileCommandsRunOneAfterAnotherWhileOtherCommandsPass) {
  std::mutex m;
  std::condition_variable cv;
  int profilesInside = 0;
  int mostProfilesInside = 0;
  int profilesEntered = 0;
  bool release = false;
  CommandHandlers h;
  // Each profile call enters, signals the test, and blocks until release is set.
  // mostProfilesInside records how many calls were ever inside at once.
  h.setFanProfile = [&](const std::string&, std::string& answer) {
    std::unique_lock<std::mutex> lock(m);
    ++profilesInside;
    ++profilesEntered;
    mostProfilesInside = std::max(mostProfilesInside, profilesInside);
    cv.notify_all();
    // The wait unlocks m, so the test thread can read the counters while this call is blocked.
    cv.wait(lock, [&] { return release; });
    --profilesInside;
    answer = "profile";
  };
  h.setFanRpm = [](const std::string&, std::string& answer) { answer = "rpm"; };
  CMyWinHttpServer server(nullptr, h, nullptr, NoBackend());
  const FormFields data{{"postData", "<HM/>"}};

  auto first = std::async(std::launch::async, [&] { return Dispatch(server, "/set_fan_profile", data); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The second profile call starts only once the first is known to be inside, so the order
    // between them is fixed.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return profilesEntered == 1; }));
  }
  auto second = std::async(std::launch::async, [&] { return Dispatch(server, "/set_fan_profile", data); });
  // While the first profile command holds the lock, a fan speed command goes through.
  auto rpm = std::async(std::launch::async, [&] { return Dispatch(server, "/set_fan_rpm", data); });
  ASSERT_EQ(rpm.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rpm.get().body, "rpm");
  // ...and the second profile command is still waiting outside.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(profilesEntered, 1);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get().body, "profile");
  EXPECT_EQ(second.get().body, "profile");
  EXPECT_EQ(profilesEntered, 2);
  // Both calls finished, yet at no point were two inside together.
  EXPECT_EQ(mostProfilesInside, 1);
}

// These are at file scope because the hook lambdas capture nothing and could not reach locals.
CMyWinHttpServer* seenInStart = nullptr;
std::string folderSeenInStart;
int stops = 0;

TEST(DispatcherTest, ConstructionStartsTheBackendWithTheProgramFolderSetAndDestructionStopsIt) {
  const Paths saved = Paths::Current();
  Paths paths = saved;
  paths.programFolder = "/opt/lookwatch/bin";
  Paths::SetCurrent(paths);
  stops = 0;
  // The start hook records the server it got and the free ProgramFolder() it sees, which must
  // already be set from Paths during construction.
  BackendHooks hooks{[](CMyWinHttpServer& s) {
                       seenInStart = &s;
                       folderSeenInStart = ProgramFolder();
                     },
                     [](CMyWinHttpServer& s) {
                       EXPECT_EQ(&s, seenInStart);
                       EXPECT_EQ(s.ProgramFolder(), "/opt/lookwatch/bin");
                       ++stops;
                     }};
  {
    CMyWinHttpServer server(nullptr, CommandHandlers{}, nullptr, hooks);
    EXPECT_EQ(seenInStart, &server);
    EXPECT_EQ(folderSeenInStart, "/opt/lookwatch/bin");
    EXPECT_EQ(stops, 0);
  }
  EXPECT_EQ(stops, 1);
  // Once the server is gone, the free ProgramFolder() answers empty although Paths still names the
  // folder.
  EXPECT_EQ(ProgramFolder(), "");
  Paths::SetCurrent(saved);
}

}  // namespace
}  // namespace lw
