// adm (identity): the node and administrator services that the session layer
// calls at sign-on: opening and closing the records of nodes and
// administrators, recording sign-on outcomes (which count invalid attempts
// and lock ids), and an administrator's authorities over a node. The
// command processor's part of the adm services is in command/adm.h. See
// identity/README.md.
#pragma once

#include <cstdint>

#include "kernel/date.h"

struct SignOnExtInfo;  // session/sm.h
struct tmTxnDesc;

// ===========================================================================
// Nodes and administrators at sign-on
// ===========================================================================

constexpr int ADM_PASSWORD_SIZE = 64 + 1;      // a password text and its end
constexpr int ADM_NODE_INFO_SIZE = 64 + 1;     // the information text of a node
constexpr int ADM_NOTICE_SIZE = 65;            // an administrator's expiry notice

// Node types and other-node types of NodeAttributes.
constexpr int ADM_NODE_TYPE_NAS = 4;
constexpr int ADM_OTHER_NODE_SERVER = 4;

// What the session layer reads of an opened node.
struct NodeAttributes {
  int32_t archDelete;     // archive delete allowed: 1 yes, 2 no
  int32_t backDelete;     // backup delete allowed: 1 yes, 2 no
  int32_t compression;    // 1 yes, 2 no, 3 the client decides
  int32_t nodeType;       // 4 NAS
  int32_t otherNodeType;  // 0 a plain client node, 4 a server's node
  int32_t crcRequired;    // CRC checking of the node's verbs: 1, 2, else 0
  int32_t fsRenaming;     // file-space renaming value: 1, 2 or 3
};

// Results of admOpenNode.
enum AdmOpenNodeResult {
  ADM_NODE_OPENED = 0,
  ADM_NODE_NOT_REGISTERED = 1,
  ADM_NODE_LOCKED = 3,
  ADM_NODE_LOCK_CONFLICT = 11,
  ADM_NODE_NO_SPACE = 12,
  ADM_NODE_NO_MEMORY = 13,
  ADM_NODE_FAILURE = 14,
  ADM_NODE_COMMIT_CONFLICT = 20,
};
// Results of admOpenAdmin (11, 12, 13, 14 and 20 as for nodes).
enum AdmOpenAdminResult { ADM_ADMIN_OPENED = 0, ADM_ADMIN_NOT_REGISTERED = 4, ADM_ADMIN_LOCKED = 5 };

// Opens the node's record for a session and keeps it open (with a use
// count) until admCloseNode. Outputs: node id, information text
// (ADM_NODE_INFO_SIZE), password (ADM_PASSWORD_SIZE, clear text) and its
// length, expired flag, attributes, last-access date, the flag word of `ext`
// (may be null), the mount-point limit (-1 unlimited; `maxNumMP` may be
// null) and whether subfile data is stored. An AdmOpenNodeResult.
int admOpenNode(const char* nodeName, const char* platform, int32_t* nodeId, char* infoText, char* password,
                int* passwordLength, int* expired, NodeAttributes* attributes, PackedDate* lastAccess,
                SignOnExtInfo* ext, int32_t* maxNumMP, int32_t* subfileStored);
// Releases one use of the node's open record; a name not open does nothing.
void admCloseNode(const char* nodeName);
// Opens an administrator's record: password (ADM_PASSWORD_SIZE) and its
// length, expired flag, last-access date and the expiry notice
// (ADM_NOTICE_SIZE, empty when none). An AdmOpenAdminResult.
int admOpenAdmin(const char* name, char* password, int* passwordLength, int* expired, PackedDate* lastAccess,
                 char* notice);
void admCloseAdmin(const char* name);
// Records a node's sign-on outcome (`success` 1 or 0; `ext` may be null):
// 0; 3 the node has just been locked; 1 not registered; 11, 12, 20, 14.
int admUpdateNodeSignOn(const char* nodeName, const char* platform, const SignOnExtInfo* ext, int success,
                        int report);
// The same for an administrator: 0; 5 just locked; 4 not registered; 11, 12, 14.
int admUpdateAdminSignOn(const char* name, int success);
// ORs into `*mask` the administrator's authorities over the node (8 system,
// 4 policy over its domain, 2 client owner, 1 client access): 0, 14, or the
// first other error of the checks.
int admGetAdminLogonAuths(tmTxnDesc* transaction, const char* administrator, int32_t nodeId, uint16_t* mask);

// ===========================================================================
// The answerer behind the services above
// ===========================================================================

