// DEFINE, UPDATE, DELETE and QUERY DEVCLASS, BACKUP DEVCONFIG and VARY
// ONLINE and OFFLINE. The handlers check authority, the class or volume name
// and the positional shape; the device layer parses the class keywords and
// lists the classes; the storage services store the classes, write the
// device configuration files and vary the volumes. See stgadmin/README.md.
#include <cstring>
#include <string>
#include <functional>
#include <vector>

#include "contract/adm.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

constexpr int kParserStop = 12;
constexpr int kParserNoMemory = 20;
constexpr int kCodeNotUsed = 18;  // the CommandRCTable row "not used"
constexpr size_t kValueBlock = static_cast<size_t>(PVR_ATTRIB_ITEMS) * PVR_ATTRIB_VALUE_SIZE;

// The attribute list and its 128 KB value block, freed on every path.
struct AttribList {
  unsigned char* block = nullptr;
  DevClassAttrib items[PVR_ATTRIB_ITEMS] = {};
  bool Allocate() {
    block = static_cast<unsigned char*>(PK_ALLOC(kValueBlock));
    if (block == nullptr) return false;
    std::memset(block, 0, kValueBlock);
    for (int i = 0; i < PVR_ATTRIB_ITEMS; ++i) {
      items[i].index = -1;
      items[i].length = 0;
      items[i].value = block + static_cast<size_t>(i) * PVR_ATTRIB_VALUE_SIZE;
    }
    return true;
  }
  ~AttribList() {
    if (block != nullptr) PK_FREE(block);
  }
};

// The class name of token 3, upper-cased: RC_OK, or the refusal's code.
int ClassName(admCmdDesc* command, std::string* name) {
  if (command->positionalCount < 3) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  *name = Upper(std::string(command->tokens[2]));
  return RC_OK;
}

