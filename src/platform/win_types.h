// Result codes shared by the platform layer. The subsystems were designed
// against Windows interfaces and speak their codes; these are the values.
#pragma once

#include <cstdint>

namespace lw {

using HRESULT = int32_t;

// The unsigned literals with the high bit set wrap to negative int32 values through these casts,
// which is what lets Failed() recognise every E_, DISP_E_, REGDB_E_, CO_E_ and RPC_E_ code here.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);

// Success is any non-negative code, so S_FALSE (1) counts as success just like S_OK.
inline bool Succeeded(HRESULT hr) { return hr >= 0; }
// Only the sign is tested. Succeeded(E_FAIL) is false and Failed(E_FAIL) is true.
inline bool Failed(HRESULT hr) { return hr < 0; }

// Win32 error codes that cross subsystem interfaces.
constexpr uint32_t ERROR_SUCCESS = 0;
// These are plain positive uint32_t values, not HRESULTs. Passing one to Succeeded or Failed would
// read ERROR_FILE_NOT_FOUND (2) as a success.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_IO_PENDING = 997;
constexpr uint32_t ERROR_CONNECTION_INVALID = 1229;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_TIMEOUT = 1460;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_DUP_NAME = 52;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_NO_DATA = 232;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_INVALID_STATE = 5023;

}  // namespace lw
