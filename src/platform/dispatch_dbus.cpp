/*
 * Implements both ends of late binding over D-Bus. A client call converts Variants with ToWire,
 * sends them through this thread's cached proxy from ThreadProxy, and turns the reply back with
 * FromWire, or the D-Bus error into an HRESULT with ErrorToHresult. A service registers Invoke and
 * InvokeBatch per object path through DBusDispatchServer and runs the path's handler via RunCall,
 * reporting failures as the dispatch error carrying the hexadecimal HRESULT. Connection-level
 * errors drop the thread's connection so the next call reconnects.
 */
#include "platform/dispatch_dbus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/bus.h"

namespace lw {
namespace {

// A hung service must not hold a request thread for long.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// A reference to one object path on one bus name; it holds no connection, so creating one sends
// nothing on the bus.
class DBusObject final : public DispatchObject {
 public:
  DBusObject(std::string busName, std::string path) : busName_(std::move(busName)), path_(std::move(path)) {}
  HRESULT Invoke(DispatchKind kind, std::string_view member, std::span<const Variant> args,
                 Variant* result) override;
  const std::string& busName() const { return busName_; }
  const std::string& path() const { return path_; }

 private:
  std::string busName_;
  std::string path_;
};

// One connection per thread, opened on first use; proxies are cached per
// destination and path so a call creates nothing on the bus.
struct ThreadBus {
  std::string choice;
  std::unique_ptr<sdbus::IConnection> connection;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies;