// The start of DEFINE and UPDATE DEVCLASS: storage authority, then the
// class name of token 3 and no further positional token (2023): RC_OK, or
// the refusal's code.
int ClassCommandName(admCmdDesc* command, std::string* name) {
  int rc = Authority(command, AuthStorage(command, nullptr));
  if (rc != RC_OK) return rc;
  if ((rc = ClassName(command, name)) != RC_OK) return rc;
  if (command->positionalCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

int CheckClassName(admCmdDesc* command, const std::string& name) {
  if (ValidName(name.c_str())) return RC_OK;
  Say(command, 2343, name.c_str());
  return RC_SYNTAX;
}

int ParserResult(admCmdDesc* command, int rc) {
  if (rc == kParserStop) return RC_SYNTAX;
  if (rc == kParserNoMemory) return RC_NOMEMORY;
  Say(command, 2032);
  return RC_ERROR;
}

}  // namespace

// Completes a shared FILE class (its library and drives) once the storage
// services stored or updated it: 0, or the code already reported.
namespace stg {
int AdditionalDefines(admCmdDesc* command, int32_t classId, const char* className, void* deviceClass);
int AdditionalUpdates(admCmdDesc* command, int32_t classId, const char* className, void* deviceClass);
}  // namespace stg

namespace {

// A class defined or updated: the definitions that go with it (`more`), then
// the message `done` and the device configuration to be written again.
int ClassChanged(admCmdDesc* command, int (*more)(admCmdDesc*, int32_t, const char*, void*), int32_t classId,
                 const std::string& name, void* deviceClass, int done) {
  int rc = more(command, classId, name.c_str(), deviceClass);
  if (rc != 0) return rc;
  outTextf(command->outputStream, done, name.c_str());
  command->refreshDevconfig = 1;
  return RC_OK;
}

}  // namespace

int AdmDefineDevClass(admCmdDesc* command) {
  std::string name;
  int rc = ClassCommandName(command, &name);
  if (rc != RC_OK) return rc;
  if ((rc = CheckClassName(command, name)) != RC_OK) return rc;
  AttribList list;
  if (!list.Allocate()) return RC_NOMEMORY;
  int32_t classId = 0;
  rc = ssAssignClassId(&classId);
  if (rc == SS_LOG_FULL || rc == SS_DB_FULL) return CommonResult(command, rc);
  if (rc != 0) return CommonResult(command, -1);
  int count = 0, spare = 0;
  rc = pvrParseDefineDevClass(command, classId, list.items, PVR_ATTRIB_ITEMS, &count, &spare);
  if (rc != 0) return ParserResult(command, rc);
  void* deviceClass = nullptr;
  rc = ssDefineDevClass(command->transaction, command->adminName, name.c_str(), classId, list.items, count,
                        &deviceClass);
  if (rc == 0) return ClassChanged(command, AdditionalDefines, classId, name, deviceClass, 2203);
  if (rc == SS_CLASS_EXISTS) {
    Say(command, 2350, name.c_str());
    return RC_EXISTS;
  }
  return CommonResult(command, rc);
}

int AdmUpdateDevClass(admCmdDesc* command) {
  std::string name;
  int rc = ClassCommandName(command, &name);
  if (rc != RC_OK) return rc;
  // The predefined random-access class is never changed; refused before
  // anything is looked up.
  if (name == "DISK") {
    Say(command, 2353, name.c_str());
    return kCodeNotUsed;
  }
  if ((rc = CheckClassName(command, name)) != RC_OK) return rc;
  if (command->tokenCount <= command->firstKeyword) {
    Say(command, 2031);
    return RC_SYNTAX;
  }
  AttribList list;
  if (!list.Allocate()) return RC_NOMEMORY;
  int32_t classId = 0;
  rc = ssGetClassId(command->transaction, name.c_str(), &classId, sixLock);
  if (rc == SS_NOT_FOUND) {
    Say(command, 2351, name.c_str());
    return RC_NOTFOUND;
  }
  if (rc == SS_LOCK_REFUSED) return CommonResult(command, rc);
  if (rc != 0) return CommonResult(command, -1);
  int count = 0, spare = 0;
  rc = pvrParseUpdateDevClass(command, classId, list.items, PVR_ATTRIB_ITEMS, &count, &spare);
  if (rc != 0) return ParserResult(command, rc);
  void* deviceClass = nullptr;
  rc = ssUpdateDevClass(command->transaction, command->adminName, name.c_str(), list.items, count, &deviceClass);
  if (rc == 0) return ClassChanged(command, AdditionalUpdates, classId, name, deviceClass, 2205);
  if (rc == SS_NOT_FOUND) {
    Say(command, 2351, name.c_str());
    return RC_NOTFOUND;
  }
  if (rc == SS_NOT_UPDATABLE) {
    Say(command, 2353, name.c_str());
    return kCodeNotUsed;
  }
  return CommonResult(command, rc);
}

int AdmDeleteDevClass(admCmdDesc* command) {
  int rc = Authority(command, AuthStorage(command, nullptr));
  if (rc != RC_OK) return rc;
  std::string name;
  if ((rc = ClassName(command, &name)) != RC_OK) return rc;
  if (command->tokenCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  if ((rc = CheckClassName(command, name)) != RC_OK) return rc;
  rc = ssDeleteDevClass(command->transaction, name.c_str());
  switch (rc) {
    case 0:
      outTextf(command->outputStream, 2204, name.c_str());
      command->refreshDevconfig = 1;
      return RC_OK;
    case SS_NOT_FOUND:
      Say(command, 2351, name.c_str());
      return RC_NOTFOUND;
    case SS_NOT_DELETABLE:
      Say(command, 2352, name.c_str());
      return kCodeNotUsed;
    case SS_IN_USE:
    case 107:
      Say(command, 2354, name.c_str());
      return RC_ISREFERENCED;
    default:
      return CommonResult(command, rc);
  }
}

int AdmQueryDevClass(admCmdDesc* command) {
  // Keywords are matched upper-cased, as in every command of this folder.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) Upper(command->tokens[i]);
  return pvrQueryDevClass(command);
}

int AdmBackupDevconfig(admCmdDesc* command) {
  int rc = BackupFileOperands(command);
  if (rc != RC_OK) return rc;
  const char* fileNames = nullptr;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    if (!Is(keyword, "FILENAMES", 1) || command->values[i] == nullptr) return BadParameter(command, keyword);
    fileNames = command->values[i];
  }
  if (fileNames != nullptr) {
    const ServerOptions* options = optServerOptions();
    if (options == nullptr || options->reqSysAuthOutFile != 0) {
      rc = Authority(command, admAuthSystem(command));
      if (rc != RC_OK) return rc;
    }
  }
  if (command->prompt != 0) return RC_PROMPTED;
  if (fileNames == nullptr) {
    rc = ssRefreshDevconfigFiles(command->transaction);
    switch (rc) {
      case 0: Say(command, 2394); return RC_OK;
      case 269: Say(command, 2395); return RC_SYNTAX;
      case 270:
      case 271: Say(command, 2396); return RC_ERROR;
      default: Say(command, 2397); return RC_ERROR;
    }
  }
  // Every file named is written, also after one has failed.
  std::string list = fileNames;
  std::vector<char> item(list.size() + 1);
  char* cursor = list.data();
  int result = RC_OK;
  while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
    if (item[0] == '\0') continue;
    uint64_t bytes = 0;
    rc = ssWriteDevconfig(command->transaction, item.data(), "w", &bytes);
    if (rc == 0) {
      Say(command, 2393, item.data());
      continue;
    }
    Say(command, rc == 270 || rc == 271 ? 2391 : 2392, item.data());
    result = RC_ERROR;
  }
  return result;
}

