// The administrative client session: the AdmCmd verb loop, the thread that
// runs one command, and the relay of the command's output stream to the
// client in AdmCmdResp verbs. The mount and remote consoles
// (session/consoles.cpp) use the same verb. See session/README.md
// ("Administrative client session").
#include <cstdio>
#include <cstring>
#include <vector>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "exportimport/ex.h"
#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

constexpr int kAdminSelector = 2;          // the administrative command table, then the platform one
constexpr int kRelayVerbSize = 2048;       // one AdmCmdResp verb at most
constexpr int kRelayHeader = 4;
constexpr int kRelayCapacity = kRelayVerbSize - kRelayHeader;  // 2,044 record bytes
constexpr uint8_t kAdmCmdCode = 0xF0;
constexpr uint8_t kAdmCmdRespCode = 0xF1;
constexpr uint32_t kSignOffEnhancedCode = 0x10;
constexpr uint32_t kSignOffCode = 0x14;
constexpr uint32_t kPingCode = 0x18;
constexpr int kAdmCmdFixed = 10;           // AdmCmd: header, offset, length, two flags
constexpr int kAdmCmdTextMax = 1500;       // the longest command an AdmCmd may carry
constexpr int kPrintedMsgMax = 80;
constexpr int kPrintedTextSize = 30 + 1;

// Relay results.
constexpr int kRelayOk = 0;
constexpr int kRelayBadRecord = 2;
constexpr int kRelayStreamFailed = 20;
constexpr int kRcCancelled = 29;           // end record of a relay cut short
constexpr int kRcNotAvailable = 14;

// The relay buffer: one AdmCmdResp verb being filled.
struct RelayBuffer {
  unsigned char verb[kRelayVerbSize];
  int freeBytes = kRelayCapacity;
};

void Abort(SessionDescriptor* session, int reason) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  SmAbortSession(session, reason);
  pkReleaseMutex(&smv->mutex);
}

int TermReason(SessionDescriptor* session) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return session->termReason;
  pkAcquireMutex(&smv->mutex);
  int reason = session->termReason;
  pkReleaseMutex(&smv->mutex);
  return reason;
}

// The session's output stream, as the cancel paths see it.
void SetSessionStream(SessionDescriptor* session, OutputStream* stream) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  session->outStream = stream;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

// The watch of a command's connection: while the command runs, the session
// thread only relays its output, so nobody would notice a client that went
// away; a command with no output for a long time (a SELECT over a large
// join) would then run to its end for no one. The watch tests the
// connection every kWatchPeriodMs and, once the peer has gone, cancels the
// session's statement and its output stream.
constexpr int kWatchPeriodMs = 250;

struct ConnectionWatch {
  SessionDescriptor* session;
  MutexHandle mutex;
  ConditionHandle condition;
  int done;
};

bool PeerGone(SessionDescriptor* session) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  CommMethodVector comm = session->comm;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  if (comm.handle == nullptr) return true;   // aborted meanwhile
  if (comm.Recv != tcpRecv) return false;    // no test for this method
  return tcpPeerClosed(comm.handle) != 0;
}

int SmAdminConnectionWatch(void* argument) {
  auto* watch = static_cast<ConnectionWatch*>(argument);
  pkAcquireMutex(&watch->mutex);
  while (watch->done == 0) {
    pkTimedWaitCondition(&watch->condition, &watch->mutex, kWatchPeriodMs);
    if (watch->done != 0) break;
    pkReleaseMutex(&watch->mutex);
    bool gone = PeerGone(watch->session);
    if (gone) {
      SessionDescriptor* session = watch->session;
      TRACE(TR_SESSION, "Admin session %d: the client has gone; its command is cancelled.\n",
            static_cast<int>(session->sessNum));
      SmAnchor* smv = smGetAnchor();
      if (smv != nullptr) pkAcquireMutex(&smv->mutex);
      if (session->sqlHandle != nullptr) admSQLCancel(session->sqlHandle);
      if (session->outStream != nullptr) outCancelStream(session->outStream);
      if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    }
    pkAcquireMutex(&watch->mutex);
    if (gone) break;
  }
  pkReleaseMutex(&watch->mutex);
  return 0;
}

}  // namespace

// The list of messages printed during an import: oldest entry first.
struct SmPrintedMsg {
  SmPrintedMsg* next;
  int32_t number;
  char texts[3][kPrintedTextSize];
};

