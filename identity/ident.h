// adm (identity): the node and administrator services that the session layer
// calls at sign-on: opening and closing the records of nodes and
// administrators, recording sign-on outcomes (which count invalid attempts
// and lock ids), and an administrator's authorities over a node. The
// command processor's part of the adm services is in contract/adm.h. See
// identity/README.md.
#pragma once

#include <cstdint>

#include "contract/sm_desc.h"
#include "kernel/date.h"
#include "table/tb.h"

struct SignOnExtInfo;  // contract/sm.h
struct tmTxnDesc;

// ===========================================================================
// Nodes and administrators at sign-on
// ===========================================================================

constexpr int ADM_PASSWORD_SIZE = 64 + 1;      // a password text and its end
constexpr int ADM_NODE_INFO_SIZE = 64 + 1;     // the information text of a node
constexpr int ADM_NOTICE_SIZE = 65;            // an administrator's expiry notice

// The other-node type a session keeps for a server's node, and the node
// kind (NodeAttributes) of a NAS node.
constexpr int ADM_OTHER_NODE_SERVER = 4;
constexpr int ADM_NODE_KIND_NAS = 4;

// Results of admOpenNode, which the other node services (admGetNodeId,
// admSetNodePw, admGetNodeConvState, admSetNodeConvState, ...) share.
enum AdmOpenNodeResult {
  ADM_NODE_OPENED = 0,
  ADM_NODE_NOT_REGISTERED = 1,
  ADM_NODE_LOCKED = 3,
  ADM_NODE_BAD_PASSWORD = 7,  // admSetNodePw: too long or not valid
  ADM_NODE_LOCK_CONFLICT = 11,
  ADM_NODE_NO_SPACE = 12,
  ADM_NODE_NO_MEMORY = 13,
  ADM_NODE_FAILURE = 14,
  ADM_NODE_COMMIT_CONFLICT = 20,
};
// Results of admOpenAdmin (11, 12, 13, 14 and 20 as for nodes).
enum AdmOpenAdminResult { ADM_ADMIN_OPENED = 0, ADM_ADMIN_NOT_REGISTERED = 4, ADM_ADMIN_LOCKED = 5 };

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
// Whether the node is locked now, read in a transaction of its own: 1
// locked, 0 not (or not registered), 14 when it cannot be read.
int admNodeSignOnLocked(const char* nodeName);
// ORs into `*mask` the administrator's authorities over the node (8 system,
// 4 policy over its domain, 2 client owner, 1 client access): 0, 14, or the
// first other error of the checks.
int admGetAdminLogonAuths(tmTxnDesc* transaction, const char* administrator, int32_t nodeId, uint16_t* mask);

// ===========================================================================
// The answerer behind the services above
// ===========================================================================

