#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "NetAddress.hh"
#include "UsageEnvironment.hh"

// Small socket helpers. Every socket made here is non-blocking and close-on-exec.

// A UDP socket bound to 'port' (network order; 0 = any) on INADDR_ANY; -1 on error (result message
// set in 'env').
int setupDatagramSocket(UsageEnvironment& env, Port port);

// Reads one datagram or stream chunk; returns the byte count, 0 when nothing was waiting, -1 on
// error (the result message names it) and -2 when a stream peer closed.
int readSocket(UsageEnvironment& env, int socket, unsigned char* buffer, unsigned bufferSize,
               sockaddr_storage& fromAddress, socklen_t& fromLength);
Boolean writeSocket(UsageEnvironment& env, int socket, sockaddr const* to, socklen_t toLength,
                    unsigned char const* buffer, unsigned bufferSize);

unsigned increaseReceiveBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize);
// The local port of a bound socket (network order).
Boolean getSourcePort(UsageEnvironment& env, int socket, Port& port);

void closeSocket(int socket);
