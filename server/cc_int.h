// Internals of enterprise configuration shared by the files of server/: the
// global record (anchor slot 27), the record of a transaction's changes to
// it (participant 9), the table names and the transaction locks. See
// server/README.md ("Enterprise-configuration state").
#pragma once

#include <cstdint>
#include <string>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "table/tb.h"

struct tmTxnDesc;
struct OutputStream;

constexpr const char CC_ATTRIBUTES_TABLE[] = "Central.Config.Attributes";
constexpr const char CC_PROFILES_TABLE[] = "Profiles";
constexpr const char CC_ASSOCIATIONS_TABLE[] = "Profile.Associations";
constexpr const char CC_OBJECT_NAMES_TABLE[] = "Profile.Object.Names";
constexpr const char CC_SUBSCRIPTIONS_TABLE[] = "Subscriptions";
constexpr const char CC_GLOBAL_KEY[] = "CCGAKEY";
constexpr const char CC_LOCAL_SERVER[] = "$$LOCALSERVER$$";
constexpr const char CC_DEFAULT_PROFILE[] = "DEFAULT_PROFILE";
constexpr unsigned char CC_MATCH_ALL = 0x18;
constexpr int CC_DEFAULT_REFRESH = 60;
constexpr int CC_NAME_SIZE = 65;

// Lock types (name space 0, no key).
constexpr uint32_t CC_LOCK_UNIVERSE = 300000;
constexpr uint32_t CC_LOCK_GLOBAL_ATTR = 300001;
constexpr uint32_t CC_LOCK_SUBSCRIPTION = 300002;

// Managed object kinds; the tables store kind + 1.
enum ManagedObjectKind {
  CC_KIND_ADMIN = 0,
  CC_KIND_DOMAIN = 1,
  CC_KIND_ADMIN_SCHEDULE = 2,
  CC_KIND_SCRIPT = 3,
  CC_KIND_OPTION_SET = 4,
  CC_KIND_SERVER = 5,
  CC_KIND_SERVER_GROUP = 6,
};

struct CcRefreshEntry {
  char serverName[CC_NAME_SIZE];
  PackedDate deadline;
  int32_t retryCount;
  int32_t doingRefresh;
  int32_t retryUnconditional;
};

struct CcNotifyRetry;

struct CcGlobalVars {
  MutexHandle mutex;
  int16_t configMgrState;
  int32_t refreshInterval;
  int32_t managed;
  char configMgrName[CC_NAME_SIZE];
  int32_t notifyThreadRunning;
  PackedDate notifyDeadline;
  CcNotifyRetry* notifyRetryList;
  slist pendingNotifyList;
  ConditionHandle notifyCondition;
  int32_t refreshThreadRunning;
  PackedDate refreshDeadline;
  ConditionHandle refreshCondition;
  CcRefreshEntry refreshTable[2];
  PackedDate lastRefresh;
  // Set when the record is to be released (tests): both threads end.
  int32_t stopping;
};

struct CcPendingChanges {
  int32_t stateChanged;
  int16_t newState;
  int32_t intervalChanged;
  int32_t newInterval;
  int32_t becameManaged;
  char configMgrName[CC_NAME_SIZE];
  int32_t noLongerManaged;
  int32_t refreshNow;
  int32_t lastRefreshChanged;
  PackedDate lastRefresh;
  // The transaction's holds of the universe and subscription locks: shared
  // holds not yet released, and whether it took the lock to change. A
  // release ends the lock only when no other shared hold is open and the
  // transaction never took it to change, so a test that reads under a
  // shared hold never drops a change lock or a query's hold.
  int32_t universeShared;
  int32_t universeChanged;
  int32_t subscriptionShared;
  int32_t subscriptionChanged;
};

namespace cc {

// The global record, or null before the start-up stored it.
CcGlobalVars* Globals();
// The transaction's pending-change record, created (every flag 0) and
// registered as participant 9 on first use: null when that failed.
CcPendingChanges* Participate(tmTxnDesc* transaction);
// Applies a committed record to the global record (the end callback).
int EndTxn(tmTxnDesc* transaction, void* data, int outcome);

int LockUniverse(tmTxnDesc* transaction, int mode);
void UnlockUniverse(tmTxnDesc* transaction);
int LockSubscription(tmTxnDesc* transaction, int mode);
void UnlockSubscription(tmTxnDesc* transaction);
int LockGlobalAttr(tmTxnDesc* transaction, int mode);

// A failed table call: 5 log full, 6 database full, else `message` with the
// file, line, code and table, and 2.
int TableFailed(int rc, int message, const char* table, int line);
// A failed change of a row: 6 after message 131 (database full, not for a
// delete: `message` 104), 5 after 130 (log full), else `message` with the
// caller's file and line, the code and the table, and 2.
int WriteFailed(int rc, int message, const char* table, const char* file, int line);
// A 64-bit version column (0 for a null one), the order of two versions
// (-1, 0, 1) and a text column as a string.
HiLo64 VersionOf(const ColumnVector& c);
int Cmp64(HiLo64 a, HiLo64 b);
std::string Text(const ColumnVector& c);
// ManagedObjectKind to the stored kind (kind + 1) and back; another value
// is reported and given back unchanged.
int ConvertToDBType(int kind);
int ConvertFromDBType(int stored);
// Whether Subscriptions holds (configMgr, subscriber, profile); a null
// subscriber asks for any subscriber of the profile, a null profile for any
// profile of the subscriber. The lock is taken in `lockMode` (0: none) and
// released. *version the row's version. 0, 7, 2.
int TestSubscription(tmTxnDesc* transaction, const char* configMgr, const char* subscriber, const char* profile,
                     int lockMode, int* found, HiLo64* version);

// Releases the global record (tests: after the start-up ran in-process).
void TermGlobalsForTest();

// What every SQL view over the profile list keeps at the head of its cursor:
// the role, the table the view reads (opened only on a configuration manager
// or a managed server) and the list read at each reset, walked by `index`.
struct ProfileListCursor {
  tmTxnDesc* transaction;
  TableHandle* handle;
  char serverName[CC_NAME_SIZE];
  int32_t configMgr;
  int32_t managed;
  int32_t count;
  slist configMgrs;
  int32_t* local;
  slist profiles;
  int32_t* locked;
  int32_t index;
};
// Fills a zeroed cursor at the view's open; `scan` opens the table for a
// scan: 0, or the table call's code after message 101.
int OpenProfileList(ProfileListCursor* c, void* context, const char* table, bool scan);
// Frees the list read last and starts the walk again.
void FreeProfileList(ProfileListCursor* c);
// Reads the list again (`withLocked`: with the lock flags too): 0, 1 or 2.
int ResetProfileList(ProfileListCursor* c, bool withLocked);

}  // namespace cc

