// adm: the command processor.
//
// The entry point of every administrative command, its command descriptor,
// the command tables and the services the handlers share. Each component of
// the command processor keeps its declarations in a section of its own.
#pragma once

#include <cstdint>

// ===========================================================================
// Command tokeniser
// ===========================================================================

// Limits of a tokenised command: the token and value arrays hold this many
// pointers, and a command descriptor's token buffer has this many characters.
constexpr int ADM_MAX_TOKENS = 20;
constexpr int ADM_TOKEN_BUFFER_SIZE = 1504;

// Results of admParseCommand.
enum AdmParseResult {
  ADM_PARSE_OK = 0,
  ADM_PARSE_MISSING_QUOTE = -1,    // a quoted token or value has no closing quote
  ADM_PARSE_MISSING_VALUE = -2,    // "=" followed by a blank or by the end
  ADM_PARSE_TOO_MANY_TOKENS = -3,  // more than ADM_MAX_TOKENS tokens
  ADM_PARSE_BUFFER_FULL = -4,      // the tokens do not fit in the buffer
  ADM_PARSE_BAD_ARGUMENT = -5,     // a null buffer, array or count
};

// Splits a command line into tokens and keyword values.
//
// `text` holds `length` characters (a negative length counts as 0; a zero
// character ends the text early). Every token and value is copied, ended by a
// zero, into `buffer` of `bufferSize` characters; `tokens[i]` points to token
// i and `values[i]` to its value after "=", or is null when it has none. All
// ADM_MAX_TOKENS slots of both arrays are written (null beyond the count).
// `*count` receives the number of tokens; a line without tokens gives one
// empty token.
//
// Tokens are separated by blanks. A double or single quote opens a quoted
// token or value, in which blanks and "=" are ordinary characters and a
// doubled quote stands for one quote. A plain token ends at a blank or "=";
// a token ended by "=" is a keyword and its value follows at once. A line
// whose first six characters are SELECT (any case) gives the single token
// "SELECT": the SQL front end reads the command text itself.
//
// A buffer of length + 1 characters always suffices. On a negative result the
// tokens found so far are in place and counted: after ADM_PARSE_MISSING_VALUE
// the last token is the keyword that lacks its value.
int admParseCommand(const char* text, int32_t length, char* buffer, char** tokens, char** values,
                    int32_t* count, int32_t bufferSize);

// ===========================================================================
// Event logging: the receivers the output service routes to
// ===========================================================================

// The receivers (ReceiverTable, RECEIVER_COUNT) are the output service's
// (kernel/out.h). Event logging fills the output service's vector
// (outSetReceiverVector) with the three queries below when it starts.
#include "kernel/out.h"

// 1 when message `number` is enabled for `receiver` (the second argument is
// not used); before event logging starts, 1 for CONSOLE, ADMIN and ACTLOG.
int admElEventEnabled(int receiver, int unused, int number);
// The 2-byte set of active receivers that have `number` enabled; 0.
int admElGetEnabledReceivers(int number, unsigned char* receivers);
// The 2-byte set of active receivers; 0.
int admElGetActiveReceivers(unsigned char* receivers);
// 1 when diagnostics add a context report (never in this build).
int admIsContextReportingOn();

// ===========================================================================
// Context reports: lists of related threads
// ===========================================================================

#include "kernel/date.h"

// The record of a context-thread list (contextThread) is the kernel's
// (kernel/pk.h); the administration's first step (admInitPart1) fills the
// kernel's vector (pkSetContextVector) with admIsContextReportingOn and
// admAddContextThread.
#include "kernel/pk.h"
#include "contract/sm_desc.h"

// Appends a record for `threadId` to `*list`; `relatedThread` and `date` may
// be null. 0; 1 when duplicates are not allowed and the list holds the thread
// already; 13 when memory is short (message 132); -1 when `list` is null.
int admAddContextThread(int32_t threadId, const char* name, int32_t depth, const int32_t* relatedThread,
                        contextThread** list, const char* sourceFile, int32_t line, const PackedDate* date,
                        int allowDuplicate);

// ===========================================================================
// Called by the background process table and the administration start-up
// ===========================================================================

struct tmTxnDesc;

