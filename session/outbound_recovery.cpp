// Recovery of a lost outbound session of a virtual volume (read path and
// write path, with the retry period and interval of the descriptor), the
// parsing of the other server's policy answer, and the OBJINFO and FSINFO
// records stored with the volume's objects. Sign-on itself is
// session/outbound.cpp. See session/README.md, "Outbound sessions".
#include <cstdint>
#include <cstring>

#include "session/sm_services_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "session/outbound_int.h"

namespace {

constexpr int kCodePageEbcdic = 22;
// One less than the size of the name arrays, so that NameOf still has room for the terminating
// zero after the longest name it keeps.
constexpr int kPolicyNameMax = SM_POLICY_NAME_SIZE - 1;

// Item types of the policy answer.
constexpr uint32_t kItemDomain = 2010;
constexpr uint32_t kItemDefaultMc = 2040;
constexpr uint32_t kItemMc = 3000;
constexpr uint32_t kItemMcName = 3010;
constexpr uint32_t kItemMcId = 3020;
constexpr uint32_t kItemAcg = 4001;
constexpr uint32_t kItemAcgName = 4010;
constexpr uint32_t kItemAcgDest = 4110;
constexpr uint32_t kItemAcg4020 = 4020;
constexpr uint32_t kItemAcg4030 = 4030;
constexpr uint32_t kItemAcg4080 = 4080;

// Message texts of a policy answer that cannot be used.
constexpr int kTextNoClass = 23241;
constexpr int kTextNoRetention = 23245;
constexpr int kTextMalformed = 23246;
constexpr int kTextNoDestination = 23254;

SmServExchangeVector Exchanges() { return smGetServExchangeVector(); }

template <typename... Args>
void StreamMsg(const SmServSess* d, int number, Args... args) {
  if (d->msgStream != nullptr)
    outTextMsgf(d->msgStream, number, args...);
  else
    outMsgf(number, args...);
}

// The acquire load lets another thread set the flag while a retry loop runs. It is polled only
// after an attempt, so a cancel set during WaitInterval takes effect once the next attempt has
// returned.
bool Cancelled(const SmServSess* d) { return __atomic_load_n(&d->cancel, __ATOMIC_ACQUIRE) != 0; }

// More than the retry period has passed since `start`.
bool PeriodPassed(const SmServSess* d, const PkTime* start) {
  PkTime now;
  pkGetTime(&now);
  int64_t elapsed = pkSubTime(&now, start);
  // The factor turns a period in minutes into milliseconds: a period of 2 ends the loop once more
  // than 120000 have elapsed. Widening first matters, since from 35792 minutes on the product no
  // longer fits a 32-bit int.
  return elapsed > static_cast<int64_t>(d->retryPeriod) * 60000;
}

// True when a retry loop begun at `start` ends: the session was cancelled,
// or the retry period has passed (message 4378).
bool GiveUpRetrying(SmServSess* d, PkTime* start) {
  // Cancellation is tested first, so a cancelled session ends without message 4378 even when its
  // period has also passed.
  if (Cancelled(d)) {
    TRACE(TR_SESSION, "Retry of session canceled.\n");
    return true;
  }
  if (PeriodPassed(d, start)) {
    StreamMsg(d, 4378, d->volumeName, d->targetName);
    return true;
  }
  return false;
}

void WaitInterval(const SmServSess* d) {
  // Seconds to milliseconds, computed in 64 bits and capped because the delay takes an int: an
  // interval of 2147484 gives 2147484000, which is cut to INT32_MAX. An interval of zero or less
  // retries at once.
  int64_t ms = static_cast<int64_t>(d->retryInterval) * 1000;
  if (ms > 0) pkDelayThread(static_cast<int>(ms > INT32_MAX ? INT32_MAX : ms));
}

// One item of a run: its type, value and length. The item's length counts
// its 4-byte head and must lie inside the run.
struct Item {
  uint32_t type;
  const unsigned char* value;
  // Length of the value alone, without the head.
  uint32_t length;
};

// The next item at *at of a run of `length` bytes: 1 with the item, 0 at
// the end, -1 for an item that is too short or runs past the run.
int NextItem(const unsigned char* run, uint32_t length, uint32_t* at, Item* item) {
  // Must come before the subtraction below, which would wrap if *at were beyond length. It also
  // lets an empty run with a null pointer end without being read.
  if (*at >= length) return 0;
  if (length - *at < 4) return -1;
  uint32_t itemLength = GetTwo(run + *at);
  // A length below 4 is refused because 0 would leave *at in place and loop forever. With 6 bytes
  // left, an item length of 6 passes and yields a 2-byte value; 7 returns -1.
  if (itemLength < 4 || itemLength > length - *at) return -1;
  item->type = GetTwo(run + *at + 2);
  // Points into the caller's run, so the item is usable only as long as that buffer is.
  item->value = run + *at + 4;
  item->length = itemLength - 4;
  *at += itemLength;
  return 1;
}

// A name item (at most 30 characters kept), in this host's code.
void NameOf(const SmServSess* d, const Item& item, char* target) {
  // Longer names are cut silently, and target must hold SM_POLICY_NAME_SIZE bytes. Class names and
  // the default class's name are cut alike, so they still compare equal in ProcessMC.
  uint32_t n = item.length < static_cast<uint32_t>(kPolicyNameMax) ? item.length : kPolicyNameMax;
  std::memcpy(target, item.value, n);
  target[n] = '\0';
  if (d->targetCodePage == kCodePageEbcdic) ConvertToAscii(reinterpret_cast<unsigned char*>(target), static_cast<int>(n));
}

}  // namespace

