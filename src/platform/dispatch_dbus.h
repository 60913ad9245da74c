// Late binding over D-Bus. A ProgID is a well-known bus name; its root
// object "/" is the class instance; object references travel as object
// paths. Every late-bound object implements one interface:
//
//   org.lookwatch.Dispatch.Invoke(s member, u kind, av args) -> av result
//
// kind is 1 method, 2 property get, 4 property put (a put's value is the last
// argument). Arguments and the result are variants holding i (VT_I4),
// u (VT_UI4), b (VT_BOOL), s (VT_BSTR) or o (VT_DISPATCH), so a service takes
// both VT_I4 and VT_UI4 for an index or a value. The result array holds zero
// or one value. A failing member answers the D-Bus error
// "org.lookwatch.Dispatch.Error" whose message starts with the HRESULT in
// hexadecimal ("0x80020006 ...").
//
// Every object also takes a batch of calls to objects of the same service:
//
//   org.lookwatch.Dispatch.InvokeBatch(a(osuav) calls) -> a(uav) results
//
// each call (object path, member, kind, args) run in order, each result its
// HRESULT and zero or one value; a failing call does not stop the batch.
//
// Client side: each thread keeps one bus connection (opened on first use with
// OpenBusConnection and reused), so creating objects costs neither a
// connection nor a signal subscription.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/dispatch.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace lw {

inline constexpr char kDispatchInterface[] = "org.lookwatch.Dispatch";
inline constexpr char kDispatchErrorName[] = "org.lookwatch.Dispatch.Error";

// The D-Bus factory: succeeds when somebody owns progId on the chosen bus;
// CO_E_SERVER_EXEC_FAILURE when nobody does or the bus cannot be reached.
HRESULT CreateDBusDispatchObject(std::string_view progId, std::shared_ptr<DispatchObject>* object);

// Runs calls that all go to objects of one D-Bus service as one
// InvokeBatch message (see InvokeAll); false, with nothing run, when they do
// not or the service predates InvokeBatch, so the caller runs them one by one.
bool InvokeDBusBatch(std::span<DispatchCall> calls);

// A reference to object path on busName (no bus traffic).
std::shared_ptr<DispatchObject> DBusObjectReference(const std::string& busName, const std::string& path);
// The object path of a D-Bus object reference; empty for any other object.
std::string DBusObjectPath(const DispatchObject* object);

// Drops this thread's bus connection (the next call opens a new one). Tests
// use it after switching buses; threads drop theirs on exit anyway.
void ResetThreadBusConnection();

// Service side: serves late-bound objects on a connection. Handlers run on
// the thread that processes the connection's messages. An object argument
// arrives as a DBusObjectReference (busName empty) whose path tells which of
// the service's objects it is; a result object must be a DBusObjectReference.
class DBusDispatchServer {
 public:
  using Handler = std::function<HRESULT(DispatchKind kind, std::string_view member,
                                        std::span<const Variant> args, Variant* result)>;

  explicit DBusDispatchServer(sdbus::IConnection& connection);
  ~DBusDispatchServer();
  DBusDispatchServer(const DBusDispatchServer&) = delete;
  DBusDispatchServer& operator=(const DBusDispatchServer&) = delete;

  // Serves path with handler; false when the path is taken or invalid.
  bool AddObject(const std::string& path, Handler handler);
  void RemoveObject(const std::string& path);
  bool HasObject(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw
