// comm: the communication methods of the session core. A method owns one
// kind of transport (TCP/IP, HTTP over TCP/IP, shared memory) and hands every
// connection to the session layer as a CommMethodVector: an opaque handle and
// the callbacks through which the session layer sends, receives, flushes,
// aborts and describes the connection. The session layer never touches
// sockets; the methods never parse verbs.
//
// session/comm_methods.cpp holds psCommInit/psCommTerm, the session-lock list
// and the outbound open-routine table; session/tcpip.cpp the TCP/IP and HTTP
// method. See session/README.md ("Communication methods").
#pragma once

#include <cstdint>

#include "kernel/pk.h"

// ===========================================================================
// Connection vector
// ===========================================================================

// Sizes of the text fields that QueryAddress fills (terminator included).
constexpr int COMM_ADDRESS_SIZE = 64 + 1;
constexpr int COMM_PORT_SIZE = 15 + 1;

// Callbacks of a connection; `handle` is the method's connection record.
//
// Begin: called once, first, with the session number the session layer
//   assigned; the method stores it and creates the session lock. Result unused.
// Send: queue or transmit `length` bytes: 0, or -1 on failure. Bytes may stay
//   buffered until Flush or until a Recv begins.
// Recv: flushes buffered output, then blocks until exactly `length` bytes are
//   stored (0); an HTTP connection returns after one transfer with the count
//   stored (at least 1). -1 when the connection failed, was closed by the peer
//   or was aborted. A length of 0 answers 0 at once.
// Flush: transmits everything buffered: 0 or -1.
// Abort: makes the connection unusable at once, so that a Send, Recv or Flush
//   blocked in another thread returns -1. May run on any thread, at most once
//   per session (the session layer clears its copy of the handle first). For
//   an outbound connection it also ends the connection's life.
// QryMethod: the method's display name ("Tcp/Ip", "HTTP", "ShMem"); a name
//   beginning with "HTTP" sends the session to the HTTP session path.
// QueryAddress: writes the peer's dotted IPv4 address (COMM_ADDRESS_SIZE
//   bytes) and its port in decimal (COMM_PORT_SIZE bytes). Null for a method
//   without a peer address.
// Authenticate: method-level authentication; no method of this program has
//   one (null), only its presence is looked at.
typedef int (*CommBeginRtn)(void* handle, int32_t sessionNumber);
typedef int (*CommSendRtn)(void* handle, const void* bytes, int32_t length);
typedef int (*CommRecvRtn)(void* handle, void* buffer, int32_t length);
typedef int (*CommFlushRtn)(void* handle);
typedef void (*CommAbortRtn)(void* handle);
typedef const char* (*CommQryMethodRtn)(void* handle);
typedef void (*CommQueryAddressRtn)(void* handle, char* addressText, char* portText);
typedef int (*CommAuthenticateRtn)(void* handle, const char* name);
struct CommPiece;
// SendPieces: the bytes of each piece in turn, as Sends of them would queue
//   them, written with what is buffered in one gathering write: 0 or -1. Null
//   for a method without one (the pieces then go through Send one by one).
// InputReady: 1 when a Recv of `length` bytes would be served from what the
//   connection already holds, without a system call or a wait; else 0. Null
//   for a method that cannot tell (every Recv may wait).
// HoldAnswers, HeldBytes, WriteHeld: the holding of answers of a serving
//   loop whose peer sends several requests before it reads (tcpHoldAnswers,
//   tcpHeldBytes, tcpWriteHeld below). Null for a method that holds nothing:
//   its answers go out as each Flush sends them.
typedef int (*CommSendPiecesRtn)(void* handle, const CommPiece* pieces, int32_t count);
typedef int (*CommInputReadyRtn)(void* handle, int32_t length);
typedef int (*CommHoldAnswersRtn)(void* handle, int on);
typedef int (*CommHeldBytesRtn)(void* handle);
typedef int (*CommWriteHeldRtn)(void* handle);
// SendReady: 1 when a Send of `length` bytes, and with `flush` nonzero a
//   Flush after it, would only copy the bytes into the connection's buffer
//   (room for them; for the Flush, answers held), without a system call or a
//   wait; else 0. Null for a method that cannot tell (every Send may wait).
typedef int (*CommSendReadyRtn)(void* handle, int32_t length, int flush);
// PeerEnded: 1 when the peer ended or reset the connection, or it was
//   aborted, even while bytes it sent before are still waiting to be read:
//   what it asked and was not yet served is no longer its. 0 while it is
//   open. Without waiting and without reading a byte. Null for a method that
//   cannot tell.
typedef int (*CommPeerEndedRtn)(void* handle);