namespace {

void CopyPrintedText(char* target, const char* text) {
  std::snprintf(target, kPrintedTextSize, "%s", text != nullptr ? text : "");
}

// Sends the buffered bytes as one AdmCmdResp verb; once the session has a
// termination reason the command's stream is cancelled instead, so that the
// command's writes end. The buffer is empty afterwards. 0, or -1 when the
// verb could not be sent (the stream is then cancelled too).
int FlushOutput(SessionDescriptor* session, OutputStream* stream, RelayBuffer* buffer) {
  int used = kRelayCapacity - buffer->freeBytes;
  buffer->freeBytes = kRelayCapacity;
  if (used == 0) return 0;
  if (TermReason(session) != SESS_TERM_NONE) {
    outCancelStream(stream);
    return -1;
  }
  SetTwo(buffer->verb, static_cast<uint32_t>(kRelayHeader + used));
  buffer->verb[2] = kAdmCmdRespCode;
  if (SmSendVerb(session, buffer->verb) != 0 || SmFlushVerb(session) != 0) {
    outCancelStream(stream);
    return -1;
  }
  return 0;
}

// Copies bytes into the relay buffer, sending a full buffer first.
void OutputData(SessionDescriptor* session, OutputStream* stream, const unsigned char* bytes, int count,
                RelayBuffer* buffer) {
  while (count > 0) {
    if (buffer->freeBytes == 0) FlushOutput(session, stream, buffer);
    int n = count < buffer->freeBytes ? count : buffer->freeBytes;
    std::memcpy(buffer->verb + kRelayHeader + (kRelayCapacity - buffer->freeBytes), bytes, static_cast<size_t>(n));
    buffer->freeBytes -= n;
    bytes += n;
    count -= n;
  }
}

void RelayEndRecord(SessionDescriptor* session, OutputStream* stream, RelayBuffer* buffer, int rc) {
  unsigned char end[7] = {OUT_REC_END, 0, 0, 0, 0, 0, 0};
  SetTwo(end + 1, static_cast<uint32_t>(rc));
  OutputData(session, stream, end, sizeof(end), buffer);
}

// Reads `count` bytes of the stream and relays them: 0, or -1 when the
// stream fails.
int RelayBytes(SessionDescriptor* session, OutputStream* stream, int count, RelayBuffer* buffer) {
  unsigned char chunk[512];
  while (count > 0) {
    int n = count < static_cast<int>(sizeof(chunk)) ? count : static_cast<int>(sizeof(chunk));
    if (outGetNext(stream, chunk, n) != 0) return -1;
    OutputData(session, stream, chunk, n, buffer);
    count -= n;
  }
  return 0;
}

// Reads a record head of `head` bytes whose length field is at `lengthAt`,
// then the bytes it announces, and relays both. 0 or -1.
int RelayCounted(SessionDescriptor* session, OutputStream* stream, unsigned char* record, int head, int lengthAt,
                 RelayBuffer* buffer) {
  if (outGetNext(stream, record + 1, head - 1) != 0) return -1;
  OutputData(session, stream, record, head, buffer);
  return RelayBytes(session, stream, GetTwo(record + lengthAt), buffer);
}

// A table: its begin record (type byte read), its column records and its
// rows up to the end-of-table row. 0; 1 when the stream was cancelled
// between rows (the end record is relayed); -1 when the stream failed.
int RelayTable(SessionDescriptor* session, OutputStream* stream, RelayBuffer* buffer) {
  unsigned char head[6] = {OUT_REC_TABLE};
  if (RelayCounted(session, stream, head, 5, 3, buffer) != 0) return -1;
  int columns = GetTwo(head + 1);
  if (columns < 1) columns = 1;
  for (int i = 0; i < columns; ++i) {
    unsigned char column[5];
    if (outGetNext(stream, column, 5) != 0) return -1;
    OutputData(session, stream, column, 5, buffer);
    if (RelayBytes(session, stream, GetTwo(column + 3), buffer) != 0) return -1;
  }
  for (;;) {
    if (outStreamIsCancelled(stream)) {
      RelayEndRecord(session, stream, buffer, kRcCancelled);
      return 1;
    }
    unsigned char row[6];
    if (outGetNext(stream, row, 6) != 0) return -1;
    OutputData(session, stream, row, 6, buffer);
    if (RelayBytes(session, stream, GetTwo(row + 4), buffer) != 0) return -1;
    if (row[0] == OUT_TAB_END) return 0;
  }
}

// The relay proper; SmAdminOutput adds the final flush.
int RelayStream(SessionDescriptor* session, OutputStream* stream, RelayBuffer* buffer) {
  for (;;) {
    unsigned char record[8] = {};
    if (outGetNext(stream, record, 1) != 0) {
      RelayEndRecord(session, stream, buffer, kRcCancelled);
      return kRelayStreamFailed;
    }
    switch (record[0]) {
      case OUT_REC_TEXT:
      case OUT_REC_PROMPT:
        if (RelayCounted(session, stream, record, 3, 1, buffer) != 0) return kRelayStreamFailed;
        break;
      case OUT_REC_TABLE: {
        int rc = RelayTable(session, stream, buffer);
        if (rc < 0) return kRelayStreamFailed;
        if (rc > 0) return kRelayOk;
        break;
      }
      case OUT_REC_END:
        if (outGetNext(stream, record + 1, 6) != 0) return kRelayStreamFailed;
        OutputData(session, stream, record, 7, buffer);
        return kRelayOk;
      default:
        OUT_DIAG("Encountered a bogus output type %d, for session number %d. Closing session.\n", record[0],
                 static_cast<int>(session->sessNum));
        RelayEndRecord(session, stream, buffer, kRcNotAvailable);
        outCancelStream(stream);
        return kRelayBadRecord;
    }
  }
}

// The session's command state between verbs.
struct AdminState {
  SessionDescriptor* session = nullptr;
  admCmdDesc* command = nullptr;
  DesKeySchedule* schedule = nullptr;
  unsigned char chain[DES_BLOCK_SIZE] = {};
  void* updateQueue = nullptr;
  void* deltaBase = nullptr;
  int32_t importError = 0;
  SmPrintedMsg* printed = nullptr;
};

const char* AdminName(const SessionDescriptor* session) { return session->nodeName; }

// One AdmCmd verb: 0 to go on (also after a command that failed).
void RunAdmCmd(AdminState* state, unsigned char* verb) {
  SessionDescriptor* session = state->session;
  uint32_t verbLength = SmGetVerbLength(verb);
  uint32_t offset = GetTwo(verb + 4);
  uint32_t length = GetTwo(verb + 6);
  if (verbLength < static_cast<uint32_t>(kAdmCmdFixed) || kAdmCmdFixed + offset + length > verbLength) {
    ProtocolError(session, verb, verb + 4, "command text");
    return;
  }
  unsigned char* text = verb + kAdmCmdFixed + offset;
  if (state->schedule != nullptr)
    desEncodeData(state->schedule, DES_DECIPHER, state->chain, text, static_cast<int>(length));
  std::vector<char> command(text, text + length);
  command.push_back('\0');

  if (session->sessType == SM_SESS_ADMIN_RUN_ONLY) {
    char script[ADM_CMD_NAME_SIZE] = "";
    if (admIsRunCommand(command.data(), script) != 1) {
      outMsgf(455, AdminName(session));
      Abort(session, SESS_TERM_PROTOCOL_ERROR);
      return;
    }
  }
  admCmdDesc* descriptor = state->command;
  descriptor->commandText = command.data();
  // The whole text the verb carries (trailing zero bytes aside), so that a
  // NUL inside it is refused instead of cutting the command short.
  size_t textLength = length;
  while (textLength > 0 && command[textLength - 1] == '\0') --textLength;
  descriptor->commandLength = static_cast<int32_t>(textLength);
  descriptor->prompt = verb[9] != 0 ? 1 : 0;
  descriptor->completion = 0;
  SmAdminCmdArgs args{descriptor, verb[8] == 1 ? 1 : 0, verb[9] != 0 ? 1 : 0};
  if (SmExecuteAdminCommand(session, &args, 0) != 0)
    TRACE(TR_SESSION, "Error executing admin command on session %d for %s.\n", static_cast<int>(session->sessNum),
          AdminName(session));
  admClearCmdDesc(descriptor);
  descriptor->commandText = nullptr;
  descriptor->commandLength = 0;
  // The command, and the verb it came in, may hold a password.
  pkWipe(command.data(), command.size());
  pkWipe(text, length);
}

// Sets the operator-authority mark when the administrator holds system or
// operator authority; it stays clear when no transaction can be begun.
void CheckOperatorAuthority(admCmdDesc* descriptor) {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != 0 || transaction == nullptr) return;
  admCmdDesc probe = *descriptor;
  probe.transaction = transaction;
  probe.operatorAuthority = 0;
  if (admAuthOperator(&probe) == 0) descriptor->operatorAuthority = 1;
  tmEnd(transaction);
}

