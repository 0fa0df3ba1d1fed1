// tr: the trace facility. Every trace call names its source file and line and
// is guarded by a test of its class byte in the live trace vector `Trace`, so
// a class that is off costs one byte test. Classes are switched on and off by
// name, singly or in named groups (aggregates); a trace goes to standard
// output or to a file that can wrap at a maximum size, and in format mode to a
// data file plus a ".template" file with each call site's format once.
// Implemented in kernel/trace.cpp (the facility) and kernel/trace_tables.cpp
// (the class and aggregate tables); internals in kernel/tr_int.h; see
// kernel/README.md ("Trace facility").
#pragma once

#include <cstddef>

struct OutputStream;

// The live trace vector: one byte per trace class, non-zero while the class is
// traced. Read without a lock; null before TrInitMem, all zero when the
// facility could not be set up.
extern unsigned char* Trace;

constexpr int TR_VECTOR_SIZE = 512;         // codes 0-255 server, 256-511 platform classes
constexpr int TR_FIRST_PLATFORM_CLASS = 256;

// Trace class codes. A class keeps its code: components test the byte of
// their own code. Two names share a code in four places (OBJSET and BKSET,
// DELTA and GROUP, ELM and NLS): either name switches the same byte.
enum TraceClassCode {
  // Server classes.
  TR_INSTR = 0, TR_BTREE = 1, TR_DBALLOC = 2, TR_DBBUF = 3, TR_DBBUFWR = 4,
  TR_DBCKPT = 5, TR_DBTXN = 6, TR_DBLOG = 7, TR_DBBACKUP = 8, TR_BITVECTOR = 9,
  TR_TXN = 10, TR_LOCK = 11, TR_LOGALLOC = 12, TR_LOGARCH = 13, TR_LOGBUF = 14,
  TR_LOGBUFWR = 15, TR_LOGCOMP = 16, TR_LOGREC = 17, TR_LOGRESIZE = 18, TR_LOGSEG = 19,
  TR_SESSION = 20, TR_SESSIOND = 183, TR_LVM = 21, TR_ADMNODE = 22, TR_ADMADMIN = 23,
  TR_ADMPROC = 24, TR_ADMCMD = 25, TR_PMDOM = 26, TR_PMSET = 27, TR_PMMC = 28,
  TR_PMCG = 29, TR_PMLOCK = 30, TR_PMCACHE = 31, TR_SCHED = 32, TR_XI = 33,
  TR_IMDEL = 162, TR_IMEXP = 107, TR_IMFS = 165, TR_IMLOCK = 34, TR_IMSORT = 35,
  TR_BFCREATE = 36, TR_BFRTRV = 37, TR_BFDESTROY = 38, TR_BFSALVAGE = 39, TR_BFLOCK = 40,
  TR_BFAGGR = 41, TR_DFCREATE = 42, TR_DFRTRV = 43, TR_DFDESTROY = 44, TR_DFMOVE = 45,
  TR_DFLOCK = 46, TR_DFTXN = 47, TR_DFCOPY = 48, TR_AFCREATE = 49, TR_AFRTRV = 50,
  TR_AFDESTROY = 51, TR_AFMOVE = 52, TR_AFLOCK = 53, TR_AFTXN = 54, TR_AFCOPY = 55,
  TR_SSCLASS = 56, TR_SSPOOL = 57, TR_SSVOL = 58, TR_SSTRANS = 59, TR_SSSESS = 60,
  TR_SSLOCK = 61, TR_DSALLOC = 62, TR_DSRTRV = 63, TR_DSDEALLOC = 64, TR_DSVOL = 65,
  TR_DSTXN = 66, TR_ASALLOC = 67, TR_ASRTRV = 68, TR_ASDEALLOC = 69, TR_ASMOUNT = 70,
  TR_ASVOL = 71, TR_ASTXN = 72, TR_ASSD = 73, TR_DBDUMP = 74, TR_AUDIT = 75,
  TR_ICBITS = 77, TR_ICHDRPG = 78, TR_ICBACK = 79, TR_ICREST = 80, TR_ICTRIGGER = 81,
  TR_ICDISK = 82, TR_ICSTREAM = 83, TR_ICLOG = 84, TR_ICLOCK = 85, TR_DEADLOCK = 86,
  TR_SYSTIME = 87, TR_RVXMACH = 88, TR_RVXMACHCHAR = 89, TR_RVXRECOVINST = 90, TR_RVXRECOVMEDIA = 91,
  TR_RVXAPPEND = 92, TR_ORMDELETE = 93, TR_ORMUPDATE = 94, TR_RVXSETGA = 95, TR_RVXPRST = 96,
  TR_RVXPRDBBACK = 97, TR_RVXPRDEVCLASS = 98, TR_RVXPRSTGPOOL = 99, TR_RVXPRLOGDBVOL = 100, TR_RVXPRREQPOOL = 101,
  TR_RVXPRMRVX = 102, TR_ORMCMD = 103, TR_6720POS = 104, TR_SQL = 105, TR_NQR = 106,
  TR_DBBUFPF = 108, TR_TBPREFETCH = 109, TR_ID = 112, TR_HT = 111, TR_CC = 115,
  TR_CCLOCK = 116, TR_PERFSTAT = 113, TR_LANG = 114, TR_FORMAT = 117, TR_ARCHD = 118,
  TR_ARCH = 119, TR_BACKD = 120, TR_BACK = 121, TR_BRNODE = 144, TR_DBDISPCOLS = 122,
  TR_EXTERNAL = 123, TR_OBJSET = 124, TR_BKSET = 124, TR_DELTA = 125, TR_GROUP = 125,
  TR_DBNETENCODE = 126, TR_DBNETDB = 127, TR_DBNETLOCK = 128, TR_SCHEDWAIT = 129, TR_REDIRECT = 130,
  TR_UNICODE = 131, TR_SETOBJRANGE = 132, TR_ARCHUTIL = 133, TR_CONTEXT = 134, TR_ADMRES = 135,
  TR_STATXN = 136, TR_NALOCK = 137, TR_NAPATH = 138, TR_NAMOVER = 139, TR_NADISK = 140,
  TR_BFREMOTE = 141, TR_SPI = 142, TR_SPID = 145, TR_SESSREMOTE = 143, TR_NQRDETAIL = 146,
  TR_UNICODEDETAIL = 147, TR_SFCOPY = 148, TR_XIDETAIL = 149, TR_NACONFIG = 150, TR_CAENG = 151,
  TR_CAACOMIN = 152, TR_CAACOMAX = 153, TR_CASCSI = 154, TR_CAMEM = 164, TR_SFACO = 155,
  TR_SFPERF = 163, TR_SSBUFQ = 156, TR_SSSWTHR = 157, TR_SSSWINIT = 158, TR_SSFRAME = 169,
  TR_CRCPROTO = 159, TR_CRCDATA = 160, TR_CRCVAL = 161, TR_ACCNT = 166, TR_ADDMSG = 167,
  TR_QNC = 168,
  // Platform classes.
  TR_THREAD = 329, TR_THREADEP = 330, TR_SHMEM = 328, TR_BLKDISK = 331, TR_TCPTRAP = 334,
  TR_TCPINFO = 332, TR_TCPDATA = 333, TR_PVR8MMBASE = 349, TR_PVR4MMBASE = 350, TR_PVRQICBASE = 351,
  TR_PVRDLTBASE = 352, TR_PVRFILE = 353, TR_PVRODSK = 355, TR_PVRCART = 354, TR_PVRVOL = 356,
  TR_PVRCLASS = 357, TR_PVRMP = 358, TR_PVRTAPE = 359, TR_PVRGTS = 360, TR_PVRNTP = 361,
  TR_PVRTAPIBASE = 363, TR_PVRECARTBASE = 348, TR_PVRSHARE = 364, TR_PVRREMOTE = 365, TR_MMSBASE = 380,
  TR_MMSTXN = 381, TR_MMSLIB = 382, TR_MMSDRIVE = 383, TR_MMSOP = 384, TR_MMSMAN = 385,
  TR_MMSSCSI = 386, TR_MMSFLAG = 387, TR_MMSACSLS = 388, TR_MMSSHARE = 389, TR_SNMP = 390,
  TR_SHMINFO = 391, TR_ELM = 392, TR_NLS = 392,
};

