// The system's socket address types (sockaddr, sockaddr_in, sockaddr_in6)
// and its address text functions (inet_ntop, inet_pton, ntohl), for code
// that receives addresses from a library such as libcurl.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
