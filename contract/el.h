// el: event logging. The enablement state of the receivers (EVENTLOGV,
// anchor slot 24), the receivers that run a thread of their own (FILE,
// FILETEXT, USEREXIT, the enterprise console VARNEK), the external event
// record every such receiver delivers, and the receiver thread that reads
// the output service's records. The three routing queries are declared in
// contract/adm.h. See command/README.md ("Event logging").
#pragma once

#include <cstdint>

#include "kernel/out.h"
#include "kernel/pk.h"

// ===========================================================================
// Enablement state
// ===========================================================================

constexpr int EL_SERVER_VECTOR_SIZE = 1250;  // 10,000 server events
constexpr int EL_CLIENT_VECTOR_SIZE = 313;   // 2,504 bits of client events
constexpr int EL_ANY_RECEIVER = 11;          // the any-receiver slot
constexpr int EL_CLASSES = 5;                // INFO, WARNING, ERROR, SEVERE, UNKNOWN

// The process's event-logging record (anchor slot 24). Every field is
// guarded by `mutex`; no message is issued while it is held.
struct EVENTLOGV {
  int32_t active[RECEIVER_COUNT];
  unsigned char serverVectors[RECEIVER_COUNT][EL_SERVER_VECTOR_SIZE];
  unsigned char clientClass[EL_CLASSES][EL_CLIENT_VECTOR_SIZE];
  unsigned char serverClass[EL_CLASSES][EL_SERVER_VECTOR_SIZE];
  int32_t busy;
  ConditionHandle busyCondition;
  MutexHandle mutex;
};

// Creates the record with the default vectors and active flags (CONSOLE,
// ADMIN, ACTLOG and the any-receiver slot active), publishes it in slot 24
// and puts the three queries into the output service's vector: 0, or -1
// after message 1809. A second call finds the record and answers 0.
int InitEventlogVars();
// Takes the record down again (the output service's vector emptied first):
// for tests, once no receiver thread runs.
void elTermEventlogVars();

// The receiver name of a number ("CONSOLE" ... "FILETEXT"), or null.
const char* GetReceiverName(int receiver);
// The number of an upper-case receiver name, exact and case-sensitive; -1
// for a name not in the table and for "ADMIN", which cannot be named.
int FindReceiver(const char* name);

// 1 when the receiver's active flag is set (0 without the record).
int elReceiverActive(int receiver);
// Issues message 1822 with the receiver's name, then clears its active flag
// (the any-receiver slot follows the others): 0, or -1 for a number without
// a name. Receivers call it when they can no longer deliver.
int admElInactivateReceiver(int receiver);

// One receiver of BEGIN EVENTLOGGING: receivers 3 to 10 are started
// (psReceiverInit with `quiet`); 1825 is issued when the start succeeded or
// the receiver was already active, and a successful start sets its flag and
// the any-receiver slot's. CONSOLE and ACTLOG are only marked active (1825).
// Messages go to `stream` (outTextf when `console`, else outRptf). The
// start's result, 0 for CONSOLE and ACTLOG.
int elBeginReceiver(int receiver, int quiet, OutputStream* stream, int console);
// One receiver of END EVENTLOGGING: 11 after message 1824 when it is not
// active; else 1831 (ACTLOG) or 1822, then its flag is cleared: 0.
int elEndReceiver(int receiver, OutputStream* stream, int console);

// END EVENTLOGGING ALL: 11 after message 1824 when no receiver is active;
// else 1823, then every flag but ADMIN's (and the any-receiver slot's) is
// cleared: 0.
int elEndAll(OutputStream* stream, int console);
// Clears the active flags of receivers 3 to 10 (the start-up receivers'
// initial state).
void elClearReceivers();

// Resolves an upper-case event name into `vector` (client family: 313
// bytes, server family: 1,250; may be null to test the name): "ALL" sets
// every bit, a class name ORs in its class vector, a simple event name
// ("BQX0123"; "BQY4123" or an application agent's name for clients) sets
// its bit. 0, or 3 with the vector unchanged.
int ResolveEvent(const char* name, unsigned char* vector, int isClient);
// ENABLE (`enable` 1) or DISABLE EVENTS of the local server in memory: the
// resolved server events are set in or cleared from the receiver's vector,
// and the any-receiver slot becomes the union of the others: 0, or 3 for a
// name that does not resolve.
int elEnableLocalEvent(int receiver, const char* event, int enable);

// ===========================================================================
// Event commands and rules (command/event_rules.cpp)
// ===========================================================================

struct admCmdDesc;

// The client part of a node session's vectors (12 client vectors of 313
// bytes, receiver order): CONSOLE and ADMIN empty, the others their default,
// NTEVENTLOG with the ERROR and SEVERE classes. Upper-cases `nodeName`: 0,
// or 14 when an argument is absent.
int admElBuildClientVectors(char* nodeName, unsigned char* clientPart);
// A whole EventVectors buffer (12 client vectors, then 12 server vectors)
// for the events that arrive from `serverName` (upper-cased in place): the
// defaults as for a node (CONSOLE and ADMIN empty), then every stored server
// rule whose server pattern matches, oldest first. 0, or 14.
int admElBuildServerVectors(char* serverName, unsigned char* vectors);
// BEGIN and END EVENTLOGGING with the receiver list in token 2: BEGIN 0;
// END 0, 3 (a receiver not in the table) or 11 (not active).
int AdmElBegin(admCmdDesc* cmd);
int AdmElEnd(admCmdDesc* cmd);
// ENABLE (flag 255) or DISABLE (0) EVENTS: comma lists of receivers and
// events; the node or server list (at most one) names remote targets, whose
// rules are only stored; without either the local server's vectors change
// at once and are stored. 0, 5 without memory, 11 no valid receiver.
int AdmElEnableDisable(admCmdDesc* cmd, const char* receivers, const char* nodeNames, const char* serverNames,
                       const char* events, int flag);