int SetUp(AdminState* state) {
  SessionDescriptor* session = state->session;
  admCmdDesc* descriptor = admAllocCmdDesc();
  state->command = descriptor;
  if (descriptor == nullptr) return -1;
  void* sql = admCreateSQLSession(1);
  if (sql == nullptr) return -1;
  session->sqlHandle = sql;
  descriptor->outputStream = session->outStream;
  std::snprintf(descriptor->adminName, sizeof(descriptor->adminName), "%s", AdminName(session));
  descriptor->unicode = session->unicodeSession != 0 ? 1 : 0;
  descriptor->descType = session->sessType == SM_SESS_ADMIN ? 1 : 0;
  std::snprintf(descriptor->language, sizeof(descriptor->language), "%.*s",
                static_cast<int>(sizeof(descriptor->language) - 1), session->language);
  descriptor->sqlSession = sql;
  if (session->sessType == SM_SESS_ADMIN_FROM_SERVER && session->hasSessionKey) {
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    desKeyWords(session->sessionKey, &word1, &word2);
    if (desOpenKey(word1, word2, &state->schedule) != 0) return -1;
    desGetChainingValue(state->chain);
  }
  CheckOperatorAuthority(descriptor);
  return 0;
}

void TearDown(AdminState* state) {
  SessionDescriptor* session = state->session;
  imDestroyUpdateQueue(&state->updateQueue);
  SmFreeImportState(&state->deltaBase);  // a sign-off in the middle of an import
  // Group members of an import still waiting for their leader go now.
  imCloseImport(session->importCtx);
  session->importCtx = nullptr;
  SmFreeExportCtl(session);
  FreePrintedMessages(&state->printed);
  desCloseKey(state->schedule);
  state->schedule = nullptr;
  if (state->command != nullptr) admCleanupTxn(state->command);
  OutputStream* stream = session->outStream;
  SetSessionStream(session, nullptr);
  outCloseStream(stream);
  if (session->sqlHandle != nullptr) {
    void* sql = session->sqlHandle;
    session->sqlHandle = nullptr;
    admDestroySQLSession(sql);
  }
  if (state->command != nullptr) admFreeCmdDesc(state->command);
  state->command = nullptr;
}

}  // namespace

