// Server definitions: the in-memory server list of the storage agent, the
// stored-password form (key number, cipher, hexadecimal with a marker byte),
// the DEFINE SERVER lines of the device configuration file, the
// SETSTORAGESERVER mode and the validation-key setting. Outbound sessions
// (session/outbound.cpp) read the list. See session/README.md, "Server
// definitions".
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "session/server_defs_int.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"

namespace {

constexpr unsigned char kPasswordMarker = 0x18;
constexpr int kMaxStoredBytes = 1 + ADM_SRV_PASSWORD_SIZE + 8;

// Definitions are linked in at the head once fully filled and never removed,
// so readers walk the chain without a lock; additions are serialised here.
std::atomic<admServerAttributes*> listHead{nullptr};
std::mutex addMutex;
int32_t lastId = 0;

// Open-server references: name and count.
struct OpenRef {
  OpenRef* next;
  char name[ADM_SRV_NAME_SIZE];
  int32_t count;
};
std::mutex refMutex;
OpenRef* openRefs = nullptr;

// The validation key setting. Its default is written in session/README.md.
std::mutex keyMutex;
char validationKeySetting[ADM_SERVER_KEY_LENGTH + 1] = "ZOZSRVVALKEY01";

admServerAttributes* FindServerIn(const char* name) {
  if (name == nullptr) return nullptr;
  for (admServerAttributes* s = listHead.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (std::strcmp(s->serverName, name) == 0) return s;
  }
  return nullptr;
}

void LinkServer(admServerAttributes* s) {
  std::lock_guard<std::mutex> guard(addMutex);
  s->id = (lastId == 0) ? ADM_SRV_FIRST_ID : lastId + 1;
  lastId = s->id;
  s->next = listHead.load(std::memory_order_relaxed);
  listHead.store(s, std::memory_order_release);
}

using srvdef::FindServer;
using srvdef::IsPasswordText;

// The stored form of a password: enciphered with the key number of `name`,
// preceded by the marker and written as hexadecimal. 0, or -1.
int StoredForm(const char* name, const char* password, std::string* out) {
  uint32_t key = 0;
  AdmServerGetEncryptionKey(name, &key);
  int length = static_cast<int>(std::strlen(password));
  unsigned char bytes[kMaxStoredBytes];
  bytes[0] = kPasswordMarker;
  if (AdmEncryptPassword(key, reinterpret_cast<const unsigned char*>(password), length, 0, bytes + 1) != 0)
    return -1;
  char hex[2 * kMaxStoredBytes + 1];
  ConvertToHex(bytes, length + 1, hex);
  out->assign(hex);
  pkWipe(bytes, sizeof bytes);
  return 0;
}

// A password from a configuration line: the stored form (hexadecimal that
// begins with the marker) is deciphered, any other text is the password.
// 0, or 14 when deciphering fails.
int DecodePassword(const char* name, const char* text, char* out, size_t outSize) {
  unsigned char bytes[kMaxStoredBytes];
  int n = -1;
  if (std::strlen(text) <= 2 * sizeof bytes) n = ConvertFromHex(text, bytes, sizeof bytes);
  if (n >= 1 && bytes[0] == kPasswordMarker) {
    uint32_t key = 0;
    AdmServerGetEncryptionKey(name, &key);
    unsigned char clear[kMaxStoredBytes];
    if (n - 1 >= static_cast<int>(outSize) || AdmEncryptPassword(key, bytes + 1, n - 1, 1, clear) != 0) {
      pkWipe(bytes, sizeof bytes);
      return 14;
    }
    std::memcpy(out, clear, n - 1);
    out[n - 1] = '\0';
    pkWipe(clear, sizeof clear);
  } else {
    StrCopyCut(out, outSize, text);
  }
  pkWipe(bytes, sizeof bytes);
  return 0;
}

// Message 2022 to the command's stream, else to the console.
void MissingParm(admCmdDesc* command) {
  if (command != nullptr && command->outputStream != nullptr)
    outTextMsgf(command->outputStream, 2022, "DEFINE SERVER");
  else
    outMsgf(2022, "DEFINE SERVER");
}

struct ServerLine {
  const char* name = nullptr;
  const char* password = nullptr;
  const char* hlAddress = nullptr;
  const char* llAddress = nullptr;
  const char* nodeName = nullptr;
  const char* serverPassword = nullptr;
  const char* delGrace = nullptr;
  int crossDefine = 0;
};

// Splits a DEFINE SERVER line; false for a word that is no keyword=value of
// the command or a missing server name.
bool SplitServerLine(char** tokens, char** values, int count, ServerLine* line) {
  int i = 0;
  if (i < count && Abbrev(tokens[i], "DEFINE", 3)) ++i;
  if (i < count && Abbrev(tokens[i], "SERVER", 3)) ++i;
  if (i >= count || values[i] != nullptr) return false;
  line->name = tokens[i++];
  for (; i < count; ++i) {
    const char* k = tokens[i];
    const char* v = values[i];
    if (v == nullptr) return false;
    if (Abbrev(k, "SERVERPASSWORD", 8)) line->serverPassword = v;
    else if (Abbrev(k, "PASSWORD", 2)) line->password = v;
    else if (Abbrev(k, "HLADDRESS", 3)) line->hlAddress = v;
    else if (Abbrev(k, "LLADDRESS", 3)) line->llAddress = v;
    else if (Abbrev(k, "NODENAME", 5)) line->nodeName = v;
    else if (Abbrev(k, "DELGRACEPERIOD", 4)) line->delGrace = v;
    else if (Abbrev(k, "CROSSDEFINE", 6)) line->crossDefine = Abbrev(v, "YES", 1);
    else if (Abbrev(k, "COMMMETHOD", 4) || Abbrev(k, "URL", 3) || Abbrev(k, "DESCRIPTION", 4) ||
             Abbrev(k, "FILEAXSSIZE", 5) || Abbrev(k, "FORCESYNC", 5) || Abbrev(k, "VALIDATEPROTOCOL", 4)) {
      // Kept by the server role only.
    } else {
      return false;
    }
  }
  return true;
}

// The messages of the SETSTORAGESERVER mode.
void CmdErrMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CmdErrMsg(const char* format, ...) {
  char text[OUT_MAX_MESSAGE + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  outPrintf(nullptr, "SETSTORAGESERVER: %s", text);
}

// Opens `path` for appending; a new file gets mode 0600. A file of passwords
// (`secret`) that others may read draws a warning.
FILE* OpenForAppend(const char* path, bool secret) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (secret && fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) outMsgf(1443, path);
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) close(fd);
  return file;
}

