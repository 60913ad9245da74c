/*
 * Maps Windows library names to shared-object names and wraps dlopen, dlsym and dlclose. The text
 * of the last failure is kept per thread for LastLibraryError, and a later success leaves it
 * unchanged.
 */
#include "platform/library_loader.h"

#include <dlfcn.h>

#include <cctype>

namespace lw {
namespace {
thread_local std::string lastError;
}

std::string SharedLibraryFileName(const std::string& windowsName) {
  const std::string dll = ".dll";
  std::string base = windowsName;
  if (base.size() >= dll.size()) {
    std::string tail = base.substr(base.size() - dll.size());
    // Only the suffix is lowered for the check, so "KrIO.DLL" becomes "KrIO.so" while the base
    // keeps its case.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == dll) base.resize(base.size() - dll.size());
  }
  return base + ".so";
}

LibraryHandle LoadLibraryFrom(const std::filesystem::path& folder, const std::string& windowsName) {
  std::filesystem::path file = folder / SharedLibraryFileName(windowsName);
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    lastError = err ? err : "dlopen failed";
  }
  return handle;
}

void* GetLibrarySymbol(LibraryHandle library, const char* name) {
  if (!library) return nullptr;
  void* sym = dlsym(library, name);
  if (!sym) {
    const char* err = dlerror();
    lastError = err ? err : "dlsym failed";
  }
  return sym;
}

void FreeLibraryHandle(LibraryHandle library) {
  if (library) dlclose(library);
}

std::string LastLibraryError() { return lastError; }

}  // namespace lw
