// Internals of the communication methods shared by session/comm_methods.cpp
// and session/tcpip.cpp, and the hooks through which the tests drive them.
// See session/README.md ("Communication methods").
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/pk.h"
#include "contract/comm.h"

// One session lock: a node of the session-lock list.
struct SessionLockNode {
  SessionLockNode* previous;
  SessionLockNode* next;
  int32_t sessionNumber;
  MutexHandle mutex;
  // Lockers that found the node and wait for its mutex without the list's
  // mutex; the destroy frees the node only once there are none.
  std::atomic<int32_t> waiters;
  int32_t removed;  // set under the node's mutex once the node is unlinked
};

// The session-lock list (anchor slot 120): its mutex and the head of the
// doubly linked list, at most one node per session number.
struct SessionLockList {
  MutexHandle mutex;
  SessionLockNode* head;
};

namespace comm {

// The routine a session thread hands each accepted connection to.
typedef int (*SessionEntry)(void* handle, CommBeginRtn begin, CommSendRtn send, CommRecvRtn recv,
                            CommFlushRtn flush, CommAbortRtn abort, CommQryMethodRtn qryMethod,
                            CommQueryAddressRtn queryAddress, CommAuthenticateRtn authenticate);

// Tests: installs the session entry of the session threads (null: the session
// start, smExecuteSession) and returns the one in force before.
SessionEntry SetSessionEntry(SessionEntry entry);

// Tests: the acceptors bind `address` (network byte order; INADDR_ANY by
// default) and, with `anyPort`, a configured port of 0 lets the system choose
// a free port (ListenPort then tells which).
void SetListenAddress(uint32_t address, bool anyPort);
// The port an acceptor (0 TCP, 1 HTTP) listens on; 0 while it does not.
int ListenPort(int http);
// 1 while the acceptor thread (0 TCP, 1 HTTP) runs.
int AcceptorRunning(int http);
// The TCP/IP and HTTP session threads that have not ended yet (each counts
// itself off as the last thing it does, after it freed its connection).
int LiveTcpSessions();

// Tests: a connection's socket descriptor and the bytes waiting in its send
// buffer.
int TcpSocket(void* handle);
int TcpBufferedBytes(void* handle);
// Tests: the calls in progress on an outbound connection.
int TcpCallsInProgress(void* handle);

// Tests: empties the outbound open-routine table (as the session manager's
// start does).
void ResetOpenRoutines();

// The bytes the system has received on a TCP socket from its peer, whether
// the session's thread has read them yet or not: false when the system does
// not tell (tcp_counters.cpp).
bool TcpBytesReceived(int socket, uint64_t* bytes);

// The session-lock list, or null before psCommInit.
SessionLockList* SessionLocks();

}  // namespace comm
