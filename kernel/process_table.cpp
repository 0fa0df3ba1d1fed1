// The background process table (kernel/proc.h): numbering, the start and
// completion messages, cancel, QUERY PROCESS, the remote operations'
// extended information, context reports and the SQL table PROCESSES. The
// record lives in anchor slot 18. See kernel/README.md ("Background
// processes").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/op_vector.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/proc_int.h"

namespace {

pk::OpVector<ProcAuthVector> gAuth;

// The authority check of the vector; 14 for an empty slot.
int AuthOwner(tmTxnDesc* transaction, const char* administrator, const char* nodeName) {
  ProcAuthVector v = gAuth.Get();
  return v.authOwner != nullptr ? v.authOwner(transaction, administrator, nodeName) : 14;
}

// One registered process.
struct ProcDesc {
  ProcDesc* next;
  int32_t number;
  int32_t noStream;         // 1 when started without an output stream
  OutputStream* stream;     // null: the console
  PackedDate identifyingDate;
  int32_t cancelled;
  void* userData;
  procCancelFunc cancel;
  procQueryFunc query;
  procSummaryFunc summary;
  procInfoFunc info;
  int32_t cancelInProgress;
  ConditionHandle condition;  // broadcast when a cancel callback has returned
  char description[PROC_DESCRIPTION_SIZE];
  char name[PROC_NAME_SIZE];
  int32_t thread;           // the thread that started the process
};

// The table: the mutex guards the list and every descriptor's flags.
struct ProcVars {
  MutexHandle mutex;
  ProcDesc* head;
  ProcDesc* tail;
  int32_t lastNumber;
};

// The snapshot of one scan of PROCESSES: the numbers of the processes that
// ran at Open (numbers are never reused, so a process that ends meanwhile is
// recognised even when a new descriptor takes its memory).
struct ProcSqlState {
  int32_t count;
  int32_t position;
  int32_t* numbers;
};

ProcVars* Vars() { return static_cast<ProcVars*>(pkGetAnchor(ANCHOR_PROCESS)); }

ProcDesc* Find(ProcVars* vars, int32_t number) {
  for (ProcDesc* p = vars->head; p != nullptr; p = p->next)
    if (p->number == number) return p;
  return nullptr;
}

void CopyCut(char* target, const char* text, size_t size) {
  std::snprintf(target, size, "%s", text != nullptr ? text : "");
}

// The text of a message in the stream's language (the default language for
// the console), without inserts.
std::string MessageText(OutputStream* stream, int number) {
  char buffer[OUT_MAX_MESSAGE + 1];
  buffer[0] = '\0';
  outSprintf(stream, buffer, number);
  return buffer;
}

std::string TimeText(OutputStream* stream, PackedDate date) {
  char buffer[DATE_TEXT_SIZE];
  buffer[0] = '\0';
  outFmtTime(stream, buffer, date.hour, date.min, date.sec);
  return buffer;
}

int CallQuery(ProcDesc* p, char* status) {
  status[0] = '\0';
  int rc = p->query(p->number, p->userData, status);
  status[PROC_STATUS_SIZE - 1] = '\0';
  return rc;
}

const char* TrueFalse(int flag) { return flag ? "True" : "False"; }

}  // namespace

int proc::ResetTableForTest() {
  ProcVars* vars = Vars();
  if (vars == nullptr) return 0;
  pkAcquireMutex(&vars->mutex);
  bool empty = vars->head == nullptr;
  pkReleaseMutex(&vars->mutex);
  if (!empty) return -1;
  pkSetAnchor(ANCHOR_PROCESS, nullptr);
  pkDestroyMutex(&vars->mutex);
  PK_FREE(vars);
  return 0;
}

int procInit() {
  if (Vars() != nullptr) return 0;
  auto* vars = static_cast<ProcVars*>(PK_ALLOC(sizeof(ProcVars)));
  if (vars == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "procVars", static_cast<int>(sizeof(ProcVars)));
    OUT_DIAG("Insufficient memory to initialize process manager.\n");
    return -1;
  }
  std::memset(vars, 0, sizeof(*vars));
  pkCreateMutex(&vars->mutex);
  pkSetAnchor(ANCHOR_PROCESS, vars);
  return 0;
}

