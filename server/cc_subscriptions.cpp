// Subscriptions: a managed server's own (configuration manager,
// "$$LOCALSERVER$$", profile) and those a configuration manager records for
// its managed servers ("$$LOCALSERVER$$", server, profile); their versions,
// the subscription query, the subscriber list and the start of a
// notification. See server/README.md ("Subscriptions").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "sql/sql.h"
#include "table/tb.h"

namespace {

constexpr int kColumns = 9;
constexpr int kVersion = 3;
constexpr int kLastUpdate = 4;
constexpr int kDateBytes = 6;

int Open(tmTxnDesc* t, TableHandle** handle) {
  int rc = tbOpen(t, CC_SUBSCRIPTIONS_TABLE, handle);
  if (rc == TB_OK) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, CC_SUBSCRIPTIONS_TABLE);
  return 2;
}

int InsertCode(int rc, int message, int line) {
  if (rc == TB_OK) return 0;
  if (rc == 1) return 3;
  return cc::TableFailed(rc, message, CC_SUBSCRIPTIONS_TABLE, line);
}

void Key(ColumnVector* row, const char* configMgr, const char* subscriber, const char* profile) {
  row[0] = tbStringColumn(configMgr);
  row[1] = tbStringColumn(subscriber);
  row[2] = tbStringColumn(profile);
}

std::string CurrentConfigMgr() {
  char name[CC_NAME_SIZE] = "";
  if (!ccIsManagedServer() || ccGetConfigMgr(name) != 0) return "";
  return name;
}

int SubscribeToProfile(tmTxnDesc* t, const char* configMgr, const char* profile) {
  if (cc::LockSubscription(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Creating subscription to profile %s.\n", profile);
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  Key(row, configMgr, CC_LOCAL_SERVER, profile);
  row[kVersion] = tbInt64Column(0, 0);
  const unsigned char none[kDateBytes] = {};
  row[kLastUpdate] = tbBytesColumn(none, kDateBytes);
  return InsertCode(tbInsert(handle, row), 102, __LINE__);
}

int DeleteOneSubscription(tmTxnDesc* t, const char* profile, const char* configMgr, const char* subscriber) {
  if (cc::LockSubscription(t, xLock) != 0) return 7;
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  Key(row, configMgr, subscriber, profile);
  int rc = tbFetch(handle, row, nullptr, 0);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != TB_OK) return cc::TableFailed(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
  TRACE(TR_CC, "Deleting subscription to profile %s for managed server %s.\n", profile, subscriber);
  Key(row, configMgr, subscriber, profile);
  rc = tbDelete(handle, row, nullptr, 0);
  return rc == TB_OK ? 0 : cc::TableFailed(rc, 104, CC_SUBSCRIPTIONS_TABLE, __LINE__);
}

// Whether the configuration manager offers `profile` (a remote query
// without associations): 0 with *offered; 19 unreachable; 2.
int Offers(const std::string& configMgr, const char* profile, int* offered) {
  *offered = 0;
  RemoteProfileQueryBlock q{};
  q.configMgr = configMgr.c_str();
  q.profile = profile;
  int rc = ccOpenRemoteProfileQuery(&q);
  if (rc != 0) return rc;
  while ((rc = ccGetNextRemoteProfile(&q)) == 0)
    if (std::strcmp(q.out.profile, profile) == 0) *offered = 1;
  ccCloseRemoteProfileQuery(&q);
  if (rc == 14 || rc == 13) return 0;
  return rc;
}

int CachedProfile(tmTxnDesc* t, const std::string& configMgr, const char* profile, int* found) {
  return ccTestProfileExists(t, configMgr.c_str(), profile, found, nullptr);
}

// The patterns of a comma-separated list, upper-cased and encoded.
std::vector<std::string> Patterns(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) {
    out.emplace_back(1, static_cast<char>(CC_MATCH_ALL));
    return out;
  }
  std::string all = list;
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string item = all.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) {
      StrUpper(item.data());
      EncodePattern(item.data(), static_cast<int>(item.size()));
      out.push_back(item);
    }
    start = comma + 1;
  }
  return out;
}

