// Late binding over a private bus: values cross as the documented D-Bus
// types, the service's errors come back as results, and a thread reuses one
// connection however many objects it creates.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/bus.h"
#include "platform/dispatch.h"
#include "platform/dispatch_dbus.h"
#include "support/private_bus.h"

namespace lw {
namespace {

// The bus name the test service requests and clients look up.
constexpr char kName[] = "org.lookwatch.DispatchTest";
// A service-specific code that "Fail" returns, used to check that results reach the caller
// unchanged.
constexpr HRESULT kServiceError = static_cast<HRESULT>(0x80070005u);

// A small service: "/" echoes, stores a value, hands out "/child", and fails
// on request; "/child" counts calls.
class TestService {
 public:
  // Connects to the private bus, adds both objects, and only then takes the name and starts the
  // event loop on its own thread.
  explicit TestService(const std::string& address) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    server_ = std::make_unique<DBusDispatchServer>(*connection_);
    server_->AddObject("/",
                       [this](DispatchKind kind, std::string_view member, std::span<const Variant> args,
                              Variant* result) -> HRESULT {
                         if (member == "Echo" && kind == DispatchKind::Method) {
                           // Echo takes exactly one argument.
                           if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
                           *result = args[0];
                           return S_OK;
                         }
                         if (member == "Value") {
                           // value_ is read and written only under mutex_.
                           std::lock_guard<std::mutex> lock(mutex_);
                           if (kind == DispatchKind::PropertyGet) {
                             *result = value_;
                             return S_OK;
                           }
                           if (kind == DispatchKind::PropertyPut && args.size() == 1) {
                             value_ = args[0];
                             return S_OK;
                           }
                           return DISP_E_MEMBERNOTFOUND;
                         }
                         if (member == "Child" && kind == DispatchKind::PropertyGet) {
                           *result = Variant::Dispatch(DBusObjectReference({}, "/child"));
                           return S_OK;
                         }
                         if (member == "Fail") return kServiceError;
                         return DISP_E_UNKNOWNNAME;
                       });
    server_->AddObject(
        "/child",
        [this](DispatchKind, std::string_view member, std::span<const Variant>, Variant* result) -> HRESULT {
          if (member != "Calls") return DISP_E_UNKNOWNNAME;
          *result = Variant::UI4(++childCalls_);
          return S_OK;
        });
    connection_->requestName(kName);
    connection_->enterEventLoopAsync();
  }
  ~TestService() {
    // The event loop stops before the server objects are destroyed, so no incoming call runs
    // against a destroyed handler.
    connection_->leaveEventLoop();
    server_.reset();
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<DBusDispatchServer> server_;
  std::mutex mutex_;
  Variant value_ = Variant::UI4(0);
  std::atomic<uint32_t> childCalls_{0};
};

class DispatchDbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    bus_.Export();
    service_ = std::make_unique<TestService>(bus_.address());
  }
  void TearDown() override {
    // The service goes first. Then this thread's cached connection is dropped and the bus choice
    // is restored, so each test starts with a new connection.
    service_.reset();
    ResetThreadBusConnection();
    SetBusChoice("session");
  }
  std::shared_ptr<DispatchObject> Create() {
    std::shared_ptr<DispatchObject> object;
    EXPECT_EQ(CreateDispatchObject(kName, &object), S_OK);
    return object;
  }
  size_t ConnectionsOnBus() {
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    proxy->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    size_t unique = 0;
    // Unique connection names start with ':'. The connection made here for asking is subtracted.
    for (const auto& n : names) unique += n.rfind(':', 0) == 0;
    return unique - 1;  // without the one asking
  }

  test::PrivateBus bus_;
  std::unique_ptr<TestService> service_;
};

TEST_F(DispatchDbusTest, ValuesRoundTripWithTheirTypes) {
  auto object = Create();
  ASSERT_TRUE(object);
  const Variant cases[] = {Variant::I4(-5), Variant::UI4(0xFFFFFFF0u), Variant::Bool(true),
                           Variant::Bool(false), Variant::BStr("CPU fan")};
  // Each value comes back with the same type tag, bits and string; the unsigned value near the top
  // of its range and the signed negative one both survive.
  for (const auto& in : cases) {
    Variant out;
    ASSERT_EQ(object->Invoke(DispatchKind::Method, "Echo", std::span<const Variant>(&in, 1), &out), S_OK);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.bits, in.bits);
    EXPECT_EQ(out.str, in.str);
  }
  // A put then a get keeps the signedness the caller chose.
  const Variant put = Variant::I4(1);
  ASSERT_EQ(object->Invoke(DispatchKind::PropertyPut, "Value", std::span<const Variant>(&put, 1), nullptr),
            S_OK);
  Variant got;
  ASSERT_EQ(object->Invoke(DispatchKind::PropertyGet, "Value", {}, &got), S_OK);
  // The stored value stays I4 rather than turning into an unsigned type.
  EXPECT_EQ(got.type, VarType::I4);
  EXPECT_EQ(got.Low32(), 1u);
}