// Until the node and administrator records are built these services answer
// through this vector, which a test installs (an in-test answerer). An empty
// slot answers as for an id that is not registered: admOpenNode 1,
// admOpenAdmin 4, admUpdateNodeSignOn 1, admUpdateAdminSignOn 4,
// admGetAdminLogonAuths 14; the closes do nothing. The slots for the
// attributes of this server (command/adm.h) answer: cross-definition not
// allowed (0), no server event vectors (14).
struct AdmIdentityVector {
  int (*openNode)(const char* nodeName, const char* platform, int32_t* nodeId, char* infoText, char* password,
                  int* passwordLength, int* expired, NodeAttributes* attributes, PackedDate* lastAccess,
                  SignOnExtInfo* ext, int32_t* maxNumMP, int32_t* subfileStored);
  void (*closeNode)(const char* nodeName);
  int (*openAdmin)(const char* name, char* password, int* passwordLength, int* expired, PackedDate* lastAccess,
                   char* notice);
  void (*closeAdmin)(const char* name);
  int (*updateNodeSignOn)(const char* nodeName, const char* platform, const SignOnExtInfo* ext, int success,
                          int report);
  int (*updateAdminSignOn)(const char* name, int success);
  int (*getAdminLogonAuths)(tmTxnDesc* transaction, const char* administrator, int32_t nodeId, uint16_t* mask);
  int (*crossdefine)();
  int (*buildServerVectors)(const char* serverName, unsigned char* vectors);
};
// Installs `vector` (copied; null empties every slot) and returns the one in
// force before.
AdmIdentityVector admSetIdentityVector(const AdmIdentityVector* vector);
// The vector in force (a copy).
AdmIdentityVector admGetIdentityVector();

// ===========================================================================
// Called by the session start (session/session_start.cpp)
// ===========================================================================

// The node's id in a short transaction of its own: 0, 1 when the node is
// unknown, another code on failure.
int admGetNodeId(const char* nodeName, int32_t* nodeId);

// ===========================================================================
// NAS nodes
// ===========================================================================

// Stores the NAS file server's name, version text and data format with the
// node: 0, 1 not registered, 11, 12, 20, 14.
int admUpdateNASNodeInfo(const char* nodeName, const char* fileServerName, const char* version,
                         const char* dataFormat);

// ===========================================================================
// Password changes and open registration (the password update and open
// registration sessions call these)
// ===========================================================================

// In `transaction`, replaces the node's password: 0; 7 longer than 64 bytes
// or not valid; 1 not registered; 11, 12; 14 other failures.
int admSetNodePw(tmTxnDesc* transaction, const char* nodeName, const char* password, int length);
// The same for an administrator: 0; 7 not valid; 4 not registered; 11, 12; 14.
int admSetAdminPw(tmTxnDesc* transaction, const char* name, const char* password, int length);
// Registers a node by open registration (domain "STANDARD", registrar
// "OPEN_REGISTRATION"; `kind` 4 a server's node), name and password
// upper-cased: 0; 6 invalid name; 7 invalid password; other results of the
// node creation.
int admSelfRegisterNode(tmTxnDesc* transaction, const char* nodeName, const char* password, int length,
                        const char* contact, int contactLength, int convState, SignOnExtInfo* ext, int kind);
// Creates the administrator of a registered node (an existing one is kept)
// with client-owner authority over the node: 0; 17; 11, 12, 14; 4.
int admAddUseridForNode(tmTxnDesc* transaction, const char* nodeName, const char* administrator,
                        const char* password, const char* contact, const char* registrar, int flags);

// Until the node and administrator records are built these four answer
// through this vector, which a test installs. An empty slot answers as for
// an id that is not registered: 1 for nodes, 4 for administrators, and 14
// (failure) for the two registration calls.
struct AdmPasswordVector {
  int (*setNodePw)(tmTxnDesc* transaction, const char* nodeName, const char* password, int length);
  int (*setAdminPw)(tmTxnDesc* transaction, const char* name, const char* password, int length);
  int (*selfRegisterNode)(tmTxnDesc* transaction, const char* nodeName, const char* password, int length,
                          const char* contact, int contactLength, int convState, SignOnExtInfo* ext, int kind);
  int (*addUseridForNode)(tmTxnDesc* transaction, const char* nodeName, const char* administrator,
                          const char* password, const char* contact, const char* registrar, int flags);
};
// Installs `vector` (copied; null empties every slot) and returns the one in
// force before.
AdmPasswordVector admSetPasswordVector(const AdmPasswordVector* vector);

// ===========================================================================
// Called by the import verbs (session/import_verbs.cpp)
// ===========================================================================

// 0 when the administrator holds system authority, 15 when not, another code
// when the check failed.
int admHasSystemAuth(tmTxnDesc* transaction, const char* administrator);
// Whether the node is a server-type node (type 3 or 4): 0 and `*isServer`,
// nonzero on failure.
int admNodeIsServer(tmTxnDesc* transaction, int32_t nodeId, int* isServer);