// Result codes of the trace calls.
enum TrResult {
  TR_RC_OK = 0,
  TR_RC_UNKNOWN_CLASS = 3,
  TR_RC_NO_MEMORY = 5,
  TR_RC_ALREADY_ACTIVE = 10,
  TR_RC_NOT_ACTIVE = 11,
  TR_RC_FILE_ERROR = 15,
};

// Kinds of TrPrintStr.
enum TrStrType {
  TR_STR_EBCDIC = 0,    // EBCDIC bytes shown as ASCII characters, unprintable ones as "."
  TR_STR_SIGNED = 1,    // characters as they are, unprintable ones as "."
  TR_STR_HEX = 2,       // two upper-case hexadecimal digits per byte
  TR_STR_HEXGROUPS = 3, // the same in groups of four bytes, eight groups a line
  TR_STR_UNSIGNED = 4,  // as 1
  // A password, session key or other secret: the trace shows only its length
  // ("<secret of N bytes>"), never the bytes. Every caller that traces a
  // verb, command or buffer holding a secret passes that part with this type.
  TR_STR_SECRET = 5,
};

// Focus kinds (set by the TRACE FOCUS commands).
enum TrFocusKind {
  TR_FOCUS_NONE = 0,
  TR_FOCUS_NODENAME = 1,
  TR_FOCUS_SESSIONID = 2,
  TR_FOCUS_PROCESSNAME = 3,
};