// 0 when the administrator may act for the node (system authority, policy
// authority over the node's domain, or client owner of the node); 1 node not
// defined, 4 administrator not defined, 14 internal error, 15 not authorised.
int admAuthOwner(tmTxnDesc* transaction, const char* administrator, const char* nodeName);
// Starts event logging for the administration mode (0 server, 1 utility)
// from the stored server event rules and receivers: 0, non-zero on failure.
int AdmElInitExisting(int mode);
// Inserts the empty key-ring row into "ADM.SSL.Keyring" when a server is
// formatted: 0; 12 database full, 11 log full, 14 any other failure.
int admInitKeyRing(tmTxnDesc* transaction);

// ===========================================================================
// Command descriptor and the command runner (called by the consoles and the
// stand-alone modes)
// ===========================================================================

struct OutputStream;

// Return codes of the commands (CommandRCTable, dispatch/command_table.cpp).
enum CommandRC {
  RC_OK = 0,
  RC_PROMPTED = 1,  // only a confirmation prompt was issued
  RC_UNKNOWN = 2,
  RC_SYNTAX = 3,
  RC_ERROR = 4,
  RC_NOMEMORY = 5,
  RC_NOLOG = 6,
  RC_NODB = 7,
  RC_NOSTORAGE = 8,
  RC_NOAUTH = 9,
  RC_EXISTS = 10,
  RC_NOTFOUND = 11,
  RC_INUSE = 12,
  RC_ISREFERENCED = 13,
  RC_NOTAVAILABLE = 14,
  RC_IOERROR = 15,
  RC_NOTXN = 16,
  RC_NOLOCK = 17,
  RC_NOTHREAD = 19,
  RC_INVDEST = 21,
  RC_IFILEOPEN = 22,
  RC_OFILEOPEN = 23,
  RC_OFILEWRITE = 24,
  RC_INVADMIN = 25,
  RC_SQLERROR = 26,
  RC_INVALIDUSE = 27,
};

constexpr int ADM_CMD_NAME_SIZE = 64 + 1;      // administrator and server names
constexpr int ADM_LANGUAGE_SIZE = 20;          // as the LANGUAGE option
constexpr int ADM_SCHEDULE_NAME_SIZE = 30 + 1;

// Limits of a command's verb and object, and of its resolved name.
constexpr int ADM_MAX_VERB_LENGTH = 32;
constexpr int ADM_COMMAND_NAME_SIZE = 68;

// Origins of a command (descType).
enum AdmCommandOrigin {
  ADM_ORIGIN_LOCAL = 0,         // console, scripts, internal callers
  ADM_ORIGIN_ADMIN_SESSION = 1, // an administrative session
  ADM_ORIGIN_CLIENT_ACTION = 2, // the schedule definitions made by DEFINE CLIENTACTION
  ADM_ORIGIN_REGISTRATION = 3,  // a server-registration session
};

// One command to run: filled by the caller, read by admCommand.
struct admCmdDesc {
  OutputStream* outputStream;       // where the command writes its output
  char language[ADM_LANGUAGE_SIZE];
  const char* commandText;          // the caller's text, not owned
  int32_t commandLength;
  char adminName[ADM_CMD_NAME_SIZE];  // "SERVER_CONSOLE" for the consoles
  void* sqlSession;                 // SQL state of the issuer, or null
  int32_t unicode;                  // 1: the text is UTF-8
  int32_t txnStarted;               // 1: a command transaction is open
  tmTxnDesc* transaction;
  int32_t rollback;                 // 1: a command of the open transaction failed (only ROLLBACK runs),
                                    // or HALT runs without a transaction
  int32_t prompt;                   // 1: confirmation pending (a handler only prompts)
  uint32_t completion;              // detail code handed to outFlush
  int32_t descType;                 // the origin (AdmCommandOrigin)
  char commandName[ADM_COMMAND_NAME_SIZE];  // the resolved name ("QUERY SESSION")
  int32_t tokenCount;               // 1 to ADM_MAX_TOKENS
  int32_t positionalCount;          // leading tokens without a value
  int32_t firstKeyword;             // index of the first token after the positional ones
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  char tokenBuffer[ADM_TOKEN_BUFFER_SIZE];
  int32_t refreshDevconfig;         // 1: the device configuration files must be rewritten
  int32_t schedulable;              // the matched row's schedulable flag
  int32_t recorded;                 // 1: the caller recorded the command already
  int32_t operatorAuthority;        // 1: operator authority is granted without a check
  char scheduleName[ADM_SCHEDULE_NAME_SIZE];
};

