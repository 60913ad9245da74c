// A WinHTTP-like client: session, connection and request handles over
// libcurl. Each request handle owns one curl easy handle, so requests made
// from different threads with their own handle sets never share state.
//
// The exchange is synchronous: WinHttpSendRequest carries out the whole
// HTTP exchange and keeps the answer; WinHttpReceiveResponse,
// WinHttpQueryDataAvailable and WinHttpReadData then hand it out. A failure
// after the request went out (the peer closed or stalled before answering)
// is reported by WinHttpReceiveResponse, as WinHTTP does.
//
// Only plain HTTP is spoken; proxies from the environment are not used (the
// default WinHTTP proxy setting is a direct connection) and redirects are
// not followed.
#pragma once

#include <cstdint>
#include <string>

namespace lw {

struct WinHttpHandle;
using HINTERNET = WinHttpHandle*;

constexpr uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr uint16_t INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr uint32_t WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr uint32_t WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// Error codes reported by WinHttpGetLastError (thread-local, as GetLastError).
constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
constexpr uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
constexpr uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr uint32_t ERROR_WINHTTP_INVALID_HEADER = 12153;

// WinHTTP's default time-outs in milliseconds (0 = no limit).
struct WinHttpTimeouts {
  int resolveMs = 0;
  int connectMs = 60000;
  int sendMs = 30000;
  int receiveMs = 30000;
};

// A session. accessType, proxyName, proxyBypass and flags are accepted for
// the familiar call shape; only direct connections are made.
HINTERNET WinHttpOpen(const std::string& userAgent, uint32_t accessType, const char* proxyName,
                      const char* proxyBypass, uint32_t flags);

// A connection to serverName:port. No network activity: it fails only for a
// name that is not a host name or an IP literal (empty, or with characters
// that would change the URL).
HINTERNET WinHttpConnect(HINTERNET session, const std::string& serverName, uint16_t port, uint32_t reserved);

// A request on a connection. version, referrer and acceptTypes may be null
// (the defaults); flags other than 0 (e.g. secure) are refused.
HINTERNET WinHttpOpenRequest(HINTERNET connection, const std::string& verb, const std::string& objectName,
                             const char* version, const char* referrer, const char* const* acceptTypes,
                             uint32_t flags);

// Adds the header lines of `headers` (separated by CR and/or LF, empty lines
// ignored). length is the number of characters to use, or uint32_t(-1) for
// the whole text. A line without "name:" fails with
// ERROR_WINHTTP_INVALID_HEADER.
bool WinHttpAddRequestHeaders(HINTERNET request, const std::string& headers, uint32_t length,
                              uint32_t modifiers);

// Sends the request with `optionalLength` bytes of body and reads the answer.
// extraHeaders as for WinHttpAddRequestHeaders (null for none).
bool WinHttpSendRequest(HINTERNET request, const char* extraHeaders, uint32_t extraHeadersLength,
                        const void* optional, uint32_t optionalLength, uint32_t totalLength,
                        uintptr_t context);

bool WinHttpReceiveResponse(HINTERNET request, void* reserved);
bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available);
bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t toRead, uint32_t* read);

// The status code of a received response (0 before one was received).
uint32_t WinHttpStatusCode(HINTERNET request);

// Time-outs for the handle and for requests created from it later.
bool WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs);

bool WinHttpCloseHandle(HINTERNET handle);

// The error code of the last failed call on this thread.
uint32_t WinHttpGetLastError();

}  // namespace lw
