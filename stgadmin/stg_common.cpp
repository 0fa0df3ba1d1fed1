// The helpers of the storage administration commands (stgadmin/stgadm_int.h):
// names, keywords, authority and the messages of the common results.
#include <cctype>
#include <cstring>

#include "command/adm.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/sqltab.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

namespace stg {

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
    if (*p < '0' || *p > '9' || p - text >= 10) return false;
    v = v * 10 + (*p - '0');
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
  return rc != 0 ? rc : end == TM_OK ? 0 : ADM_AUTH_TABLE_FAILURE;
}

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

int BadParameter(admCmdDesc* command, const char* word) {
  Say(command, 2020, word);
  return RC_SYNTAX;
}

std::string MessageText(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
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
    case 141: Say(command, 2347, name); return RC_NOTFOUND;
    case 145: Say(command, 2401, name); return RC_NOTFOUND;
    case SS_LOCK_REFUSED: Say(command, 2033); return RC_NOLOCK;
    default: Say(command, 2032); return RC_ERROR;
  }
}

int VolumeToken(admCmdDesc* command) {
  constexpr size_t kVolNameMax = 4096;
  if (command->positionalCount < 3) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (command->positionalCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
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