int SmAdminCommandThread(void* argument) {
  auto* args = static_cast<SmAdminCmdArgs*>(argument);
  admCmdDesc* descriptor = args->command;
  if (descriptor->commandLength > kAdmCmdTextMax) {
    // A command longer than a command may be is answered, not run; the
    // session goes on.
    outTextf(descriptor->outputStream, 29221, static_cast<int>(descriptor->commandLength), kAdmCmdTextMax);
    outFlush(descriptor->outputStream, RC_SYNTAX, 0);
    return 0;
  }
  int rc = admCommand(descriptor, kAdminSelector, args->impliedCommit, args->prompt, 0);
  outFlush(descriptor->outputStream, rc, static_cast<int>(descriptor->completion));
  return 0;
}

int SmAdminOutput(SessionDescriptor* session) {
  OutputStream* stream = session->outStream;
  RelayBuffer buffer;
  int rc = RelayStream(session, stream, &buffer);
  FlushOutput(session, stream, &buffer);
  return rc;
}

int sm::impl::SmExecuteAdminCommand(SessionDescriptor* session, SmAdminCmdArgs* args, int setTxnMark) {
  if (setTxnMark) {
    if (args->command->txnStarted)
      ::SmSetSessionTxn(session);
    else
      ::SmClearSessionTxn(session);
  }
  int thread = -1;
  if (pkBeginNamedThread(SmAdminCommandThread, args, nullptr, &thread, "SmAdminCommandThread") != 0) {
    OUT_DIAG("Admin session unable to create thread.~");
    Abort(session, SESS_TERM_RESOURCE_FAILURE);
    return 2;
  }
  ConnectionWatch watch{session, {}, {}, 0};
  pkCreateMutex(&watch.mutex);
  pkCreateCondition(&watch.condition);
  int watcher = -1;
  if (pkBeginNamedThread(SmAdminConnectionWatch, &watch, nullptr, &watcher, "SmAdminConnectionWatch") != 0)
    watcher = -1;  // the command runs unwatched
  int relay = SmAdminOutput(session);
  // The command thread writes the session's stream: it is joined before
  // anything of the session can go away.
  pkJoinThread(thread);
  if (watcher >= 0) {
    pkAcquireMutex(&watch.mutex);
    watch.done = 1;
    pkSignalCondition(&watch.condition);
    pkReleaseMutex(&watch.mutex);
    pkJoinThread(watcher);
  }
  pkDestroyCondition(&watch.condition);
  pkDestroyMutex(&watch.mutex);
  if (relay != kRelayOk) {
    Abort(session, SESS_TERM_DATA_ERROR);
    return 2;
  }
  return 0;
}