bool Matches(const ColumnVector& c, const char* pattern, int length) {
  if (pattern == nullptr) return true;
  return Match(static_cast<const char*>(c.pointer), static_cast<int>(c.value), pattern, length) != 0;
}

}  // namespace

// ===========================================================================
// A managed server's subscriptions
// ===========================================================================

int ccDefineSubscription(tmTxnDesc* t, const char* configMgr, const char* profile) {
  const std::string current = CurrentConfigMgr();
  int found = 0, rc = 0;
  if (!current.empty()) {
    if ((rc = cc::TestSubscription(t, current.c_str(), CC_LOCAL_SERVER, profile, sLock, &found, nullptr)) != 0)
      return rc;
    if (found) return 3;
  }
  std::string mgr;
  bool first = false;
  if (configMgr == nullptr || configMgr[0] == '\0') {
    if (current.empty()) return 12;
    mgr = current;
  } else if (!current.empty()) {
    if (current != configMgr) return 11;
    mgr = current;
  } else {
    char own[ADM_CMD_NAME_SIZE + 1] = "";
    admGetServerName(own);
    if (std::strcmp(own, configMgr) == 0) return 13;
    mgr = configMgr;
    first = true;
  }
  int offered = 0;
  rc = Offers(mgr, profile, &offered);
  if (rc == 19) {
    if (first) return 19;
    if ((rc = CachedProfile(t, mgr, profile, &offered)) != 0) return rc;
  } else if (rc != 0) {
    return rc;
  }
  if (!offered) return 4;
  CcPendingChanges* pending = cc::Participate(t);
  if (pending == nullptr) return 1;
  bool defaultDone = false;
  if (first) {
    int hasDefault = 0;
    rc = Offers(mgr, CC_DEFAULT_PROFILE, &hasDefault);
    if (rc == 19 && (rc = CachedProfile(t, mgr, CC_DEFAULT_PROFILE, &hasDefault)) != 0) return rc;
    if (rc != 0) return rc;
    if (hasDefault) {
      if ((rc = SubscribeToProfile(t, mgr.c_str(), CC_DEFAULT_PROFILE)) != 0) return rc;
      defaultDone = true;
    }
    pending->becameManaged = 1;
    std::snprintf(pending->configMgrName, sizeof pending->configMgrName, "%s", mgr.c_str());
  }
  if (!(defaultDone && std::strcmp(profile, CC_DEFAULT_PROFILE) == 0))
    if ((rc = SubscribeToProfile(t, mgr.c_str(), profile)) != 0) return rc;
  pending->refreshNow = 1;
  return 0;
}

int ccDeleteSubscription(tmTxnDesc* t, const char* profile, int discard, OutputStream* stream) {
  const std::string mgr = CurrentConfigMgr();
  if (mgr.empty()) return 4;
  int found = 0;
  int rc = cc::TestSubscription(t, mgr.c_str(), CC_LOCAL_SERVER, profile, sLock, &found, nullptr);
  if (rc != 0) return rc;
  if (!found) return 4;
  if (discard) {
    // The version is reset apart from the caller's transaction, before the
    // objects are discarded one by one in transactions of their own.
    tmTxnDesc* own = nullptr;
    if (tmBegin(&own) != 0) {
      OUT_DIAG("Error beginning transaction for CcSetSubVerNum.\n");
      return 2;
    }
    if ((rc = CcSetSubVerNum(own, mgr.c_str(), profile, 1, 0)) != 0) {
      tmAbort(own);
      return rc;
    }
    if (cc::EndOrReport(own) != 0) return 2;
  }
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  if ((rc = DeleteOneSubscription(t, profile, mgr.c_str(), CC_LOCAL_SERVER)) != 0) return rc;
  int cached = 0;
  if ((rc = ccTestProfileExists(t, mgr.c_str(), profile, &cached, nullptr)) != 0) return rc;
  if (cached && (rc = CcSetProfVerNum(t, mgr.c_str(), profile, 0, 0)) != 0 && rc != 4) return rc;
  CcPendingChanges* pending = cc::Participate(t);
  if (pending == nullptr) return 1;
  pending->refreshNow = 1;
  if (discard && (rc = CcDeleteAllObjects(t, profile, stream)) != 0) return rc;
  int remaining = 0;
  if ((rc = cc::TestSubscription(t, mgr.c_str(), CC_LOCAL_SERVER, nullptr, sLock, &remaining, nullptr)) != 0)
    return rc;
  if (!remaining) {
    if ((rc = CcDeleteAllProfiles(t, mgr.c_str())) != 0) return rc;
    pending->noLongerManaged = 1;
    if ((rc = ccUpdateRefreshTime(t, DATE_NONE)) != 0) OUT_DIAG("Error %d updating last refresh time.\n", rc);
  }
  pending->refreshNow = 1;
  return 0;
}