int procBeginProcess(const char* description, void* userData, procQueryFunc query, procCancelFunc cancel,
                     procSummaryFunc summary, int32_t* number, const char* name, OutputStream* stream) {
  PackedDate start;
  LocalDate(&start);
  if (query == nullptr) {
    OUT_DIAG("Query function not provided.~");
    return PROC_NO_CALLBACK;
  }
  ProcVars* vars = Vars();
  auto* p = vars != nullptr ? static_cast<ProcDesc*>(PK_ALLOC(sizeof(ProcDesc))) : nullptr;
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "procDesc", static_cast<int>(sizeof(ProcDesc)));
    OUT_DIAG("Insufficient memory to start a new Process\n");
    return PROC_NO_MEMORY;
  }
  std::memset(p, 0, sizeof(*p));
  CopyCut(p->description, description, sizeof(p->description));
  CopyCut(p->name, name, sizeof(p->name));
  p->userData = userData;
  p->query = query;
  p->cancel = cancel;
  p->summary = summary;
  p->stream = stream;
  p->noStream = stream == nullptr ? 1 : 0;
  p->identifyingDate = start;
  p->thread = pkGetThreadId();
  pkCreateCondition(&p->condition);

  pkAcquireMutex(&vars->mutex);
  p->number = ++vars->lastNumber;
  if (vars->tail != nullptr)
    vars->tail->next = p;
  else
    vars->head = p;
  vars->tail = p;
  int32_t assigned = p->number;
  std::string shownName = p->name;
  pkReleaseMutex(&vars->mutex);

  if (number != nullptr) *number = assigned;
  std::string streamText = MessageText(stream, stream != nullptr ? 24920 : 24921);
  std::string timeText = TimeText(stream, start);
  outRptf(stream, 984, assigned, shownName.c_str(), streamText.c_str(), timeText.c_str());
  return PROC_OK;
}

void procEndProcess(int32_t number, int success) {
  PackedDate end;
  LocalDate(&end);
  ProcVars* vars = Vars();
  if (vars == nullptr) {
    OUT_DIAG("Warning - process id %d not found.~", number);
    return;
  }
  pkAcquireMutex(&vars->mutex);
  ProcDesc* p = nullptr;
  for (;;) {
    p = Find(vars, number);
    if (p == nullptr || !p->cancelInProgress) break;
    pkWaitCondition(&p->condition, &vars->mutex);  // looked up again: it may have ended meanwhile
  }
  if (p == nullptr) {
    pkReleaseMutex(&vars->mutex);
    OUT_DIAG("Warning - process id %d not found.~", number);
    return;
  }
  ProcDesc* previous = nullptr;
  for (ProcDesc* q = vars->head; q != p; q = q->next) previous = q;
  if (previous != nullptr)
    previous->next = p->next;
  else
    vars->head = p->next;
  if (vars->tail == p) vars->tail = previous;

  int32_t items = 0;
  HiLo64 bytes = {0, 0};
  bool summarised = false;
  if (p->summary != nullptr) {
    p->summary(p->number, p->userData, &items, &bytes);
    summarised = true;
  }
  pkReleaseMutex(&vars->mutex);

  OutputStream* stream = p->stream;
  std::string outcome = MessageText(stream, success ? 24922 : 24923);
  std::string streamText = MessageText(stream, p->noStream ? 24921 : 24920);
  std::string timeText = TimeText(stream, end);
  bool haveBytes = summarised && (bytes.hi != 0 || bytes.lo != 0);
  bool haveItems = summarised && items > 0;
  char field[32];
  const char* byteText = "";
  if (haveBytes) {
    const char* formatted = outFmtI64(stream, field, bytes.lo, bytes.hi, 30, 0);
    byteText = formatted != nullptr ? formatted : "";
    while (*byteText == ' ') ++byteText;
  }
  if (haveItems && haveBytes)
    outRptf(stream, 986, p->number, p->name, streamText.c_str(), items, byteText, outcome.c_str(), timeText.c_str());
  else if (haveItems)
    outRptf(stream, 987, p->number, p->name, streamText.c_str(), items, outcome.c_str(), timeText.c_str());
  else if (haveBytes)
    outRptf(stream, 988, p->number, p->name, streamText.c_str(), byteText, outcome.c_str(), timeText.c_str());
  else
    outRptf(stream, 985, p->number, p->name, streamText.c_str(), outcome.c_str(), timeText.c_str());

  pkDestroyCondition(&p->condition);
  PK_FREE(p);
}

