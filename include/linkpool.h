/* linkpool: the per-process pool of TCP connections to the application servers.
 *
 * Conventions
 * - Plain C, the platform's default C calling convention (cdecl on i686), undecorated names.
 *   Programs do not link against the library: they load "linkpool" at run time and bind the
 *   seven functions by name, using the pointer typedefs below.
 * - No exception or error object crosses this boundary.  UseConn returns NULL on any failure;
 *   ReadConn and WriteConn return a byte count (> 0), 0, kConnTimedOut (-1: time-out, nothing
 *   moved) or kConnLost (-2: not connected, peer closed, or a socket error after which the
 *   connection has been reopened).  ReadConn with count -1 returns the bytes waiting;
 *   WriteConn with count 0 returns 0 on a connected socket and kConnLost otherwise.
 * - Addresses are zero-terminated 8-bit texts: a host name or a dotted IPv4 address,
 *   optionally followed by ':' and a port number; the port is 6015 when none is given.
 * - A handle belongs to the caller from UseConn until ReleaseConn, which is called exactly
 *   once.  One handle is used by one thread at a time; any thread may call any function.
 * - Unloading the library closes every pooled connection (each sends "VEKC" first).
 */
#ifndef LINKPOOL_H_
#define LINKPOOL_H_

#include <stdint.h>

#ifdef __cplusplus
/* No exception leaves these functions; C++ callers and the library itself see that in the type. */
#define LINKPOOL_NOEXCEPT noexcept
extern "C" {
#else
#define LINKPOOL_NOEXCEPT
#endif

/* The results of ReadConn and WriteConn that are not byte counts. */
enum {
  kConnTimedOut = -1, /* time-out: nothing moved */
  kConnLost = -2      /* not connected, peer closed, or a socket error (reopened since) */
};

/* An opaque pooled connection. */
typedef struct TConnectionItem* TConnHandle;

TConnHandle UseConn(const char* address, int exclusive) LINKPOOL_NOEXCEPT;
void ReleaseConn(TConnHandle conn) LINKPOOL_NOEXCEPT;
int32_t ReadConn(TConnHandle conn, void* buffer, int32_t count) LINKPOOL_NOEXCEPT;
int32_t WriteConn(TConnHandle conn, const void* buffer, int32_t count) LINKPOOL_NOEXCEPT;
int32_t SetConnTimeout(TConnHandle conn, int32_t milliseconds) LINKPOOL_NOEXCEPT;
void ConnReconnect(TConnHandle conn) LINKPOOL_NOEXCEPT;
void ConnSetPoolSize(int32_t size) LINKPOOL_NOEXCEPT;

typedef TConnHandle (*TUseConnFunc)(const char* address, int exclusive);
typedef void (*TReleaseConnFunc)(TConnHandle conn);
typedef int32_t (*TReadConnFunc)(TConnHandle conn, void* buffer, int32_t count);
typedef int32_t (*TWriteConnFunc)(TConnHandle conn, const void* buffer, int32_t count);
typedef int32_t (*TSetConnTimeoutFunc)(TConnHandle conn, int32_t milliseconds);
typedef void (*TConnReconnectFunc)(TConnHandle conn);
typedef void (*TConnSetPoolSizeFunc)(int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* LINKPOOL_H_ */