int CcSetSubVerNum(tmTxnDesc* t, const char* configMgr, const char* profile, uint32_t versionLo, uint32_t versionHi) {
  if (cc::LockSubscription(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Setting Subscription for profile %s version number to: %d.%d.\n", profile,
        static_cast<int>(versionHi), static_cast<int>(versionLo));
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  Key(row, configMgr, CC_LOCAL_SERVER, profile);
  row[kVersion] = tbInt64Column(versionHi, versionLo);
  int rc = tbUpdate(handle, row, kVersion);
  return rc == TB_OK ? 0 : cc::TableFailed(rc, 103, CC_SUBSCRIPTIONS_TABLE, __LINE__);
}

// ===========================================================================
// Recorded versions and tests (both roles)
// ===========================================================================

int ccProcessSubscription(tmTxnDesc* t, const char* configMgr, const char* subscriber, const char* profile,
                          uint32_t versionLo, uint32_t versionHi) {
  if (cc::LockSubscription(t, xLock) != 0) return 7;
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  PackedDate now;
  LocalDate(&now);
  unsigned char date[kDateBytes];
  DateToBytes(now, date);
  ColumnVector row[kColumns]{};
  Key(row, configMgr, subscriber, profile);
  int rc = tbFetch(handle, row, nullptr, 0);
  if (rc == TB_OK) {
    TRACE(TR_CC, "Updating Profile %s subscription version number to: %d.%d.\n", profile,
          static_cast<int>(versionHi), static_cast<int>(versionLo));
    ColumnVector u[kColumns]{};
    Key(u, configMgr, subscriber, profile);
    u[kVersion] = tbInt64Column(versionHi, versionLo);
    if ((rc = tbUpdate(handle, u, kVersion)) != TB_OK) return cc::TableFailed(rc, 103, CC_SUBSCRIPTIONS_TABLE, __LINE__);
    ColumnVector d[kColumns]{};
    Key(d, configMgr, subscriber, profile);
    d[kLastUpdate] = tbBytesColumn(date, kDateBytes);
    rc = tbUpdate(handle, d, kLastUpdate);
    return rc == TB_OK ? 0 : cc::TableFailed(rc, 103, CC_SUBSCRIPTIONS_TABLE, __LINE__);
  }
  if (rc != TB_NOT_FOUND) return cc::TableFailed(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
  TRACE(TR_CC, "Creating cached subscription to profile %s for managed server %s.\n", profile, subscriber);
  ColumnVector n[kColumns]{};
  Key(n, configMgr, subscriber, profile);
  n[kVersion] = tbInt64Column(versionHi, versionLo);
  n[kLastUpdate] = tbBytesColumn(date, kDateBytes);
  return InsertCode(tbInsert(handle, n), 102, __LINE__);
}

int ccTestSubscriptionExists(tmTxnDesc* t, const char* configMgr, const char* subscriber, const char* profile,
                             int lockMode, HiLo64* version, int* found) {
  return cc::TestSubscription(t, configMgr, subscriber, profile, lockMode, found, version);
}

// ===========================================================================
// A configuration manager's records of its managed servers
// ===========================================================================

int ccDeleteSubscriptions(tmTxnDesc* t, slist keep, const char* subscriber) {
  if (cc::LockSubscription(t, xLock) != 0) return 7;
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector low[kColumns]{};
  low[0] = tbStringColumn(CC_LOCAL_SERVER);
  low[1] = tbStringColumn(subscriber);
  int rc = tbSearchBounds(handle, low, 2, 0, low, 2, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, CC_SUBSCRIPTIONS_TABLE);
    return 2;
  }
  std::vector<std::string> doomed;
  for (;;) {
    ColumnVector row[kColumns]{};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return cc::TableFailed(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
    std::string profile = cc::Text(row[2]);
    if (keep == nullptr || IsStringInList(profile.c_str(), keep) < 0) doomed.push_back(profile);
  }
  for (const std::string& p : doomed) {
    TRACE(TR_CC, "Deleting subscription to profile %s for managed server %s.\n", p.c_str(), subscriber);
    ColumnVector row[kColumns]{};
    Key(row, CC_LOCAL_SERVER, subscriber, p.c_str());
    if ((rc = tbDelete(handle, row, nullptr, 0)) != TB_OK)
      return cc::TableFailed(rc, 104, CC_SUBSCRIPTIONS_TABLE, __LINE__);
  }
  return doomed.empty() ? 4 : 0;
}

int CcDeleteAllSubscriptions(tmTxnDesc* t) {
  if (cc::LockSubscription(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Deleting all recorded subscriptions.\n");
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  int deleted = 0;
  for (;;) {
    ColumnVector row[kColumns]{};
    row[0] = tbStringColumn(CC_LOCAL_SERVER);
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbAbbrev(handle, row, 1, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return deleted ? 0 : 4;
    if (rc != TB_OK) return cc::TableFailed(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
    if ((rc = tbDelete(handle, row, nullptr, 0)) != TB_OK)
      return cc::TableFailed(rc, 104, CC_SUBSCRIPTIONS_TABLE, __LINE__);
    ++deleted;
  }
}

int ccNotifySubscribers(tmTxnDesc* t, const char* patterns) {
  const std::vector<std::string> list = Patterns(patterns);
  if (cc::LockSubscription(t, sLock) != 0) return 7;
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) {
    cc::UnlockSubscription(t);
    return 2;
  }
  ColumnVector low[kColumns]{};
  low[0] = tbStringColumn(CC_LOCAL_SERVER);
  int rc = tbSearchBounds(handle, low, 1, 0, low, 1, 0);
  slist servers = nullptr;
  bool failed = rc != TB_OK;
  while (!failed) {
    ColumnVector row[kColumns]{};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      failed = true;
      break;
    }
    bool matched = false;
    for (const std::string& p : list)
      if (Matches(row[2], p.data(), static_cast<int>(p.size()))) matched = true;
    const std::string subscriber = cc::Text(row[1]);
    if (!matched || IsStringInList(subscriber.c_str(), servers) >= 0) continue;
    slist grown = AddString(subscriber.c_str(), servers);
    if (grown == nullptr) {
      failed = true;
      break;
    }
    servers = grown;
  }
  cc::UnlockSubscription(t);
  if (failed) {
    if (servers != nullptr) PK_FREE(servers);
    outMsgf(106, __FILE__, __LINE__, rc, CC_SUBSCRIPTIONS_TABLE);
    return 2;
  }
  if (servers == nullptr) return 20;
  return CcDoNotify(servers);
}

// ===========================================================================
// Subscription query
// ===========================================================================

int ccOpenSubscriptionQuery(tmTxnDesc* t, SubscriptionQueryBlock* q) {
  if (cc::LockSubscription(t, sLock) != 0) return 7;
  if (Open(t, &q->handle) != 0) {
    cc::UnlockSubscription(t);
    return 2;
  }
  q->transaction = t;
  q->started = 0;
  return 0;
}

int ccGetNextSubscription(SubscriptionQueryBlock* q) {
  const std::string mgr = q->configMgr != nullptr ? std::string(q->configMgr, static_cast<size_t>(q->configMgrLength))
                                                  : std::string(CC_LOCAL_SERVER);
  for (;;) {
    // Positioned again after the row returned last, so that the caller may
    // change the table between steps.
    ColumnVector low[kColumns]{};
    low[0] = tbBytesColumn(mgr.data(), mgr.size());
    int lowCount = 1, lowFlag = 0;
    if (q->started) {
      low[1] = tbStringColumn(q->last[0]);
      low[2] = tbStringColumn(q->last[1]);
      lowCount = 3;
      lowFlag = 1;
    }
    ColumnVector high[kColumns]{};
    high[0] = low[0];
    int rc = tbSearchBounds(q->handle, low, lowCount, lowFlag, high, 1, 0);
    if (rc != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, CC_SUBSCRIPTIONS_TABLE);
      return 2;
    }
    ColumnVector row[kColumns]{};
    rc = tbFetchNext(q->handle, row, q->buffer, sizeof q->buffer);
    if (rc == TB_NOT_FOUND) return 14;
    if (rc != TB_OK) return cc::TableFailed(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
    q->started = 1;
    tbTextColumn(row[1], q->last[0], sizeof q->last[0]);
    tbTextColumn(row[2], q->last[1], sizeof q->last[1]);
    if (!Matches(row[1], q->subscriber, q->subscriberLength) || !Matches(row[2], q->profile, q->profileLength))
      continue;
    q->outConfigMgr = static_cast<const char*>(row[0].pointer);
    q->outConfigMgrLength = static_cast<int32_t>(row[0].value);
    q->outSubscriber = static_cast<const char*>(row[1].pointer);
    q->outSubscriberLength = static_cast<int32_t>(row[1].value);
    q->outProfile = static_cast<const char*>(row[2].pointer);
    q->outProfileLength = static_cast<int32_t>(row[2].value);
    q->version = cc::VersionOf(row[kVersion]);
    q->lastUpdate = DATE_NONE;
    if (row[kLastUpdate].type == TB_COL_STRING && row[kLastUpdate].value == kDateBytes)
      q->lastUpdate = DateFromBytes(static_cast<const unsigned char*>(row[kLastUpdate].pointer));
    q->profileVersion = q->version;
    if (mgr == CC_LOCAL_SERVER) {
      int found = 0;
      HiLo64 v{0, 0};
      if ((rc = ccTestProfileExists(q->transaction, CC_LOCAL_SERVER, q->last[1], &found, &v)) != 0) return rc;
      q->profileVersion = found ? v : HiLo64{0, 0};
    }
    return 0;
  }
}

int ccCloseSubscriptionQuery(SubscriptionQueryBlock* q) {
  if (q->transaction != nullptr) cc::UnlockSubscription(q->transaction);
  q->transaction = nullptr;
  return 0;
}

// ===========================================================================
// SQL view SUBSCRIPTIONS
// ===========================================================================

namespace {

constexpr int kYesNoType = 2;  // the catalogue's YESNO_TYPE: NO, YES, UNCERTAIN

struct suRow {
  std::string configMgr;
  std::string profile;
  std::string subscriber;
  bool hasVersion;
  HiLo64 version;
  HiLo64 profileVersion;
  PackedDate lastUpdate;
};

// The view's cursor: every row of Subscriptions, read at reset; the engine
// applies the predicates.
struct suQueryDesc {
  tmTxnDesc* transaction;
  char serverName[ADM_CMD_NAME_SIZE + 1];
  int configMgr;
  int managed;
  std::vector<suRow>* rows;
  size_t index;
};

}  // namespace

const SqlColumnDesc ccSUBSCRIPTIONS_ColumnVect[CC_SUBSCRIPTIONS_DEGREE] = {
    {"CONFIG_MANAGER", SQL_TYPE_VARCHAR, 64, 0, 0, 25133},
    {"PROFILE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 25134},
    {"SUBSCRIBER", SQL_TYPE_VARCHAR, 64, 0, 0, 25137},
    {"IS_CURRENT", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 25136},
    {"LAST_UPDATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 25167},
};
const SqlIndexDesc ccSUBSCRIPTIONS_IndexVect[3] = {{0, 0}, {1, 0}, {2, 0}};

int ccSUBSCRIPTIONS_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<suQueryDesc*>(PK_ALLOC(sizeof(suQueryDesc)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "suQueryDesc", static_cast<int>(sizeof(suQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->transaction = static_cast<tmTxnDesc*>(context);
  ccGetStatusInfo(&c->configMgr, &c->managed, nullptr, nullptr);
  admGetServerName(c->serverName);
  c->rows = new std::vector<suRow>();
  *cursor = c;
  return 0;
}

int ccSUBSCRIPTIONS_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<suQueryDesc*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  c->rows->clear();
  c->index = 0;
  if (!c->configMgr && !c->managed) return 0;
  TableHandle* handle = nullptr;
  int rc = tbOpenScan(c->transaction, CC_SUBSCRIPTIONS_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_SUBSCRIPTIONS_TABLE);
    return SQL_TABLE_FAILURE;
  }
  rc = tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0);
  while (rc == TB_OK) {
    ColumnVector row[kColumns]{};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc != TB_OK) break;
    suRow r{};
    r.configMgr = cc::Text(row[0]);
    r.subscriber = cc::Text(row[1]);
    r.profile = cc::Text(row[2]);
    r.hasVersion = row[kVersion].type != TB_COL_NULL;
    r.version = cc::VersionOf(row[kVersion]);
    r.lastUpdate = DATE_NONE;
    if (row[kLastUpdate].type == TB_COL_STRING && row[kLastUpdate].value == kDateBytes)
      r.lastUpdate = DateFromBytes(static_cast<const unsigned char*>(row[kLastUpdate].pointer));
    c->rows->push_back(r);
  }
  tbCloseScan(c->transaction, handle);
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, CC_SUBSCRIPTIONS_TABLE);
    return SQL_TABLE_FAILURE;
  }
  for (suRow& r : *c->rows) {
    if (r.configMgr != CC_LOCAL_SERVER) continue;
    int found = 0;
    if (ccTestProfileExists(c->transaction, CC_LOCAL_SERVER, r.profile.c_str(), &found, &r.profileVersion) != 0)
      return SQL_TABLE_FAILURE;
    if (!found) r.profileVersion = HiLo64{0, 0};
  }
  return 0;
}

int ccSUBSCRIPTIONS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<suQueryDesc*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (c->index >= c->rows->size()) return SQL_NO_MORE_ROWS;
  const suRow& r = (*c->rows)[c->index++];
  const bool local = r.configMgr == CC_LOCAL_SERVER;
  const std::string mgr = local ? c->serverName : r.configMgr;
  const std::string subscriber = r.subscriber == CC_LOCAL_SERVER ? c->serverName : r.subscriber;
  if (v[0] != nullptr) v[0]->vector->FromChar(v[0], mgr.data(), static_cast<int>(mgr.size()));
  if (v[1] != nullptr) v[1]->vector->FromChar(v[1], r.profile.data(), static_cast<int>(r.profile.size()));
  if (v[2] != nullptr) v[2]->vector->FromChar(v[2], subscriber.data(), static_cast<int>(subscriber.size()));
  if (v[3] != nullptr) {
    if (c->configMgr && local && r.hasVersion) {
      const int order = cc::Cmp64(r.version, r.profileVersion);
      v[3]->vector->SetEnum(v[3], order == 0 ? 1 : order < 0 ? 0 : 2);
    } else {
      v[3]->vector->SetNull(v[3]);
    }
  }
  if (v[4] != nullptr) {
    if (r.lastUpdate.year == 0) v[4]->vector->SetNull(v[4]);
    else sqlValue_SetTimestamp(v[4], dt2sql(&r.lastUpdate));
  }
  return 0;
}

void ccSUBSCRIPTIONS_Close(void* cursor, void*) {
  auto* c = static_cast<suQueryDesc*>(cursor);
  if (c == nullptr) return;
  delete c->rows;
  PK_FREE(c);
}