void SmAdminSession(SessionDescriptor* session) {
  OutputStream* stream = nullptr;
  if (outOpenStream(session->language, 0, &stream, 1) != 0 || stream == nullptr) {
    OUT_DIAG("Unable to open output stream.~");
    return;
  }
  SetSessionStream(session, stream);
  AdminState state;
  state.session = session;
  if (SetUp(&state) != 0) {
    Abort(session, SESS_TERM_RESOURCE_FAILURE);
    TearDown(&state);
    return;
  }
  for (;;) {
    if (state.command->txnStarted)
      SmSetSessionTxn(session);
    else
      SmClearSessionTxn(session);
    unsigned char* verb = SmRecvVerb(session);
    if (verb == nullptr) break;
    uint32_t code = SmGetVerbCode(verb);
    if (code == kSignOffEnhancedCode || code == kSignOffCode) break;
    if (code == kPingCode) {
      unsigned char ping[kRelayHeader] = {0, kRelayHeader, static_cast<unsigned char>(kPingCode), 0};
      if (SmSendVerb(session, ping) != 0 || SmFlushVerb(session) != 0) break;
      continue;
    }
    if (code == kAdmCmdCode) {
      RunAdmCmd(&state, verb);
      continue;
    }
    if (session->sessType == SM_SESS_ADMIN) {
      if (DoExportImportVerbs(session, &state.importError, verb, &state.deltaBase, &state.updateQueue,
                              &state.printed) != 0)
        break;
      continue;
    }
    outMsgf(444, static_cast<int>(session->sessNum), AdminName(session), session->address, SmVerbType(code));
    Abort(session, SESS_TERM_PROTOCOL_ERROR);
  }
  TearDown(&state);
}

int HavePrintedMsg(SmPrintedMsg** list, int number, const char* text1, const char* text2, const char* text3) {
  if (list == nullptr) return 0;
  char texts[3][kPrintedTextSize];
  CopyPrintedText(texts[0], text1);
  CopyPrintedText(texts[1], text2);
  CopyPrintedText(texts[2], text3);
  int count = 0;
  SmPrintedMsg* last = nullptr;
  for (SmPrintedMsg* entry = *list; entry != nullptr; entry = entry->next) {
    if (entry->number == number && std::strcmp(entry->texts[0], texts[0]) == 0 &&
        std::strcmp(entry->texts[1], texts[1]) == 0 && std::strcmp(entry->texts[2], texts[2]) == 0)
      return 1;
    ++count;
    last = entry;
  }
  if (count >= kPrintedMsgMax) {
    SmPrintedMsg* oldest = *list;
    *list = oldest->next;
    if (last == oldest) last = nullptr;
    PK_FREE(oldest);
  }
  auto* entry = static_cast<SmPrintedMsg*>(PK_ALLOC(sizeof(SmPrintedMsg)));
  if (entry == nullptr) {
    FreePrintedMessages(list);
    return 0;
  }
  entry->next = nullptr;
  entry->number = number;
  std::memcpy(entry->texts, texts, sizeof(texts));
  if (last == nullptr)
    *list = entry;
  else
    last->next = entry;
  return 0;
}

void FreePrintedMessages(SmPrintedMsg** list) {
  if (list == nullptr) return;
  SmPrintedMsg* entry = *list;
  while (entry != nullptr) {
    SmPrintedMsg* next = entry->next;
    PK_FREE(entry);
    entry = next;
  }
  *list = nullptr;
}
