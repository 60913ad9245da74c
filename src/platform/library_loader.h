// Loading the maker's plug-in libraries. A Windows name "X.dll" is looked up
// as "X.so" in the given folder; this mapping lives here only.
#pragma once

#include <filesystem>
#include <string>

namespace lw {

using LibraryHandle = void*;

// "KrIO.dll" -> "KrIO.so"; a name without ".dll" gets ".so" appended.
std::string SharedLibraryFileName(const std::string& windowsName);

// dlopen(RTLD_NOW) of folder/SharedLibraryFileName(name); nullptr on failure
// (the reason is kept for LastLibraryError()).
LibraryHandle LoadLibraryFrom(const std::filesystem::path& folder, const std::string& windowsName);
void* GetLibrarySymbol(LibraryHandle library, const char* name);
void FreeLibraryHandle(LibraryHandle library);
// dlerror() text of the last failure on this thread.
std::string LastLibraryError();

}  // namespace lw