// A cleared descriptor, or null after message 132.
admCmdDesc* admAllocCmdDesc();
void admFreeCmdDesc(admCmdDesc* command);

// Runs the command line held in `command` and returns its CommandRC code.
// `selector`: 0 the administrative command table only, 1 the platform table
// only, 2 both; `impliedCommit` 1 ends the command's transaction with the
// command, 0 leaves it open for COMMIT or ROLLBACK; `prompt` is stored as the
// descriptor's confirmation-pending flag; `checkOnly` 1 only resolves the
// command (no handler, no record, no transaction).
int admCommand(admCmdDesc* command, int selector, int impliedCommit, int prompt, int checkOnly);
// The local half of admCommand, for a descriptor whose tokens are in place.
int AdmCommandLocal(admCmdDesc* command, int selector, int impliedCommit, int prompt, int checkOnly);
// The full command name of a verb and an optional object (null or empty: the
// verb alone) into `name` (ADM_COMMAND_NAME_SIZE bytes): 0, or -1 when nothing
// matches.
int admResolveCommand(const char* verb, const char* object, char* name);
// Records the command in the message log (message 2017, passwords masked);
// `target` is the routing target or null.
void RecordCommand(admCmdDesc* command, const char* target);

// A routed command as the routing layer keeps it: copies of the descriptor's
// text, name, tokens and counts.
struct AdmRoutedCommand {
  const char* commandText;
  int32_t commandLength;
  const char* commandName;
  char* const* tokens;
  char* const* values;
  int32_t tokenCount;
  int32_t positionalCount;
  int32_t firstKeyword;
};
// The routed command's text with every password masked into `out` (`size`
// bytes), its length in *length: 0, or 14 when a pointer is null.
int admHidePassword(const AdmRoutedCommand* routed, char* out, int32_t* length, int32_t size);

// The mask that stands for a password in every recorded or echoed text.
constexpr const char* ADM_PASSWORD_MASK = "?***?";

// The database engine's calls that the engine commands (CKPT, FLUSH, QUIESCE
// and RESTART TXNS) and a quiesced HALT make. The engine fills the vector
// when it starts; in the storage agent, which has no engine, it stays empty,
// and a command whose slot is empty answers that the database engine is not
// available (message 2039, RC_NOTAVAILABLE) without touching it.
struct AdmDbVector {
  void (*forceCkpt)();
  void (*forceFlush)();
  int (*quiesceUpdateTxns)();  // 0 when no update transaction is active any more
  void (*releaseUpdateTxns)();
};
// Installs `vector` (copied; null empties every slot) and returns the one in
// force before.
AdmDbVector admSetDbVector(const AdmDbVector* vector);
AdmDbVector admGetDbVector();

// Availability (command/availability.cpp). admHaltServer stops the server
// (`name` the command shown in messages, `quiesce` 1 to drain the update
// transactions first): 0, or -1 when a halt is under way or the quiesce
// failed. admHalting is 1 once a halt began.
int admHaltServer(const char* name, int quiesce);
int admHalting();
// The web authentication time-out in minutes.
int16_t admGetWebTimeOut();

