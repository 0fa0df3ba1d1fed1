// A client's own events (EventLog): the verb is read within its length,
// its inserts become texts, the statistics that some events carry go into
// the session's counts, the receivers that have the event enabled for the
// node are chosen, and the event is issued. See node/README.md ("Client
// events").
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/verb_fields.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

using namespace verbs;

namespace {

// The fixed part of the verb is 30 bytes. The offsets of the inserts and of the message text are
// counted from its end, so a shorter verb is refused before any field is read.
constexpr uint32_t kDataArea = 30;
// The issue call passes exactly ten texts and the buffer of insert kinds is sized from this value,
// so raising it means changing that call too.
constexpr int kMaxInserts = 10;
constexpr int kFirstEvent = 14000, kLastEvent = 14999;
// Bytes in one receiver's vector: 313 * 8 gives bits 0 to 2503. A client event uses bit number -
// 14000 (0 to 999); the mapped agent numbers lie above those.
constexpr int kVectorSize = 313;
// The vectors lie one after another, 12 * 313 = 3756 bytes, and the chosen receivers are a 12-bit
// mask in two bytes.
constexpr int kReceivers = 12;
// The index of the one receiver whose choice the agent table can override; its mask in the first
// receiver byte is 0x80 >> 6 = 0x02.
constexpr int kVarnek = 6;
// The room of the event context's text.
constexpr uint32_t kTextRoom = 1600;
constexpr int kMaxDigits = 31;

struct AgentRow {
  const char* application;
  const char* prefix;
  int first, last, offset;
};
// Each row moves a range of agent message numbers to its own stretch of vector bits: 3500 to 3649
// become 1000 to 1149, 5200 to 5299 become 1150 to 1249, and so on up to 2449 without overlap. Two
// rows share the prefix BQZ, so prefix and range together select a row.
constexpr AgentRow kAgentTable[] = {
    {"EXCHANGE", "BQK", 3500, 3649, -2500}, {"PELLOX", "BQL", 5200, 5299, -4050},
    {"SQL", "BQM", 3000, 3999, -1750},      {"ORACLE", "BQZ", 500, 599, 1750},
    {"QUARVEL", "BQZ", 600, 699, 1750},
};

// Bits count from the high end of each byte: n = 10 tests mask 0x20 of byte 1. A number outside
// the vector counts as not enabled, which keeps the read inside the 313 bytes.
bool VectorBit(const unsigned char* vector, int n) {
  if (n < 0 || n >= kVectorSize * 8) return false;
  return (vector[n / 8] & (0x80 >> (n % 8))) != 0;
}

// The session's vectors copied under the session manager's mutex, which
// their rebuild holds: false when the session has none.
bool CopyVectors(const SessionDescriptor* s, unsigned char* out) {
  bool ok = false;
  UnderSessionMutex([&] {
    // A block shorter than all twelve vectors is treated like none, since the copy takes the full
    // 3756 bytes.
    if (s->eventVectors != nullptr && s->eventVectorsSize >= static_cast<uint32_t>(kReceivers * kVectorSize)) {
      std::memcpy(out, s->eventVectors, kReceivers * kVectorSize);
      ok = true;
    }
  });
  return ok;
}

// Adds with saturation at the counter's largest value.
void AddSaturated(uint32_t* counter, uint64_t value) {
  // The value is first cut to 32 bits so that the 64-bit sum cannot wrap: 4294967290 plus 10 ends
  // at 4294967295.
  uint64_t sum = static_cast<uint64_t>(*counter) + (value > UINT32_MAX ? UINT32_MAX : value);
  *counter = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// The number the decimal digits of `text` form, in order, at most 31 of
// them; saturated at the largest 64-bit value.
uint64_t DigitsValue(const char* text) {
  uint64_t value = 0;
  int digits = 0;
  for (const char* p = text; *p != '\0' && digits < kMaxDigits; ++p) {
    // Separators are skipped and do not end the number, so "1,234" gives 1234; a text without
    // digits gives 0.
    if (*p < '0' || *p > '9') continue;
    ++digits;
    auto d = static_cast<uint64_t>(*p - '0');
    // The limit is tested before multiplying, because afterwards the overflow would be lost. Once
    // saturated, the value stays at the maximum for the remaining digits.
    value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
  }
  return value;
}

// Depends on the order in which events arrive. 14952 only adds to a pending examined count,
// because its kind is not yet known; one of 14953 to 14956 then names the kind and takes that
// count over; 14959 charges its failures to the kind named last.
void RecordStatistics(NodeLoop* loop, int number, char** inserts, int count) {
  SessionDescriptor* s = loop->s;
  if (number < 14952 || (number > 14956 && number != 14959)) return;
  // Without an insert these two carry no number to add. The events 14953 to 14956 go on with the
  // value 0, since they still set the master flag and the kind.
  if (count == 0 && (number == 14952 || number == 14959)) return;
  uint64_t value = count > 0 ? DigitsValue(inserts[0]) : 0;
  if (number == 14952) {
    loop->pendingExamined = loop->pendingExamined > UINT64_MAX - value ? UINT64_MAX : loop->pendingExamined + value;
    return;
  }
  if (number == 14959) {
    // The field holds the kind plus one, so 0 means that no kind has been reported yet and the
    // failures have nowhere to go.
    if (loop->reportedKind == 0) return;
    int last = loop->reportedKind - 1;
    AddSaturated(&loop->failed[last], value);
    // Indexed by kind, so the order of the texts must follow the KIND_ values.
    static const char* const kFailedTexts[KIND_COUNT] = {
        "Session: %d; number of failed archive objects: %d.\n", "Session: %d; number of failed retrieve objects: %d.\n",
        "Session: %d; number of failed backup objects: %d.\n", "Session: %d; number of failed restore objects: %d.\n"};
    TRACE(TR_ACCNT, kFailedTexts[last], Num(s), static_cast<int>(loop->failed[last]));
    return;
  }
  int kind;
  int32_t* flag;
  const char* trace;
  // Only 14953 to 14956 get here, so the default case is 14956.
  switch (number) {
    case 14953: kind = KIND_ARCHIVE; flag = &s->affinityMasterArchive; trace = "isMasterArch set True for sess %d\n"; break;
    case 14954: kind = KIND_BACKUP; flag = &s->affinityMasterBackup; trace = "isMasterBack set True for sess %d\n"; break;
    case 14955: kind = KIND_RESTORE; flag = &s->affinityMasterRestore; trace = "isMasterBackR set True for sess %d\n"; break;
    default: kind = KIND_RETRIEVE; flag = &s->affinityMasterRetrieve; trace = "isMasterArchR set True for sess %d\n"; break;
  }
  *flag = 1;
  loop->reportedMaster = 1;
  TRACE(TR_ACCNT, trace, Num(s));
  loop->reportedKind = kind + 1;
  AddSaturated(&loop->affected[kind], value);
  // The pending count is cleared once credited; otherwise the next kind reported would count the
  // same objects again.
  if (loop->pendingExamined > 0) {
    AddSaturated(&loop->examined[kind], loop->pendingExamined);
    loop->pendingExamined = 0;
  }
}

// Copies a text of at most `from` bytes into `to` (`size` bytes), cut to
// fit and always ended.
void CopyText(char* to, size_t size, const char* text, size_t from) {
  // The source may fill its whole field without a zero byte, so the search for its end is bounded
  // by the field's size.
  size_t n = strnlen(text, from);
  if (n >= size) n = size - 1;
  std::memcpy(to, text, n);
  to[n] = '\0';
}

// Frees the insert texts built so far and the list.
void FreeInserts(char** list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i)
    if (list[i] != nullptr) PK_FREE(list[i]);
  PK_FREE(list);
}

}  // namespace

