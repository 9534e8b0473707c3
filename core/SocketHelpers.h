#pragma once
// Socket helpers of the framework layer, the translation of error numbers into the numbering
// used across the framework, and the status code of an HTTP status line.

#include <sys/select.h>

#include <cstdint>
#include <string>

// The calling thread's errno.
int GetLastErrno();

// A non-blocking IPv4 socket for host:port (TCP: the connect is started, not awaited).
// When address is given, the peer's socket address is copied into it (room for a sockaddr_in).
// Returns the descriptor, or -1 after logging the failed step.
int CreateSocket(const std::string& host, uint16_t port, bool tcp, void* address);
// The socket's pending error (SO_ERROR), or -1 when it cannot be read.
int GetSocketError(int socket);
// CreateSocket, then bind to the wildcard address and localPort (TCP: and listen).
int CreateBoundSocket(const std::string& host, uint16_t port, uint16_t localPort, bool tcp, void* address);

// -1 -> 503, 1 -> 401, anything else -1.
int32_t MapErrorToHttpStatus(int32_t code);
// A Linux socket error number to the Windows Sockets number of the same error, or -1.
int32_t TranslateErrno(int32_t error);
// TranslateErrno, or error + 12000 when it has no row.
int32_t TranslateErrnoOrOffset(int32_t error);
// The status code of the first line of an HTTP response, or -1.
int32_t ParseHttpStatusLine(const char* response);

// The highest descriptor a select may be asked about.
inline int MaxSelectDescriptor()
{
    return FD_SETSIZE - 1;
}
