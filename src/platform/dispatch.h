// Late binding by member name, the counterpart of COM IDispatch. A ProgID is
// a D-Bus well-known name whose root object is the class instance; object
// references are object paths. The D-Bus implementation lives in
// dispatch_dbus.cpp; tests install in-process fakes through the factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace lw {

class DispatchObject;

enum class VarType { Empty, I4, UI4, Bool, BStr, Dispatch };

// A small VARIANT: only the types the system passes (VT_I4, VT_UI4, VT_BOOL,
// VT_BSTR, VT_DISPATCH).
struct Variant {
  VarType type = VarType::Empty;
  uint32_t bits = 0;  // I4, UI4 and Bool (VARIANT_BOOL: 0xFFFF true) share the low bits
  std::string str;
  std::shared_ptr<DispatchObject> object;

  static Variant I4(int32_t v) { return {VarType::I4, static_cast<uint32_t>(v), {}, {}}; }
  static Variant UI4(uint32_t v) { return {VarType::UI4, v, {}, {}}; }
  static Variant Bool(bool v) { return {VarType::Bool, v ? 0xFFFFu : 0u, {}, {}}; }
  static Variant BStr(std::string v) { return {VarType::BStr, 0, std::move(v), {}}; }
  static Variant Dispatch(std::shared_ptr<DispatchObject> v) {
    return {VarType::Dispatch, 0, {}, std::move(v)};
  }

  // The low 32 bits of the value, as the system reads numbers back.
  uint32_t Low32() const { return bits; }
  // Booleans are read from the low 16 bits: any non-zero value is true.
  bool Low16True() const { return (bits & 0xFFFFu) != 0; }
};

enum class DispatchKind : uint16_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

class DispatchObject {
 public:
  virtual ~DispatchObject() = default;
  // Calls member by name with arguments in the member's own order. A
  // property put passes the value as the last argument. Never throws: the
  // service's error comes back as the result.
  virtual HRESULT Invoke(DispatchKind kind, std::string_view member, std::span<const Variant> args,
                         Variant* result) = 0;
};

// One call of a batch: what to call and, once run, how it went.
struct DispatchCall {
  std::shared_ptr<DispatchObject> object;
  DispatchKind kind = DispatchKind::PropertyGet;
  std::string member;
  std::vector<Variant> args;
  HRESULT hr = E_FAIL;
  Variant result;

  static DispatchCall Get(std::shared_ptr<DispatchObject> object, std::string member,
                          std::vector<Variant> args = {}) {
    DispatchCall call;
    call.object = std::move(object);
    call.member = std::move(member);
    call.args = std::move(args);
    return call;
  }
};

// Runs the calls in order, each exactly as Invoke would; a failing call does
// not stop the ones after it, and a call without an object fails with
// E_FAIL. Calls that all go to one D-Bus service travel as one message and
// one reply instead of a round trip each, which is what makes a report of
// many small reads cheap; other objects are called one by one.
void InvokeAll(std::span<DispatchCall> calls);

using DispatchFactory =
    std::function<HRESULT(std::string_view progId, std::shared_ptr<DispatchObject>* object)>;

// Creates an instance of the class registered under progId (the
// CLSIDFromProgID + CoCreateInstance pair). Fails with REGDB_E_CLASSNOTREG
// or CO_E_SERVER_EXEC_FAILURE when nobody serves it.
HRESULT CreateDispatchObject(std::string_view progId, std::shared_ptr<DispatchObject>* object);

// Replaces how objects are created (tests); an empty factory restores D-Bus.
void SetDispatchFactory(DispatchFactory factory);

}  // namespace lw