TEST_F(DispatchDbusTest, ObjectReferencesTravelAsPaths) {
  auto object = Create();
  Variant child;
  ASSERT_EQ(object->Invoke(DispatchKind::PropertyGet, "Child", {}, &child), S_OK);
  ASSERT_EQ(child.type, VarType::Dispatch);
  EXPECT_EQ(DBusObjectPath(child.object.get()), "/child");
  Variant calls;
  ASSERT_EQ(child.object->Invoke(DispatchKind::PropertyGet, "Calls", {}, &calls), S_OK);
  // The first call through the child returns 1.
  EXPECT_EQ(calls.Low32(), 1u);
  // Passed back as an argument, the reference arrives as the same path.
  Variant echoed;
  ASSERT_EQ(object->Invoke(DispatchKind::Method, "Echo", std::span<const Variant>(&child, 1), &echoed), S_OK);
  EXPECT_EQ(DBusObjectPath(echoed.object.get()), "/child");
}

TEST_F(DispatchDbusTest, FailuresComeBackAsResults) {
  auto object = Create();
  Variant out;
  EXPECT_EQ(object->Invoke(DispatchKind::Method, "Fail", {}, &out), kServiceError);
  EXPECT_EQ(object->Invoke(DispatchKind::PropertyGet, "NoSuchMember", {}, &out), DISP_E_UNKNOWNNAME);
  const Variant empty;
  // An Empty variant cannot be sent, so the call fails with DISP_E_TYPEMISMATCH before reaching
  // the service.
  EXPECT_EQ(object->Invoke(DispatchKind::Method, "Echo", std::span<const Variant>(&empty, 1), &out),
            DISP_E_TYPEMISMATCH);
  std::shared_ptr<DispatchObject> none;
  // A name nobody serves fails creation and leaves the output null.
  EXPECT_EQ(CreateDispatchObject("org.lookwatch.NobodyServesThis", &none), CO_E_SERVER_EXEC_FAILURE);
  EXPECT_FALSE(none);

  // The service goes away under a live reference: a result, not an exception.
  service_.reset();
  EXPECT_EQ(object->Invoke(DispatchKind::PropertyGet, "Value", {}, &out), RPC_E_DISCONNECTED);
  EXPECT_EQ(CreateDispatchObject(kName, &none), CO_E_SERVER_EXEC_FAILURE);
}

TEST_F(DispatchDbusTest, EachThreadReusesOneConnection) {
  // Twenty objects created on one thread add one connection in total.
  const size_t before = ConnectionsOnBus();
  for (int i = 0; i < 20; ++i) {
    auto object = Create();
    Variant out;
    ASSERT_EQ(object->Invoke(DispatchKind::PropertyGet, "Value", {}, &out), S_OK);
  }
  EXPECT_EQ(ConnectionsOnBus(), before + 1);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads make ten objects each, 40 in all. After they join, the count is back to one
    // connection above the start.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::shared_ptr<DispatchObject> object;
        Variant out;
        if (CreateDispatchObject(kName, &object) != S_OK ||
            object->Invoke(DispatchKind::PropertyGet, "Child", {}, &out) != S_OK) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Threads close their connections when they end.
  EXPECT_EQ(ConnectionsOnBus(), before + 1);
}

TEST_F(DispatchDbusTest, ABatchRunsInOrderAndEachCallKeepsItsOwnOutcome) {
  auto object = Create();
  ASSERT_TRUE(object);
  // No object is served at "/gone", so calls to it fail with RPC_E_DISCONNECTED.
  auto gone = DBusObjectReference(kName, "/gone");
  // Each call's hr and result are set separately. A failing call does not stop the ones after it,
  // and calls[1] reads the 7 that calls[0] stored.
  std::vector<DispatchCall> calls = {
      DispatchCall::Get(object, "Value", {Variant::I4(7)}),
      DispatchCall::Get(object, "Value"),
      DispatchCall::Get(object, "Fail"),
      DispatchCall::Get(gone, "Value"),
      DispatchCall::Get(object, "NoSuchMember"),
      DispatchCall::Get(object, "Child"),
      DispatchCall::Get(object, "Echo", {Variant::BStr("CPU fan")}),
  };
  // DispatchCall::Get builds property gets, so the put and the method call have their kind changed
  // afterwards.
  calls[0].kind = DispatchKind::PropertyPut;
  calls[6].kind = DispatchKind::Method;
  // Sent as one batch, not call by call.
  ASSERT_TRUE(InvokeDBusBatch(calls));

  EXPECT_EQ(calls[0].hr, S_OK);
  EXPECT_EQ(calls[0].result.type, VarType::Empty);
  EXPECT_EQ(calls[1].hr, S_OK);  // sees the put before it
  EXPECT_EQ(calls[1].result.type, VarType::I4);
  EXPECT_EQ(calls[1].result.Low32(), 7u);
  EXPECT_EQ(calls[2].hr, kServiceError);
  EXPECT_EQ(calls[3].hr, RPC_E_DISCONNECTED);
  EXPECT_EQ(calls[4].hr, DISP_E_UNKNOWNNAME);
  ASSERT_EQ(calls[5].hr, S_OK);
  ASSERT_EQ(calls[5].result.type, VarType::Dispatch);
  EXPECT_EQ(calls[6].hr, S_OK);
  EXPECT_EQ(calls[6].result.str, "CPU fan");

  // An object from a batch is as good as any other.
  Variant count;
  // The child from the batch is a new reference to the service's "/child", whose counter starts at
  // 0, so this first call returns 1.
  ASSERT_EQ(calls[5].result.object->Invoke(DispatchKind::PropertyGet, "Calls", {}, &count), S_OK);
  EXPECT_EQ(count.Low32(), 1u);

  // A call without an object fails alone; the others still travel as one batch.
  std::vector<DispatchCall> withGap = {DispatchCall::Get(nullptr, "Value"),
                                       DispatchCall::Get(object, "Value")};
  ASSERT_TRUE(InvokeDBusBatch(withGap));
  EXPECT_EQ(withGap[0].hr, E_FAIL);
  EXPECT_EQ(withGap[1].hr, S_OK);
  EXPECT_EQ(withGap[1].result.Low32(), 7u);

  // The service goes away: every call fails, nothing throws.
  service_.reset();
  // With the service gone, every call, including the one to "/gone", fails with
  // RPC_E_DISCONNECTED.
  InvokeAll(calls);
  for (const auto& call : calls) EXPECT_EQ(call.hr, RPC_E_DISCONNECTED) << call.member;
}

// An in-process object, as tests and plug-ins make them.
class LocalObject final : public DispatchObject {
 public:
  // Answers only "Local", with 42.
  HRESULT Invoke(DispatchKind, std::string_view member, std::span<const Variant>, Variant* result) override {
    if (member != "Local") return DISP_E_UNKNOWNNAME;
    *result = Variant::UI4(42);
    return S_OK;
  }
};

// The old service registers only a single Invoke method taking the member, a number and the
// arguments, and returns the member name as its result.
TEST_F(DispatchDbusTest, CallsThatCannotTravelAsOneBatchAreMadeOneByOne) {
  // A service that only knows single calls.
  constexpr char kOldName[] = "org.lookwatch.DispatchTest.Old";
  auto connection = sdbus::createSessionBusConnectionWithAddress(bus_.address());
  auto old = sdbus::createObject(*connection, "/");
  old->registerMethod("Invoke")
      .onInterface(kDispatchInterface)
      .implementedAs([](const std::string& member, uint32_t, const std::vector<sdbus::Variant>&) {
        return std::vector<sdbus::Variant>{sdbus::Variant(member)};
      });
  old->finishRegistration();
  connection->requestName(kOldName);
  connection->enterEventLoopAsync();

  std::shared_ptr<DispatchObject> oldObject;
  ASSERT_EQ(CreateDispatchObject(kOldName, &oldObject), S_OK);
  std::vector<DispatchCall> oldCalls = {DispatchCall::Get(oldObject, "A"), DispatchCall::Get(oldObject, "B")};
  // The batch is refused for this service. InvokeAll then makes the calls one at a time.
  EXPECT_FALSE(InvokeDBusBatch(oldCalls));
  InvokeAll(oldCalls);
  EXPECT_EQ(oldCalls[0].hr, S_OK);
  EXPECT_EQ(oldCalls[0].result.str, "A");
  EXPECT_EQ(oldCalls[1].result.str, "B");

  // Objects of two services, or a local one among them, are called one by one.
  auto object = Create();
  std::vector<DispatchCall> mixed = {DispatchCall::Get(object, "Child"), DispatchCall::Get(oldObject, "C"),
                                     DispatchCall::Get(std::make_shared<LocalObject>(), "Local"),
                                     DispatchCall::Get(nullptr, "Nothing")};
  // The batch is refused when calls target two services, a local object or no object. InvokeAll
  // still gives each call its own outcome, and the null object gets E_FAIL.
  EXPECT_FALSE(InvokeDBusBatch(mixed));
  InvokeAll(mixed);
  EXPECT_EQ(mixed[0].result.type, VarType::Dispatch);
  EXPECT_EQ(mixed[1].result.str, "C");
  EXPECT_EQ(mixed[2].result.Low32(), 42u);
  EXPECT_EQ(mixed[3].hr, E_FAIL);
  // This connection's loop stops before the connection is destroyed at scope end.
  connection->leaveEventLoop();
}

}  // namespace
}  // namespace lw