// The command table (dispatch/command_table.cpp), handed to the command
// processor at start-up (contract/dispatch_tables.h: admCommandTable).
typedef int (*AdmCommandHandler)(admCmdDesc* command);
struct AdmCommandRow {
  const char* verb;
  const char* object;         // null for a verb without an object
  uint32_t verbMinimum;
  uint32_t objectMinimum;
  int32_t schedulable;
  AdmCommandHandler handler;  // AdmNotAvailable while the command's owner is not built
  int32_t agentServed;        // 1: served in the storage agent; else AdmDBCUnsup there
};
constexpr int ADM_COMMAND_ROWS = 345;
// The handler that runs the row in this process's role.
AdmCommandHandler admRowHandler(const AdmCommandRow& row);
// The return code table and the handlers of the rows not served
// (command/command_rows.cpp).
struct AdmReturnCodeRow {
  int32_t code;
  const char* name;
  const char* severity;
};
constexpr int ADM_RC_ROWS = 27;
extern const AdmReturnCodeRow CommandRCTable[ADM_RC_ROWS];
// The row of a return code; a code without a row of its own (29 of RENAME
// FILESPACE, -1) is an error: a row with the severity "ERROR" and an empty
// name. Never null.
const AdmReturnCodeRow* admReturnCodeRow(int code);
// Rows the storage agent does not serve: message 3604 to the message log and
// to the issuer; RC_NOTAVAILABLE, so that routed commands and scripts see
// that nothing was done.
int AdmDBCUnsup(admCmdDesc* command);
// Message 2000 with the command name; RC_SYNTAX (MACRO, QUIT).
int DoUnsupported(admCmdDesc* command);
// A row whose owner is not built: message 2037 naming the command;
// RC_NOTAVAILABLE.
int AdmNotAvailable(admCmdDesc* command);
// SHOW, the server role's own rows and the session-type handlers, handed at
// start-up.
#include "contract/dispatch_tables.h"

// Copies this server's name (at most 64 characters) into `buffer` and
// returns it (admGetServerName, a reader of the administration record).
#include "contract/admstart.h"

// A hook that receives every command in place of the command processor
// (tests of the callers set it to see the commands arrive). Returns the hook
// in force before.
typedef int (*AdmCommandHook)(admCmdDesc* command, int selector, int impliedCommit, int prompt, int checkOnly);
AdmCommandHook admSetCommandHook(AdmCommandHook hook);

// Clears the token and value pointers so the descriptor can run the next
// command; the transaction state stays.
void admClearCmdDesc(admCmdDesc* command);
// Aborts the transaction the descriptor still holds open and clears
// txnStarted; nothing when none is open.
void admCleanupTxn(admCmdDesc* command);
// The SQL state of an issuer (`displayMode` 1 for administrative sessions),
// or null without memory; admDestroySQLSession closes and frees it.
void* admCreateSQLSession(int displayMode);
void admDestroySQLSession(void* sqlSession);
// Server scripts distributed by a configuration manager
// (command/script_exchange.cpp). admSendScriptObject sends every line of
// the script in a ScriptDef verb, in a read transaction of its own under a
// shared script lock: 0, 7 no transaction, 13 lock conflict, 10 not found or
// not sent. admAddScript stores one received line with the administrator
// "$$CONFIG_MANAGER$$" under an exclusive lock; admDelScriptObject deletes a
// script in deletion mode 0 (message 3365), 1 or 3 (silently) or 2 (3366).
// Both in the caller's transaction: 0, 8 log full, 9 database full, 10, 13.
struct SessionDescriptor;
int admSendScriptObject(const char* name, SessionDescriptor* session);
int admAddScript(tmTxnDesc* transaction, const char* name, int32_t line, const char* text);
int admDelScriptObject(tmTxnDesc* transaction, const char* name, int mode);
// 1 and the upper-cased script name in `script` (31 bytes) when `text` is
// "RUN", one or more blanks and a name of at most 30 characters; else 0.
int admIsRunCommand(const char* text, char* script);
// 1 while the calling thread runs a server script, else 0.
int admInServerScript();

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct AuditControl;  // contract/admstart.h

// Audits the administrative tables of nodes and administrators (`reserved`
// 0), repairing as the record's fix flag asks: 0, or non-zero on failure.
int admAudit(const char* auditName, int reserved, AuditControl* control);
// Whether commands are recorded as issued commands (on at start). The RUNFILE
// mode turns it off, so that the commands of its file are not recorded.
void admSetCommandRecording(int on);

// ===========================================================================
// Called by the session cancel (session/session_monitor.cpp)
// ===========================================================================