namespace sm {

// ---------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------

int PerformRetry(SmServSess* d) {
  d->connFailed = 0;
  d->sessType = SM_SESS_SERVER_AS_NODE;
  int rc = 0;
  // Without a signed-on session there is nothing to ping, so a conversation is started directly.
  // Otherwise a ping that succeeds keeps the existing session, and only the retrieval is begun
  // again.
  if (d->convState <= SM_CONV_NOT_SIGNED_ON || d->session == nullptr) {
    rc = StartConversation(d, 0);
  } else if (DoPing(d) != 0) {
    TRACE(TR_SESSION, "Lost session, try restarting session\n");
    CloseServerSession(d);
    rc = StartConversation(d, 0);
  }
  // A cancel overrides even a successful start, so no retrieval is begun for a cancelled session.
  if (Cancelled(d)) rc = 2;
  if (rc != 0) return rc;
  if (d->fsId == 0) {
    TRACE(TR_SESSION, "Filespace ID is NULL.\n");
    StreamMsg(d, 4371, d->targetName);
    return 2;
  }
  TRACE(TR_SESSION, "Change position for volume %s\n", d->volumeName);
  SmServExchangeVector v = Exchanges();
  // A whole-volume open restarts a full retrieval, any other mode a partial one. An exchange that
  // is not set in the vector counts as a failed attempt.
  if (d->openMode == SM_OPEN_VV_WHOLE) return v.beginFullObjRtrv != nullptr ? v.beginFullObjRtrv(d, 1) : 2;
  return v.beginPartialObjRtrv != nullptr ? v.beginPartialObjRtrv(d, 1) : 2;
}

// Repeats PerformRetry until it succeeds or GiveUpRetrying ends the loop, and returns the last
// attempt's code. At least one attempt is made, even with a retry period of 0. Message 4385 is
// issued once here, but before every attempt in RestartSession.
int impl::TryRecoverSession(SmServSess* d) {
  if (d == nullptr || d->openMode == SM_OPEN_NONE) return 2;
  StreamMsg(d, 4385, d->targetName);
  PkTime start;
  // Taken once, so the period covers all attempts and waits together.
  pkGetTime(&start);
  int rc = 0;
  for (;;) {
    rc = PerformRetry(d);
    if (rc == 0) {
      StreamMsg(d, 4386, d->targetName);
      break;
    }
    if (GiveUpRetrying(d, &start)) break;
    WaitInterval(d);
  }
  // Cleared after giving up as well, so the caller learns of the failure from the return code.
  d->connFailed = 0;
  return rc;
}

// Unlike TryRecoverSession, this neither pings nor begins a retrieval: each pass drops the session
// and signs on anew. Cancellation is looked at only after a failed start, so a start that succeeds
// returns 0 regardless.
int impl::RestartSession(SmServSess* d) {
  if (d == nullptr) return 2;
  TRACE(TR_SESSION, "Lost session, try restarting session\n");
  PkTime start;
  pkGetTime(&start);
  int rc = 0;
  for (;;) {
    // Closing comes before connFailed is cleared, so the close still sees the failed state.
    // Repeating it on each pass also removes what a failed start left behind.
    CloseServerSession(d);
    d->connFailed = 0;
    d->sessType = SM_SESS_SERVER_AS_NODE;
    StreamMsg(d, 4385, d->targetName);
    rc = StartConversation(d, 0);
    if (rc == 0) return 0;
    if (GiveUpRetrying(d, &start)) break;
    WaitInterval(d);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The policy answer
// ---------------------------------------------------------------------------

// The sub-items of an archive copy group into `out`: 0, or 2 for a malformed
// item.
int ProcessACG(SmServSess* d, const unsigned char* value, uint32_t length, SmArchCopyGroup* out) {
  // Items absent from the group thus read as 0 or an empty name, which is what ParsePSQryResp
  // tests for afterwards.
  std::memset(out, 0, sizeof(*out));
  uint32_t at = 0;
  Item item{};
  int step;
  while ((step = NextItem(value, length, &at, &item)) > 0) {
    switch (item.type) {
      case kItemAcgName: NameOf(d, item, out->name); break;
      case kItemAcgDest: NameOf(d, item, out->destination); break;
      case kItemAcg4020:
        // Only a minimum is required; extra bytes of a longer item are ignored.
        if (item.length < 4) return 2;
        out->value4020 = GetFour(item.value);
        break;
      case kItemAcg4030:
        if (item.length < 2) return 2;
        out->value4030 = GetTwo(item.value);
        break;
      case kItemAcg4080:
        if (item.length < 2) return 2;
        out->value4080 = GetTwo(item.value);
        break;
      // Unknown item types are skipped, not treated as malformed.
      default: break;
    }
  }
  return step < 0 ? 2 : 0;
}

// A management class: taken when its name is the default class's. 0, or 2
// for a malformed item.
int ProcessMC(SmServSess* d, const unsigned char* value, uint32_t length, int* taken) {
  char name[SM_POLICY_NAME_SIZE] = {};
  uint32_t id = 0;
  int hasAcg = 0;
  SmArchCopyGroup acg{};
  uint32_t at = 0;
  Item item{};
  int step;
  while ((step = NextItem(value, length, &at, &item)) > 0) {
    switch (item.type) {
      case kItemMcName: NameOf(d, item, name); break;
      case kItemMcId:
        if (item.length < 4) return 2;
        id = GetFour(item.value);
        break;
      case kItemAcg:
        // A malformed group fails the whole answer, even in a class that is not the default one.
        // If a class holds several groups, the last one remains.
        if (ProcessACG(d, item.value, item.length, &acg) != 0) return 2;
        hasAcg = 1;
        break;
      default: break;
    }
  }
  if (step < 0) return 2;
  // Decided after the whole class is read, so its name, id and copy group may come in any order.
  // The first match wins. The test for an empty default name keeps a class without a name from
  // matching it.
  if (*taken == 0 && d->defaultMcName[0] != '\0' && std::strcmp(name, d->defaultMcName) == 0) {
    *taken = 1;
    d->defaultMcId = id;
    d->hasCopyGroup = hasAcg;
    if (hasAcg != 0) d->copyGroup = acg;
  }
  return 0;
}

int impl::ParsePSQryResp(SmServSess* d, const unsigned char* verb) {
  int textNumber = 0;
  uint32_t verbLength = SmGetVerbLength(verb);
  const unsigned char* run = nullptr;
  uint32_t runLength = 0;
  // The head is 8 bytes, with the run's offset from byte 8 at 4 and its length at 6. An offset of
  // 4 and a length of 100 need a verb of at least 112 bytes, and the run starts at byte 12. The
  // length test comes first so that both fields can be read.
  if (verbLength < 8 || 8u + GetTwo(verb + 4) + GetTwo(verb + 6) > verbLength) {
    textNumber = kTextMalformed;
  } else {
    run = verb + 8 + GetTwo(verb + 4);
    runLength = GetTwo(verb + 6);
  }
  // Cleared even for a malformed verb, so no earlier policy survives. A later rejection can leave
  // some of these fields filled, so only a return of 0 makes them usable.
  d->domainName[0] = '\0';
  d->defaultMcName[0] = '\0';
  d->defaultMcId = 0;
  d->hasCopyGroup = 0;
  std::memset(&d->copyGroup, 0, sizeof(d->copyGroup));

  // The names first, so that the classes can be matched wherever the
  // default class's name stands in the run.
  uint32_t at = 0;
  Item item{};
  int step = 0;
  while (textNumber == 0 && (step = NextItem(run, runLength, &at, &item)) > 0) {
    if (item.type == kItemDomain) NameOf(d, item, d->domainName);
    if (item.type == kItemDefaultMc) NameOf(d, item, d->defaultMcName);
  }
  if (step < 0) textNumber = kTextMalformed;
  int taken = 0;
  at = 0;
  // The final step needs no check here: the first pass has already walked the same item heads to
  // the end.
  while (textNumber == 0 && (step = NextItem(run, runLength, &at, &item)) > 0) {
    if (item.type == kItemMc && ProcessMC(d, item.value, item.length, &taken) != 0) textNumber = kTextMalformed;
  }
  if (textNumber == 0) {
    // A default class without a copy group is accepted; retention and destination are checked only
    // when there is a group.
    if (taken == 0)
      textNumber = kTextNoClass;
    else if (d->hasCopyGroup != 0 && d->copyGroup.value4020 == 0)
      textNumber = kTextNoRetention;
    else if (d->hasCopyGroup != 0 && d->copyGroup.destination[0] == '\0')
      textNumber = kTextNoDestination;
  }
  if (textNumber == 0) return 0;
  char text[OUT_MAX_MESSAGE + 1] = {};
  outFmtMsgf(text, textNumber);
  StreamMsg(d, 4382, d->targetName, text);
  return 2;
}

// ---------------------------------------------------------------------------
// OBJINFO and FSINFO
// ---------------------------------------------------------------------------

namespace {

// High word first; Get64 reads the same order.
void Put64(unsigned char* at, HiLo64 value) {
  SetFour(at, value.hi);
  SetFour(at + 4, value.lo);
}

HiLo64 Get64(const unsigned char* at) {
  HiLo64 value;
  value.hi = GetFour(at);
  value.lo = GetFour(at + 4);
  return value;
}

}  // namespace

// The caller's buffer must hold SM_OBJINFO_FIXED bytes plus the name, as no size is passed in to
// check against.
int SetObjInfo(unsigned char* record, HiLo64 first, HiLo64 second, HiLo64 third, const char* name,
               const unsigned char* date1, const unsigned char* date2, int flag, int* length) {
  size_t nameLength = name != nullptr ? std::strlen(name) : 0;
  // Keeps the fixed part and name together within 65535 bytes, so the length also fits its
  // two-byte field.
  if (nameLength > 0xFFFF - SM_OBJINFO_FIXED) nameLength = 0xFFFF - SM_OBJINFO_FIXED;
  record[0] = 1;
  Put64(record + 1, first);
  // Byte 9 stays as the caller's buffer holds it.
  record[10] = flag != 0 ? 1 : 2;
  Put64(record + 11, second);
  Put64(record + 19, third);
  if (date1 != nullptr) std::memcpy(record + 27, date1, 7); else std::memset(record + 27, 0, 7);
  if (date2 != nullptr) std::memcpy(record + 34, date2, 7); else std::memset(record + 34, 0, 7);
  // Offset of the name from the end of the fixed part; ParseObjInfo honours other values too.
  SetTwo(record + 41, 0);
  SetTwo(record + 43, static_cast<uint32_t>(nameLength));
  if (nameLength > 0) std::memcpy(record + SM_OBJINFO_FIXED, name, nameLength);
  if (length != nullptr) *length = SM_OBJINFO_FIXED + static_cast<int>(nameLength);
  return 0;
}

// Every output pointer may be null. Outputs are written only after all checks have passed, so a
// return of 2 leaves them untouched.
int impl::ParseObjInfo(const unsigned char* record, int recordLength, HiLo64* first, HiLo64* second, HiLo64* third,
                 char* name, int nameSize, unsigned char* date1, unsigned char* date2, int* flag10, int* flag9) {
  if (record == nullptr || recordLength < SM_OBJINFO_FIXED) {
    outMsgf(4374);
    OUT_DIAG("Invalid OBJINFO length %d <%d>\n", recordLength, SM_OBJINFO_FIXED);
    return 2;
  }
  if (record[0] != 1) {
    outMsgf(4374);
    OUT_DIAG("Invalid version in OBJINFO %d\n", record[0]);
    return 2;
  }
  uint32_t offset = GetTwo(record + 41);
  uint32_t nameLength = GetTwo(record + 43);
  // Both fields are two bytes wide, so the sum cannot wrap. Bytes beyond the name are accepted.
  if (SM_OBJINFO_FIXED + offset + nameLength > static_cast<uint32_t>(recordLength)) {
    outMsgf(4374);
    OUT_DIAG("Invalid OBJINFO length %d <%u>\n", recordLength, SM_OBJINFO_FIXED + offset + nameLength);
    return 2;
  }
  if (first != nullptr) *first = Get64(record + 1);
  // SetObjInfo does not write byte 9, so this reports whatever its caller had placed there.
  if (flag9 != nullptr) *flag9 = record[9] == 1 ? 1 : 0;
  if (flag10 != nullptr) *flag10 = record[10] == 1 ? 1 : 0;
  if (second != nullptr) *second = Get64(record + 11);
  if (third != nullptr) *third = Get64(record + 19);
  if (date1 != nullptr) std::memcpy(date1, record + 27, 7);
  if (date2 != nullptr) std::memcpy(date2, record + 34, 7);
  if (name != nullptr && nameSize > 0) {
    // A name that does not fit is cut without an error: 20 characters into a nameSize of 8 give 7
    // and the terminating zero.
    uint32_t n = nameLength < static_cast<uint32_t>(nameSize) ? nameLength : static_cast<uint32_t>(nameSize) - 1;
    std::memcpy(name, record + SM_OBJINFO_FIXED + offset, n);
    name[n] = '\0';
  }
  return 0;
}

int impl::SetFsInfo(unsigned char* record, uint32_t value, int* length) {
  record[0] = 1;
  SetFour(record + 1, value);
  if (length != nullptr) *length = SM_FSINFO_LENGTH;
  return 0;
}

int impl::ParseFsInfo(const unsigned char* record, int length, uint32_t* value) {
  // The version is tested before the length, so a record of another version is reported as such
  // whatever its size. Null or empty input falls through to the length error.
  if (record != nullptr && length >= 1 && record[0] != 1) {
    outMsgf(4374);
    OUT_DIAG("Invalid version in FSINFO %d\n", record[0]);
    return 2;
  }
  if (record == nullptr || length != SM_FSINFO_LENGTH) {
    outMsgf(4374);
    OUT_DIAG("Invalid FSINFO length %d <%d>\n", length, SM_FSINFO_LENGTH);
    return 2;
  }
  if (value != nullptr) *value = GetFour(record + 1);
  return 0;
}

}  // namespace sm