// Answers 39 for a malformed verb, 18 when memory runs out, 1 when the domain name or the receiver
// vectors cannot be had, and 0 once the event is handed on. Everything read from the verb is
// checked against its length first, and each return after the insert list exists has to free it.
int NdDoEventLog(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  if (SmIsExtendedVerb(verb) || length < kDataArea) {
    OUT_DIAG("Error receiving EventLog Verb from node %s : the verb is too short.~", s->nodeName);
    return 39;
  }
  int number = static_cast<int>(GetTwo(verb + 4));
  int severity = verb[6];
  int count = static_cast<int>(GetTwo(verb + 7));
  uint8_t charset = verb[9];
  if (number < kFirstEvent || number > kLastEvent) {
    OUT_DIAG("Internal Error - event number (%d) is out of range and will not be logged for (%s) %s.~", number,
             s->platform, s->nodeName);
    return 39;
  }
  if (count > kMaxInserts) {
    OUT_DIAG("Internal Error - invalid number (%d) of event inserts received for event number %d from (%s)%s.~", count,
             number - 10000, s->platform, s->nodeName);
    return 39;
  }
  EventDescriptor origin{};
  int known = 0;
  // A wrong insert count does not refuse the event. It is marked to go out with the client's own
  // text, because the repository text would not match the inserts.
  if (outGetNumInserts(number, &known) != 0) {
    TRACE(TR_SESSION, "Error validating inserts for event %d.~", number);
    origin.textAsGiven = 1;
  } else if (known != count) {
    TRACE(TR_SESSION, "Invalid event (%d) logged to server from client %s (session %d) - inserts received %d and %d required.~",
          number, s->nodeName, Num(s), count, known);
    origin.textAsGiven = 1;
  }
  // The inserts are texts: a repository text that formats another kind
  // of insert is not used with them.
  char kinds[2 * kMaxInserts + 2] = {};
  if (!origin.textAsGiven && count > 0 && outGetInsertKinds(number, kinds, sizeof kinds) == 0) {
    for (const char* k = kinds; *k != '\0'; ++k)
      if (*k != 's') origin.textAsGiven = 1;
  }
  if (origin.textAsGiven) TRACE(TR_SESSION, "Use fully constructed message(%d).~", number);

  // The message text must lie in the verb.
  uint32_t textOffset = GetTwo(verb + 14), textLength = GetTwo(verb + 16);
  // The offset is checked first so that the subtraction cannot wrap. In a verb of 130 bytes the
  // data area has 100; a text at offset 40 may then be at most 60 long.
  if (textOffset > length - kDataArea || textLength > length - kDataArea - textOffset) {
    OUT_DIAG("Error receiving EventLog Verb from node %s : the message text runs past the verb.~", s->nodeName);
    return 39;
  }

  char** inserts = nullptr;
  if (count > 0) {
    inserts = static_cast<char**>(PK_ALLOC(sizeof(char*) * static_cast<size_t>(count)));
    if (inserts == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "inserts list", static_cast<int>(sizeof(char*) * count));
      return 18;
    }
    std::memset(inserts, 0, sizeof(char*) * static_cast<size_t>(count));
  }
  uint32_t at = kDataArea + GetTwo(verb + 10);
  for (int i = 0; i < count; ++i) {
    // The start comes from the client and may lie past the end, so it is compared before length -
    // at is computed. Four bytes are needed for the insert's own length and type.
    if (at > length || length - at < 4) {
      OUT_DIAG("Error receiving EventLog Verb from node %s : insert %d runs past the verb.~", s->nodeName, i + 1);
      FreeInserts(inserts, i);
      return 39;
    }
    uint32_t total = GetTwo(verb + at), type = GetTwo(verb + at + 2);
    // The insert's length includes its four header bytes. A smaller value would make the data
    // length wrap below zero.
    if (total < 4 || total > length - at) {
      OUT_DIAG("Error receiving EventLog Verb from node %s : insert %d has the length %u.~", s->nodeName, i + 1, total);
      FreeInserts(inserts, i);
      return 39;
    }
    const unsigned char* data = verb + at + 4;
    uint32_t dataLength = total - 4;
    // A text needs one byte more than its data: total 20 holds 16 data bytes and gets 17. Below 12
    // the buffer is 12 bytes, enough for "-2147483648" and its end.
    uint32_t size = total >= 12 ? total - 3 : 12;
    bool sizeOk = (type == 1 && dataLength >= 1) || (type == 2 && dataLength >= 2) || (type == 3 && dataLength >= 4) ||
                  type == 5;
    if (type == 6 || type == 7) {
      OUT_DIAG("Error receiving EventLog Verb from node %s : Date and Time format not supported.~", s->nodeName);
      FreeInserts(inserts, i);
      return 39;
    }
    if (!sizeOk) {
      OUT_DIAG("Error receiving EventLog Verb -  invalid data type, %d, received for event number %d from node (%s)%s.~",
               static_cast<int>(type), number - 10000, s->platform, s->nodeName);
      FreeInserts(inserts, i);
      return 39;
    }
    char* text = static_cast<char*>(PK_ALLOC(size));
    if (text == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "event log insert", static_cast<int>(size));
      FreeInserts(inserts, i);
      return 18;
    }
    // The clearing is what ends the texts of types 1 and 5, which are copied without a zero byte.
    std::memset(text, 0, size);
    switch (type) {
      case 1: text[0] = static_cast<char>(data[0]); break;
      case 2: std::snprintf(text, size, "%u", static_cast<unsigned>(GetTwo(data))); break;
      case 3: std::snprintf(text, size, "%d", static_cast<int32_t>(GetFour(data))); break;
      default: std::memcpy(text, data, dataLength); break;
    }
    // Only character data is converted. Types 2 and 3 were just formatted here as digits and are
    // already in the server's characters.
    if ((type == 1 || type == 5) && charset == 22) ConvertToAscii(reinterpret_cast<unsigned char*>(text),
                                                                  static_cast<int>(std::strlen(text)));
    inserts[i] = text;
    at += total;
  }

  // The text is cut to the room of the event context.
  static_assert(kTextRoom < 65536);
  char message[kTextRoom + 1] = {};
  uint32_t kept = textLength > kTextRoom ? kTextRoom : textLength;
  if (kept > 0) std::memcpy(message, verb + kDataArea + textOffset, kept);
  message[kept] = '\0';
  if (charset == 22) ConvertToAscii(reinterpret_cast<unsigned char*>(message), static_cast<int>(kept));

  origin.sourceKind = s->clientKind;
  origin.sessionNumber = s->sessNum;
  admGetServerName(origin.serverName);
  CopyText(origin.nodeName, sizeof origin.nodeName, s->nodeName, sizeof s->nodeName);
  CopyText(origin.commMethod, sizeof origin.commMethod, s->commMethod, sizeof s->commMethod);
  CopyText(origin.ownerName, sizeof origin.ownerName, s->owner, sizeof s->owner);
  CopyText(origin.highAddress, sizeof origin.highAddress, s->address, sizeof s->address);
  CopyText(origin.lowAddress, sizeof origin.lowAddress, s->port, sizeof s->port);
  CopyText(origin.scheduleName, sizeof origin.scheduleName, s->schedName, sizeof s->schedName);

  // Counted before the domain and the receivers are looked up, so the statistics are kept even
  // when no receiver has the event enabled or the event is not issued.
  RecordStatistics(loop, number, inserts, count);

  int result = 0;
  if (!loop->domainOpen || pmGetDomainName(loop->domain, origin.domainName) != 0) {
    OUT_DIAG("Unable to find domain name for domain id %d while attempting to log event number %d, for (%s) %s.~",
             static_cast<int>(loop->domain), number - 10000, s->platform, s->nodeName);
    result = 1;
  }
  unsigned char vectors[kReceivers * kVectorSize];
  unsigned char receivers[2] = {0, 0};
  if (result == 0) {
    if (!CopyVectors(s, vectors)) {
      OUT_DIAG("Event number %d is not logged due to unable to determine receiver list for (%s)%s - session id %d.~",
               number - 10000, s->platform, s->nodeName, Num(s));
      result = 1;
    } else {
      // Receiver i becomes bit i of the mask, high bit first: receiver 9 is 0x40 of the second
      // byte.
      for (int i = 0; i < kReceivers; ++i)
        if (VectorBit(vectors + i * kVectorSize, number - kFirstEvent))
          receivers[i / 8] = static_cast<unsigned char>(receivers[i / 8] | (0x80 >> (i % 8)));
    }
  }
  // For these events the second insert may begin with an agent's message number, which then
  // decides for receiver kVarnek in place of the event's own bit. "BQZ0512" falls in 500 to 599,
  // maps to 512 + 1750 = 2262, and that bit sets or clears 0x02.
  if (result == 0 && number >= 14991 && number <= 14994 && count >= 2) {
    const char* second = inserts[1];
    for (const AgentRow& row : kAgentTable) {
      if (std::strncmp(second, row.prefix, 3) != 0) continue;
      int value = 0;
      bool digits = true;
      // Stops at the first character that is no digit, the ending zero included, so a short insert
      // is not read past its end.
      for (int k = 3; k < 7; ++k) {
        if (second[k] < '0' || second[k] > '9') {
          digits = false;
          break;
        }
        value = value * 10 + (second[k] - '0');
      }
      // The search goes on because a later row may have the same prefix with another range. If no
      // row fits, the bit chosen by the event number stands.
      if (!digits || value < row.first || value > row.last) continue;
      int mapped = value + row.offset;
      if (VectorBit(vectors + kVarnek * kVectorSize, mapped))
        receivers[0] = static_cast<unsigned char>(receivers[0] | (0x80 >> kVarnek));
      else
        receivers[0] = static_cast<unsigned char>(receivers[0] & ~(0x80 >> kVarnek));
      break;
    }
  }
  if (result == 0) {
    const char* t[kMaxInserts];
    // Unused places become empty texts, so all ten arguments are valid strings whatever the count.
    for (int i = 0; i < kMaxInserts; ++i) t[i] = i < count ? inserts[i] : "";
    // The client's text is data, never a format.
    outEventf(number, severity, receivers, &origin, message, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8],
              t[9]);
  }
  // Reached with result 1 as well; the texts must live until the event has been issued.
  FreeInserts(inserts, count);
  return result;
}

}  // namespace node