bool WriteAll(FILE* file, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return false;
  return std::fflush(file) == 0;
}

}  // namespace

namespace srvdef {

admServerAttributes* FindServer(const char* name) { return FindServerIn(name); }

bool LinkServerIfAbsent(admServerAttributes* server) {
  std::lock_guard<std::mutex> guard(addMutex);
  if (FindServerIn(server->serverName) != nullptr) return false;
  server->id = (lastId == 0) ? ADM_SRV_FIRST_ID : lastId + 1;
  lastId = server->id;
  server->next = listHead.load(std::memory_order_relaxed);
  listHead.store(server, std::memory_order_release);
  return true;
}

std::string HexOfStored(const unsigned char* enciphered, int length) {
  std::string bytes(1, static_cast<char>(kPasswordMarker));
  bytes.append(reinterpret_cast<const char*>(enciphered), static_cast<size_t>(length));
  std::string hex(2 * bytes.size() + 1, '\0');
  ConvertToHex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), hex.data());
  hex.resize(2 * bytes.size());
  pkWipe(bytes.data(), bytes.size());
  return hex;
}

int CipherForName(const char* name, const unsigned char* in, int length, int direction, unsigned char* out) {
  uint32_t key = 0;
  AdmServerGetEncryptionKey(name, &key);
  return AdmEncryptPassword(key, in, length, direction, out);
}

bool IsPasswordText(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '+'))
      return false;
  }
  return true;
}

void LockList() { addMutex.lock(); }
void UnlockList() { addMutex.unlock(); }

}  // namespace srvdef

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

int sm::impl::admIsServerNameText(const char* text) { return IsPasswordText(text) ? 1 : 0; }

int sm::impl::AdmServerGetEncryptionKey(const char* name, uint32_t* keyNumber) {
  uint32_t sum = 0;
  size_t length = name != nullptr ? std::strlen(name) : 0;
  for (size_t i = (length % 2 == 0) ? 0 : 1; i < length; i += 2) sum += static_cast<unsigned char>(name[i]);
  if (keyNumber != nullptr) *keyNumber = sum;
  return 0;
}

int admSetServerValidationKey(const char* key) {
  if (key == nullptr || std::strlen(key) != ADM_SERVER_KEY_LENGTH) return -1;
  std::lock_guard<std::mutex> guard(keyMutex);
  std::memcpy(validationKeySetting, key, ADM_SERVER_KEY_LENGTH + 1);
  return 0;
}

