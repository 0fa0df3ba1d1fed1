// Helpers of the file space, occupancy and volume-usage commands of this
// folder: the three ways of naming a file space, the selection by Unicode-ness,
// the command's transaction and the node look-ups they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "identity/ident.h"

struct admCmdDesc;
struct tmTxnDesc;

namespace stg {

// NAMETYPE values.
constexpr int kNameServer = 0;
constexpr int kNameUnicode = 1;
constexpr int kNameFsid = 2;
// CODETYPE values.
constexpr int kCodeBoth = 1;
constexpr int kCodeUnicode = 2;
constexpr int kCodeNonUnicode = 3;
// The code page of a Unicode file space.
constexpr uint16_t kUnicodeCodePage = 0x7000;
// The highest file space id that has cluster keys of its own.
constexpr int32_t kMaxClusterFsId = 0x3FFFFFFE;

// NAMETYPE=SERVER(6)|UNICODE(3)|FSID(4) of an upper-cased value: true and
// *type, or false.
bool ParseNameType(const char* value, int* type);
// CODETYPE=UNICODE(3)|NONUNICODE(6)|BOTH(4).
bool ParseCodeType(const char* value, int* type);

// Whether a stored name carries the Unicode tag.
bool FsTagged(const std::string& name);
// `local` converted to UTF-8 with the tag appended (at most 1,025 bytes
// before the tag): false when it cannot be converted.
bool ToTaggedUtf8(const std::string& local, std::string* tagged);
// A stored name as shown: a Unicode name converted to the local code page
// (empty when it cannot be), any other as it is.
std::string FsShown(const std::string& stored);
// The stored bytes of a name as upper-case hexadecimal, without the tag.
std::string FsHex(const std::string& stored);
// `text` with "*" and "?" encoded as the pattern bytes.
std::string Encoded(const std::string& text);
// The 1-byte match-any pattern.
bool IsMatchAny(const std::string& pattern);
// A decimal file space id (1 to 10 digits that fit).
bool ParseFsId(const char* text, int32_t* fsId);
// The cluster key of a file space's data: backup f, archive f | 0x40000000,
// space-managed -f; 0 for an id past kMaxClusterFsId.
int32_t BackupKey(int32_t fsId);
int32_t ArchiveKey(int32_t fsId);
int32_t SpaceMgKey(int32_t fsId);

// The last keywords a query over file spaces knows, NAMETYPE and CODETYPE,
// with the value upper-cased: RC_OK; RC_SYNTAX after 2020 for another
// keyword, a value that is not one, or a keyword not allowed (`nameAllowed`,
// `codeAllowed`: by the file space named).
int FsTypeKeyword(admCmdDesc* command, const char* keyword, const std::string& value, bool nameAllowed,
                  bool codeAllowed, int* nameType, int* codeType, bool* codeGiven);

// Completes a query's file space pattern after its keywords: CODETYPE
// without a file space selects every one; NAMETYPE=UNICODE converts the
// pattern (message 2018 naming `commandText` and RC_ERROR when it cannot
// be), NAMETYPE=FSID reads the typed id into *fsId (RC_SYNTAX after 2020);
// a match-any pattern, unless only non-Unicode names are asked for, also
// matches the tagged names.
int FinishFsPattern(admCmdDesc* command, const char* commandText, const std::string& typed, int nameType,
                    int codeType, bool codeGiven, bool* hasFs, std::string* pattern, int32_t* fsId);

// The command's transaction, or a short one of the handler's own that is
// committed (or, after Fail, rolled back) when the holder goes.
class CommandTxn {
 public:
  explicit CommandTxn(admCmdDesc* command);
  ~CommandTxn();
  CommandTxn(const CommandTxn&) = delete;
  CommandTxn& operator=(const CommandTxn&) = delete;
  tmTxnDesc* get() const { return txn_; }
  // RC_OK when there is a transaction; else 2032 and RC_ERROR.
  int Ready(admCmdDesc* command) const;
  void Fail() { failed_ = true; }

 private:
  tmTxnDesc* txn_ = nullptr;
  bool own_ = false;
  bool failed_ = false;
};

// The node locked in sLock with its attributes and id, for a command on it:
// RC_OK; 2033 RC_NOLOCK; 2146 RC_NOTFOUND; 2032 RC_ERROR.
struct NodeFacts {
  int32_t nodeId = 0;
  NodeAttributes attributes{};
  int isServer = 0;
};
int LockNodeFacts(admCmdDesc* command, tmTxnDesc* txn, const char* nodeName, NodeFacts* facts);
// The node names that match an upper-cased pattern, sorted: 0, or nonzero.
int MatchedNodes(tmTxnDesc* txn, const char* pattern, std::vector<std::string>* nodes);

}  // namespace stg