// A connection as the session layer sees it, in slot order (the session layer
// copies it into its session descriptor).
struct CommMethodVector {
  void* handle;
  CommBeginRtn Begin;
  CommSendRtn Send;
  CommRecvRtn Recv;
  CommFlushRtn Flush;
  CommAbortRtn Abort;
  CommQryMethodRtn QryMethod;
  CommQueryAddressRtn QueryAddress;
  CommAuthenticateRtn Authenticate;
  CommSendPiecesRtn SendPieces;
  CommInputReadyRtn InputReady;
  CommHoldAnswersRtn HoldAnswers;
  CommHeldBytesRtn HeldBytes;
  CommWriteHeldRtn WriteHeld;
  CommSendReadyRtn SendReady;
  CommPeerEndedRtn PeerEnded;
};

// ===========================================================================
// Starting and stopping the methods
// ===========================================================================

// Creates the session-lock list (anchor slot 120) and starts, in this order,
// each method that the platform options name: TCP/IP (also when no
// COMMMETHOD was given), HTTP, shared memory, the SNMP link. COMMMETHOD NONE
// starts nothing. A method that fails to start reports its own message.
// 0, or 1 when the session-lock list cannot be allocated.
int psCommInit();
// What the utility modes need of the methods, which open no port: the
// session-lock list and, when TCP/IP is configured, its open routine, for
// the outbound sessions they begin (a device class on another server). 0,
// or 1 as psCommInit.
int psCommInitOutbound();
// After psCommInit: whether the TCP/IP method, when it was started, listens
// on its port, waiting for it at most `boundMs`. 0 when it listens (or was
// not started), else the port it could not open (its message was issued).
int psCommListening(int64_t boundMs);
// Stops, in the same order, each method that psCommInit started (nothing
// after COMMMETHOD NONE); returns once the acceptors have ended: 0.
int psCommTerm();
// 1 when the TCP/IP method is configured, else 0.
int psCommNetworkSupported();

// ===========================================================================
// Session locks: one mutex per session number, through which a method's
// Abort and the session's own thread exclude each other. Lock order: the
// list's mutex, then a session lock.
// ===========================================================================

// Adds a lock for the session number (a diagnostic, and no lock, when it
// cannot be allocated; a session without a lock still runs).
void psCreateSessionLock(int32_t sessionNumber);
// The session's lock, held by the caller on return; null when the number has
// no lock.
MutexHandle* psLockSession(int32_t sessionNumber);
// Releases a lock returned by psLockSession.
void psUnlockSession(MutexHandle* lock);
// Removes and frees the session's lock, after waiting for a current holder to
// release it; a diagnostic when the number has no lock.
void psDestroySessionLock(int32_t sessionNumber);

// ===========================================================================
// Outbound open routines: the routine that opens a connection to another
// server over a method. Seven entries; method code 1 is TCP/IP.
// ===========================================================================

constexpr int COMM_OPEN_ROUTINES = 7;
constexpr int COMM_METHOD_TCPIP = 1;

// Connects to `address` (host name or dotted address) at the decimal port in
// `portText` and fills `vectorOut` (slots Begin to QueryAddress; Authenticate
// null): 0, or -1 after reporting the failure itself.
typedef int (*CommOpenRtn)(const char* address, const char* portText, CommMethodVector* vectorOut);

// 0, or 3 when all seven entries are taken (a code that has a routine keeps
// its entry).
int smOutBoundRegisterOpenRtn(int32_t methodCode, CommOpenRtn openRoutine);
// 0, or 2 when no routine is registered for the code.
int smOutBoundClearOpenRtn(int32_t methodCode);
// 1 when the code has a routine, else 0.
int smOutBoundIsSupported(int32_t methodCode);
// 1 when the code's entry is registered, else 0.
int smOutBoundSessionIsRegistered(int32_t methodCode);
// Calls the code's open routine (outside the table's lock): its result, or 2
// when no routine is registered for the code.
int smOutBoundOpenSession(int32_t methodCode, const char* address, const char* portText,
                          CommMethodVector* vectorOut);

// ===========================================================================
// TCP/IP and HTTP method
// ===========================================================================

// Start the acceptor thread of the TCP port (TCPPORT) or of the HTTP port
// (HTTPPORT): 0, or -1 after message 8204.
int tcpInit();
int httpInit();
// Registers the TCP/IP open routine of outbound sessions without starting
// the acceptor (no port is opened): the utility modes' sessions to other
// servers. 0, or -1 after a diagnostic.
int tcpInitOutbound();
// Waits, at most `boundMs` of the program's clock, for the TCP acceptor that
// tcpInit started to listen: its port, -1 when it could not open its port
// and ended (after its message), 0 when none runs or the bound passed.
int tcpAwaitListening(int64_t boundMs);
// Stop the acceptor: it is woken in accept, ends with message 8205 and
// closes its listening socket; the call returns once it has ended.
void tcpHalt();
void httpHalt();