// A test of the session layer may install these slots; an installed slot
// answers in place of the service. getAdminLogonAuths falls back on the
// authority checks; the administrator slots, until the administrator records
// are built, answer as for an id that is not registered (4) when empty.
// crossdefine falls back on the attribute; buildServerVectors answers 14
// when empty. The node calls always run the node services.
struct AdmIdentityVector {
  int (*openAdmin)(const char* name, char* password, int* passwordLength, int* expired, PackedDate* lastAccess,
                   char* notice);
  void (*closeAdmin)(const char* name);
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

// A test may install these slots in place of the administrator calls (not
// built yet), which answer 4, and 14 for admAddUseridForNode, when empty.
struct AdmPasswordVector {
  int (*setAdminPw)(tmTxnDesc* transaction, const char* name, const char* password, int length);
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

// ===========================================================================
// Node records (identity/node_records.cpp) and the node sign-on services
// (identity/node_signon.cpp); see identity/README.md, "Node records"
// ===========================================================================

#include "kernel/pk.h"
#include "kernel/strutil.h"

struct admCmdDesc;

// Node type codes (column 28 of "Nodes").
enum AdmNodeType {
  ADM_NODETYPE_CLIENT0 = 0,
  ADM_NODETYPE_CLIENT = 1,
  ADM_NODETYPE_CLIENT2 = 2,
  ADM_NODETYPE_INTERNAL_SERVER = 3,  // never listed; no domain or inventory membership
  ADM_NODETYPE_SERVER = 4,
  ADM_NODETYPE_NAS = 5,
};
constexpr int ADM_NODE_COLUMNS = 48;
constexpr int ADM_EXT_ATTR_COLUMNS = 8;
constexpr int ADM_NODE_NAME_MAX = 64;
constexpr int ADM_PLATFORM_SIZE = 16 + 1;
constexpr int ADM_DOMAIN_SIZE = 30 + 1;
constexpr int ADM_SERVER_KEY_MAX = 64;
constexpr int ADM_CANCELLED_LIST_MAX = 639;
constexpr int ADM_GUID_MAX = 16;
constexpr int ADM_AGGREGATE_KB_DEFAULT = 2048;

// Kinds of "Extended.Attrs" rows.
enum AdmExtAttrKind {
  ADM_EXT_ADMIN_PASSEXP = 0,
  ADM_EXT_NODE_PASSEXP = 1,
  ADM_EXT_NODE_KEEPMP = 2,
  ADM_EXT_NODE_NETWORK_ID = 3,
};

// A node's attributes as sessions and commands use them: admGetNodeAttrs
// fills every field, admOpenNode the ones its comment names.
struct NodeAttributes {
  int32_t backupDelete;           // 1 when backup delete is allowed (open)
  int32_t archiveDelete;          // 1 when archive delete is allowed (open)
  int32_t word1;                  // 0 (open)
  int32_t compressionForced;      // 1 COMPRESSION=YES (open)
  int32_t compressionByClient;    // 1 COMPRESSION=CLIENT (open)
  int32_t word2;                  // 0 (open)
  int32_t word3;                  // 0 (open)
  char domainName[ADM_DOMAIN_SIZE];
  char platformName[ADM_PLATFORM_SIZE];
  int32_t fileAggregation;        // 1 when on
  int32_t serverType;             // 3 or 4 for server nodes, else 0 (open)
  char serverKey[ADM_SERVER_KEY_MAX];  // (open)
  int32_t serverKeyLength;        // (open)
  int32_t deltaStored;            // 1 once delta objects were stored
  int32_t autoFsRename;           // admOpenNode only: 1 YES, 2 NO, 3 CLIENT
  int32_t nodeKind;               // 0, 1, 2; 3 server; 4 NAS (open)
  int32_t daysSinceLastAccess;
  int32_t daysSincePasswordSet;   // -9999 when a reset is forced
  int32_t locked;
  int32_t validateProtocol;       // 0 NO, 1 DATAONLY, 2 ALL (open)
};

// A list of node ids (tracked memory, freed by the caller with PK_FREE).
struct AdmNodeIdList {
  int32_t count;
  int32_t* ids;
};

// Lookups and matches, in the caller's transaction unless said otherwise.
int admGetNodeIdForNodeName(tmTxnDesc* transaction, const char* nodeName, int32_t* nodeId);
int admNodeNameForId(tmTxnDesc* transaction, int32_t nodeId, char* name);
int admGetNodeAttrs(tmTxnDesc* transaction, const char* nodeName, NodeAttributes* attributes);
int admMatchNodeNames(tmTxnDesc* transaction, const char* patterns, slist* names);
int admMatchDomainNodes(tmTxnDesc* transaction, const char* patterns, const char* const* domains, slist* names);
int admGetMatchNodeIds(tmTxnDesc* transaction, const char* patterns, AdmNodeIdList* list);
int admMatchNodes(admCmdDesc* command, const char* domain, const char* patterns, AdmNodeIdList* list);
int admGetAllNodeIds(tmTxnDesc* transaction, AdmNodeIdList* list);
int admMatchNoAggrNodes(tmTxnDesc* transaction, const char* const* patterns, AdmNodeIdList* list);
int admHaveUnicodeClients(int* flag);
// Small updates: 0; 1 no such node; 11, 12, 14.
int admUpdateNodeKey(tmTxnDesc* transaction, const char* nodeName, const unsigned char* key, int length);
int admSetDeltaStored(tmTxnDesc* transaction, const char* nodeName);
// 1 when `item` is one of the comma-separated entries of `list`.
int IsInCommaList(const char* list, const char* item);
// Two lower-case hex digits per byte, separated by "." (3 x length bytes).
char* FormatGUID(const unsigned char* bytes, int length, char* text);

// Writes a new node: 0 and its id; 6 bad name; 10 lock refused; 2 exists;
// 24 option set not defined; 8 domain not defined; 9 no active policy set;
// 11, 12, 14, or the id assignment's code.
int AdmCreateNodeEntry(tmTxnDesc* transaction, const char* nodeName, const char* password, const char* domain,
                       const char* contact, int compression, int archiveDelete, int backupDelete, int lockState,
                       const char* registrar, int convState, int forceReset, const SignOnExtInfo* ext,
                       const char* optionSet, int fileAggregation, const char* url, int registrationType,
                       int serverKind, const char* commMethod, int passExpiration, int keepMountPoint,
                       int maxNumMP, int32_t* nodeId, int autoFsRename, int validateProtocol);

// Opens a node for a session: 0; 1 no such node; 3 locked; 11; 12; 13; 14;
// 20. `platformOut` holds ADM_PLATFORM_SIZE bytes, `password`
// ADM_PASSWORD_SIZE (clear text: the caller wipes it).
int admOpenNode(const char* nodeName, const char* platform, int32_t* nodeId, char* platformOut, char* password,
                int* passwordLength, int* expired, NodeAttributes* attributes, PackedDate* lastAccess,
                SignOnExtInfo* ext, int32_t* fileAggregation, HiLo64* aggregateSize, int32_t* keepMountPoint,
                int32_t* maxNumMP, int32_t* deltaStored);
// The node's password in clear text (ADM_PASSWORD_SIZE bytes): 0, 1, 11, 14.
int admGetNodePw(tmTxnDesc* transaction, const char* nodeName, int nameLength, char* password);
// Session-end accounting; failures are only reported.
void admSetNodeAcnt(const char* nodeName, const char* commMethod, HiLo64 bytesReceived, HiLo64 bytesSent,
                    int32_t duration, int32_t idleWait, int32_t commWait, int32_t mediaWait, HiLo64 aggregateSize,
                    int32_t logicalFiles, int32_t physicalFiles, HiLo64 bytesStored);
// 0 same or stored; 17 a different platform is stored; 1, 10, 11, 12, 13,
// 14, 20.
int admCheckNodePlatform(const char* nodeName, const char* platform, int setFlag);
// 1 when the stored network identity differs from the sign-on's (message
// 1639 then), else 0.
int GUIDRowChanged(const char* nodeName, const SignOnExtInfo* ext, const char* name, int nameLength,
                   const char* address, int addressLength, const unsigned char* guid, int guidLength);
struct ColumnVector;
// Removes every entry equal to `tag` from the comma list in `row[column]`:
// 0 changed, 27 null column or no change. `work` holds at least 640 bytes.
int RemoveCannedSess(ColumnVector* row, int column, const char* tag, char* work);
// The nodes open now and their use counts (tests and SHOW): the use count of
// `nodeName`, 0 when it is not open.
int admOpenNodeUseCount(const char* nodeName);

// ===========================================================================
// Node commands (identity/node_commands.cpp) and the node and administrator
// queries (identity/node_query.cpp, identity/admin_query.cpp); each handler
// answers its CommandRC code. See identity/README.md, "Node commands".
// ===========================================================================

struct OutputStream;

int AdmRegisterNode(admCmdDesc* command);
int AdmUpdateNode(admCmdDesc* command);
int AdmRemoveNode(admCmdDesc* command);
int AdmRenameNode(admCmdDesc* command);
int AdmCmdLockNode(admCmdDesc* command);
int AdmUnlockNode(admCmdDesc* command);
int AdmQueryNode(admCmdDesc* command);
int AdmQueryAdmin(admCmdDesc* command);
// SHOW BFSTATS node-pattern.
int AdmShowBitfileStats(admCmdDesc* command);

// Removes the administrator that bears the node's name with the node and
// reports it (2129, or 2289 naming the administrators that stay).
void RemoveUseridForNode(OutputStream* stream, tmTxnDesc* transaction, const char* nodeName, int32_t nodeId);

// The node functions of the file-space conversion, without authority tests.
struct AdmPNXNode {
  int32_t nodeId;
  char name[ADM_NODE_NAME_MAX + 1];
};
struct AdmPNXNodeList {
  int32_t count;
  AdmPNXNode* entries;  // tracked memory, freed by the caller
};
// Nodes (not of type 3) that have signed on from a platform matching
// `platformPattern` and whose names match one of the comma-separated
// `nodePatterns`: a CommandRC code.
int admMatchPNXNodes(admCmdDesc* command, const char* platformPattern, const char* nodePatterns,
                     AdmPNXNodeList* list);
int admPNXLockNode(admCmdDesc* command, const char* name);
int admPNXUnlockNode(admCmdDesc* command, const char* name);

// ===========================================================================
// Administrator records (identity/admin_records.cpp) and the authority rows
// (identity/authority_rows.cpp); see identity/README.md, "Administrators"
// ===========================================================================

constexpr int ADM_ADMIN_COLUMNS = 12;
constexpr int ADM_ADMIN_NAME_MAX = 64;
constexpr int ADM_CONTACT_MAX = 255;
// The administrator name under which every decision about the last system
// administrator is serialised (an xLock of the administrator lock class).
constexpr const char* ADM_LAST_SYSTEM_LOCK = "(DUMMYNAME)";

// Results of the administrator record services (besides the table-space
// codes 11 and 12 and the failure 14).
enum AdmAdminResult {
  ADM_ADMIN_OK = 0,
  ADM_ADMIN_PW_NOT_FOUND = 1,      // admGetAdminPw: no such administrator
  ADM_ADMIN_NOT_FOUND = 4,         // no such administrator (revoke services: no such row)
  ADM_ADMIN_IS_LOCKED = 5,
  ADM_ADMIN_BAD_PASSWORD = 7,
  ADM_ADMIN_LOCK_REFUSED = 10,
  ADM_ADMIN_NO_LOG = 11,
  ADM_ADMIN_NO_DB = 12,
  ADM_ADMIN_NO_MEMORY = 13,
  ADM_ADMIN_FAILURE = 14,
  ADM_ADMIN_GRANTOR_NOT_SYSTEM = 15,
  ADM_ADMIN_LAST_SYSTEM = 16,
  ADM_ADMIN_NODE_LOCK_REFUSED = 17,
  ADM_ADMIN_NO_TXN = 20,
  ADM_ADMIN_EXISTS = 21,
  ADM_ADMIN_IN_USE = 22,
};

// 1 when `name` is a valid administrator name: 1 to 64 characters of
// upper-case letters, digits and _ . - + &.
int admValidAdminName(const char* name);
// Registers an administrator in `transaction` (`password` clear, enciphered
// here; `contact` may be null; `passExpiration` 0 writes no period, -1 never
// expires, else days): 0; 10, 11, 12, 14, 21, or the id assignment's code.
int admAddAdministrator(tmTxnDesc* transaction, const char* name, const char* password, const char* contact,
                        int locked, const char* registrar, int forceReset, int passExpiration);
// Grants system authority (removing every other authority row) when
// `granting` holds system authority: 0; 4, 10, 11, 12, 14, 15.
int admGrantSystemAuth(tmTxnDesc* transaction, const char* administrator, const char* granting);
// Removes an administrator with all its authority rows: 0; 4, 10, 11, 12,
// 14, 16 (the last system administrator), 22 (open in a session).
int admDeleteAdministrator(tmTxnDesc* transaction, const char* name);
// The clear password of `name` (`nameLength` bytes, not terminated) into
// `password` (ADM_PASSWORD_SIZE bytes, terminated): 0; 1 no such
// administrator; 11, 14. The caller wipes the copy.
int admGetAdminPw(tmTxnDesc* transaction, const char* name, int nameLength, char* password);
// The administrators matching any pattern of the comma-separated list
// (upper-cased in place) into `*names` (an slist, PK_FREE): 0, or 14.
int admMatchAdmins(tmTxnDesc* transaction, char* patterns, char*** names);
// The name of the administrator with `id` into `name` (ADM_ADMIN_NAME_MAX+1
// bytes), empty when none has it: 0, or 14.
int AdmAdminNameForId(tmTxnDesc* transaction, int32_t id, char* name);
// Whether `id` is the last usable system administrator, under the xLock of
// ADM_LAST_SYSTEM_LOCK: 0 and `*last`; 14 on failure.
int IsLastSystemAdmin(tmTxnDesc* transaction, int32_t id, int* last);
// The use count of `name` in the open-administrator list (0: not open).
int admOpenAdminUseCount(const char* name);
// A count that moves on each time this process registers, removes or
// renames the administrator `name` or sets its password (0 while none of
// that happened): what was signed on under one count ends when it moves, even
// when the same name and password come back.
uint64_t admAdminCredentialEpoch(const char* name);

// Revoke services, in the caller's transaction: 0 at least one row went; 4
// none; 11, 12, 14; RevokeSystemAuthority also 10 (lock refused) and 16 (no
// system administrator would remain: the caller must roll back). A null
// domain or pool, or node id 0, removes every row of the administrator;
// `owner` 1 removes the node's owner row, 0 its access row.
int RevokeSystemAuthority(tmTxnDesc* transaction, int32_t id);
int RevokePolicyAuthority(tmTxnDesc* transaction, int32_t id, const char* domain);
int RevokeStorageAuthority(tmTxnDesc* transaction, int32_t id, const char* pool);
int RevokeAnalystAuthority(tmTxnDesc* transaction, int32_t id);
int RevokeOperatorAuthority(tmTxnDesc* transaction, int32_t id);
int RevokeClientAdminAuthority(tmTxnDesc* transaction, int32_t id, int32_t nodeId, int owner);

// Command handlers of the server role (identity/admin_commands.cpp,
// identity/authority_commands.cpp): a CommandRC code each.
int AdmRegisterAdmin(admCmdDesc* command);
int AdmUpdateAdmin(admCmdDesc* command);
int AdmRemoveAdmin(admCmdDesc* command);
int AdmRenameAdmin(admCmdDesc* command);
int AdmCmdLockAdmin(admCmdDesc* command);
int AdmUnlockAdmin(admCmdDesc* command);
int AdmGrantAuth(admCmdDesc* command);
int AdmRevokeAuth(admCmdDesc* command);
// Removes the administrator a node brought with it, unless it holds other
// authority or is managed: 0 removed; 4 kept (or not registered, or a table
// failed to open); 11, 12, 14; 17 the lock was refused.
int AdmRemoveUseridForNode(tmTxnDesc* transaction, const char* name, int32_t nodeId);

// ===========================================================================
// The SQL tables NODES (identity/node_sql.cpp) and ADMINS
// (identity/admin_query.cpp), declared by the SQL catalogue of the server
// role; the callbacks run in the query's transaction (the context).
// ===========================================================================

#include "kernel/sqltab.h"

constexpr int ADM_NODES_DEGREE = 37;
extern const SqlColumnDesc AdmNODES_ColumnVect[ADM_NODES_DEGREE];
extern const SqlIndexDesc AdmNODES_IndexVect[1];
int AdmNODES_Open(void* userData, void* context, void** cursor);
int AdmNODES_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmNODES_Fetch(void* cursor, void* context, SqlValue** row);
void AdmNODES_Close(void* cursor, void* context);

constexpr int ADM_ADMINS_DEGREE = 17;
extern const SqlColumnDesc AdmADMINS_ColumnVect[ADM_ADMINS_DEGREE];
extern const SqlIndexDesc AdmADMINS_IndexVect[1];
int AdmADMINS_Open(void* userData, void* context, void** cursor);
int AdmADMINS_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmADMINS_Fetch(void* cursor, void* context, SqlValue** row);
void AdmADMINS_Close(void* cursor, void* context);

constexpr int ADM_CLOPTSET_DEGREE = 4;
extern const SqlColumnDesc AdmCLOPTSET_ColumnVect[ADM_CLOPTSET_DEGREE];
extern const SqlIndexDesc AdmCLOPTSET_IndexVect[1];
int AdmCLOPTSET_Open(void* userData, void* context, void** cursor);
int AdmCLOPTSET_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmCLOPTSET_Fetch(void* cursor, void* context, SqlValue** row);
void AdmCLOPTSET_Close(void* cursor, void* context);

constexpr int ADM_CLIENTOPT_DEGREE = 5;
extern const SqlColumnDesc AdmCLIENTOPT_ColumnVect[ADM_CLIENTOPT_DEGREE];
extern const SqlIndexDesc AdmCLIENTOPT_IndexVect[3];
int AdmCLIENTOPT_Open(void* userData, void* context, void** cursor);
int AdmCLIENTOPT_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmCLIENTOPT_Fetch(void* cursor, void* context, SqlValue** row);
void AdmCLIENTOPT_Close(void* cursor, void* context);

// The names of the option sets that match the comma-separated patterns
// (upper-cased first) into *names (null: none; freed with PK_FREE): 0; 4
// no memory; 14.
int admMatchClOptSets(tmTxnDesc* transaction, const char* patterns, slist* names);

// ===========================================================================
// The key ring (identity/key_ring.cpp); admInitKeyRing is in contract/adm.h
// ===========================================================================

// DEFINE KEYRING file-name password: a CommandRC code.
int admDefineKeyRing(admCmdDesc* command);
// Copies (tracked memory, freed by the caller with PK_FREE) of the key ring
// file name and of the clear key ring password, or null when none is
// defined or on a failure. The caller wipes the password copy (pkWipe)
// before it frees it.
char* admGetKeyRingFilename();
char* admGetKeyRingPassword();

// ===========================================================================
// Administrators in enterprise configuration (identity/admin_config.cpp)
// ===========================================================================

// A received administrator definition. The password is the clear text:
// whoever fills one wipes it (pkWipe) when done.
struct AdminDef {
  char name[65];
  char password[65];
  char contact[256];
  int16_t locked;
  int32_t system;
  int32_t unrestrictedPolicy;
  int32_t unrestrictedStorage;
  int32_t oper;
  int32_t analyst;
  int32_t passExpiration;  // -1 never, 0 no period of its own
  int32_t forcedReset;
};
// What a deletion keeps of the administrator it deleted for its
// replacement (the clear password included: the holder wipes it).
struct AdmSavedAdmin {
  int32_t present;
  int32_t id;
  char password[65];
  PackedDate passwordSet;
  int16_t locked;
  PackedDate lastAccess;
  int16_t invalidCount;
};
// Deletes the administrator held under a received name: mode 0 a local one
// replaced, 1 a managed one replaced, 2 one that left the profile, 3 one
// discarded with the subscription (2 and 3 leave one with an open session,
// setting `*inUse`). `*lastSystem` (when given) is set, and nothing
// deleted, for this server's last system administrator. 0 (also when no
// such administrator exists); 4; 10; 11; 12; 14 (also for a name that no
// configuration manager may send); 17; a revoke service's code.
int admDelAdminObject(tmTxnDesc* transaction, const char* name, int mode, int* inUse, int* lastSystem,
                      int* schedules, AdmSavedAdmin* saved);
// Stores a received administrator, with the saved state of the one it
// replaces (or null): 0; 10; 11; 12; 14; an id assignment's or revoke
// service's code.
int admAddAdmin(tmTxnDesc* transaction, const AdminDef* definition, const AdmSavedAdmin* saved);
// A received restricted authority: 0, or 4, 6, 7, 10, 11, 12, 14, 17.
int admAddPolicyAuth(tmTxnDesc* transaction, const char* administrator, const char* domain);
int admAddStorageAuth(tmTxnDesc* transaction, const char* administrator, const char* pool);
// Sends one administrator over `session`, which must hold a session key
// (the definition carries the clear password): 0; 10 lock refused; 13 no
// transaction; 14 any other failure (no session key among them).
int admSendAdminObject(const char* name, SessionDescriptor* session);

// ===========================================================================
// The administration's database audit (identity/admin_audit.cpp,
// identity/audit_command.cpp)
// ===========================================================================

// The id mark that follows `highest`: the smallest 1 + 8k above it (1 when
// `highest` is below 1).
int32_t admAuditMarkAbove(int32_t highest);

struct admCmdDesc;

// AUDIT DB [PARTITION=...] [FIX=YES|NO] [DETAIL=YES|NO]: starts the audit as
// a background process (server role). A CommandRC code.
int AdmAuditDB(admCmdDesc* command);
// 1 when the command's words are AUDIT DB.
int admIsAuditDbCommand(const admCmdDesc* command);
// The running-audit mask: 8 partition ALL, 4 ADMINISTRATIVE, 1 INVENTORY, 2
// a storage partition.
int admAuditRunningMask();

struct tmTxnDesc;
struct AuditControl;

// Makes sure a node with id `nodeId` exists (the inventory audit calls it
// for a file space whose node is missing): 4063 when there is none and, with
// fix, a locked placeholder node UNKNOWN (UNKNOWN0, UNKNOWN1, ... when taken)
// with a random password of its own, then the audit of the global
// attributes. 0, or 4 on a table or policy failure.
int admFindOrCreateNode(tmTxnDesc* transaction, const char* description, int32_t nodeId, int reserved,
                        AuditControl* control);
// The name of the node with id `nodeId` into `nodeName` (ADM_NODE_NAME_MAX +
// 1 bytes), empty when there is none: 0, or 4 when "Nodes" cannot be read.
int admAuditNodeNameForId(tmTxnDesc* transaction, int32_t nodeId, char* nodeName);
