// This server's identity: its name, password and addresses, set by the SET
// lines of the device configuration file and, in the server role, by its own
// global attribute row; the answers of admGetServerName, admSrvpasswordSet
// and admGetSrvpassword. The fields live in the administration record
// (contract/admstart.h) under its mutex. See command/README.md, "This server's
// identity".
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "table/tb.h"

namespace {

constexpr unsigned char kPasswordMarker = 0x18;
constexpr int kMaxPassword = 64;
constexpr int kMaxName = 64;
constexpr int kMaxHla = 64;
constexpr int kMaxLla = 32;
constexpr const char* kMaskedPassword = "?***?";

// Columns of the global attribute row.
constexpr int kNameColumn = 9;
constexpr int kPasswordColumn = 16;
constexpr int kHlaColumn = 17;
constexpr int kLlaColumn = 18;

// The command text of a line ("SET STANAME"), for the messages.
std::string CommandName(const admCmdDesc* command) {
  std::string name;
  for (int i = 0; i < 2 && command->tokens[i] != nullptr; ++i) {
    if (i > 0) name += ' ';
    name += command->tokens[i];
  }
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

int TokenCount(const admCmdDesc* command) {
  int n = 0;
  while (n < ADM_MAX_TOKENS && command->tokens[n] != nullptr) ++n;
  return n;
}

template <typename... Inserts>
void Message(const admCmdDesc* command, int number, Inserts... inserts) {
  if (command->outputStream != nullptr)
    outTextMsgf(command->outputStream, number, inserts...);
  else
    outMsgf(number, inserts...);
}

// The common checks of the four lines: the administration record, a value in
// token 2 that is a plain word, nothing after it. 0 with *vars set, or the
// line's code.
int CheckLine(admCmdDesc* command, admVars** vars) {
  if (command == nullptr) return 14;
  *vars = admGetVars();
  if (*vars == nullptr) {
    OUT_DIAG("No ADMV - invalid environment.~");
    return 14;
  }
  std::string name = CommandName(command);
  int count = TokenCount(command);
  if (count < 3 || command->tokens[2][0] == '\0') {
    Message(command, 2022, name.c_str());
    return 3;
  }
  if (command->values[2] != nullptr) {
    Message(command, 2020, name.c_str(), command->tokens[2]);
    return 3;
  }
  if (count > 3) {
    Message(command, 2023, name.c_str(), command->tokens[3]);
    return 3;
  }
  return 0;
}

// A name of the SETSTORAGESERVER alphabet.
bool IsNameText(const char* text) { return admIsServerNameText(text) != 0; }

// An address of printable characters without blanks.
bool IsAddressText(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
    if (*p <= ' ' || *p == 0x7F) return false;
  return true;
}

bool IsPasswordValue(const char* text) {
  return std::strlen(text) <= static_cast<size_t>(kMaxPassword) && IsAlphaNumericStr(text) != 0;
}

// The stored form of the password line: all hexadecimal digits, marker 24,
// the rest enciphered under the name's key and deciphering to a valid
// password. 1 with the clear text in `clear` (kMaxPassword + 1 bytes), 0 when
// the value is no stored form, -1 when deciphering failed.
int DecodeStored(const char* name, const char* value, char* clear) {
  size_t length = std::strlen(value);
  if (length < 4 || length % 2 != 0 || length > 2 * (1 + kMaxPassword) || IsHexStr(value) == 0) return 0;
  unsigned char bytes[1 + kMaxPassword];
  int n = ConvertFromHex(value, bytes, sizeof bytes);
  if (n < 2 || bytes[0] != kPasswordMarker) {
    pkWipe(bytes, sizeof bytes);
    return 0;
  }
  uint32_t key = 0;
  AdmServerGetEncryptionKey(name, &key);
  unsigned char out[kMaxPassword + 1] = {0};
  int rc = AdmEncryptPassword(key, bytes + 1, n - 1, 1, out);
  pkWipe(bytes, sizeof bytes);
  if (rc != 0) {
    pkWipe(out, sizeof out);
    return -1;
  }
  out[n - 1] = '\0';
  int result = 0;
  if (std::memchr(out, '\0', static_cast<size_t>(n - 1)) == nullptr) {
    StrUpper(reinterpret_cast<char*>(out));
    if (IsPasswordValue(reinterpret_cast<char*>(out))) {
      std::memcpy(clear, out, static_cast<size_t>(n));
      result = 1;
    }
  }
  pkWipe(out, sizeof out);
  return result;
}

}  // namespace

int admProcessSetServerName(admCmdDesc* command) {
  admVars* vars = nullptr;
  int rc = CheckLine(command, &vars);
  if (rc != 0) return rc;
  char* value = StrUpper(command->tokens[2]);
  if (std::strlen(value) > static_cast<size_t>(kMaxName) || !IsNameText(value)) {
    Message(command, 2142, CommandName(command).c_str(), value);
    return 3;
  }
  pkAcquireMutex(&vars->mutex);
  StrCopyCut(vars->serverName, sizeof vars->serverName, value);
  pkReleaseMutex(&vars->mutex);
  return 0;
}

int admProcessSetServerPassword(admCmdDesc* command) {
  admVars* vars = nullptr;
  int rc = CheckLine(command, &vars);
  char* value = command != nullptr ? command->tokens[2] : nullptr;
  auto wipeValue = [&] {
    if (value != nullptr) pkWipe(value, std::strlen(value));
  };
  if (rc != 0) {
    wipeValue();
    return rc;
  }
  char name[ADM_CMD_NAME_SIZE];
  admGetServerName(name);
  if (name[0] == '\0') {
    wipeValue();
    outPrintf(command->outputStream, "No servername has been defined.  Server name must be set before the password.\n");
    return 3;
  }
  char clear[kMaxPassword + 1] = {0};
  int stored = DecodeStored(name, value, clear);
  if (stored < 0) {
    wipeValue();
    outPrintf(command->outputStream, "Error decrypting password.~");
    return 14;
  }
  if (stored == 0) {
    StrUpper(value);
    if (!IsPasswordValue(value)) {
      wipeValue();
      Message(command, 2144, CommandName(command).c_str(), kMaskedPassword);
      return 3;
    }
    StrCopyCut(clear, sizeof clear, value);
  }
  wipeValue();
  pkAcquireMutex(&vars->mutex);
  pkWipe(vars->serverPassword, sizeof vars->serverPassword);
  std::memcpy(vars->serverPassword, clear, sizeof clear);
  vars->serverPasswordLength = static_cast<int32_t>(std::strlen(clear));
  pkReleaseMutex(&vars->mutex);
  pkWipe(clear, sizeof clear);
  return 0;
}

namespace {

int SetAddress(admCmdDesc* command, bool high) {
  admVars* vars = nullptr;
  int rc = CheckLine(command, &vars);
  if (rc != 0) return rc;
  char name[ADM_CMD_NAME_SIZE];
  admGetServerName(name);
  if (name[0] == '\0') {
    outPrintf(command->outputStream, high ? "No servername has been defined.  Server name must be set before the "
                                            "high-level address.\n"
                                          : "No servername has been defined.  Server name must be set before the "
                                            "low-level address.\n");
    return 3;
  }
  char* value = command->tokens[2];
  if (!high) StrUpper(value);
  if (std::strlen(value) > static_cast<size_t>(high ? kMaxHla : kMaxLla) || !IsAddressText(value)) {
    Message(command, 2020, CommandName(command).c_str(), value);
    return 3;
  }
  pkAcquireMutex(&vars->mutex);
  if (high)
    StrCopyCut(vars->serverHlAddress, sizeof vars->serverHlAddress, value);
  else
    StrCopyCut(vars->serverLlAddress, sizeof vars->serverLlAddress, value);
  pkReleaseMutex(&vars->mutex);
  return 0;
}

// Copies a text field of the record under its mutex; empty without it.
template <size_t N>
char* Field(char* buffer, char (admVars::*field)[N]) {
  buffer[0] = '\0';
  admVars* vars = admGetVars();
  if (vars == nullptr) return buffer;
  pkAcquireMutex(&vars->mutex);
  StrCopyCut(buffer, N, vars->*field);
  pkReleaseMutex(&vars->mutex);
  return buffer;
}

}  // namespace

int admProcessSetServerHla(admCmdDesc* command) { return SetAddress(command, true); }

int admProcessSetServerLla(admCmdDesc* command) { return SetAddress(command, false); }

char* admGetServerHla(char* buffer) { return Field(buffer, &admVars::serverHlAddress); }

char* admGetServerLla(char* buffer) { return Field(buffer, &admVars::serverLlAddress); }

int admSrvpasswordSet() {
  admVars* vars = admGetVars();
  if (vars == nullptr) return 0;
  pkAcquireMutex(&vars->mutex);
  int set = vars->serverPasswordLength > 0 ? 1 : 0;
  pkReleaseMutex(&vars->mutex);
  return set;
}

int admGetSrvpassword(char* buffer) {
  if (buffer == nullptr) return 14;
  buffer[0] = '\0';
  admVars* vars = admGetVars();
  if (vars == nullptr) return 14;
  pkAcquireMutex(&vars->mutex);
  int rc = vars->serverPasswordLength > 0 ? 0 : 14;
  if (rc == 0) std::memcpy(buffer, vars->serverPassword, sizeof vars->serverPassword);
  pkReleaseMutex(&vars->mutex);
  return rc;
}

int admSaveServerIdentity(AdmServerIdentity* copy) {
  if (copy == nullptr) return 14;
  std::memset(copy, 0, sizeof *copy);
  admVars* vars = admGetVars();
  if (vars == nullptr) return 14;
  pkAcquireMutex(&vars->mutex);
  StrCopyCut(copy->name, sizeof copy->name, vars->serverName);
  std::memcpy(copy->password, vars->serverPassword, sizeof copy->password);
  copy->passwordLength = vars->serverPasswordLength;
  StrCopyCut(copy->hlAddress, sizeof copy->hlAddress, vars->serverHlAddress);
  StrCopyCut(copy->llAddress, sizeof copy->llAddress, vars->serverLlAddress);
  pkReleaseMutex(&vars->mutex);
  return 0;
}

void admRestoreServerIdentity(AdmServerIdentity* copy) {
  if (copy == nullptr) return;
  admVars* vars = admGetVars();
  if (vars != nullptr) {
    pkAcquireMutex(&vars->mutex);
    StrCopyCut(vars->serverName, sizeof vars->serverName, copy->name);
    pkWipe(vars->serverPassword, sizeof vars->serverPassword);
    std::memcpy(vars->serverPassword, copy->password, sizeof copy->password);
    vars->serverPasswordLength = copy->passwordLength;
    StrCopyCut(vars->serverHlAddress, sizeof vars->serverHlAddress, copy->hlAddress);
    StrCopyCut(vars->serverLlAddress, sizeof vars->serverLlAddress, copy->llAddress);
    pkReleaseMutex(&vars->mutex);
  }
  admWipeServerIdentity(copy);
}

void admWipeServerIdentity(AdmServerIdentity* copy) {
  if (copy != nullptr) pkWipe(copy, sizeof *copy);
}

void admLoadServerIdentity(admVars* vars, const ColumnVector* row) {
  if (vars == nullptr || row == nullptr || !pkIsServerRole()) return;
  char name[ADM_NAME_SIZE];
  char hla[ADM_NAME_SIZE];
  char lla[kMaxLla + 1];
  tbTextColumn(row[kNameColumn], name, sizeof name);
  tbTextColumn(row[kHlaColumn], hla, sizeof hla);
  tbTextColumn(row[kLlaColumn], lla, sizeof lla);
  char clear[kMaxPassword + 1] = {0};
  const ColumnVector& stored = row[kPasswordColumn];
  bool hasPassword = false;
  if (stored.type == TB_COL_STRING && stored.pointer != nullptr && stored.value > 0 &&
      stored.value <= static_cast<uint32_t>(kMaxPassword)) {
    uint32_t key = 0;
    AdmServerGetEncryptionKey(name[0] != '\0' ? name : vars->serverName, &key);
    hasPassword = AdmEncryptPassword(key, static_cast<const unsigned char*>(stored.pointer),
                                     static_cast<int>(stored.value), 1, reinterpret_cast<unsigned char*>(clear)) == 0;
    clear[stored.value] = '\0';
  }
  pkAcquireMutex(&vars->mutex);
  if (name[0] != '\0') StrCopyCut(vars->serverName, sizeof vars->serverName, name);
  if (hasPassword) {
    pkWipe(vars->serverPassword, sizeof vars->serverPassword);
    StrCopyCut(vars->serverPassword, sizeof vars->serverPassword, clear);
    vars->serverPasswordLength = static_cast<int32_t>(std::strlen(clear));
  }
  if (hla[0] != '\0') StrCopyCut(vars->serverHlAddress, sizeof vars->serverHlAddress, hla);
  if (lla[0] != '\0') StrCopyCut(vars->serverLlAddress, sizeof vars->serverLlAddress, lla);
  pkReleaseMutex(&vars->mutex);
  pkWipe(clear, sizeof clear);
}
