// Options: the option file, the server options record (anchor slot 0), the
// platform options record (anchor slot 124), the QUERY OPTION table and the
// OPTIONS SQL table, and typed access to a server option by its name.
//
// kernel/options.cpp reads the option file, kernel/platform_options.cpp holds
// the platform options, kernel/option_display.cpp the display and typed
// access. See kernel/README.md ("Options").
#pragma once

#include <cstdint>

#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/strutil.h"

struct OutputStream;

// ===========================================================================
// Server options
// ===========================================================================

// Sizes of the text fields (terminator included).
constexpr int OPT_PATH_SIZE = 4096 + 1;       // option-file path, shadow-file name, file lists
constexpr int OPT_LANGUAGE_SIZE = 20;         // LANGUAGE (1 to 16 characters)
constexpr int OPT_ALIAS_HALT_SIZE = 20;       // ALIASHALT (1 to 16 characters)
constexpr int OPT_SERVER_NAME_SIZE = 64 + 1;  // SERVERNAME
constexpr int OPT_NULL_POOLS = 17;            // NULLPOOLNAME, NULLPOOLNAME1 to NULLPOOLNAME16
constexpr int OPT_NULL_POOL_NAME_SIZE = 30 + 1;
// A line of the option file holds at most this many characters; a longer
// physical line is read as several lines.
constexpr int OPT_LINE_MAX = 1500;

// The local-time and GMT adjustments hold this value while no adjustment is
// set.
constexpr int32_t OPT_NO_TIME_ADJUST = static_cast<int32_t>(0x80818283u);