// ===========================================================================
// The configuration-session verbs (server/cc_refresh_verbs.cpp)
// ===========================================================================

struct SessionDescriptor;
struct SmServSess;

namespace cc {

// Abort codes of a configuration conversation.
enum AbortCode {
  ABORT_NONE = 0,
  ABORT_RESOURCES = 1,
  ABORT_INTERNAL = 2,
  ABORT_LOCK = 3,
  ABORT_COMM = 4,
  ABORT_PROTOCOL = 5,
  ABORT_SKIPPED = 6,
  ABORT_NOT_CONFIGMGR = 7,
};

constexpr int kProfileSize = 31;
constexpr int kDescriptionSize = 256;
constexpr int kObjectSize = 65;

struct ProfileObjectFields {
  char profile[kProfileSize];
  char description[kDescriptionSize];
  int locked;
  HiLo64 version;
  int subscribed;
};
struct AssocObjectFields {
  char profile[kProfileSize];
  char object[kObjectSize];
  int kind;
};
struct ConfirmFields {
  char profile[kProfileSize];
  int subscribed;
  HiLo64 version;
  int result;
};

// Builders into `size` bytes: the verb's length, or -1 when it does not fit.
int BuildCode(unsigned char* out, int size, uint32_t code, int value);
int BuildProfileObject(unsigned char* out, int size, const char* profile, const char* description, int locked,
                       HiLo64 version, int subscribed);
int BuildEndProfileObject(unsigned char* out, int size, const char* profile);
int BuildAssoc(unsigned char* out, int size, uint32_t code, const char* profile, const char* object, int kind);
int BuildConfirm(unsigned char* out, int size, const char* profile, int subscribed, HiLo64 version, int result);
// Senders: 0, or 8 when the verb could not be sent. Texts go as given;
// the managed server converts them first (ToPeer).
int SendBare(SessionDescriptor* session, uint32_t code);
int SendCode(SessionDescriptor* session, uint32_t code, int value);
int SendProfileObject(SessionDescriptor* session, const char* profile, const char* description, int locked,
                      HiLo64 version, int subscribed);
int SendEndProfileObject(SessionDescriptor* session, const char* profile);
int SendAssoc(SessionDescriptor* session, uint32_t code, const char* profile, const char* object, int kind);
int SendConfirm(SessionDescriptor* session, const char* profile, int subscribed, HiLo64 version, int result);
int SendPing(SessionDescriptor* session, int refresh);
int SendQryProfile(SessionDescriptor* session, const char* pattern, int assocs);

// The next verb into *verb: 0; 5 when the session refused it as malformed
// (a field past the verb or longer than its field); 8 when nothing came.
int Receive(SessionDescriptor* session, unsigned char** verb);
// Readers of a received verb: 0, or 5 (protocol error) when the verb's
// length, an offset or a text does not fit it or the receiving field.
int ReadCode(const unsigned char* verb, int* value);
int ReadProfileObject(const unsigned char* verb, ProfileObjectFields* f);
int ReadEndProfileObject(const unsigned char* verb, char* profile);
int ReadAssoc(const unsigned char* verb, AssocObjectFields* f);
int ReadConfirm(const unsigned char* verb, ConfirmFields* f);
int ReadQryProfile(const unsigned char* verb, char* pattern, int* assocs);
int ReadPing(const unsigned char* verb, int* refresh);

// The managed server's conversions of a text (in place) into the peer's
// character set and back, keeping the wildcard codes.
void ToPeer(const SmServSess* peer, char* text);
void FromPeer(const SmServSess* peer, char* text);

// A component's code as an abort code: 0 0, 7 3, else 2.
int SelectResultCode(int rc);
// The reports of a peer's abort code, on either side.
void ConfigMgrErrorMsg(const char* peer, int code);
void ManagedServerErrorMsg(const char* configMgr, int code);
void ProtocolErrorReport(const unsigned char* verb);
// Message 2183 or 107 after a failed end of a transaction.
void EndFailedMsg(tmTxnDesc* transaction, int rc);
// Ends the transaction: 0, or 2 after EndFailedMsg.
int EndOrReport(tmTxnDesc* transaction);

// The thread side (server/cc_threads.cpp): the committed changes applied to
// the global record (the participant's end), and the deadlines.
void ApplyCommitted(CcPendingChanges* record);
// Ends both threads and waits, bounded, until they have (the release of the
// global record in tests).
void StopThreads();

}  // namespace cc