// The callbacks of a TCP/IP or HTTP connection (see CommMethodVector).
int tcpBegin(void* handle, int32_t sessionNumber);
int tcpSend(void* handle, const void* bytes, int32_t length);
// One piece of a gathering send.
struct CommPiece {
  const void* bytes;
  int32_t length;
};
// The bytes of tcpSend of each piece in turn (at most COMM_MOST_PIECES),
// written with what is buffered in one gathering write: 0 or -1.
constexpr int32_t COMM_MOST_PIECES = 64;
int tcpSendV(void* handle, const CommPiece* pieces, int32_t count);
int tcpRecv(void* handle, void* buffer, int32_t length);
// Whether a tcpRecv of `length` bytes would be served from the bytes the
// connection already holds, without a system call or a wait (nothing is
// buffered to send and the connection is not in HTTP mode): 1 or 0. Called
// by the thread that receives on the connection.
int tcpInputReady(void* handle, int32_t length);
int tcpFlush(void* handle);
// Holding of answers on an accepted connection, for a serving loop whose
// peer sends several requests before it reads (the database-server session;
// session/README.md, "Held answers"). While it holds, Flush leaves the bytes
// buffered, and a Recv serves what the receive buffer and the socket hold at
// once without writing them; they go out when the buffer fills, with a
// gathering or large send, before any read that would wait, and through
// tcpWriteHeld. Called by the thread that receives on the connection.
// on 1: 0, or -1 (nothing changes) for an outbound, HTTP or aborted
// connection; on 0: holding ends, what is buffered stays buffered as after
// any Send (0).
int tcpHoldAnswers(void* handle, int on);
// The bytes buffered while the connection holds; 0 when it does not.
int tcpHeldBytes(void* handle);
// Writes what is buffered now, holding or not: 0 or -1.
int tcpWriteHeld(void* handle);
// 1 when the connection's buffer has room for `length` more bytes and, with
// `flush` nonzero, the connection holds answers: a Send of them (and the
// Flush) copy only (CommSendReadyRtn). 0 for an aborted or HTTP connection.
int tcpSendReady(void* handle, int32_t length, int flush);
// Whether the peer ended or reset the connection (or it was aborted), told
// even while its earlier bytes wait to be read (CommPeerEndedRtn).
int tcpPeerEnded(void* handle);
void tcpAbort(void* handle);
const char* tcpQryMethod(void* handle);
void tcpQueryAddress(void* handle, char* addressText, char* portText);
// Whether the peer of an accepted TCP/IP connection has gone, tested
// without waiting and without consuming a byte: 1 when the connection was
// aborted, the peer ended it or the socket failed; 0 while it is open
// (also when input is waiting, which hides an end behind it). Called while
// the connection's session thread waits for a command's output, never
// concurrently with its own Recv.
int tcpPeerClosed(void* handle);
// A bound on every wait of a Recv of the connection for the peer's bytes:
// a wait longer than `ms` fails the Recv (-1) as a broken connection does;
// 0 removes the bound. For exchanges that a sound peer answers at once.
// 0, or -1 without a connection.
int tcpSetWaitBound(void* handle, int32_t ms);
// 1 when a Recv of the connection failed because its wait passed the bound.
int tcpWaitBoundPassed(void* handle);

// Fills the optional routines of a connection handed over as its callbacks
// one by one (SendPieces, InputReady, HoldAnswers, HeldBytes, WriteHeld) when
// its Send and Recv are the TCP/IP method's: a TCP/IP or HTTP connection. Any
// other connection's stay null.
void tcpCompleteVector(CommMethodVector* vector);

// The outbound open routine of method code 1. The port must be a decimal
// number from 1 to 65535 (else message 8222).
int tcpOpen(const char* address, const char* portText, CommMethodVector* vectorOut);

// Switches a connection into HTTP mode when `mode` is exactly "HTTP", out of
// it for any other text; returns `mode`. A null mode (or handle) changes
// nothing and returns null.
const char* psTcpSetMode(void* handle, const char* mode);

// Resolves a dotted address or a host name (looked up in lower case; the
// caller's text is not changed) to an IPv4 address in network byte order:
// 0, or -1.
int GetHostNumber(const char* name, uint32_t* addressOut);

// ===========================================================================
// Shared-memory method
// ===========================================================================

// A client on the same machine connects once to SHMPORT; over that socket
// the two sides agree on a buffer size, the segment and four message-queue
// keys, and afterwards the verb bytes move through buffers in the segment
// while 16-byte buffer descriptors move through the queues
// (session/shmem.cpp; see session/README.md, "Shared-memory method").

// Creates the 31 MB segment and starts the acceptor on SHMPORT: 0, or -1
// after message 8289 when the acceptor thread cannot start (a segment that
// cannot be made gives 8289 too, and the acceptor's sessions then fail their
// handshake). No option of the storage agent switches the method on.
int shmInit();
// Stops the acceptor, aborts every connection, and detaches and removes the
// segment once the session threads have ended.
void shmHalt();
// There are no outbound shared-memory sessions: 0.
int shmOpen();

// The callbacks of a shared-memory connection (see CommMethodVector); the
// method has no QueryAddress and no Authenticate.
int shmBegin(void* handle, int32_t sessionNumber);
int shmSend(void* handle, const void* bytes, int32_t length);
int shmRecv(void* handle, void* buffer, int32_t length);
int shmFlush(void* handle);
void shmAbort(void* handle);
const char* shmQryMethod(void* handle);
