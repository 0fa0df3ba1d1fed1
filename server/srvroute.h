// Other servers by name: the server groups and their members, the name
// space that servers and groups share, commands run on other servers and
// groups (the routing prefix), and the registration session through which
// one server defines itself on another (server/sg_*.cpp, server/srv_*.cpp).
// See server/README.md, "Server groups, routing and registration".
#pragma once

#include <cstdint>

#include "contract/adm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"

struct SmServSess;
struct SessionDescriptor;
struct tmTxnDesc;
struct OutputStream;

// ---------------------------------------------------------------------------
// The group tables. Columns are numbered from 0 here (the key is column 0).
// ---------------------------------------------------------------------------

constexpr const char* SG_GROUP_TABLE = "Server.Group";
constexpr const char* SG_MEMBER_TABLE = "Server.Group.Assocation";
constexpr int SG_GROUP_COLUMNS = 7;   // key: the group name
constexpr int SG_MEMBER_COLUMNS = 7;  // key: the group name and the member name
constexpr int SG_NAME_MAX = 64;
constexpr int SG_DESCRIPTION_MAX = 255;
// Server.Group: name, description (null when none), date of the last change
// (six bytes), administrator of the last change; 4 to 6 unused.
constexpr int SG_G_NAME = 0, SG_G_DESCRIPTION = 1, SG_G_DATE = 2, SG_G_ADMIN = 3;
// Server.Group.Assocation: group, member, date the member was added or
// moved, administrator who did it; 4 to 6 unused.
constexpr int SG_M_GROUP = 0, SG_M_MEMBER = 1, SG_M_DATE = 2, SG_M_ADMIN = 3;
// The object type of a server group in the enterprise configuration.
constexpr int SG_OBJECT_GROUP = 6;

// Opens a group table in the transaction. A member table that a database
// formatted before it existed lacks is made when `create` is set; without
// it, *handle is null and 0 is returned (no rows). 0 or the table's code.
int sgOpenTable(tmTxnDesc* transaction, const char* table, int create, struct TableHandle** handle);

// The name space of servers and groups, read in `transaction` (null: a
// transaction of its own, always aborted). *inUse: a server or a group;
// *isGroup: a group (may be null); *isMember: the member of some group (may
// be null). 0, or 14 after message 101, 105, 106 or 108.
int IsNameInUseIn(tmTxnDesc* transaction, const char* name, int* inUse, int* isGroup, int* isMember);
int IsNameInUse(const char* name, int* inUse, int* isGroup, int* isMember);
// The same question as the session layer and the enterprise configuration
// ask it (its own transaction).
int admIsNameInUse(const char* name, int* inUse, int* isGroup, int* isMember);

// Removes `member` from every group that is not managed by a configuration
// manager, in the transaction: 0, or the table's failure code.
int sgRemoveMemberEverywhere(tmTxnDesc* transaction, const char* member);

// ---------------------------------------------------------------------------
// The server group commands
// ---------------------------------------------------------------------------

int AdmDefineServerGroup(admCmdDesc* command);
int AdmUpdateServerGroup(admCmdDesc* command);
int AdmRenameServerGroup(admCmdDesc* command);
int AdmCopyServerGroup(admCmdDesc* command);
int AdmDeleteServerGroup(admCmdDesc* command);
int AdmQueryServerGroup(admCmdDesc* command);
int AdmDefineServerGrpAssoc(admCmdDesc* command);
int AdmMoveServerGrpAssoc(admCmdDesc* command);
int AdmDeleteServerGrpAssoc(admCmdDesc* command);

// ---------------------------------------------------------------------------
// Routed commands
// ---------------------------------------------------------------------------

// One resolved server of a routed command and the code it returned.
struct admSrvCmdResult {
  admSrvCmdResult* next;
  char name[SG_NAME_MAX + 3 + 1];
  int32_t rc;
};

// The routing block of one routed command, shared by the issuing command
// and its routing threads.
struct admSrvCmdDesc;

// Runs the command of `command` (its text after the prefix, its tokens
// parsed) on every server that the target list names, directly or through
// groups. A return code of the command table: 0, 4, 5, 11 or the highest
// code a server returned. With `checkOnly` the targets are resolved and
// nothing is issued.
int AdmResolveGroupCmd(const char* targets, admCmdDesc* command, int checkOnly);

// Sends the routed command to the other server over `session` (open mode 3)
// and reproduces its output in the block's output stream: 0 for HALT, the
// other server's return code, 2 on a failure, 8 when the connection broke
// inside a record.
int smServIssueCmd(SmServSess* session, admSrvCmdDesc* block);

// ---------------------------------------------------------------------------
// Reading an AdmCmdResp stream
// ---------------------------------------------------------------------------