// The authority checks below for the command's administrator, in the
// command's transaction or, without one, in a short transaction of their own
// (command/command_authority.cpp). Operator authority; system authority; the
// authority that the QUERYAUTH level (1 analyst, 2 operator, 3 any policy, 4
// any storage; another level system) names: 0 granted, 15 refused, 4 no
// such administrator, 14 when the check itself failed.
int admAuthOperator(admCmdDesc* command);
int admAuthSystem(admCmdDesc* command);
int admAuthQuery(admCmdDesc* command, int level);
// Cancels the SQL cursor that `sqlHandle` holds (null: nothing to cancel).
void admSQLCancel(void* sqlHandle);
// 1 while a statement of the SQL session that `sqlHandle` holds is running
// (between its open and its end), else 0.
int admSQLRunning(void* sqlHandle);
// Adds the session tag (an empty tag counts as "@") to node `nodeName`'s
// cancelled-session list, within `transaction`: 0; 1 no such node; 11, 12,
// 14.
int admSetNodeSessCanceled(tmTxnDesc* transaction, const char* nodeName, const char* sessionTag);

// ===========================================================================
// Called by the session start (session/session_start.cpp)
// ===========================================================================

// 1 when AUTHENTICATION is ON, else 0.
int admAuthenticating();
// 1 when client sessions are disabled (DISABLE SESSIONS), else 0.
int admServerDisabled();
// Size of the 12 client-event vectors of a node session (313 bytes each).
constexpr int ADM_CLIENT_EVENT_VECTOR_SIZE = 313;
constexpr int ADM_CLIENT_EVENT_VECTORS_SIZE = 12 * ADM_CLIENT_EVENT_VECTOR_SIZE;
// Fills the 12 client-event vectors (ADM_CLIENT_EVENT_VECTORS_SIZE bytes) for
// the node: 0, or 14 for a null name.
int admElBuildClientVectors(const char* nodeName, unsigned char* vectors);

// ===========================================================================
// Attributes of this server that sign-on reads
// ===========================================================================

// 1 when cross-definition of servers is allowed, else 0.
int admCrossdefine();
// 0: open registration is never allowed in this build.
int admOpenRegAllowed();
// 1 when this server has a server password, else 0.
int admSrvpasswordSet();
// Copies this server's password text (at most 64 characters and its end)
// into `buffer`: 0, or non-zero when it cannot be read. Callers overwrite
// their copies after use.
int admGetSrvpassword(char* buffer);
// Fills the 18,756-byte server-event vectors for an event server: 0, or 14
// for a null name or a failure.
int admElBuildServerVectors(const char* serverName, unsigned char* vectors);
// The node's data-conversion state (0 to 5) in a transaction of its own: 0,
// 1 when the node is not registered, 14 on failure.
int admGetNodeConvState(const char* nodeName, int32_t* state);
// Stores the node's new conversion state: 0 stored or unchanged, 1 not
// registered, 11, 12, 20 (commit conflict) or 14.
int admSetNodeConvState(const char* nodeName, int32_t newState);

// ===========================================================================
// Stored-password cipher (command/password_cipher.cpp)
// ===========================================================================

// Enciphers (`direction` 0) or deciphers (1) `length` bytes of a stored
// password into `out` (the same length) with DES in cipher-block chaining,
// under a key derived from the decimal text of `keyNumber` and the protocol's
// fixed chaining value: 0, or -1 with the diagnostic "Error storing password
// - insufficient memory.".
int AdmEncryptPassword(uint32_t keyNumber, const unsigned char* bytes, int length, int direction,
                       unsigned char* out);
// 1 when subfile backup is allowed (the subfile attribute is exactly 1).
int admSubfileAllowed();

// ===========================================================================
// This server's identity (command/server_identity.cpp)
// ===========================================================================

// The device configuration lines SET SERVERNAME (STANAME), SET SERVERPASSWORD
// (STAPASSWORD), SET SERVERHLADDRESS (STAHLADDRESS) and SET SERVERLLADDRESS
// (STALLADDRESS). `command` holds the line in commandText and its tokens and
// values as admParseCommand gives them (token 0 the verb, 1 the object, 2 the
// value); messages go to its stream, else to the console. They set the
// identity in the administration record at once, without a transaction:
// 0; 3 a refused value (2020, 2022, 2023, 2142, 2144, or a diagnostic when no
// name has been set yet); 14 no administration record or a password that
// cannot be deciphered. A refused password is never shown ("?***?").
int admProcessSetServerName(admCmdDesc* command);
int admProcessSetServerPassword(admCmdDesc* command);
int admProcessSetServerHla(admCmdDesc* command);
int admProcessSetServerLla(admCmdDesc* command);