// The server options: one record for the life of the process, in anchor slot
// 0, filled by ReadOptions. Flags hold 0 or 1. Components read single fields
// without a lock; typed access by name holds `mutex`.
struct ServerOptions {
  MutexHandle mutex;
  int32_t maxSessions;               // MAXSESSIONS
  int32_t bufPoolSize;               // BUFPOOLSIZE
  int32_t logPoolSize;               // LOGPOOLSIZE
  int32_t ckptInterval;              // CKPTINTERVAL
  int32_t commTimeout;               // COMMTIMEOUT
  int32_t idleTimeout;               // IDLETIMEOUT
  int32_t dateFormat;                // DATEFORMAT
  int32_t timeFormat;                // TIMEFORMAT
  int32_t numberFormat;              // NUMBERFORMAT
  int32_t pmCacheLimit;              // PMCACHELIMIT, -1 no limit
  int32_t txnGroupMax;               // TXNGROUPMAX
  int32_t expInterval;               // EXPINTERVAL
  int32_t dbMirrorRead;              // MIRRORREAD DB: 0 normal, 1 verify
  int32_t logMirrorRead;             // MIRRORREAD LOG
  int32_t dbMirrorWrite;             // MIRRORWRITE DB: 0 sequential, 1 parallel
  int32_t logMirrorWrite;            // MIRRORWRITE LOG
  slist volHistory;                  // VOLHISTORY / VOLUMEHISTORY files, in file order
  int32_t migrReclAllowed;           // cleared by NOMIGRRECL
  slist devConfig;                   // DEVCONFIG files, in file order
  char language[OPT_LANGUAGE_SIZE];  // LANGUAGE
  int32_t messageFormat;             // MESSAGEFORMAT
  int32_t rbs;                       // _RBS_
  int32_t selfDescribe;              // cleared by NOSELFDESCRIBE
  int32_t compressionRisk;           // 99 after RISK.COMPRESSION.CORRUPTION
  int32_t verbCheck;                 // VERBCHECK
  int32_t moveBatchSize;             // MOVEBATCHSIZE
  int32_t moveSizeThresh;            // MOVESIZETHRESH
  int32_t statusMsgCnt;              // STATUSMSGCNT, stored times 1000
  int32_t unicodeEnabled;            // cleared by NLSOFF
  int32_t restoreInterval;           // RESTOREINTERVAL
  int32_t offsiteReclLimit;          // OFFSITERECLLIMIT
  int32_t throughputDataThreshold;   // THROUGHPUTDATATHRESHOLD
  int32_t throughputTimeThreshold;   // THROUGHPUTTIMETHRESHOLD
  int32_t logWarnFullPercent;        // LOGWARNFULLPERCENT
  HiLo64 throughputDataThreshold64;  // always equal to throughputDataThreshold
  int32_t reqSysAuthOutFile;         // REQSYSAUTHOUTFILE
  int32_t expQuiet;                  // EXPQUIET
  int32_t useLargeBuffers;           // USELARGEBUFFERS
  int32_t noPreempt;                 // NOPREEMPT
  int32_t nullFileDevClass;          // NULLFILEDEVCLASS
  char optionFilePath[OPT_PATH_SIZE];  // the file ReadOptions read (SETOPT appends to it)
  char nullPoolNames[OPT_NULL_POOLS][OPT_NULL_POOL_NAME_SIZE];  // NULLPOOLNAME[1-16]
  int32_t disableScheds;             // DISABLESCHEDS
  // Not an option: set by the server-role start while the hold that RESTORE
  // DB leaves stands (no expiration, migration, reclamation or deletion of
  // volumes until RESTORE DB RESETDBACCESS allows them).
  int32_t restoreHold;
  int32_t noConfigRefresh;           // NOCONFIGREF
  int32_t noRetrieveDate;            // NORETRIEVEDATE
  int32_t eventServer;               // EVENTSERVER
  int32_t dbPageShadow;              // DBPAGESHADOW
  char dbPageShadowFile[OPT_PATH_SIZE];  // DBPAGESHADOWFILE
  int32_t selfTuneBufPoolSize;       // SELFTUNEBUFPOOLSIZE
  int32_t selfTuneTxnSize;           // SELFTUNETXNSIZE
  int32_t consoleTSOption;           // SetConsoleTSOption
  int32_t queryAuth;                 // QUERYAUTH: 0 none .. 5 system
  int32_t searchMpQueue;             // SEARCHMPQUEUE
  char serverName[OPT_SERVER_NAME_SIZE];  // SERVERNAME, upper case
  int32_t staMaxPooledSessions;      // STAMAXPOOLEDSESSIONS
  int32_t noBufPrefetch;             // NOBUFPREFETCH
  int32_t driveAcquireRetry;         // DRIVEACQUIRERETRY: 0 forever, -1 never
  int32_t mpTimeout;                 // MPTIMEOUT
  int32_t localTimeAdjust;           // set by the date service; OPT_NO_TIME_ADJUST
  int32_t gmtAdjust;                 // set by the date service; OPT_NO_TIME_ADJUST
  unsigned char startTime[6];        // packed date of the server start-up, zero before
  int32_t enableFileLibraries;       // ENABLEFILELIBRARIES
  int32_t sharedMountRetries;        // SHAREDMOUNTRETRIES
  int32_t sharedMountRetryInterval;  // SHAREDMOUNTRETRYINTERVAL
  int32_t resourceTimeout;           // RESOURCETIMEOUT
  int32_t fileMountDelay;            // FILEMOUNTDELAY
  int32_t additionalRestoreSessions; // ADDITIONALRESTORESESSIONS
  int32_t contextMessaging;          // CONTEXTMESSAGING: 2 not set, 1 on, 0 off
  int32_t tbOpQueue;                 // cleared by TBOPQUEUE
  int32_t sfCallCa;                  // SFCALLCA
  int32_t reportRetrieve;            // REPORTRETRIEVE
  int32_t showWebPanel;              // SHOWWEBPANEL
  int32_t latchMonitor;              // LATCHMONITOR
  int32_t restoreSessionsTableGroupMax;  // RESTORESESSIONSTABLEGROUPMAX
  char aliasHalt[OPT_ALIAS_HALT_SIZE];   // ALIASHALT
  int32_t mountRetention;            // MOUNTRETENTION
  int32_t ltoLocateThreshold;        // LTOLOCATETHRESHOLD
  int32_t locate6720Threshold;       // 6720LOCATETHRESHOLD
  int32_t txnDelay;                  // TXNDELAY
  int32_t clientSummaryStatistics;   // CLIENTSUMMARYSTATISTICS
  int32_t qncUtf8Event;              // QNCUTF8EVENT
  int32_t scratchVolError;           // SCRATCHVOLERROR
};

// Fills the record from the defaults and the option file. Called once by the
// entry point after the output service and the trace state exist and before
// the thread package starts. The record's mutex is created here unless the
// caller left one in `mutex` (a record cleared to zero has none). A missing
// file gives message 905 and every default; bad lines give messages and are
// skipped; nothing stops the reading.
void ReadOptions(const char* optionFilePath, ServerOptions* options);

// The record in anchor slot 0, or null.
ServerOptions* optServerOptions();

// Whether the hold that RESTORE DB leaves stands for this run of the server
// (ServerOptions::restoreHold).
inline bool optRestoreHold() {
  const ServerOptions* o = optServerOptions();
  return o != nullptr && o->restoreHold != 0;
}
// The LANGUAGE option of a record ("AMENG" by default).
const char* optGetLanguage(const ServerOptions* options);
// The MESSAGEFORMAT option; 1 while there is no record.
int optMessageFormat();

// ===========================================================================
// Platform options
// ===========================================================================

