// sm_console: the local console session, administrative client sessions,
// the mount, remote and scheduled consoles, and the import verbs of an
// administrative session.
#pragma once

#include <cstdint>
#include <cstdio>

struct OutputStream;
struct SessionDescriptor;
struct admCmdDesc;
struct tmTxnDesc;

// ===========================================================================
// Local console session
// ===========================================================================

struct OutputStream;

constexpr int SM_CONSOLE_COMMAND_SIZE = 2000 + 1;  // command text of a console command

// One command of the console or of a stand-alone mode, from its arrival to
// the end of SmExecuteCommand, which frees it (tracked memory).
struct ConsoleCommand {
  int32_t jobNumber;                     // 0 on the loop's thread; n for the n-th "!" command
  OutputStream* outputStream;            // opened for this command
  char commandText[SM_CONSOLE_COMMAND_SIZE];
  int32_t standAlone;                    // 1: txnStarted preset, no implied commit (DISPLAY)
  int32_t consoleInputFlag;              // the flag of pkGetConsoleInput (0)
  void* sqlSession;                      // none (null)
  int32_t formatterEnded;                // set (under the formatters' mutex) as SmFormatOutput's last step
};

// The console command loop (thread entry): prompts, takes each console line,
// runs it; "=" repeats the last line run and a line that begins with "!" runs
// on a thread of its own. Returns -1 only when no output stream can be had.
int SmLocalConsoleSession(void* unused);
// Runs one command (a ConsoleCommand*) and frees the record: -1 when the
// command failed inside an explicit transaction to be rolled back (except
// RC_NOTFOUND), else 0. Thread entry of the "!" commands.
int SmExecuteCommand(void* command);
// Prints the output stream of a command (a ConsoleCommand*) on the console
// until its end record: 0, or -1 when the stream is cancelled, fails, or holds
// a record of an unknown type (message 547). Thread entry.
int SmFormatOutput(void* command);
// Runs one command of a stand-alone mode on the caller's thread: 1 for
// `impliedCommit` as at the console (RUNFILE), 0 for the DISPLAY mode. What
// SmExecuteCommand returns, or -1 without memory or output stream.
int smExecuteStandAloneCommand(const char* text, int impliedCommit);

// ===========================================================================
// Administrative client sessions and the mount, remote and scheduled consoles
// (session/admin_session.cpp, session/consoles.cpp)
// ===========================================================================

struct admCmdDesc;

// The verb loop of an administrative client session (types 7, 9, 15 and the
// types without a handler of their own): runs each AdmCmd on a command
// thread and relays its output in AdmCmdResp verbs until SignOff or the
// end of the connection. Returns when the session is over; the caller ends
// the session.
void SmAdminSession(SessionDescriptor* session);

// One command of an administrative session: the descriptor and the two
// flags of the AdmCmd verb.
struct SmAdminCmdArgs {
  admCmdDesc* command;
  int32_t impliedCommit;  // 1: the command's work is committed when it ends
  int32_t prompt;         // 1: the client can answer a confirmation prompt
};

// Runs one command on a thread of its own and relays its output to the
// client: 0 when the output was relayed in full, 2 otherwise (the session is
// then aborted). `setTxnMark` 1 sets the session's transaction mark from the
// descriptor first.
int SmExecuteAdminCommand(SessionDescriptor* session, SmAdminCmdArgs* args, int setTxnMark);
// Thread entry of one command (an SmAdminCmdArgs*): runs it and ends its
// output stream with the return code and the completion word.
int SmAdminCommandThread(void* args);
// Relays the session's output stream to the client up to the end record:
// 0; 2 after a record of an unknown type; 20 when the stream failed.
int SmAdminOutput(SessionDescriptor* session);

// The list of messages already printed during an import on this session:
// 1 when the same number with the same three texts is in `*list`, else they
// are recorded (at most 80 entries, the oldest forgotten first) and 0.
struct SmPrintedMsg;
int HavePrintedMsg(SmPrintedMsg** list, int number, const char* text1, const char* text2, const char* text3);
void FreePrintedMessages(SmPrintedMsg** list);

// The mount console (session type 10) and the remote console (type 6):
// relay the mount messages, or everything the server console shows, to the
// client until the stream is cancelled or a send fails.
void SmMountConsoleSession(SessionDescriptor* session);
void SmRemoteConsoleSession(SessionDescriptor* session);

// The central scheduler's record of one administrative schedule's command.
struct SmScheduleRecord {
  char scheduleName[31 + 1];
  char adminName[64 + 1];       // the schedule's administrator
  const char* command;
  int32_t returnCode;           // set when the command has run
  uint32_t completion;
};
// Runs the schedule's command like a console command, its output turned
// into message 2753: 0, or 3 when no command block or stream can be had.
int smScheduledConsoleSession(SmScheduleRecord* schedule);

// ===========================================================================
// Import verbs on an administrative session
// ===========================================================================

// Serves a verb of another server's export on an administrative session
// (type 9): 0 to go on, -1 for a verb it does not serve or a failure, 1 when
// an import transaction could not commit.
int DoExportImportVerbs(SessionDescriptor* session, int32_t* importError, unsigned char* verb, void** deltaBase,
                        void** updateQueue, SmPrintedMsg** printed);
// What the import verbs keep in the loop's `deltaBase` slot between verbs
// (the delta-base record and the import transaction); the loop frees it at
// its end. The slot is none afterwards.
void SmFreeImportState(void** deltaBase);
// An XIFSImportEnhanced verb within `transaction`, an FSQry verb (one
// FSQryRespEnhanced per matching file space) and a MigrQryItem verb: a
// reason code for the EndTxn answer (0 success; -1 when an answer could not
// be sent).
int DoImportFilespace(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int DoFSQry(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int DoMigrQryItem(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
// Resolves the names of an import insert to ids and finds the destination
// pool (`poolSize` bytes) for copy type 1 (backup), 2 (archive) or 4
// (space-managed); `copyGroup` may be null. With `domain` the cache handle
// of the open policy domain is handed over, else the domain is closed. 0; 1
// internal failure; 2 a name not found; 24 no destination.
int ResolveIds(tmTxnDesc* transaction, const char* node, const char* fileSpace, const char* mgmtClass,
               const char* copyGroup, int copyType, uint32_t* domain, int32_t* nodeId, int32_t* fsId, int32_t* mcId,
               int32_t* cgId, char* pool, int poolSize, SmPrintedMsg** printed);