  ~ThreadBus() { Reset(); }
  void Reset() {
    proxies.clear();
    connection.reset();
  }
};

ThreadBus& CurrentThreadBus() {
  // thread_local gives each thread its own connection and proxies, destroyed, and so closed, when
  // the thread exits.
  thread_local ThreadBus bus;
  return bus;
}

// Opens the thread's connection lazily and reopens it when BusChoice has changed, with Reset
// clearing the proxies first; returns nullptr when the bus cannot be reached, and the still empty
// connection makes the next call try again.
sdbus::IProxy* ThreadProxy(const std::string& destination, const std::string& path) {
  ThreadBus& bus = CurrentThreadBus();
  const std::string choice = BusChoice();
  if (!bus.connection || bus.choice != choice) {
    bus.Reset();
    bus.connection = OpenBusConnection();
    bus.choice = choice;
    if (!bus.connection) return nullptr;
  }
  auto key = std::make_pair(destination, path);
  auto it = bus.proxies.find(key);
  if (it == bus.proxies.end()) {
    // Bounded: a long-running thread touching many paths starts over.
    if (bus.proxies.size() >= 512) bus.proxies.clear();
    it = bus.proxies.emplace(key, sdbus::createProxy(*bus.connection, destination, path)).first;
  }
  return it->second.get();
}

// strtoul with base 16 accepts the 0x prefix and stops at the space, so "0x80020006 Invoke" gives
// 0x80020006; a message without a leading number gives E_FAIL.
HRESULT ParseHresultMessage(const std::string& message) {
  const char* text = message.c_str();
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 16);
  if (end == text) return E_FAIL;
  const auto hr = static_cast<HRESULT>(static_cast<uint32_t>(value));
  // A service that reports success in an error is still an error.
  return Failed(hr) ? hr : E_FAIL;
}

// The dispatch error carries its own code; standard D-Bus errors map by the suffix of their name,
// with unlisted ones becoming E_FAIL; any other name becomes RPC_E_DISCONNECTED.
HRESULT ErrorToHresult(const sdbus::Error& error) {
  const std::string& name = error.getName();
  if (name == kDispatchErrorName) return ParseHresultMessage(error.getMessage());
  static const std::string dbus = "org.freedesktop.DBus.Error.";
  if (name.rfind(dbus, 0) == 0) {
    const std::string tail = name.substr(dbus.size());
    if (tail == "UnknownMethod" || tail == "UnknownInterface" || tail == "UnknownProperty")
      return DISP_E_UNKNOWNNAME;
    if (tail == "InvalidArgs" || tail == "InvalidSignature") return DISP_E_TYPEMISMATCH;
    if (tail == "ServiceUnknown" || tail == "NameHasNoOwner" || tail == "NoReply" || tail == "Timeout" ||
        tail == "TimedOut" || tail == "Disconnected" || tail == "UnknownObject" || tail == "NoServer") {
      return RPC_E_DISCONNECTED;
    }
    if (tail == "NoMemory") return E_OUTOFMEMORY;
    return E_FAIL;
  }
  // sdbus-c++'s own errors come from the local connection (I/O failures).
  return RPC_E_DISCONNECTED;
}

// Matches a lost connection or an error raised by sdbus-c++ itself; callers then reset the
// thread's bus so the next call opens a fresh connection.
bool IsConnectionError(const sdbus::Error& error) {
  return error.getName() == "org.freedesktop.DBus.Error.Disconnected" ||
         error.getName().rfind("org.sdbus-cpp.", 0) == 0;
}

// I4 and UI4 keep their 32 bits as signed and unsigned, Bool goes out as true when its low 16 bits
// are non-zero, and a Dispatch must be a D-Bus reference; Empty fails with DISP_E_TYPEMISMATCH.
HRESULT ToWire(const Variant& value, sdbus::Variant* out) {
  switch (value.type) {
    case VarType::I4:
      *out = sdbus::Variant(static_cast<int32_t>(value.bits));
      return S_OK;
    case VarType::UI4:
      *out = sdbus::Variant(static_cast<uint32_t>(value.bits));
      return S_OK;
    case VarType::Bool:
      *out = sdbus::Variant((value.bits & 0xFFFFu) != 0);
      return S_OK;
    case VarType::BStr:
      *out = sdbus::Variant(value.str);
      return S_OK;
    case VarType::Dispatch: {
      const std::string path = DBusObjectPath(value.object.get());
      if (path.empty()) return DISP_E_TYPEMISMATCH;
      *out = sdbus::Variant(sdbus::ObjectPath(path));
      return S_OK;
    }
    case VarType::Empty:
      break;
  }
  return DISP_E_TYPEMISMATCH;
}

// Besides i, u, b, s and o, widens y and q to UI4 and n to I4, so an int16 of -5 arrives as I4 -5;
// an object path becomes a reference on busName; other signatures fail.
HRESULT FromWire(const sdbus::Variant& value, const std::string& busName, Variant* out) {
  const std::string type = value.peekValueType();
  if (type == "i") {
    *out = Variant::I4(value.get<int32_t>());
  } else if (type == "u") {
    *out = Variant::UI4(value.get<uint32_t>());
  } else if (type == "b") {
    *out = Variant::Bool(value.get<bool>());
  } else if (type == "s") {
    *out = Variant::BStr(value.get<std::string>());
  } else if (type == "o") {
    *out = Variant::Dispatch(std::make_shared<DBusObject>(busName, value.get<sdbus::ObjectPath>()));
  } else if (type == "y") {
    *out = Variant::UI4(value.get<uint8_t>());
  } else if (type == "n") {
    *out = Variant::I4(value.get<int16_t>());
  } else if (type == "q") {
    *out = Variant::UI4(value.get<uint16_t>());
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// All arguments are converted before the bus is touched, so a bad argument fails with nothing
// sent. Only the first reply value is used; an empty array, or a null result pointer, still
// returns S_OK.
HRESULT DBusObject::Invoke(DispatchKind kind, std::string_view member, std::span<const Variant> args,
                           Variant* result) {
  std::vector<sdbus::Variant> wireArgs;
  wireArgs.reserve(args.size());
  for (const Variant& arg : args) {
    sdbus::Variant wire;
    if (HRESULT hr = ToWire(arg, &wire); Failed(hr)) return hr;
    wireArgs.push_back(std::move(wire));
  }
  try {
    sdbus::IProxy* proxy = ThreadProxy(busName_, path_);
    if (!proxy) return RPC_E_DISCONNECTED;
    auto call = proxy->createMethodCall(kDispatchInterface, "Invoke");
    call << std::string(member) << static_cast<uint32_t>(kind) << wireArgs;
    auto reply = call.send(kCallTimeoutUsec);
    std::vector<sdbus::Variant> results;
    reply >> results;
    if (result) {
      *result = Variant{};
      if (!results.empty()) return FromWire(results.front(), busName_, result);
    }
    return S_OK;
  } catch (const sdbus::Error& e) {
    // Only connection errors reset; a service's own error keeps the connection and the cached
    // proxies.
    if (IsConnectionError(e)) CurrentThreadBus().Reset();
    return ErrorToHresult(e);
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

using WireCall = sdbus::Struct<sdbus::ObjectPath, std::string, uint32_t, std::vector<sdbus::Variant>>;
using WireResult = sdbus::Struct<uint32_t, std::vector<sdbus::Variant>>;

// The errors a service without InvokeBatch answers with; the batch then returns false so the
// caller falls back to single calls.
bool IsMissingMember(const sdbus::Error& error) {
  const std::string& name = error.getName();
  return name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         name == "org.freedesktop.DBus.Error.UnknownObject";
}

}  // namespace

// The first loop builds one message: objectless calls are skipped, while a non-D-Bus object, a
// second bus name or an argument ToWire rejects returns false before anything is sent. sent maps
// message positions back to indexes in calls, so calls [A, null, B] give sent [0, 2] and
// results[1] belongs to calls[2]. Every call is then reset to E_FAIL, and each sent call takes
// either the shared failure or its own HRESULT and value.
bool InvokeDBusBatch(std::span<DispatchCall> calls) {
  // A call without an object fails alone (E_FAIL, as a single call would)
  // and does not keep the others from travelling together.
  const DBusObject* first = nullptr;
  std::vector<size_t> sent;  // the calls in the message, in order
  std::vector<WireCall> wireCalls;
  wireCalls.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const DispatchCall& call = calls[i];
    if (!call.object) continue;
    const auto* object = dynamic_cast<const DBusObject*>(call.object.get());
    if (!first) first = object;
    if (!object || object->busName() != first->busName()) return false;
    std::vector<sdbus::Variant> wireArgs;
    wireArgs.reserve(call.args.size());
    for (const Variant& arg : call.args) {
      sdbus::Variant wire;
      // One by one, the call fails alone with exactly Invoke's result.
      if (Failed(ToWire(arg, &wire))) return false;
      wireArgs.push_back(std::move(wire));
    }
    wireCalls.emplace_back(sdbus::ObjectPath(object->path()), call.member, static_cast<uint32_t>(call.kind),
                           std::move(wireArgs));
    sent.push_back(i);
  }
  // No call had an object, or calls was empty: nothing is sent and InvokeAll fails each call
  // itself.
  if (!first) return false;

  HRESULT failure = S_OK;
  std::vector<WireResult> results;
  try {
    sdbus::IProxy* proxy = ThreadProxy(first->busName(), first->path());
    if (!proxy) {
      failure = RPC_E_DISCONNECTED;
    } else {
      auto message = proxy->createMethodCall(kDispatchInterface, "InvokeBatch");
      message << wireCalls;
      auto reply = message.send(kCallTimeoutUsec);
      reply >> results;
      // A result count that differs from the calls sent fails every sent call instead of pairing
      // results by position.
      if (results.size() != sent.size()) failure = E_FAIL;
    }
  } catch (const sdbus::Error& e) {
    // Returns before any call is touched, so the one-by-one fallback starts from the calls as
    // given.
    if (IsMissingMember(e)) return false;
    if (IsConnectionError(e)) CurrentThreadBus().Reset();
    failure = ErrorToHresult(e);
  } catch (const std::exception&) {
    failure = E_FAIL;
  }

  for (DispatchCall& call : calls) {
    call.result = Variant{};
    call.hr = E_FAIL;
  }
  for (size_t k = 0; k < sent.size(); ++k) {
    DispatchCall& call = calls[sent[k]];
    if (Failed(failure)) {
      call.hr = failure;
      continue;
    }
    const auto hr = static_cast<HRESULT>(results[k].get<0>());
    const auto& values = results[k].get<1>();
    call.hr = hr;
    // As with Invoke, only the first value counts, and a value FromWire cannot convert turns a
    // success into DISP_E_TYPEMISMATCH.
    if (Succeeded(hr) && !values.empty()) call.hr = FromWire(values.front(), first->busName(), &call.result);
  }
  return true;
}

// Asks the bus daemon, through the thread's cached proxy, whether progId has an owner, and only
// then returns a reference to its root object "/"; no member of the service itself is called here.
HRESULT CreateDBusDispatchObject(std::string_view progId, std::shared_ptr<DispatchObject>* object) {
  if (!object) return E_INVALIDARG;
  object->reset();
  const std::string name(progId);
  try {
    sdbus::IProxy* bus = ThreadProxy("org.freedesktop.DBus", "/org/freedesktop/DBus");
    if (!bus) return CO_E_SERVER_EXEC_FAILURE;
    auto call = bus->createMethodCall("org.freedesktop.DBus", "NameHasOwner");
    call << name;
    auto reply = call.send(kCallTimeoutUsec);
    bool owned = false;
    reply >> owned;
    if (!owned) return CO_E_SERVER_EXEC_FAILURE;
  } catch (const sdbus::Error& e) {
    if (IsConnectionError(e)) CurrentThreadBus().Reset();
    // An invalid bus name can never be served.
    if (e.getName() == "org.freedesktop.DBus.Error.InvalidArgs") return REGDB_E_CLASSNOTREG;
    return CO_E_SERVER_EXEC_FAILURE;
  } catch (const std::exception&) {
    return CO_E_SERVER_EXEC_FAILURE;
  }
  *object = std::make_shared<DBusObject>(name, "/");
  return S_OK;
}

std::shared_ptr<DispatchObject> DBusObjectReference(const std::string& busName, const std::string& path) {
  return std::make_shared<DBusObject>(busName, path);
}

std::string DBusObjectPath(const DispatchObject* object) {
  const auto* dbusObject = dynamic_cast<const DBusObject*>(object);
  return dbusObject ? dbusObject->path() : std::string();
}

void ResetThreadBusConnection() { CurrentThreadBus().Reset(); }

// ---- service side ----------------------------------------------------------

struct DBusDispatchServer::Impl {
  sdbus::IConnection& connection;
  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<sdbus::IObject>> objects;
  // Shared so a batch can run a handler without holding the lock: handlers
  // may add or remove objects themselves.
  std::map<std::string, std::shared_ptr<const Handler>> handlers;
  explicit Impl(sdbus::IConnection& c) : connection(c) {}

  // A null result means no object at that path; a returned handler stays usable even if
  // RemoveObject erases it meanwhile.
  std::shared_ptr<const Handler> HandlerOf(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = handlers.find(path);
    return it == handlers.end() ? nullptr : it->second;
  }
};

DBusDispatchServer::DBusDispatchServer(sdbus::IConnection& connection)
    : impl_(std::make_unique<Impl>(connection)) {}

DBusDispatchServer::~DBusDispatchServer() {
  // Unregistered outside our lock: sd-bus takes its own lock for that, and
  // message handlers take ours while sd-bus holds its lock.
  std::map<std::string, std::unique_ptr<sdbus::IObject>> objects;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    objects.swap(impl_->objects);
    // With handlers cleared, a running InvokeBatch finds no path from here on; the swapped-out
    // objects unregister when the local map is destroyed at the end of the body.
    impl_->handlers.clear();
  }
}

namespace {
// Writes "0x", eight upper-case hex digits, a space and at most 100 characters of the member,
// which ParseHresultMessage reads back; the 112 bytes needed fit the 160-byte buffer.
[[noreturn]] void ThrowHresult(HRESULT hr, std::string_view member) {
  char text[160];
  std::snprintf(text, sizeof text, "0x%08" PRIX32 " %.*s", static_cast<uint32_t>(hr),
                static_cast<int>(std::min<size_t>(member.size(), 100)), member.data());
  throw sdbus::Error(kDispatchErrorName, text);
}

// One call on the service side: its HRESULT and zero or one result value.
HRESULT RunCall(const DBusDispatchServer::Handler& handler, std::string_view member, uint32_t kind,
                const std::vector<sdbus::Variant>& wireArgs, std::vector<sdbus::Variant>* results) {
  if (kind != 1 && kind != 2 && kind != 4) return E_INVALIDARG;
  std::vector<Variant> args;
  args.reserve(wireArgs.size());
  for (const auto& wire : wireArgs) {
    Variant arg;
    if (HRESULT hr = FromWire(wire, std::string(), &arg); Failed(hr)) return hr;
    args.push_back(std::move(arg));
  }
  Variant result;
  if (HRESULT hr = handler(static_cast<DispatchKind>(kind), member, args, &result); Failed(hr)) return hr;
  // An Empty result sends an empty array; any other result must convert, so an object that is not
  // a D-Bus reference fails the call with DISP_E_TYPEMISMATCH.
  if (result.type != VarType::Empty) {
    sdbus::Variant wire;
    if (HRESULT hr = ToWire(result, &wire); Failed(hr)) return hr;
    results->push_back(std::move(wire));
  }
  return S_OK;
}
}  // namespace

// Reserves the path in handlers first, registers Invoke and InvokeBatch on a new sd-bus object,
// and records the object last; a registration error frees the path and returns false. HasObject
// sees the path only after that last step.
bool DBusDispatchServer::AddObject(const std::string& path, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  {
    // The handler is in place before the object can be called; the path is
    // taken so a second AddObject of it fails.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->handlers.emplace(path, shared).second) return false;
  }
  // Registered with sd-bus outside our lock (see the destructor).
  std::unique_ptr<sdbus::IObject> object;
  try {
    object = sdbus::createObject(impl_->connection, path);
    object->registerMethod("Invoke")
        .onInterface(kDispatchInterface)
        .withInputParamNames("member", "kind", "args")
        .withOutputParamNames("result")
        .implementedAs(
            [shared](const std::string& member, uint32_t kind, const std::vector<sdbus::Variant>& wireArgs) {
              std::vector<sdbus::Variant> results;
              // A failing handler becomes the dispatch error with its HRESULT in the message, so
              // the client's ErrorToHresult recovers the same code.
              if (HRESULT hr = RunCall(*shared, member, kind, wireArgs, &results); Failed(hr))
                ThrowHresult(hr, member);
              return results;
            });
    // The raw pointer stays valid: the destructor unregisters every object before impl_ itself is
    // freed.
    Impl* impl = impl_.get();
    object->registerMethod("InvokeBatch")
        .onInterface(kDispatchInterface)
        .withInputParamNames("calls")
        .withOutputParamNames("results")
        .implementedAs([impl](const std::vector<WireCall>& calls) {
          std::vector<WireResult> results;
          results.reserve(calls.size());
          for (const WireCall& call : calls) {
            std::vector<sdbus::Variant> values;
            // HandlerOf takes the lock once per call, so handlers run unlocked; a path removed
            // mid-batch fails later calls to it with RPC_E_DISCONNECTED.
            const auto target = impl->HandlerOf(call.get<0>());
            // Like a single call to an object that is not there.
            const HRESULT hr = target ? RunCall(*target, call.get<1>(), call.get<2>(), call.get<3>(), &values)
                                      : RPC_E_DISCONNECTED;
            if (Failed(hr)) values.clear();
            results.emplace_back(static_cast<uint32_t>(hr), std::move(values));
          }
          return results;
        });
    object->finishRegistration();
  } catch (const sdbus::Error&) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->handlers.erase(path);
    return false;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->objects.emplace(path, std::move(object));
  return true;
}

// removed is declared before the lock, so it is destroyed after the lock is released and the
// sd-bus object unregisters outside the mutex, as in the destructor.
void DBusDispatchServer::RemoveObject(const std::string& path) {
  std::unique_ptr<sdbus::IObject> removed;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->objects.find(path);
  if (it == impl_->objects.end()) return;
  removed = std::move(it->second);
  impl_->objects.erase(it);
  impl_->handlers.erase(path);
}

bool DBusDispatchServer::HasObject(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->objects.count(path) != 0;
}

}  // namespace lw