namespace {

// The keywords of VARY: *wait 1 for WAIT=YES; RC_OK or the refusal's code.
int VaryKeywords(admCmdDesc* command, int* wait) {
  *wait = 0;
  if (command->tokenCount > 4) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  if (command->positionalCount < 3) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (std::strlen(command->tokens[2]) > 4096) {
    Say(command, 2345, command->tokens[2]);
    return RC_SYNTAX;
  }
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = Upper(command->values[i]);
    if (!Is(keyword, "FOREGROUND", 2) && !Is(keyword, "WAIT", 1)) return BadParameter(command, keyword);
    if (value == nullptr) return BadParameter(command, keyword);
    if (Is(value, "YES", 1)) *wait = 1;
    else if (Is(value, "NO", 1)) *wait = 0;
    else return BadParameter(command, value);
  }
  if (*wait != 0 && std::strcmp(command->adminName, "SERVER_CONSOLE") == 0) {
    Say(command, 2043);
    return RC_SYNTAX;
  }
  return RC_OK;
}

int VaryNotAvailable(admCmdDesc* command, int result, const char* fullName) {
  switch (result) {
    case 148: Say(command, 2404, fullName); return RC_NOTAVAILABLE;
    case 157: Say(command, 2410, fullName); return RC_NOTAVAILABLE;
    case 163: Say(command, 2424, fullName); return RC_NOTAVAILABLE;
    default: return -1;
  }
}

}  // namespace

// The volume of VARY ONLINE or VARY OFFLINE as entered and as the storage
// service names it, and what the vary told.
struct Varied {
  int wait = 0;
  int32_t kind = 0;
  const char* entered = nullptr;
  std::vector<char> fullName = std::vector<char>(SS_QUERY_VOL_NAME_SIZE, '\0');
  const char* Full() const { return fullName[0] != '\0' ? fullName.data() : entered; }
};

// Operator authority and the keywords, then `vary` with the stream while
// the command waits: true and the vary's result in *rc; false when the
// command ends before, with its code in *rc.
static bool VaryVolume(admCmdDesc* command, Varied* v, const std::function<int(OutputStream* out)>& vary, int* rc) {
  *rc = Authority(command, admAuthOperator(command));
  if (*rc == RC_OK) *rc = VaryKeywords(command, &v->wait);
  if (*rc != RC_OK) return false;
  v->entered = command->tokens[2];
  *rc = vary(v->wait != 0 ? command->outputStream : nullptr);
  return true;
}

int AdmVaryOn(admCmdDesc* command) {
  Varied v;
  int32_t processNumber = 0;
  int rc = 0;
  if (!VaryVolume(
          command, &v,
          [&](OutputStream* out) { return ssVaryOnline(v.entered, v.fullName.data(), &v.kind, &processNumber, out); },
          &rc))
    return rc;
  if (rc == 0) {
    if (v.wait != 0) return RC_OK;
    if (v.kind == 1) outTextf(command->outputStream, 2246, v.Full(), static_cast<int>(processNumber));
    else if (v.kind == 2) outTextf(command->outputStream, 2266, v.Full(), static_cast<int>(processNumber));
    else outTextf(command->outputStream, 2210, v.Full(), 0);
    return RC_OK;
  }
  switch (rc) {
    case 140: Say(command, 2345, v.entered); return RC_SYNTAX;
    case 145: Say(command, 2422, v.Full()); return RC_NOTFOUND;
    case 150: Say(command, 2402, v.Full()); return RC_EXISTS;
    case 191: Say(command, 2433, v.Full()); return RC_NOTAVAILABLE;
    case 192: Say(command, 2444, v.Full()); return RC_NOTAVAILABLE;
    default: break;
  }
  int code = VaryNotAvailable(command, rc, v.Full());
  if (code >= 0) return code;
  return CommonResult(command, rc);
}

int AdmVaryOff(admCmdDesc* command) {
  Varied v;
  int rc = 0;
  if (!VaryVolume(
          command, &v, [&](OutputStream* out) { return ssVaryOffline(v.entered, v.fullName.data(), &v.kind, out); },
          &rc))
    return rc;
  if (rc == 0) {
    if (v.wait != 0) return RC_OK;
    outTextf(command->outputStream, v.kind == 1 ? 2247 : v.kind == 2 ? 2267 : 2211, v.Full());
    return RC_OK;
  }
  switch (rc) {
    case 140: Say(command, 2345, v.entered); return RC_SYNTAX;
    case 145: Say(command, 2422, v.Full()); return RC_NOTFOUND;
    case 151: Say(command, 2403, v.Full()); return RC_NOTFOUND;
    case 189: Say(command, v.kind == 1 ? 2439 : 2450, v.Full()); return kCodeNotUsed;
    case 190: Say(command, v.kind == 1 ? 2440 : 2451, v.Full()); return kCodeNotUsed;
    case 191: Say(command, 2433); return RC_NOTAVAILABLE;
    case 192: Say(command, 2444); return RC_NOTAVAILABLE;
    case SS_LOG_FULL:
    case SS_DB_FULL:
    case SS_NO_THREAD: return CommonResult(command, -1);
    default: return CommonResult(command, rc);
  }
}