int procCancelProcess(int32_t number, const char* administrator) {
  ProcVars* vars = Vars();
  if (vars == nullptr) return PROC_NOT_FOUND;
  pkAcquireMutex(&vars->mutex);
  ProcDesc* p = Find(vars, number);
  int rc = PROC_OK;
  if (p == nullptr)
    rc = PROC_NOT_FOUND;
  else if (p->cancelled)
    rc = PROC_ALREADY_CANCELLED;
  else if (p->cancel == nullptr)
    rc = PROC_NOT_CANCELLABLE;
  if (rc != PROC_OK) {
    pkReleaseMutex(&vars->mutex);
    return rc;
  }
  p->cancelled = 1;
  p->cancelInProgress = 1;
  procCancelFunc cancel = p->cancel;
  void* userData = p->userData;
  pkReleaseMutex(&vars->mutex);

  // procEndProcess waits for cancelInProgress, so p stays valid meanwhile.
  cancel(number, userData, administrator);

  pkAcquireMutex(&vars->mutex);
  p->cancelInProgress = 0;
  pkBroadcastCondition(&p->condition);
  pkReleaseMutex(&vars->mutex);
  return PROC_OK;
}

int procQueryProcess(OutputStream* stream, const char* commandName, int32_t number) {
  struct Row {
    int32_t number;
    std::string description;
    std::string status;
  };
  std::vector<Row> rows;
  ProcVars* vars = Vars();
  if (vars != nullptr) {
    std::vector<char> status(PROC_STATUS_SIZE);
    pkAcquireMutex(&vars->mutex);
    for (ProcDesc* p = vars->head; p != nullptr; p = p->next) {
      if (number != 0 && p->number != number) continue;
      CallQuery(p, status.data());
      rows.push_back(Row{p->number, p->description, status.data()});
    }
    pkReleaseMutex(&vars->mutex);
  }
  // The table is written after the mutex is released: a stream that is full
  // makes its writer wait for the reader.
  if (rows.empty()) {
    if (number != 0)
      outTextf(stream, 942, commandName != nullptr ? commandName : "", number);
    else
      outTextf(stream, 944, commandName != nullptr ? commandName : "");
    return PROC_NONE_MATCHED;
  }
  outBeginTable(stream, 3);
  outTabColumn(stream, 8, 1, 23360);
  outTabColumn(stream, 20, 0, 23361);
  outTabColumn(stream, 49, 0, 23362);
  for (const Row& row : rows) {
    outTabInt(stream, 850, row.number);
    outTabString(stream, 851, row.description.c_str(), static_cast<int>(row.description.size()));
    if (row.status.empty())
      outTabSkip(stream, 852);
    else
      outTabString(stream, 852, row.status.c_str(), static_cast<int>(row.status.size()));
  }
  outEndTable(stream);
  return PROC_OK;
}

int procIsActive(int32_t number) {
  ProcVars* vars = Vars();
  if (vars == nullptr) return 0;
  pkAcquireMutex(&vars->mutex);
  ProcDesc* p = Find(vars, number);
  int active = p != nullptr && !p->cancelled ? 1 : 0;
  pkReleaseMutex(&vars->mutex);
  return active;
}

int procTypeIsActive(const char* description) {
  ProcVars* vars = Vars();
  if (vars == nullptr || description == nullptr) return 0;
  int active = 0;
  pkAcquireMutex(&vars->mutex);
  for (ProcDesc* p = vars->head; p != nullptr && !active; p = p->next)
    if (!p->cancelled && std::strcmp(p->description, description) == 0) active = 1;
  pkReleaseMutex(&vars->mutex);
  return active;
}

int procSetGetInfoFunc(int32_t number, procInfoFunc info, PackedDate identifyingDate) {
  if (info == nullptr) {
    OUT_DIAG("Get info function not provided.~");
    return PROC_NO_CALLBACK;
  }
  ProcVars* vars = Vars();
  if (vars == nullptr) return PROC_NOT_FOUND;
  pkAcquireMutex(&vars->mutex);
  ProcDesc* p = Find(vars, number);
  if (p != nullptr) {
    p->info = info;
    p->identifyingDate = identifyingDate;
  }
  pkReleaseMutex(&vars->mutex);
  return p != nullptr ? PROC_OK : PROC_NOT_FOUND;
}