// This server's high-level (ADM_CMD_NAME_SIZE bytes) and low-level (33 bytes)
// addresses, empty when not set; returns `buffer`.
char* admGetServerHla(char* buffer);
char* admGetServerLla(char* buffer);

// A copy of the identity (name, clear password, addresses), so that a reader
// of several device configuration files keeps only the identity of the file
// that succeeds. admRestoreServerIdentity puts a copy back and wipes it;
// admWipeServerIdentity only wipes it. Without an administration record the
// save gives 14 and the restore does nothing.
struct AdmServerIdentity {
  char name[ADM_CMD_NAME_SIZE];
  char password[ADM_CMD_NAME_SIZE];
  int32_t passwordLength;
  char hlAddress[ADM_CMD_NAME_SIZE];
  char llAddress[32 + 1];
};
int admSaveServerIdentity(AdmServerIdentity* copy);
void admRestoreServerIdentity(AdmServerIdentity* copy);
void admWipeServerIdentity(AdmServerIdentity* copy);

// Loading the global attribute row (`row` its 24 columns) at start-up: in the
// server role a non-empty name (column 9), password (16, enciphered under the
// name's key), high-level (17) or low-level address (18) replaces the one
// from the device configuration file, an empty column keeps it. The storage
// agent's row is its database server's: its identity stays the file's.
struct admVars;
struct ColumnVector;
void admLoadServerIdentity(admVars* vars, const ColumnVector* row);

// ===========================================================================
// Authority checks, administration locks, id assignment and the server
// attributes (command/admin_utility.cpp; see command/README.md, "Authority,
// locks and ids")
// ===========================================================================

// Results of the authority checks.
enum AdmAuthResult {
  ADM_AUTH_OK = 0,
  ADM_AUTH_NO_NODE = 1,  // admAuthOwner: the node is not registered
  ADM_AUTH_NOT_REGISTERED = 4,
  ADM_AUTH_TABLE_FAILURE = 14,
  ADM_AUTH_REFUSED = 15,
};

// The administrator name under which definitions received from a
// configuration manager are recorded. It passes the checks only for work
// that runs inside a configuration refresh (admBeginConfigRefresh on the
// calling thread); a sign-on, a command or a peer that merely gives the name
// gains nothing.
constexpr const char* ADM_CONFIG_MANAGER = "$$CONFIG_MANAGER$$";
// Marks the calling thread as running a configuration refresh until the
// matching admEndConfigRefresh (the marks nest). Only the configuration
// refresh calls these.
void admBeginConfigRefresh();
void admEndConfigRefresh();

// The checks, in the caller's transaction: an AdmAuthResult. `domain` and
// `pool` may be null (then only system and unrestricted authority count).
int admAuthSystem(tmTxnDesc* transaction, const char* administrator);
int admAuthPolicy(tmTxnDesc* transaction, const char* administrator, const char* domain);
int admAuthANYPolicy(tmTxnDesc* transaction, const char* administrator);
int admAuthStorage(tmTxnDesc* transaction, const char* administrator, const char* pool);
int admAuthANYStorage(tmTxnDesc* transaction, const char* administrator);
int admAuthAnalyst(tmTxnDesc* transaction, const char* administrator);
int admAuthOperator(tmTxnDesc* transaction, const char* administrator);
// `owner` 1: a client-owner row for the node; 0: a client-access row.
int admAuthClient(tmTxnDesc* transaction, const char* administrator, int32_t nodeId, int owner);
// 0 registered, 4 not, 14 the table cannot be opened.
int admTestAdmin(tmTxnDesc* transaction, const char* administrator);