constexpr int PS_PATH_SIZE = 4096 + 1;  // option-file and executable paths
constexpr int PS_NAME_SIZE = 1280;      // exit file and module names (1279 characters)
constexpr int PS_HOST_SIZE = 64;        // SNMP and event-console host names (63 characters)
constexpr int PS_ACS_ID_SIZE = 64 + 1;

// Communication-method flags, by index.
enum PsCommMethod {
  PS_COMM_DEFAULT = 0,
  PS_COMM_TCPIP = 1,
  PS_COMM_SNA = 2,
  PS_COMM_NETBIOS = 3,
  PS_COMM_NAMEDPIPE = 4,
  PS_COMM_IPXSPX = 5,
  PS_COMM_NETBEUI = 6,
  PS_COMM_SHMEM = 7,
  PS_COMM_HTTP = 8,
  PS_COMM_SNMP = 9,
  PS_COMM_HTTPS = 10,
  PS_COMM_NONE = 11,
  PS_COMM_METHODS = 12,
};

// Display names of the methods (no entry for shared memory).
extern const char* const commMethodOutStr[11];

// Event receivers whose start flags the platform options hold.
enum PsReceiver {
  PS_RCV_FILE = 3,
  PS_RCV_SNMP = 4,
  PS_RCV_EVENT_CONSOLE = 6,
  PS_RCV_USEREXIT = 7,
  PS_RCV_EVENTSERVER = 8,
  PS_RCV_FILETEXT = 10,
  PS_RECEIVERS = 12,
};

// Exit file modes.
enum PsExitMode { PS_EXIT_REPLACE = 1, PS_EXIT_APPEND = 2, PS_EXIT_PRESERVE = 3 };

// The platform options: anchor slot 124, created by the entry point beside
// the server options; defaults by psOptionsDefaults, lines by psProcessOption.
struct PlatformOptions {
  int32_t tcpPort;                   // TCPPORT
  int32_t tcpWindowSize;             // TCPWINDOWSIZE, bytes
  int32_t commMethods[PS_COMM_METHODS];  // COMMMETHOD flags
  int32_t httpPort;                  // HTTPPORT
  int32_t httpsPort;                 // HTTPSPORT
  int32_t tcpBufSize;                // TCPBUFSIZE, bytes
  int32_t msgInterval;               // MSGINTERVAL
  int32_t eotBlock;                  // EOTBLOCK
  int32_t autoLabelScratchTapes;     // AUTOLABELSCRATCHTAPES
  int32_t allow661xReservedCat;      // ALLOW661XRESERVEDCAT
  int32_t allowDdr;                  // ALLOWDDR
  int32_t klTapeDriverGeneric;       // KLTAPEDRIVERGENERIC
  int32_t tcpNoDelay;                // TCPNODELAY
  int32_t consoleOutput;             // console output allowed
  int32_t blockDiskSwitch;           // read by the block disk driver; no option sets it
  char tapeExpire[6];                // TAPEEXPIRE: " YYDDD" or six digits, no terminator
  int32_t enable6720Library;         // ENABLE6720LIBRARY
  int32_t shmPort;                   // shared-memory port; no option sets it
  char optionFilePath[PS_PATH_SIZE];   // stored by the entry point
  char executablePath[PS_PATH_SIZE];   // stored by the entry point
  char fileExitName[PS_NAME_SIZE];     // FILEEXIT
  char userExitName[PS_NAME_SIZE];     // USEREXIT
  int32_t fileExitMode;                // PsExitMode
  char fileTextExitName[PS_NAME_SIZE]; // FILETEXTEXIT
  int32_t fileTextExitMode;            // PsExitMode
  int32_t receiverStart[PS_RECEIVERS]; // start flags by receiver number
  int32_t snmpHeartbeatInterval;     // SNMPHEARTBEATINTERVAL, minutes
  char snmpSubagentHost[PS_HOST_SIZE];  // SNMPSUBAGENTHOST
  int32_t snmpSubagentPort;          // SNMPSUBAGENTPORT
  char qncHostName[PS_HOST_SIZE];    // QNCHOSTNAME
  int32_t qncPort;                   // QNCPORT
  int32_t uniqueQncEvents;           // UNIQUEQNCEVENTS
  int32_t uniqueKpxQncEvents;        // UNIQUEKPXQNCEVENTS
  char acsAccessId[PS_ACS_ID_SIZE];  // ACSACCESSID
  int32_t acsTimeout;                // ACSTIMEOUTX
  int32_t acsLockDrive;              // ACSLOCKDRIVE
  int32_t acsAudit;                  // ACSAUDIT
  int32_t acsQuickInit;              // ACSQUICKINIT
  int32_t externalLibrarySwitch;     // read by the external library manager; no option sets it
  int32_t shared6614;                // 6614SHARED
  int32_t dismount6720Switch;        // read at 6720 dismount; no option sets it
  int32_t sharedLibIdle;             // SHAREDLIBIDLE
};