int procGetExtStatus(int32_t number, PackedDate identifyingDate, procExtInfo* record, int flag) {
  ProcVars* vars = Vars();
  if (vars == nullptr) return PROC_NOT_FOUND;
  int rc = PROC_NOT_FOUND;
  pkAcquireMutex(&vars->mutex);
  for (ProcDesc* p = vars->head; p != nullptr; p = p->next) {
    if (p->number == number && p->info != nullptr && CmpDate(p->identifyingDate, identifyingDate) == 0) {
      p->info(p->userData, record, flag);
      rc = PROC_OK;
      break;
    }
  }
  pkReleaseMutex(&vars->mutex);
  return rc;
}

void procOpenExtInfoQry(tmTxnDesc* transaction, const char* administrator, procExtInfoQuery* query) {
  if (query == nullptr) return;
  std::memset(query, 0, sizeof(*query));
  query->transaction = transaction;
  query->administrator = administrator;
  ProcVars* vars = Vars();
  if (vars == nullptr) return;
  pkAcquireMutex(&vars->mutex);
  for (ProcDesc* p = vars->head; p != nullptr; p = p->next) ++query->countAtOpen;
  pkReleaseMutex(&vars->mutex);
}

int procGetNextExtInfo(procExtInfoQuery* query) {
  ProcVars* vars = Vars();
  if (query == nullptr || vars == nullptr || query->returned >= query->countAtOpen) return PROC_END_OF_LIST;
  for (;;) {
    pkAcquireMutex(&vars->mutex);
    ProcDesc* p = vars->head;
    while (p != nullptr && (p->number <= query->lastNumber || p->info == nullptr)) p = p->next;
    if (p == nullptr) {
      pkReleaseMutex(&vars->mutex);
      return PROC_END_OF_LIST;
    }
    query->lastNumber = p->number;
    std::memset(&query->record, 0, sizeof(query->record));
    p->info(p->userData, &query->record, 1);
    pkReleaseMutex(&vars->mutex);
    // The authority check may read the catalogue: it runs without the mutex;
    // the walk goes on from the last number seen.
    query->record.nodeName[PROC_NODE_NAME_SIZE - 1] = '\0';
    if (AuthOwner(query->transaction, query->administrator, query->record.nodeName) == 0) {
      ++query->returned;
      return PROC_OK;
    }
  }
}

void procCloseExtInfoQry(procExtInfoQuery*) {}

ProcAuthVector procSetAuthVector(const ProcAuthVector* vector) { return gAuth.Set(vector); }

