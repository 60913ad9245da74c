/*
 * Creates late-bound objects through a replaceable factory, falling back to the D-Bus one, and
 * runs batches, first as a single D-Bus message and otherwise one object call at a time.
 */
#include "platform/dispatch.h"

#include <mutex>

#include "platform/dispatch_dbus.h"

namespace lw {
namespace {
std::mutex factoryMutex;
DispatchFactory& Factory() {
  static DispatchFactory factory;
  return factory;
}
}  // namespace

HRESULT CreateDispatchObject(std::string_view progId, std::shared_ptr<DispatchObject>* object) {
  if (!object) return E_INVALIDARG;
  object->reset();
  DispatchFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    // The factory is copied under the lock and called after releasing it, so a slow factory does
    // not block SetDispatchFactory.
    factory = Factory();
  }
  if (factory) return factory(progId, object);
  return CreateDBusDispatchObject(progId, object);
}

void InvokeAll(std::span<DispatchCall> calls) {
  if (InvokeDBusBatch(calls)) return;
  for (DispatchCall& call : calls) {
    call.result = Variant{};
    call.hr = call.object ? call.object->Invoke(call.kind, call.member, call.args, &call.result) : E_FAIL;
  }
}

void SetDispatchFactory(DispatchFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  Factory() = std::move(factory);
}

}  // namespace lw