// The class tables (each ended by a row with a null name).
struct TrClassEntry {
  const char* name;
  int code;
};
// An aggregate: its name and its member names separated by blanks.
struct TrAggrEntry {
  const char* name;
  const char* members;
};
extern const TrClassEntry ClassTable[];      // server classes
extern const TrClassEntry HostClassTable[];  // platform classes
extern const TrAggrEntry AggrTable[];        // server aggregates
extern const TrAggrEntry HostAggrTable[];    // platform aggregates

// ---------------------------------------------------------------------------
// Set-up, called by the entry point
// ---------------------------------------------------------------------------

// Creates the trace control record (anchor slot 1) and points `Trace` at its
// live vector: 0, or 5 after message 929 (then `Trace` reads all zero). A
// second call does nothing.
int TrInitMem();
// Marks the thread package as running and starts the trace that a BEGIN with
// a file name recorded before: 0, or TrBegin's result.
int TrInitThrd();

// ---------------------------------------------------------------------------
// The TRACE commands and the option file's TRACE lines. Messages go to the
// stream when one is given, else to the message output.
// ---------------------------------------------------------------------------

// Starts a trace to standard output (no file name) or to a file; maxSizeMb 0
// for no limit, formatMode 1 for the data and template files: 0, 5, 10 or 15.
int TrBegin(OutputStream* stream, const char* fileName, int maxSizeMb, int formatMode);
int TrEnd(OutputStream* stream);    // 0, or 11 when no trace runs
int TrFlush(OutputStream* stream);  // 0, or 11 when no trace runs
int TrQuery(OutputStream* stream);  // 0
int TrList(OutputStream* stream);   // 0; nothing without a stream
// A class or aggregate name (upper-cased here), "*" or null: 0, or 3 with
// message 927 when the name is unknown (nothing changes then).
int TrEnable(OutputStream* stream, const char* name);
int TrDisable(OutputStream* stream, const char* name);
int TrIsActive();  // 1 while a trace runs
// Stops the file trace after `fileName` could not be opened: message 928.
// Returns 15.
int TrFileFailure(const char* fileName, OutputStream* stream);
unsigned char* TrGetTracePtr();

// ---------------------------------------------------------------------------
// Trace lines
// ---------------------------------------------------------------------------

// One trace line; formats end with a newline. Does nothing when no trace runs.
void TrPrintf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// One record in pieces from one thread, without lines of other threads in
// between: TrStart, any number of TrAppend and TrPrintStr, TrStop. The same
// thread must not call TrPrintf before its TrStop (such a line is dropped).
void TrStart(const char* file, int line);
void TrAppend(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TrPrintStr(const void* bytes, int length, int type);
void TrStop();
// A hexadecimal dump of `size` bytes as one record, 32 bytes a line. A buffer
// holding a secret is never dumped: trace its other parts and pass the secret
// to TrPrintStr with TR_STR_SECRET.
void TrDumpHex(const char* file, int line, const void* buffer, int size);

#define TR_ENABLED(code) (Trace != nullptr && Trace[(code)] != 0)
// TRACE(code, format, ...): one trace line when the class is enabled.
#define TRACE(code, ...) \
  do { if (TR_ENABLED(code)) TrPrintf(__FILE__, __LINE__, __VA_ARGS__); } while (0)

// ---------------------------------------------------------------------------
// Focus lists of the TRACE FOCUS commands (kept and printed only; trace output
// does not consult them)
// ---------------------------------------------------------------------------

// Sets the kind that TrFocus and TrFocusEnd work on (a TrFocusKind).
void TrSetFocusKind(int kind);
int TrGetFocusKind();
// Adds a name (at most 63 bytes are kept) to the list of the current kind:
// 0, 3 without a focus kind, 5 out of memory (message 132), 10 already there.
int TrFocus(const char* name);
// Removes a name from the list of the current kind: 0, or 11 when it is not
// there (or there is no focus).
int TrFocusEnd(const char* name);
// Empties the three lists and clears the focus kind.
void TrFocusEndAll();
