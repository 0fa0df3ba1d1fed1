// The SAN component's calls up the floors: the vectors through which it
// reaches the device layer, the node registry and the library manager's
// client, which the start-up fills when the program is loaded
// (startup/component_links.cpp; san/README.md, "Calls up the floors").
#pragma once

#include <cstdint>

struct tmTxnDesc;

// Asks the library manager server over a library-sharing session whether
// it knows a path from `source` to a drive of `library` (SHOW PATHQ's
// third word): 0 with `*found`; NA_MANAGER_NO_SESSION when no session to
// the server could be opened; else the failure of the question (the
// session's or the manager's code). Through NaLibraryCalls.
constexpr int NA_MANAGER_NO_SESSION = 1;
int naAskManagerForPath(const char* server, const char* source, const char* library, int* found);

// ===========================================================================
// Calls up the floors (san/na_upper_calls.cpp)
// ===========================================================================

// The SAN component stands beneath the device layer and the node registry:
// the tests, look-ups and updates of libraries and drives that the path
// commands, the path audit and SAN discovery make, and the kind of a
// registered node (a NAS data mover's), go through these vectors, which the
// start-up fills with the device layer's and the identity component's own
// calls when the program is loaded. An empty slot answers as a component
// that is not there: pvrDoesRemoteSupportLib 0 (not supported), every other
// slot -1 (a failure), the tests' *exists 0.
struct admCmdDesc;
struct NaDeviceCalls {
  int (*pvrTestLib)(tmTxnDesc* transaction, const char* library, int* exists, int* libType);
  int (*pvrTestDrive)(tmTxnDesc* transaction, const char* library, const char* drive, int* exists);
  int (*pvrDoesRemoteSupportLib)(tmTxnDesc* transaction, const char* library, int destType);
  int (*pvrValidateDevice)(tmTxnDesc* transaction, const char* destName, int destType, const char* sourceName,
                           int sourceKind, int moverType, char* device);
  int (*pvrUpdateLibrary)(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                          const char* sourceName, int sourceKind, int moverType, const char* deviceList);
  int (*pvrUpdateDrive)(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                        const char* drive, const char* device);
  int (*pvrUpdateRemoteDrive)(admCmdDesc* command, tmTxnDesc* transaction, const char* library, const char* drive,
                              const char* sourceName, int moverType, const char* device);
  int (*pvrGetDriveSerial)(tmTxnDesc* transaction, const char* library, const char* drive, char* out);
  int (*pvrGetDriveWWN)(tmTxnDesc* transaction, const char* library, const char* drive, char* out);
};
// Copies the vector (null: every slot empty).
void naSetDeviceCalls(const NaDeviceCalls* calls);

// The node registry's answer for a node that is not registered.
constexpr int NA_NODE_NOT_REGISTERED = 1;
struct NaNodeCalls {
  // The kind of the node named (0, 1, 2; 3 a server; 4 a NAS data mover)
  // into *kind: 0, NA_NODE_NOT_REGISTERED, or another failure.
  int (*nodeKind)(tmTxnDesc* transaction, const char* nodeName, int32_t* kind);
};
// Copies the vector (null: every slot empty).
void naSetNodeCalls(const NaNodeCalls* calls);

// The library manager's client (library/): the path question of SHOW PATHQ
// to a library manager server. An empty slot answers NA_MANAGER_NO_SESSION
// with *found 0.
struct NaLibraryCalls {
  int (*MmsAskManagerForPath)(const char* server, const char* source, const char* library, int* found);
};
// Copies the vector (null: every slot empty).
void naSetLibraryCalls(const NaLibraryCalls* calls);