// Locks of the administration (lock classes 17000 to 17013), held until the
// transaction ends: 0 held, -1 not granted.
enum AdmLockClass {
  ADM_LOCK_ADMIN = 17000,
  ADM_LOCK_NODE = 17001,
  ADM_LOCK_STORAGE = 17002,
  ADM_LOCK_GLOBAL_ATTR = 17003,
  ADM_LOCK_HWM_NODE_ID = 17004,
  ADM_LOCK_HWM_ADMIN_ID = 17005,
  ADM_LOCK_TRIGGERS = 17006,
  ADM_LOCK_OPTION_SET = 17007,
  ADM_LOCK_HWM_OPTSET_ID = 17008,
  ADM_LOCK_SERVER_EVENT_RULES = 17009,
  ADM_LOCK_CLIENT_EVENT_RULES = 17010,
  ADM_LOCK_COMMAND = 17011,
  ADM_LOCK_HWM_SRV_ID = 17012,
  ADM_LOCK_SERVER = 17013,
};
int AdmLockAdmin(tmTxnDesc* transaction, const char* name, int mode);
int AdmLockNode(tmTxnDesc* transaction, const char* name, int mode);
int AdmLockOptSet(tmTxnDesc* transaction, const char* name, int mode);
int AdmLockServer(tmTxnDesc* transaction, const char* name, int mode);
int AdmLockCommand(tmTxnDesc* transaction, const char* name, int mode);
int AdmLockStorage(tmTxnDesc* transaction, int mode);
int AdmLockGlobalAttr(tmTxnDesc* transaction, int mode);
int AdmLockHWMNodeId(tmTxnDesc* transaction, int mode);
int AdmLockHWMAdminId(tmTxnDesc* transaction, int mode);
int AdmLockHWMOptsetId(tmTxnDesc* transaction, int mode);
int AdmLockHWMSrvId(tmTxnDesc* transaction, int mode);

// A new id in a short transaction of its own: 0, or 11, 12, 14, 20. Ids are
// reserved in blocks of 8; the stored mark is raised (and committed) before
// any id of a new block is handed out, so no id is handed out twice, also
// across a restart.
int AdmAssignNodeId(int32_t* id);
int AdmAssignAdminId(int32_t* id);
int AdmAssignOptSetId(int32_t* id);
int AdmAssignSrvId(int32_t* id);

// Server attributes, copied under the administration mutex (65-byte buffers,
// 201 for the URL). admGetEventServerName: -1 when none is defined.
char* admGetServerHLA(char* buffer);
char* admGetServerLLA(char* buffer);
char* admGetServerURL(char* buffer);
int admGetEventServerName(char* buffer);
int admAccountingEnabled();
int AdmTestDiskVol();

// 1 when `text` may become a stored password (at most 64 characters, at
// least MINPWLENGTH, upper-case letters, digits and _ . - + & only), else 0.
int AdmIsValidPassword(const char* text);

// Context-thread lists. admRemoveContextThread: 0 removed, 1 not found or
// empty, -1 no list. admRegContextThread: 0 the thread may produce a context
// report now (and is registered), -1 not.
int admRemoveContextThread(int32_t threadId, contextThread** list, MutexHandle* mutex);
void admDelContextThreadList(contextThread** list, MutexHandle* mutex);
int admRegContextThread(int32_t threadId, const char* sourceFile, int32_t line);
void admUnRegContextThread(int32_t threadId);

// Authority-row maintenance in the caller's transaction: removes the
// Policy.Administrators rows of a domain being deleted, the
// Storage.Administrators rows of a pool being deleted, or moves those of a
// renamed pool; on a managed server the rows of administrators that a
// subscribed profile manages are kept. 0; 12 or 11 (database or log full);
// 14 other failures; the first failing row stops the work.
int admDelDomainAuth(tmTxnDesc* transaction, const char* domain);
int AdmDelStgPoolAuth(tmTxnDesc* transaction, const char* pool);
int AdmRenameStgPoolAuth(tmTxnDesc* transaction, const char* oldPool, const char* newPool);

// ===========================================================================
// SET commands and the administration participant (command/set_commands.cpp)
// and SETOPT (command/setopt.cpp); see command/README.md, "SET commands"
// ===========================================================================

// The change record of one transaction's SET commands.
struct AdmChangeRecord;
// The transaction's change record, made and joined as participant 4 on first
// use; null without memory or when the join is refused.
AdmChangeRecord* AdmParticipate(tmTxnDesc* transaction);
// The end of the transaction (`outcome` TM_OUTCOME_COMMIT or _ABORT): at a
// commit the changed settings enter the administration record; the record
// is freed either way.
void admEndTxn(AdmChangeRecord* record, int outcome);
// Drops the bitfile layer's descriptors of a deleted pool (bfDeletePool)
// when the transaction commits, and never when it aborts: 0, or 14 when the
// transaction's change record cannot be had.
int admDropPoolAtCommit(tmTxnDesc* transaction, const char* pool);
// Calls `action` with `data` when the transaction ends (`committed` 1 at a
// commit, 0 at an abort); the action owns `data` from then on. 0, or 14
// when the transaction's change record cannot be had (nothing is called).
int admCallAtEnd(tmTxnDesc* transaction, void (*action)(void* data, int committed), void* data);

