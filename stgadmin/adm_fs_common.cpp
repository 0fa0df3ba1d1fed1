// The naming of file spaces shared by the file space, occupancy and
// volume-usage commands (see adm_fs_int.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "stgadmin/adm_fs_int.h"
#include "stgadmin/stgadm_int.h"

namespace stg {

bool ParseNameType(const char* value, int* type) {
  if (Is(value, "SERVER", 6)) *type = kNameServer;
  else if (Is(value, "UNICODE", 3)) *type = kNameUnicode;
  else if (Is(value, "FSID", 4)) *type = kNameFsid;
  else return false;
  return true;
}

bool ParseCodeType(const char* value, int* type) {
  if (Is(value, "UNICODE", 3)) *type = kCodeUnicode;
  else if (Is(value, "NONUNICODE", 6)) *type = kCodeNonUnicode;
  else if (Is(value, "BOTH", 4)) *type = kCodeBoth;
  else return false;
  return true;
}

int FsTypeKeyword(admCmdDesc* command, const char* keyword, const std::string& value, bool nameAllowed,
                  bool codeAllowed, int* nameType, int* codeType, bool* codeGiven) {
  if (Is(keyword, "NAMETYPE", 5)) {
    if (!nameAllowed) return BadParameter(command, keyword);
    if (!ParseNameType(value.c_str(), nameType)) return BadParameter(command, value.c_str());
    return RC_OK;
  }
  if (Is(keyword, "CODETYPE", 5)) {
    if (!codeAllowed) return BadParameter(command, keyword);
    if (!ParseCodeType(value.c_str(), codeType)) return BadParameter(command, value.c_str());
    *codeGiven = true;
    return RC_OK;
  }
  return BadParameter(command, keyword);
}

int FinishFsPattern(admCmdDesc* command, const char* commandText, const std::string& typed, int nameType,
                    int codeType, bool codeGiven, bool* hasFs, std::string* pattern, int32_t* fsId) {
  if (!*hasFs && codeGiven) {
    *hasFs = true;
    *pattern = std::string(1, WILDCARD_MATCH_ANY);
  }
  if (nameType == kNameUnicode) {
    std::string tagged;
    if (!ToTaggedUtf8(*pattern, &tagged)) {
      outMsgf(2018, commandText, "NAMETYPE", typed.c_str());
      return RC_ERROR;
    }
    *pattern = tagged;
  } else if (nameType == kNameFsid) {
    if (!ParseFsId(typed.c_str(), fsId)) return BadParameter(command, typed.c_str());
  }
  if (*hasFs && IsMatchAny(*pattern) && codeType != kCodeNonUnicode)
    pattern->append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  return RC_OK;
}

bool FsTagged(const std::string& name) { return psHasUnicodeTag(name.data(), static_cast<int>(name.size())); }

bool ToTaggedUtf8(const std::string& local, std::string* tagged) {
  char converted[1025 + 1];
  int n = 0;
  if (psConvertStr(local.data(), static_cast<int>(local.size()), PS_CP_LOCAL, converted, 1025, &n, PS_CP_UTF8) !=
          PS_OK ||
      n < 0 || n > 1025)
    return false;
  tagged->assign(converted, static_cast<size_t>(n));
  tagged->append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  return true;
}

std::string FsShown(const std::string& stored) {
  if (!FsTagged(stored)) return stored;
  char converted[1024 + 1];
  int n = 0;
  if (psConvertStr(stored.data(), static_cast<int>(stored.size()) - UNICODE_TAG_LENGTH, PS_CP_UTF8, converted,
                   sizeof converted, &n, PS_CP_LOCAL) != PS_OK ||
      n <= 0)
    return std::string();
  return std::string(converted, static_cast<size_t>(n));
}

std::string FsHex(const std::string& stored) {
  static const char kDigits[] = "0123456789ABCDEF";
  size_t length = FsTagged(stored) ? stored.size() - UNICODE_TAG_LENGTH : stored.size();
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(stored[i]);
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Encoded(const std::string& text) {
  std::string pattern = text;
  if (!pattern.empty()) EncodePattern(pattern.data(), static_cast<int>(pattern.size()));
  return pattern;
}

bool IsMatchAny(const std::string& pattern) { return pattern.size() == 1 && pattern[0] == WILDCARD_MATCH_ANY; }

bool ParseFsId(const char* text, int32_t* fsId) {
  if (text == nullptr || !IsNumericStr(text) || std::strlen(text) > 10) return false;
  long long v = std::strtoll(text, nullptr, 10);
  if (v > 0x7FFFFFFF) return false;
  *fsId = static_cast<int32_t>(v);
  return true;
}

int32_t BackupKey(int32_t fsId) { return fsId > kMaxClusterFsId ? 0 : fsId; }
int32_t ArchiveKey(int32_t fsId) { return fsId > kMaxClusterFsId ? 0 : (fsId | 0x40000000); }
int32_t SpaceMgKey(int32_t fsId) { return fsId > kMaxClusterFsId ? 0 : -fsId; }

CommandTxn::CommandTxn(admCmdDesc* command) {
  if (command->transaction != nullptr) {
    txn_ = command->transaction;
    return;
  }
  if (tmBegin(&txn_) == 0) own_ = true;
  else txn_ = nullptr;
}

int CommandTxn::Ready(admCmdDesc* command) const {
  if (txn_ != nullptr) return RC_OK;
  Say(command, 2032);
  return RC_ERROR;
}

CommandTxn::~CommandTxn() {
  if (!own_ || txn_ == nullptr) return;
  if (failed_) tmAbort(txn_);
  else tmEnd(txn_);
}

int LockNodeFacts(admCmdDesc* command, tmTxnDesc* txn, const char* nodeName, NodeFacts* facts) {
  if (AdmLockNode(txn, nodeName, sLock) != 0) {
    Say(command, 2033);
    return RC_NOLOCK;
  }
  int rc = admGetNodeAttrs(txn, nodeName, &facts->attributes);
  if (rc == 1) {
    Say(command, 2146, nodeName);
    return RC_NOTFOUND;
  }
  if (rc != 0 || admGetNodeIdForNodeName(txn, nodeName, &facts->nodeId) != 0 ||
      admNodeIsServer(txn, facts->nodeId, &facts->isServer) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

int MatchedNodes(tmTxnDesc* txn, const char* pattern, std::vector<std::string>* nodes) {
  slist names = nullptr;
  int rc = admMatchNodeNames(txn, pattern, &names);
  if (rc != 0) {
    if (names != nullptr) PK_FREE(names);
    return rc;
  }
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) nodes->push_back(names[i]);
  if (names != nullptr) PK_FREE(names);
  std::sort(nodes->begin(), nodes->end());
  return 0;
}

}  // namespace stg