// The record in anchor slot 124, or null.
PlatformOptions* psPlatformOptions();
// Sets every field of the platform record to its default (nothing without a
// record).
void psOptionsDefaults();
// One option-file line whose keyword (upper case) is no server option:
// 0 when the line was taken, nonzero when the keyword is unknown or the
// option refuses the line (the reader then issues message 902).
int psProcessOption(const char* path, const char* keyword, char* cursor, const char* line, int lineNumber);
void psOptionsCleanup();
void PsActivateConsoleOutput();
void PsInactivateConsoleOutput();
// The console-output flag; 1 while the record does not exist.
int PsConsoleOutputAllowed();
// The TCP port (1500 while the record does not exist).
int psGetTcpPort();

// ===========================================================================
// Option display and typed option access
// ===========================================================================

// Kinds of an OptionValue.
enum OptionKind { OPT_KIND_TEXT = 1, OPT_KIND_INTEGER = 2, OPT_KIND_INT64 = 3, OPT_KIND_FLAG = 4 };

// Results of SetServerOption.
enum OptionSetResult { OPT_SET_OK = 0, OPT_SET_BAD_VALUE = 801, OPT_SET_NO_OPTION = 802, OPT_SET_NO_RECORD = -1 };

// A typed option value (tracked memory, freed by the caller with PK_FREE,
// and for kind 1 the text too).
struct OptionValue {
  int32_t kind;       // OptionKind
  int32_t value;      // the integer or the flag; the low half of kind 3
  int32_t highValue;  // the high half of kind 3
  char* text;         // kind 1: a tracked copy of the text
};

// The cursor of one scan of the OPTIONS table.
struct optQueryState {
  char name[60];   // the option to produce next, empty at the start of a phase
  int32_t index;   // into a file list or the communication-method flags
  int32_t phase;   // 1 server options, 0 platform options
  int32_t rowReady;
  int32_t endFlag;
};

// Field ids of the QUERY OPTION cells (the option's label and its value).
constexpr int OPT_FIELD_NAME = 950;
constexpr int OPT_FIELD_VALUE = 951;

// Writes the QUERY OPTION table to the stream: every option without a
// pattern (two per line), else those whose keyword matches the encoded
// pattern. 0 when at least one option was shown, else -1.
int QueryOption(OutputStream* stream, const char* pattern);
// Begins a table of 2 or 4 columns: name (17) and value (20), twice for 4.
void TabColHeader(OutputStream* stream, int columns);

// The OPTIONS table: columns OPTION_NAME (VARCHAR 40) and OPTION_VALUE
// (VARCHAR 500). Open gives a fresh cursor (-411 after message 132 without
// memory); Reset goes back to the start; Fetch fills one row (0), 100 at the
// end, -411 for a bad cursor; Close frees the cursor.
int OPTIONS_Open(void* userData, void* context, void** cursor);
int OPTIONS_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int OPTIONS_Fetch(void* cursor, void* context, SqlValue** row);
void OPTIONS_Close(void* cursor, void* context);
constexpr int OPTIONS_DEGREE = 2;
constexpr int OPTIONS_REMARKS = 25086;  // the table's remarks message
extern const SqlColumnDesc OPTIONS_ColumnVect[OPTIONS_DEGREE];

// The platform side of QUERY OPTION and of the OPTIONS table.
int psQueryOption(OutputStream* stream, const char* pattern, int* headerBegun);
int psOPTIONS_Fetch(optQueryState* cursor, void* context, SqlValue** row, char* nameBuffer, char* valueBuffer);
// Size of the name and value buffers of psOPTIONS_Fetch.
constexpr int OPT_ROW_TEXT_SIZE = 2000 + 1;

// A new value holding the option's current value, or null when there is no
// record, memory is short, or no option has that name (also for the file
// lists, which have no single value).
OptionValue* GetServerOption(const char* name);
// Stores a value: OptionSetResult. A value of the wrong kind, an integer
// outside the option's range, a flag other than 0 or 1, or a text of the
// wrong length gives 801 and changes nothing.
int SetServerOption(const char* name, const OptionValue* value);
void SetConsoleTSOption(int value);
int GetConsoleTSOption();  // 0 while there is no record

// Display texts of the format codes; "?" for a code without one.
const char* DateFmter(int code);
const char* TimeFmter(int code);
const char* NumFmter(int code);
