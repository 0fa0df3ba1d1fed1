// The helpers of the storage administration commands (stgadmin/stgadm_int.h):
// names, keywords, authority and the messages of the common results.
#include <cctype>
#include <cstring>

#include "contract/adm.h"
#include "database/bd.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/sqltab.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

namespace stg {

// Supplies the steps that the storage commands share: folding and testing words, checking operands
// and authority, looking up classes and volumes, and turning result numbers into a message and an
// RC_ code. A check that fails usually prints its message through Say before it returns, so its
// caller can pass the code straight up. Nothing is kept here between calls: data travels in the
// command and in the caller's out parameters. Transactions opened for a single lookup are closed
// in the same function, while CommandOrOwnTxn hands its transaction to the caller.
char* Upper(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool ValidName(const char* name) {
  size_t n = name == nullptr ? 0 : std::strlen(name);
  return n >= 1 && n <= 30 && IsAlphaNumericStr(name) != 0;
}

bool Is(const char* word, const char* keyword, int minimum) {
  return word != nullptr && word[0] != '\0' && Abbrev(word, keyword, minimum) != 0;
}

bool Digits(const char* text, int32_t* value) {
  if (text == nullptr || text[0] == '\0') return false;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // The eleventh character is refused whatever it is, so 00000000001 fails although its value
    // would fit. Signs and blanks fail too, and *value is written only on success.
    if (*p < '0' || *p > '9' || p - text >= 10) return false;
    v = v * 10 + (*p - '0');
    // Tested after each digit while v is 64 bits wide: 2147483647 passes, 2147483648 has ten
    // digits but fails here on the last one.
    if (v > 0x7fffffff) return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

int Authority(admCmdDesc* command, int result) {
  if (result == 0) return RC_OK;
  if (result == ADM_AUTH_REFUSED) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  Say(command, 2032);
  return RC_ERROR;
}

int AuthStorage(admCmdDesc* command, const char* pool) {
  if (command->transaction != nullptr) return admAuthStorage(command->transaction, command->adminName, pool);
  tmTxnDesc* own = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &own) != TM_OK || own == nullptr) return ADM_AUTH_TABLE_FAILURE;
  int rc = admAuthStorage(own, command->adminName, pool);
  int end = tmEnd(own);
  // The check's own result wins over the end of the transaction. A granted check (0) whose tmEnd
  // fails becomes ADM_AUTH_TABLE_FAILURE, which Authority reports with 2032.
  return rc != 0 ? rc : end == TM_OK ? 0 : ADM_AUTH_TABLE_FAILURE;
}

// Call it only with a failure: there is no case for success, and 0 would fall to the default and
// be reported as an error.
int CommonResult(admCmdDesc* command, int result) {
  switch (result) {
    case SS_LOCK_REFUSED: Say(command, 2033); return RC_NOLOCK;
    case SS_MEMORY: Say(command, 2026); return RC_NOMEMORY;
    case SS_LOG_FULL: Say(command, 2027); return RC_NOLOG;
    case SS_DB_FULL: Say(command, 2028); return RC_NODB;
    case SS_NO_THREAD: Say(command, 2025); return RC_NOTHREAD;
    default: Say(command, 2032); return RC_ERROR;
  }
}

void Say(admCmdDesc* command, int number) { outTextf(command->outputStream, number, command->commandName); }
void Say(admCmdDesc* command, int number, const char* insert) {
  outTextf(command->outputStream, number, command->commandName, insert != nullptr ? insert : "");
}
void Say(admCmdDesc* command, int number, const char* first, const char* second) {
  outTextf(command->outputStream, number, command->commandName, first != nullptr ? first : "",
           second != nullptr ? second : "");
}

// The counts include the command's own words: DELETE VOLUME name has 3 positionals, with name at
// tokens[2]. For the same reason tokens[most] is the first word too many.
int Positionals(admCmdDesc* command, int least, int most) {
  if (command->positionalCount < least) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (command->positionalCount > most) {
    Say(command, 2023, command->tokens[most]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

int CheckClassName(admCmdDesc* command, char* value) {
  Upper(value);
  if (!ValidName(value)) {
    Say(command, 2343, value);
    return RC_SYNTAX;
  }
  if (std::strcmp(value, "DISK") == 0) {
    Say(command, 2360, value);
    return RC_SYNTAX;
  }
  return RC_OK;
}

int LookUpClass(admCmdDesc* command, const char* name, int32_t* classId) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.\n");
    return RC_ERROR;
  }
  int rc = ssGetClassId(t, name, classId, 0);
  // The lookup only reads, so the transaction is aborted whatever rc is, and the messages below
  // are written without one.
  tmAbort(t);
  if (rc == 0) return RC_OK;
  if (rc == SS_NOT_FOUND) {
    Say(command, 2351, name);
    return RC_NOTFOUND;
  }
  if (rc == SS_LOCK_REFUSED) {
    Say(command, 2033);
    return RC_NOLOCK;
  }
  OUT_DIAG("Error %d opening device class query.~", rc);
  Say(command, 2032);
  return RC_ERROR;
}

bool ReqSysAuthOutFile() {
  ServerOptions* o = optServerOptions();
  if (o == nullptr) return true;
  pkAcquireMutex(&o->mutex);
  bool yes = o->reqSysAuthOutFile != 0;
  pkReleaseMutex(&o->mutex);
  return yes;
}

FormatVolumeRequest* NewFormatRequest(admCmdDesc* command, int32_t fileType, const char* formatSize,
                                      const char* volume) {
  auto* request = static_cast<FormatVolumeRequest*>(PK_ALLOC(sizeof(FormatVolumeRequest)));
  if (request == nullptr) {
    Say(command, 2026);
    return nullptr;
  }
  std::memset(static_cast<void*>(request), 0, sizeof *request);
  request->state = PS_FMT_CREATED;
  request->stream = command->outputStream;
  request->fileType = fileType;
  StrCopyCut(request->adminName, sizeof request->adminName, command->adminName);
  StrCopyCut(request->commandName, sizeof request->commandName, command->commandName);
  StrCopyCut(request->formatSize, sizeof request->formatSize, formatSize);
  StrCopyCut(request->volumeName, sizeof request->volumeName, volume);
  return request;
}

int BackupFileOperands(admCmdDesc* command) {
  int rc = Authority(command, AuthStorage(command, nullptr));
  if (rc != RC_OK) return rc;
  if (command->tokenCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  // Three tokens may be given, but the third has to be a keyword: a third positional passes the
  // check above and is refused here.
  if (command->positionalCount > 2) {
    Say(command, 2023, command->tokens[2]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

tmTxnDesc* CommandOrOwnTxn(admCmdDesc* command, tmTxnDesc** own) {
  *own = nullptr;
  // *own stays null here, which tells the caller that the transaction is not its to end. A
  // non-null *own has to be ended by the caller; a null return means 2032 has been printed.
  if (command->transaction != nullptr) return command->transaction;
  if (tmBegin(own) != 0) {
    Say(command, 2032);
    return nullptr;
  }
  return *own;
}

void BeginVolHistTable(OutputStream* out, int columns) {
  outBeginTable(out, columns);
  // The column order is a contract with the code that fills the rows: AdmDisplayDbBackupVol writes
  // date, type, series, operation, sequence, class and volume in this order and passes 7 as the
  // column count.
  outTabColumn(out, 20, 0, 24950);
  outTabColumn(out, 14, 0, 24951);
  outTabColumn(out, 6, 1, 24955);
  outTabColumn(out, 6, 1, 24956);
  outTabColumn(out, 6, 1, 24952);
  outTabColumn(out, 12, 0, 24953);
  outTabColumn(out, 30, 0, 24954);
}

int PoolOperand(admCmdDesc* command, int positionals, std::string* pool) {
  if (int rc = Positionals(command, positionals, positionals); rc != RC_OK) return rc;
  *pool = Upper(std::string(command->tokens[2]));
  // Authority is asked before the form of the name is checked, so a malformed pool name gives 2340
  // only once the authority check has passed.
  int rc = Authority(command, AuthStorage(command, pool->c_str()));
  if (rc != RC_OK) return rc;
  if (!ValidName(pool->c_str())) {
    Say(command, 2340, pool->c_str());
    return RC_SYNTAX;
  }
  return RC_OK;
}

int RunFormatRequest(admCmdDesc* command, FormatVolumeRequest* request, bool foreground,
                     int (*create)(FormatVolumeRequest* request, int32_t* number)) {
  if (!foreground) {
    request->background = 1;
    // A background format can outlive the command, so it must not write to the command's stream.
    request->stream = nullptr;
  }
  // What the message after a background start names is copied now: the
  // request belongs to the format process as soon as it runs.
  const std::string name = request->volumeName;
  int32_t number = 0;
  int rc = create(request, &number);
  if (!foreground) {
    if (rc != 0) return rc;
    outTextf(command->outputStream, 2491, name.c_str(), static_cast<int>(number));
    return RC_OK;
  }
  // In the foreground create has finished with the request when it returns, so it is freed here on
  // success and failure alike.
  PK_FREE(request);
  return rc;
}

ListHolder::~ListHolder() {
  // Commands bind a reference to list and reassign through it, so whichever block is current at a
  // return is the one freed.
  if (list != nullptr) PK_FREE(list);
}

int AppendVolumeName(admCmdDesc* command, const char* name, slist* list) {
  constexpr size_t kVolNameMax = 4096;
  if (std::strlen(name) > kVolNameMax) {
    Say(command, 2345, name);
    return RC_SYNTAX;
  }
  slist grown = AddString(name, *list);
  // *list changes only after AddString succeeds; on failure the caller still holds the earlier
  // list and must free it. No message is printed here; AddVolume adds one for its callers.
  if (grown == nullptr) return RC_NOMEMORY;
  *list = grown;
  return RC_OK;
}

int KeywordAndValue(admCmdDesc* command, int i, char** keyword, char** value) {
  *keyword = Upper(command->tokens[i]);
  *value = command->values[i];
  if (*value == nullptr) return BadParameter(command, *keyword);
  return RC_OK;
}

int BadParameter(admCmdDesc* command, const char* word) {
  Say(command, 2020, word);
  return RC_SYNTAX;
}

std::string MessageText(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
  // A negative length counts as an empty text; it would otherwise turn into a huge size in the
  // string constructor. The loop then strips line ends, blanks and ~ from the end only.
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n));
}

int QueryFormat(admCmdDesc* command, OutputStream* out, const char* value, int* format) {
  if (Is(value, "STANDARD", 1)) *format = 0;
  else if (Is(value, "DETAILED", 1)) *format = 1;
  else if (Is(value, "GUI", 1)) *format = 2;
  else if (Is(value, "MACRO", 1)) {
    outPrintf(out, "Macro format not yet supported.~");
    return RC_SYNTAX;
  } else {
    return BadParameter(command, value);
  }
  return RC_OK;
}

int EndQueryTable(admCmdDesc* command, OutputStream* out, int shown) {
  if (shown == 0) {
    Say(command, 2034);
    return RC_NOTFOUND;
  }
  outEndTable(out);
  return RC_OK;
}

void SqlText(SqlValue* v, const std::string& text) {
  if (v != nullptr) v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
}
void SqlNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}

int ResolveVolume(admCmdDesc* command, const char* name, char* resolved) {
  int rc = ssResolveVolName(command->transaction, name, resolved);
  switch (rc) {
    case 0: return RC_OK;
    case SS_AMBIGUOUS_VOL: Say(command, 2347, name); return RC_NOTFOUND;
    case SS_VOL_NOT_FOUND: Say(command, 2401, name); return RC_NOTFOUND;
    case SS_LOCK_REFUSED: Say(command, 2033); return RC_NOLOCK;
    default: Say(command, 2032); return RC_ERROR;
  }
}

int VolumeToken(admCmdDesc* command) {
  constexpr size_t kVolNameMax = 4096;
  if (int rc = Positionals(command, 3, 3); rc != RC_OK) return rc;
  if (std::strlen(command->tokens[2]) > kVolNameMax) {
    Say(command, 2345, command->tokens[2]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

bool VolumeRefusal(admCmdDesc* command, int result, const char* volume, int* code) {
  struct Refusal {
    int result, message, code;
  };
  static const Refusal kRefusals[] = {
      {42, 2401, RC_NOTFOUND},     {43, 2405, RC_ISREFERENCED}, {49, 2412, RC_NOTAVAILABLE},
      {50, 2414, RC_NOTAVAILABLE}, {51, 2416, RC_NOTAVAILABLE}, {52, 2418, RC_NOTAVAILABLE},
      {53, 2420, RC_NOTAVAILABLE},
  };
  // A result outside the table returns false with no message and *code unchanged, so the caller
  // must handle it, as DeleteResult does. For example 43 prints 2405 and sets RC_ISREFERENCED.
  for (const Refusal& r : kRefusals)
    if (r.result == result) {
      Say(command, r.message, volume);
      *code = r.code;
      return true;
    }
  return false;
}

int PoolVolumeOperand(admCmdDesc* command, char* volume, char* pool) {
  int rc = VolumeToken(command);
  if (rc != RC_OK) return rc;
  // The pool is found from the resolved volume before authority is checked, because the authority
  // asked for is that of this pool.
  if ((rc = ResolveVolume(command, command->tokens[2], volume)) != RC_OK) return rc;
  rc = ssGetVolPoolName(command->transaction, volume, pool);
  if (rc == SS_VOL_NOT_FOUND) {
    Say(command, 2401, volume);
    return RC_NOTFOUND;
  }
  if (rc != 0) return CommonResult(command, rc == SS_LOCK_REFUSED ? rc : -1);
  if ((rc = Authority(command, AuthStorage(command, pool))) != RC_OK) return rc;
  return RC_OK;
}

}  // namespace stg