// The command handlers.
int AdmBeginEventLogging(admCmdDesc* cmd);
int AdmEndEventLogging(admCmdDesc* cmd);
int AdmEnableEvents(admCmdDesc* cmd);
int AdmDisableEvents(admCmdDesc* cmd);
int AdmQueryEnabledEvents(admCmdDesc* cmd);
int AdmQueryEventRules(admCmdDesc* cmd);
int AdmDefineEventServer(admCmdDesc* cmd);
int AdmDeleteEventServer(admCmdDesc* cmd);
int AdmQueryEventServer(admCmdDesc* cmd);

// ===========================================================================
// The external event record
// ===========================================================================

constexpr int EL_EXTERNAL_EVENT_SIZE = 3404;
constexpr int EL_EVENT_TEXT_SIZE = 1600;
constexpr int EL_FILETEXT_LINE = 2500;

// The record in memory; elPackExternalEvent writes it field by field, in
// the host's byte order, at the offsets of the 3,404-byte record that the
// FILE receiver's file holds and the user exit receives.
struct ExternalEvent {
  int32_t eventNum;       // 0
  int16_t sevCode;        // 4: index in "TRIWESLZK"
  int16_t applType;       // 6
  int32_t sessId;         // 8
  int32_t version;        // 12: 2
  int32_t eventType;      // 16: 3 server event, 5 client event
  uint8_t timeStamp[6];   // 20: year - 1900, month, day, hour, minute, second
  char serverName[65];    // 26
  char nodeName[65];      // 91
  char commMethod[17];    // 156
  char ownerName[65];     // 173
  char hlAddress[65];     // 238
  char llAddress[33];     // 303
  char schedName[31];     // 336
  char domainName[31];    // 367
  char event[EL_EVENT_TEXT_SIZE];  // 398
  int16_t numInserts;     // 1998
  int16_t totInsertsLen;  // 2000
  unsigned char inserts[1402];     // 2002
};

void elPackExternalEvent(const ExternalEvent* event, unsigned char* record);
void elUnpackExternalEvent(const unsigned char* record, ExternalEvent* event);
// The FILETEXT receiver's 2,500-byte line of an event (blank-padded, the
// last byte a newline).
void elFormatTextLine(const ExternalEvent* event, char* line);

// ===========================================================================
// Receivers and the receiver thread
// ===========================================================================

typedef void (*ElDeliveryRtn)(ExternalEvent* event);
typedef void (*ElCancelRtn)();

// Starts the receiver: 0 when its thread started, 1 when it needs no thread
// or is not available here, -1 when it is already active, not configured or
// failed to start (FILE and FILETEXT may also give the thread-start codes 10
// and 11). `quiet` suppresses the messages for a receiver that is not
// configured or not available.
int psReceiverInit(int receiver, int quiet);
// Opens the receiver's stream and starts its detached thread
// "ElReceiverThread": 0; 11 after message 132 when the thread's block
// cannot be had; 10 when the stream or the thread cannot be started.
int elBeginReceiverThread(int receiver, ElDeliveryRtn deliver, ElCancelRtn cancel);
// Queues the end-of-stream record to the stream of the receiver's thread, if
// one runs: after its flag is cleared nothing else reaches that stream, so
// the thread ends on it whatever language the 1822 before it was in. A
// delivery waiting in elWaitReceiverWake is ended too.
void elWakeReceiver(int receiver);
// A delivery's pause between its attempts: waits at most `ms` program
// milliseconds, ended by a wake of the receiver since its thread began.
// 1 when woken (the delivery gives up), 0 after the full time.
int elWaitReceiverWake(int receiver, int64_t ms);
// 1 while a receiver thread of the number runs.
int elReceiverThreadRunning(int receiver);
// Waits until no receiver thread of the number runs, at most `ms` program
// milliseconds: 0, or -1 past the bound.
int elWaitReceiverEnded(int receiver, int64_t ms);

// The relative names of the exit options: a name whose first character is
// neither "." nor "/" is taken under ZOZUZAR_DIR ("./" without it).
void elAbsoluteName(const char* name, char* path, int size);

// The symbol the user-exit module exports.
constexpr const char EL_USER_EXIT_SYMBOL[] = "orvaV3UserExit";
typedef void (*ElUserExitRtn)(void* record);

// ===========================================================================
// Enterprise event console (VARNEK)
// ===========================================================================

constexpr int EL_QNC_PROGRAM = 100033057;  // the console's RPC program
constexpr int EL_QNC_VERSION = 1;
constexpr int EL_QNC_TEXT_SIZE = 2048;
constexpr int EL_QNC_FRAME_HEADER = 36;
constexpr int EL_QNC_FIRST_WRITE = 2000;

void elQncReceiver(ExternalEvent* event);
void elQncCancel();
// The console's event text of a record into `text` (EL_QNC_TEXT_SIZE bytes,
// always terminated): 0, or 1 when an argument is absent.
int createQncEvent(ExternalEvent* event, char* text);
// The portmapper's GETPORT answer for (program, version, TCP) on the host
// (a dotted address or a name) at the portmapper's port: the port, or 0.
int elPmapGetPort(const char* host, int pmapPort, uint32_t program, uint32_t version);
// The portmapper's port (111; a test sets another one).
void elSetPortmapperPortForTest(int port);