int procReportContext(procContextRecord* context, OutputStream* stream, int quiet) {
  ProcVars* vars = Vars();
  if (context == nullptr || vars == nullptr) return 0;
  struct Line {
    int32_t number;
    std::string status;
    int cancelInProgress;
    std::string description;
    std::string name;
    int cancelled;
  };
  std::vector<Line> lines;
  std::vector<char> status(PROC_STATUS_SIZE);
  pkAcquireMutex(&vars->mutex);
  for (ProcDesc* p = vars->head; p != nullptr; p = p->next) {
    if (p->thread != context->threadId) continue;
    if (context->count >= 0 && context->count < PROC_CONTEXT_MAX) context->numbers[context->count] = p->number;
    ++context->count;
    CallQuery(p, status.data());
    if (!quiet)
      lines.push_back(Line{p->number, status.data(), p->cancelInProgress, p->description, p->name, p->cancelled});
  }
  pkReleaseMutex(&vars->mutex);
  // Written after the mutex is released: a full stream makes its writer wait.
  char threadText[32];
  pkPrtThreadId(context->threadId, threadText);
  for (const Line& line : lines) {
    outPrintf(stream, "(%s)   procNum=%d, status=%s, cancelInProgress=%s~", threadText, line.number,
              line.status.c_str(), TrueFalse(line.cancelInProgress));
    outPrintf(stream, "(%s)   descr=%s, name=%s, cancelled=%s~", threadText, line.description.c_str(),
              line.name.c_str(), TrueFalse(line.cancelled));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The SQL table PROCESSES
// ---------------------------------------------------------------------------

const SqlColumnDesc procPROCESS_ColumnVect[PROCESSES_DEGREE] = {
    {"PROCESS_NUM", SQL_TYPE_INTEGER, 0, 0, 0, 23360},
    {"PROCESS", SQL_TYPE_VARCHAR, 64, 0, 0, 23361},
    {"START_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23336},
    {"FILES_PROCESSED", SQL_TYPE_INTEGER, 0, 0, 1, 25038},
    {"BYTES_PROCESSED", SQL_TYPE_DECIMAL, 18, 0, 1, 25039},  // precision 18
    {"STATUS", SQL_TYPE_VARCHAR, 2000, 0, 0, 23362},
};

namespace {

void SetNullValue(SqlValue* value) {
  if (value->vector != nullptr && value->vector->SetNull != nullptr) value->vector->SetNull(value);
}
void SetIntegerValue(SqlValue* value, int32_t number) {
  if (value->vector != nullptr && value->vector->SetInteger != nullptr) value->vector->SetInteger(value, number);
}
void SetTextValue(SqlValue* value, const char* text) {
  if (value->vector != nullptr && value->vector->FromChar != nullptr)
    value->vector->FromChar(value, text, static_cast<int>(std::strlen(text)));
}

}  // namespace

int procPROCESS_Open(void*, void*, void** cursor) {
  if (cursor == nullptr) return SQL_TABLE_FAILURE;
  *cursor = nullptr;
  auto* state = static_cast<ProcSqlState*>(PK_ALLOC(sizeof(ProcSqlState)));
  if (state == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "procSQLState", static_cast<int>(sizeof(ProcSqlState)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(state, 0, sizeof(*state));
  ProcVars* vars = Vars();
  if (vars != nullptr) {
    pkAcquireMutex(&vars->mutex);
    int32_t count = 0;
    for (ProcDesc* p = vars->head; p != nullptr; p = p->next) ++count;
    if (count > 0) {
      state->numbers = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * count));
      if (state->numbers == nullptr) {
        pkReleaseMutex(&vars->mutex);
        outMsgf(132, __FILE__, __LINE__, "procSQLState", static_cast<int>(sizeof(int32_t) * count));
        PK_FREE(state);
        return SQL_TABLE_FAILURE;
      }
      for (ProcDesc* p = vars->head; p != nullptr; p = p->next) state->numbers[state->count++] = p->number;
    }
    pkReleaseMutex(&vars->mutex);
  }
  *cursor = state;
  return 0;
}

int procPROCESS_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* state = static_cast<ProcSqlState*>(cursor);
  if (state == nullptr) return SQL_TABLE_FAILURE;
  state->position = 0;
  return 0;
}

int procPROCESS_Fetch(void* cursor, void*, SqlValue** row) {
  auto* state = static_cast<ProcSqlState*>(cursor);
  if (state == nullptr || row == nullptr) return SQL_TABLE_FAILURE;
  ProcVars* vars = Vars();
  if (vars == nullptr || state->position >= state->count) return SQL_NO_MORE_ROWS;
  pkAcquireMutex(&vars->mutex);
  ProcDesc* p = nullptr;
  while (state->position < state->count && p == nullptr) p = Find(vars, state->numbers[state->position++]);
  if (p == nullptr) {
    pkReleaseMutex(&vars->mutex);
    return SQL_NO_MORE_ROWS;
  }
  if (row[0] != nullptr) SetIntegerValue(row[0], p->number);
  if (row[1] != nullptr) SetTextValue(row[1], p->description);
  if (row[2] != nullptr) sqlRowSetTimestamp(row[2], &p->identifyingDate);
  if (row[3] != nullptr || row[4] != nullptr) {
    int32_t items = 0;
    HiLo64 bytes = {0, 0};
    if (p->summary != nullptr) p->summary(p->number, p->userData, &items, &bytes);
    if (row[3] != nullptr) {
      if (p->summary != nullptr)
        SetIntegerValue(row[3], items);
      else
        SetNullValue(row[3]);
    }
    if (row[4] != nullptr) {
      if (p->summary != nullptr)
        sqlRowSetDecimal(row[4], bytes);
      else
        SetNullValue(row[4]);
    }
  }
  if (row[5] != nullptr) {
    std::vector<char> status(PROC_STATUS_SIZE);
    CallQuery(p, status.data());
    SetTextValue(row[5], status.data());
  }
  pkReleaseMutex(&vars->mutex);
  return 0;
}

void procPROCESS_Close(void* cursor, void*) {
  auto* state = static_cast<ProcSqlState*>(cursor);
  if (state == nullptr) return;
  if (state->numbers != nullptr) PK_FREE(state->numbers);
  PK_FREE(state);
}