// Where the records come from: `get` delivers the next n bytes of the
// stream (0, or the source's failure code, non-zero).
// `record` (may be null) is told where each record and each table row
// begins.
struct AdmRespSource {
  int (*get)(void* context, unsigned char* into, uint32_t n);
  void (*record)(void* context);
  void* context;
};
// The limits of one record and of one text or value in it.
constexpr uint32_t ADM_RESP_RECORD_MAX = 32764;
constexpr uint32_t ADM_RESP_VALUE_MAX = 2000;
// Results of the reader: the source's failure code, or these.
constexpr int ADM_RESP_OK = 0;
constexpr int ADM_RESP_UNKNOWN = -1;  // an unknown or malformed record
// What one record of the stream turned out to be; the reader fills the
// receiving fields of the record in `record`.
enum AdmRespKind {
  ADM_RESP_TEXT = 1,       // types 1 and 4: text
  ADM_RESP_MESSAGE = 3,    // type 3: a numbered message: number and text
  ADM_RESP_EVENT = 5,      // skipped whole
  ADM_RESP_END = 255,      // returnCode
};
// The receiver of the records: tables go to its table calls as they come.
struct AdmRespSink {
  void (*text)(void* context, int kind, int number, const char* text, uint32_t length);
  void (*beginTable)(void* context, int columns);
  void (*column)(void* context, int width, int alignment, const char* heading, uint32_t length);
  // A value of a table: its type (0 to 4, 10 to 12, 253, 254), column id,
  // value bytes.
  void (*value)(void* context, int type, int column, const unsigned char* value, uint32_t length);
  void (*endTable)(void* context);
  void* context;
};
// Reads one record (a table whole) and passes it to the sink: 0 and its
// kind in *kind (2 for a table), the return code of an end record in
// *returnCode; ADM_RESP_UNKNOWN for a record of an unknown type or one past
// the limits; else the source's failure. A table begun and not finished
// is ended with the sink's endTable.
int admReadRespRecord(const AdmRespSource* source, const AdmRespSink* sink, int* kind, int32_t* returnCode);

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// Sends `text` as the one command of a registration session (open mode 9)
// and returns the other server's return code: 13 when the key cannot be
// opened or the verb not sent, 20 when no answer or another verb arrives.
int smServRegServ(SmServSess* session, const char* text);
// smRegServSession (server/cc.h) serves one inbound registration session.

// OpenReg inside a transaction of the other server (the slot of the
// session's exchange vector): 0 when committed, else 2.
int DoOpenReg(SmServSess* session);
// Fills the exchange vector's OpenReg slot.
void ccInitRegExchange();

// Defines this server on `server` (DEFINE SERVER ... CROSSDEFINE=YES):
// 0; 7 refused or already defined there; 20 not reachable; 4 otherwise.
int CrossDefineServer(OutputStream* stream, const char* server, const char* password, const char* hlAddress,
                      const char* llAddress, const char* ownHla, const char* ownLla);
// Defines this storage agent on the server (its library manager) that it
// has just added to its server list: 0 (also when it is defined there
// already); 3, 4, 7, 20, 14.
int CrossDefineStagent(const char* server, const char* password, const char* hlAddress, const char* llAddress);

// ---------------------------------------------------------------------------
// The SQL views SERVERS, SERVER_GROUP and GROUP_MEMBER (server/srv_views.cpp)
// ---------------------------------------------------------------------------

struct SqlValue;
struct SqlColumnDesc;
struct SqlIndexDesc;
constexpr int SG_SERVERS_DEGREE = 29;
constexpr int SG_SERVERGROUP_DEGREE = 5;
constexpr int SG_GROUPMEMBER_DEGREE = 4;
extern const SqlColumnDesc AdmSERVERS_ColumnVect[SG_SERVERS_DEGREE];
extern const SqlIndexDesc AdmSERVERS_IndexVect[1];
extern const SqlColumnDesc AdmSERVERGROUP_ColumnVect[SG_SERVERGROUP_DEGREE];
extern const SqlIndexDesc AdmSERVERGROUP_IndexVect[1];
extern const SqlColumnDesc AdmGROUPMEMBER_ColumnVect[SG_GROUPMEMBER_DEGREE];
extern const SqlIndexDesc AdmGROUPMEMBER_IndexVect[2];
int AdmSERVERS_Open(void* userData, void* context, void** cursor);
int AdmSERVERS_Reset(void* cursor, void* context, SqlValue** keys, int keyCount, int flags);
int AdmSERVERS_Fetch(void* cursor, void* context, SqlValue** values);
void AdmSERVERS_Close(void* cursor, void* context);
int AdmSERVERGROUP_Open(void* userData, void* context, void** cursor);
int AdmSERVERGROUP_Reset(void* cursor, void* context, SqlValue** keys, int keyCount, int flags);
int AdmSERVERGROUP_Fetch(void* cursor, void* context, SqlValue** values);
void AdmSERVERGROUP_Close(void* cursor, void* context);
int AdmGROUPMEMBER_Open(void* userData, void* context, void** cursor);
int AdmGROUPMEMBER_Reset(void* cursor, void* context, SqlValue** keys, int keyCount, int flags);
int AdmGROUPMEMBER_Fetch(void* cursor, void* context, SqlValue** values);
void AdmGROUPMEMBER_Close(void* cursor, void* context);