int AdmSetAcnt(admCmdDesc* command);
int AdmSetAuthentication(admCmdDesc* command);
int AdmSetCrossdefine(admCmdDesc* command);
int AdmSetRegistration(admCmdDesc* command);
int AdmSetSubfile(admCmdDesc* command);
int AdmSetActLogRetn(admCmdDesc* command);
int AdmSetSummaryRetention(admCmdDesc* command);
int AdmSetInvalidPwLimit(admCmdDesc* command);
int AdmSetMinPwLen(admCmdDesc* command);
int AdmSetWebTimeOut(admCmdDesc* command);
int AdmSetServerHLA(admCmdDesc* command);
int AdmSetServerLLA(admCmdDesc* command);
int AdmSetServerURL(admCmdDesc* command);
int AdmSetContextMessaging(admCmdDesc* command);
int AdmSetServerName(admCmdDesc* command);
int AdmSetServerPassword(admCmdDesc* command);
int AdmSetPasswordExp(admCmdDesc* command);
// SET LOGMODE NORMAL|ROLLFORWARD: the recovery log mode (storage authority).
int AdmSetLogMode(admCmdDesc* command);
int admSetOpt(admCmdDesc* command);
// SETDIAG CONMSGTIME ON|OFF: time stamps on console lines (server role).
int AdmSetConMsgTime(admCmdDesc* command);

// ===========================================================================
// The activity log (command/activity_log.cpp); see command/README.md,
// "Activity log"
// ===========================================================================

// Starts the activity log's writer and its retention pass (the server role
// only; the agent's log is its database server's): 0, or non-zero.
int AdmActivityLogInit();
// Stops the writer (its stream is cancelled) and waits for it and for a
// retention pass that runs; the halt's and the tests' call.
void AdmActivityLogHalt();
// 1 while the writer runs.
int AdmActivityLogRunning();
// QUERY ACTLOG.
int AdmQueryActivityLog(admCmdDesc* command);

// One finished session or process, for its summary row.
struct ActivitySummary {
  PackedDate startTime;
  PackedDate endTime;
  int32_t number;
  const char* activity;      // required
  const char* entity;        // the texts below may be null
  const char* commMethod;
  const char* address;
  const char* scheduleName;
  const char* volumeName;
  const char* lastUse;
  const char* libraryName;
  const char* driveName;
  HiLo64 examined;
  HiLo64 affected;
  HiLo64 failed;
  HiLo64 bytes;
  int32_t commWait;
  int32_t idleWait;
  int32_t mediaWait;
  int32_t processes;
  int32_t successful;        // non-zero: success
};
// Writes the summary row in a transaction of its own (nothing while the
// summary retention is 0; a second row of the same second takes the next
// sequence number).
void admLogSummary(ActivitySummary summary);
// What the summary row of a process holds.
struct AdmProcSumInfo {
  PackedDate startTime;
  PackedDate endTime;
  int32_t elapsedSeconds;
  int32_t hasBytes;
  HiLo64 bytes;
  int32_t hasSuccessful;
  int32_t successful;
};
// The last summary row of `process` that started at `startTime`: 0; 28 none;
// 14 failure.
enum AdmProcSumResult { ADM_PROC_SUM_NONE = 28 };
int admGetProcSumInfo(int32_t process, PackedDate startTime, AdmProcSumInfo* info);

// Shared refusals of the command handlers, each with its message on the
// command's output, the command name as the first insert (a null token shows
// as empty).
namespace adm {
int MissingArgument(admCmdDesc* command);                     // 2022, RC_SYNTAX
int ExtraArgument(admCmdDesc* command, const char* token);    // 2023, RC_SYNTAX
int InvalidArgument(admCmdDesc* command, const char* token);  // 2020, RC_SYNTAX
}  // namespace adm