int admGenerateServerKey(const char*, char* key, int32_t* length) {
  std::lock_guard<std::mutex> guard(keyMutex);
  if (key != nullptr) std::memcpy(key, validationKeySetting, ADM_SERVER_KEY_LENGTH + 1);
  if (length != nullptr) *length = ADM_SERVER_KEY_LENGTH;
  return 0;
}

// ---------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------

const admServerAttributes* sm::impl::admServerListHead() { return listHead.load(std::memory_order_acquire); }

void sm::impl::admServerListTruncate(const admServerAttributes* mark) {
  std::lock_guard<std::mutex> guard(addMutex);
  admServerAttributes* s = listHead.load(std::memory_order_relaxed);
  while (s != nullptr && s != mark) {
    admServerAttributes* next = s->next;
    pkWipe(s, sizeof *s);
    PK_FREE(s);
    s = next;
  }
  listHead.store(s, std::memory_order_release);
  lastId = s != nullptr ? s->id : 0;
}

void admServerListResetForTest() {
  std::lock_guard<std::mutex> guard(addMutex);
  admServerAttributes* s = listHead.exchange(nullptr);
  while (s != nullptr) {
    admServerAttributes* next = s->next;
    pkWipe(s, sizeof *s);
    PK_FREE(s);
    s = next;
  }
  lastId = 0;
  std::lock_guard<std::mutex> refs(refMutex);
  while (openRefs != nullptr) {
    OpenRef* next = openRefs->next;
    delete openRefs;
    openRefs = next;
  }
}

int sm::impl::admProcessServer(admCmdDesc* command, void*, void* context, int* rc) {
  int result = 3;
  auto done = [&](int code) {
    if (rc != nullptr) *rc = code;
    return code;
  };
  if (context == nullptr || command == nullptr || command->commandText == nullptr) {
    MissingParm(command);
    return done(3);
  }
  int32_t length = command->commandLength;
  std::string buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  int32_t count = 0;
  ServerLine line;
  int parsed = admParseCommand(command->commandText, length, buffer.data(), tokens, values, &count,
                               static_cast<int32_t>(buffer.size()));
  // Keywords, names and marks in upper case; addresses stay as written.
  for (int i = 0; parsed == 0 && i < count; ++i) {
    StrUpper(tokens[i]);
    if (values[i] != nullptr && (Abbrev(tokens[i], "NODENAME", 5) || Abbrev(tokens[i], "CROSSDEFINE", 6)))
      StrUpper(values[i]);
  }
  if (parsed != 0 || !SplitServerLine(tokens, values, count, &line) || line.hlAddress == nullptr ||
      line.llAddress == nullptr || (line.password == nullptr && line.serverPassword == nullptr) ||
      (line.crossDefine && line.serverPassword == nullptr) || (line.nodeName != nullptr && line.password == nullptr) ||
      std::strlen(line.name) >= ADM_SRV_NAME_SIZE || std::strlen(line.hlAddress) >= ADM_SRV_HLA_SIZE ||
      std::strlen(line.llAddress) >= ADM_SRV_LLA_SIZE ||
      (line.nodeName != nullptr && std::strlen(line.nodeName) >= ADM_SRV_NAME_SIZE)) {
    MissingParm(command);
    pkWipe(buffer.data(), buffer.size());
    return done(3);
  }
  char password[ADM_SRV_PASSWORD_SIZE + 8] = {0};
  char serverPassword[ADM_SRV_PASSWORD_SIZE + 8] = {0};
  const char* texts[2] = {line.password, line.serverPassword};
  char* targets[2] = {password, serverPassword};
  for (int i = 0; i < 2; ++i) {
    if (texts[i] == nullptr) continue;
    if (DecodePassword(line.name, texts[i], targets[i], sizeof password) != 0) {
      outPrintf(command->outputStream, "Error decrypting password.~");
      result = 14;
      break;
    }
    StrUpper(targets[i]);
    if (std::strlen(targets[i]) > 64 || !IsPasswordText(targets[i])) {
      // The refused password is never shown.
      if (command->outputStream != nullptr)
        outTextMsgf(command->outputStream, 2144, "DEFINE SERVER", "********");
      else
        outMsgf(2144, "DEFINE SERVER", "********");
      result = 3;
      break;
    }
    result = 0;
  }
  if (result != 0) {
    pkWipe(password, sizeof password);
    pkWipe(serverPassword, sizeof serverPassword);
    pkWipe(buffer.data(), buffer.size());
    return done(result);
  }
  auto* s = static_cast<admServerAttributes*>(PK_ALLOC(sizeof(admServerAttributes)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admServerAttributes", static_cast<int>(sizeof(admServerAttributes)));
    pkWipe(password, sizeof password);
    pkWipe(serverPassword, sizeof serverPassword);
    pkWipe(buffer.data(), buffer.size());
    return done(5);
  }
  std::memset(s, 0, sizeof *s);
  s->kind = 3;
  s->commMethod = 1;
  s->delGracePeriod = 5;
  if (line.delGrace != nullptr && IsNumericStr(line.delGrace) && std::strlen(line.delGrace) <= 4)
    s->delGracePeriod = std::atoi(line.delGrace);
  StrCopyCut(s->serverName, sizeof s->serverName, line.name);
  StrCopyCut(s->hlAddress, sizeof s->hlAddress, line.hlAddress);
  StrCopyCut(s->llAddress, sizeof s->llAddress, line.llAddress);
  StrCopyCut(s->nodeName, sizeof s->nodeName, line.nodeName);
  StrCopyCut(s->password, sizeof s->password, password);
  s->passwordLength = static_cast<int32_t>(std::strlen(s->password));
  StrCopyCut(s->serverPassword, sizeof s->serverPassword, serverPassword);
  s->serverPasswordLength = static_cast<int32_t>(std::strlen(s->serverPassword));
  s->hasServerPassword = s->serverPasswordLength > 0 ? 1 : 0;
  pkWipe(password, sizeof password);
  pkWipe(serverPassword, sizeof serverPassword);
  pkWipe(buffer.data(), buffer.size());
  LinkServer(s);
  TRACE(TR_CC, "ProcessServer: %s id %d HLA=%s LLA=%s.\n", s->serverName, static_cast<int>(s->id), s->hlAddress,
        s->llAddress);
  return done(0);
}

int sm::impl::admSetListedServerAddress(const char* serverName, const char* hlAddress, const char* llAddress) {
  admServerAttributes* s = FindServer(serverName);
  if (s == nullptr) return 26;
  std::lock_guard<std::mutex> guard(addMutex);
  if (hlAddress != nullptr && hlAddress[0] != '\0') StrCopyCut(s->hlAddress, sizeof s->hlAddress, hlAddress);
  if (llAddress != nullptr && llAddress[0] != '\0') StrCopyCut(s->llAddress, sizeof s->llAddress, llAddress);
  return 0;
}

int sm::impl::admOpenServer(const char* serverName, int32_t* id, char* password, int32_t* passwordLength,
                  admServerAttributes* copy) {
  // The definition as the catalogue holds it now (server role).
  srvdef::FreshenFromRows(serverName);
  admServerAttributes* s = FindServer(serverName);
  if (s == nullptr) return 26;
  // The addresses may change (admSetListedServerAddress): copied whole.
  std::unique_lock<std::mutex> addresses(addMutex);
  if (s->hlAddress[0] == '\0' || s->llAddress[0] == '\0') return 26;
  if (copy != nullptr) {
    std::memset(copy, 0, sizeof *copy);
    copy->kind = s->kind;
    copy->commMethod = s->commMethod;
    copy->hasServerPassword = s->hasServerPassword;
    copy->delGracePeriod = s->delGracePeriod;
    StrCopyCut(copy->hlAddress, sizeof copy->hlAddress, s->hlAddress);
    StrCopyCut(copy->llAddress, sizeof copy->llAddress, s->llAddress);
    StrCopyCut(copy->serverName, sizeof copy->serverName, s->serverName);
    StrCopyCut(copy->nodeName, sizeof copy->nodeName, s->nodeName);
    char own[ADM_CMD_NAME_SIZE] = {0};
    admGetServerName(own);
    StrCopyCut(copy->connectAsName, sizeof copy->connectAsName, own);
    std::memcpy(copy->password, s->password, sizeof copy->password);
    copy->passwordLength = s->passwordLength;
    copy->crcMode = 0;
    copy->id = s->id;
  }
  if (password != nullptr) std::memcpy(password, s->password, ADM_SRV_PASSWORD_SIZE);
  if (passwordLength != nullptr) *passwordLength = s->passwordLength;
  if (id != nullptr) *id = s->id;
  addresses.unlock();
  std::lock_guard<std::mutex> guard(refMutex);
  for (OpenRef* r = openRefs; r != nullptr; r = r->next) {
    if (std::strcmp(r->name, s->serverName) == 0) {
      ++r->count;
      return 0;
    }
  }
  auto* r = new (std::nothrow) OpenRef{openRefs, {0}, 1};
  if (r != nullptr) {
    StrCopyCut(r->name, sizeof r->name, s->serverName);
    openRefs = r;
  }
  return 0;
}

void sm::impl::admCloseServer(const char* serverName) {
  if (serverName == nullptr) return;
  std::lock_guard<std::mutex> guard(refMutex);
  for (OpenRef** p = &openRefs; *p != nullptr; p = &(*p)->next) {
    if (std::strcmp((*p)->name, serverName) == 0) {
      if (--(*p)->count <= 0) {
        OpenRef* gone = *p;
        *p = gone->next;
        delete gone;
      }
      return;
    }
  }
}

int sm::impl::admServerOpenCount(const char* serverName) {
  if (serverName == nullptr) return 0;
  std::lock_guard<std::mutex> guard(refMutex);
  for (OpenRef* r = openRefs; r != nullptr; r = r->next) {
    if (std::strcmp(r->name, serverName) == 0) return r->count;
  }
  return 0;
}

int sm::impl::admGetServerId(int32_t* id) {
  if (admGetVars() == nullptr) return 26;
  if (id != nullptr) *id = 0;
  return 0;
}

int admGetServerPW(const char* serverName, char* password, int32_t* length) {
  admServerAttributes* s = FindServer(serverName);
  // A definition read again from its rows is replaced under the mutex.
  std::lock_guard<std::mutex> guard(addMutex);
  if (password != nullptr) {
    if (s != nullptr) std::memcpy(password, s->serverPassword, ADM_SRV_PASSWORD_SIZE);
    else password[0] = '\0';
  }
  if (length != nullptr) *length = s != nullptr ? s->serverPasswordLength : 0;
  return 0;
}

int admGetServerKey(const char* serverName, char* key, int32_t* length) {
  admServerAttributes* s = FindServer(serverName);
  if (s == nullptr) return 14;
  std::lock_guard<std::mutex> guard(addMutex);
  int32_t n = s->keyLength;
  if (key != nullptr) {
    std::memcpy(key, s->validationKey, static_cast<size_t>(n));
    key[n] = '\0';
  }
  if (length != nullptr) *length = n;
  return 0;
}

int sm::impl::admUpdateServerKey(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length, int kind) {
  if (kind != 1 && kind != 2) return 0;
  admServerAttributes* s = FindServer(serverName);
  if (s == nullptr) return 14;
  if (key == nullptr || length < 0 || length >= ADM_SRV_PASSWORD_SIZE) return 14;
  // In the server role the key is kept in the definition's row, in the
  // caller's transaction, so that it outlives a restart.
  if (admStoreServerKey(transaction, serverName, key, length) != 0) return 14;
  std::lock_guard<std::mutex> guard(addMutex);
  pkWipe(s->validationKey, sizeof s->validationKey);
  std::memcpy(s->validationKey, key, static_cast<size_t>(length));
  s->keyLength = length;
  s->hasServerPassword = 0;
  return 0;
}

const char* sm::impl::admGetDbServerName() {
  // The SERVERNAME option (which SETSTORAGESERVER appends) names it.
  const ServerOptions* options = optServerOptions();
  return options != nullptr ? options->serverName : "";
}

// ---------------------------------------------------------------------------
// SETSTORAGESERVER
// ---------------------------------------------------------------------------

int admAppendServer(const char* serverName, const char* serverPassword, const char* hlAddress,
                    const char* llAddress, const char* myName, const char* myPassword, const char* myHlAddress) {
  std::string serverHex;
  std::string myHex;
  if (StoredForm(serverName, serverPassword, &serverHex) != 0 || StoredForm(myName, myPassword, &myHex) != 0) {
    CmdErrMsg("Error encrypting password.~");
    return 14;
  }
  ServerOptions* options = optServerOptions();
  slist files = options != nullptr ? options->devConfig : nullptr;
  if (files == nullptr || files[0] == nullptr) {
    outMsgf(1434);
    return 269;
  }
  outMsgf(1432);
  std::string lines = "SET STANAME " + std::string(myName) + "\nSET STAPASSWORD " + myHex + "\nSET STAHLADDRESS " +
                      myHlAddress + "\nDEFINE SERVER " + serverName + " HLADDRESS=" + hlAddress +
                      " LLADDRESS=" + llAddress + " SERVERPA=" + serverHex + "\n";
  for (int i = 0; files[i] != nullptr; ++i) {
    FILE* file = OpenForAppend(files[i], true);
    if (file == nullptr) {
      outMsgf(1436, files[i]);
      return 14;
    }
    bool written = WriteAll(file, lines);
    std::fclose(file);
    if (!written) {
      outMsgf(1435, files[i]);
      return 14;
    }
    outMsgf(1433, files[i]);
  }
  const char* optionFile = options->optionFilePath;
  FILE* file = OpenForAppend(optionFile, false);
  if (file == nullptr) {
    outMsgf(2058, "SETSTORAGEAGENT", optionFile);
    return 14;
  }
  bool written = WriteAll(file, "\nSERVERNAME " + std::string(serverName) + "\n");
  std::fclose(file);
  if (!written) {
    outMsgf(2059, "SETSTORAGEAGENT", optionFile);
    return 14;
  }
  outMsgf(2119, "SERVERNAME");
  return 0;
}

int admSetStorageServer(const char* text, int length) {
  struct Keyword {
    const char* name;
    int minimum;
    size_t maxLength;
    bool secret;
  };
  static const Keyword keywords[] = {
      {"MYNAME", 3, 64, false},          {"MYPASSWORD", 4, 64, true}, {"MYHLADDRESS", 5, 64, false},
      {"SERVERNAME", 7, 64, false},      {"HLADDRESS", 3, 64, false}, {"LLADDRESS", 3, 32, false},
      {"SERVERPASSWORD", 8, 64, true},
  };
  constexpr int kCount = sizeof keywords / sizeof keywords[0];
  if (text == nullptr) length = 0;
  std::string buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  int32_t count = 0;
  const char* found[kCount] = {nullptr};
  int parsed = admParseCommand(text != nullptr ? text : "", length, buffer.data(), tokens, values, &count,
                               static_cast<int32_t>(buffer.size()));
  bool failed = false;
  if (parsed == ADM_PARSE_MISSING_VALUE) {
    CmdErrMsg("Missing value for keyword parameter - %s.~", count > 0 ? StrUpper(tokens[count - 1]) : "");
    failed = true;
  } else if (parsed != 0) {
    CmdErrMsg("Missing closing quote character.~");
    failed = true;
  }
  for (int i = 0; !failed && i < count; ++i) {
    char* word = tokens[i];
    if (std::strcmp(word, "=") == 0) {
      CmdErrMsg("Keyword parameter character (=) may not be surrounded by blanks.~");
      failed = true;
      break;
    }
    if (word[0] == '=') {
      CmdErrMsg("Illegal use of keyword parameter character (=) - %s.~", word);
      failed = true;
      break;
    }
    StrUpper(word);
    int k = 0;
    while (values[i] != nullptr && k < kCount && !Abbrev(word, keywords[k].name, keywords[k].minimum)) ++k;
    if (values[i] == nullptr || k == kCount) {
      CmdErrMsg("Invalid parameter - %s.", word);
      failed = true;
      break;
    }
    StrUpper(values[i]);
    if (std::strlen(values[i]) > keywords[k].maxLength || !IsPasswordText(values[i])) {
      // A refused password is not shown.
      CmdErrMsg("Invalid %s - %s.~", keywords[k].name, keywords[k].secret ? "********" : values[i]);
      failed = true;
      break;
    }
    found[k] = values[i];
  }
  if (!failed) {
    static const char* const missing[kCount] = {
        "The MYNAME parameter must be specified.~",      "The MYPASSWORD parameter must be specified.~",
        "The MYHLADDRESS parameter must be specified.~", "The SERVERNAME parameter must be specified.",
        "The HLADDRESS parameter must be specified.",    "The LLADDRESS parameter must be specified.",
        "The SERVERPASSWORD parameter must be specified.",
    };
    // Reported in the order of the mode's documentation.
    static const int order[kCount] = {0, 1, 2, 3, 6, 4, 5};
    for (int j = 0; j < kCount; ++j) {
      if (found[order[j]] == nullptr) {
        CmdErrMsg("%s", missing[order[j]]);
        failed = true;
      }
    }
  }
  int result = 1;
  if (!failed) {
    int rc = admAppendServer(found[3], found[6], found[4], found[5], found[0], found[1], found[2]);
    if (rc == 0) {
      outMsgf(467);
      result = 0;
    } else {
      outMsgf(466);
    }
  }
  pkWipe(buffer.data(), buffer.size());
  return result;
}
