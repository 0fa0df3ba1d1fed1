// Event enablement: the receiver table, the process's EVENTLOGV record with
// its active flags and local server vectors, the three queries through which
// the output service routes every message, and the start and end of one
// receiver (the work of BEGIN and END EVENTLOGGING for each receiver).
#include <cstring>

#include "contract/adm.h"
#include "contract/el.h"
#include "command/el_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

const char* const kReceiverNames[RECEIVER_COUNT - 1] = {
    "CONSOLE", "ADMIN", "ACTLOG", "FILE", "SNMP", "QUILLON", "VARNEK", "USEREXIT", "EVENTSERVER", "NTEVENTLOG",
    "FILETEXT"};

constexpr unsigned char kBitMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

constexpr int kEventLogEnded = 1822;
constexpr int kEventLogEndedAll = 1823;

}  // namespace

EVENTLOGV* el::State() { return static_cast<EVENTLOGV*>(pkGetAnchor(ANCHOR_EVENT)); }
bool el::HasBit(const unsigned char* vector, int n) { return (vector[n / 8] & kBitMask[n % 8]) != 0; }
void el::SetBit(unsigned char* set, int n) { set[n / 8] |= kBitMask[n % 8]; }

unsigned char el::ReceiverDefault(int receiver) {
  switch (receiver) {
    case RECEIVER_CONSOLE:
    case RECEIVER_ADMIN:
    case RECEIVER_ACTLOG:
    case RECEIVER_EVENTSERVER:
    case EL_ANY_RECEIVER:
      return 0xFF;
    default:
      return 0;
  }
}

const el::AgentRow el::kAgentTable[el::kAgentRows] = {
    {"EXCHANGE", "BQK", 3500, 3649, -2500}, {"PELLOX", "BQL", 5200, 5299, -4050},
    {"SQL", "BQM", 3000, 3999, -1750},      {"ORACLE", "BQZ", 500, 599, 1750},
    {"QUARVEL", "BQZ", 600, 699, 1750},
};

const char* const el::kClassTable[EL_CLASSES] = {"INFO", "WARNING", "ERROR", "SEVERE", "UNKNOWN"};

namespace {

using el::HasBit;
using el::kAgentTable;
using el::kClassTable;
using el::ReceiverDefault;
using el::SetBit;
using el::State;

bool FourDigits(const char* text, int* value) {
  *value = 0;
  for (int i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

int el::FindSimpleEvent(const char* name, bool isClient) {
  if (std::strlen(name) != 7) return -1;
  int value = 0;
  if (!FourDigits(name + 3, &value)) return -1;
  if (!isClient) return std::strncmp(name, "BQX", 3) == 0 ? value : -1;
  if (std::strncmp(name, "BQY", 3) == 0) return name[3] == '4' ? value - 4000 : -1;
  for (const AgentRow& row : kAgentTable)
    if (std::strncmp(name, row.prefix, 3) == 0 && value >= row.low && value <= row.high) return value + row.offset;
  return -1;
}

namespace {

using el::FindSimpleEvent;

constexpr int kClassError = 2;
constexpr int kClassSevere = 3;

// Each slot with its default byte; NTEVENTLOG also gets the ERROR and SEVERE
// classes. Mutex held.
void InitServerEventVectors(EVENTLOGV* v) {
  for (int slot = 0; slot < RECEIVER_COUNT; ++slot)
    std::memset(v->serverVectors[slot], ReceiverDefault(slot), EL_SERVER_VECTOR_SIZE);
  for (int i = 0; i < EL_SERVER_VECTOR_SIZE; ++i)
    v->serverVectors[RECEIVER_NTEVENTLOG][i] |= v->serverClass[kClassError][i] | v->serverClass[kClassSevere][i];
}

// The class vectors from the severity letters of the message table: I, W, E
// and S make INFO, WARNING, ERROR and SEVERE; server events are messages 0
// to 9999, client events 0 to 999 the messages 14000 to 14999. UNKNOWN and
// every other letter stay empty.
void FillClassVectors(EVENTLOGV* v) {
  static const char kLetters[] = "IWES";
  for (int k = 0; k < VEK_msgInfoCount; ++k) {
    const char* letter = std::strchr(kLetters, VEK_msgSeverityLetters[k]);
    if (letter == nullptr || *letter == '\0') continue;
    int cls = static_cast<int>(letter - kLetters);
    int number = VEK_msgInfoTable[k].number;
    if (number >= 0 && number <= 9999)
      SetBit(v->serverClass[cls], number);
    else if (number >= 14000 && number <= 14999)
      SetBit(v->clientClass[cls], number - 14000);
  }
}

// The any-receiver slot is active while any other slot is. Mutex held.
void RecomputeAnyActive(EVENTLOGV* v) {
  int any = 0;
  for (int r = 0; r < EL_ANY_RECEIVER; ++r) any |= v->active[r] != 0;
  v->active[EL_ANY_RECEIVER] = any;
}

void SetActive(int receiver, int on) {
  EVENTLOGV* v = State();
  if (v == nullptr || receiver < 0 || receiver >= EL_ANY_RECEIVER) return;
  pkAcquireMutex(&v->mutex);
  v->active[receiver] = on;
  if (on)
    v->active[EL_ANY_RECEIVER] = 1;
  else
    RecomputeAnyActive(v);
  pkReleaseMutex(&v->mutex);
}

void Say(OutputStream* stream, int console, int number, const char* name) {
  if (console || stream == nullptr)
    outTextf(stream, number, name);
  else
    outRptf(stream, number, name);
}

}  // namespace

const char* GetReceiverName(int receiver) {
  return receiver >= 0 && receiver < RECEIVER_COUNT - 1 ? kReceiverNames[receiver] : nullptr;
}

int FindReceiver(const char* name) {
  if (name == nullptr) return -1;
  for (int r = 0; r < RECEIVER_COUNT - 1; ++r)
    if (std::strcmp(name, kReceiverNames[r]) == 0) return r == RECEIVER_ADMIN ? -1 : r;
  return -1;
}

int admElEventEnabled(int receiver, int, int number) {
  EVENTLOGV* v = State();
  if (v == nullptr) return receiver >= RECEIVER_CONSOLE && receiver <= RECEIVER_ACTLOG ? 1 : 0;
  if (number == kEventLogEnded || number == kEventLogEndedAll) return 1;
  if (receiver < 0 || receiver >= RECEIVER_COUNT || number < 0 || number > 9999) return 0;
  pkAcquireMutex(&v->mutex);
  int enabled = v->active[receiver] != 0 && HasBit(v->serverVectors[receiver], number) ? 1 : 0;
  pkReleaseMutex(&v->mutex);
  return enabled;
}

namespace {

// The two bytes of `receivers` cleared, and the event state; before there
// is one, the receivers from the console to the activity log are set and
// null is returned.
EVENTLOGV* StartReceivers(unsigned char* receivers) {
  receivers[0] = receivers[1] = 0;
  EVENTLOGV* v = State();
  if (v == nullptr)
    for (int r = RECEIVER_CONSOLE; r <= RECEIVER_ACTLOG; ++r) SetBit(receivers, r);
  return v;
}

}  // namespace

int admElGetEnabledReceivers(int number, unsigned char* receivers) {
  if (receivers == nullptr) return 0;
  EVENTLOGV* v = StartReceivers(receivers);
  if (v == nullptr) return 0;
  if (number == kEventLogEnded || number == kEventLogEndedAll) {
    for (int r = 0; r < RECEIVER_COUNT; ++r) SetBit(receivers, r);
    return 0;
  }
  if (number < 0 || number > 9999) return 0;
  pkAcquireMutex(&v->mutex);
  for (int r = 0; r < RECEIVER_COUNT; ++r)
    if (v->active[r] != 0 && HasBit(v->serverVectors[r], number)) SetBit(receivers, r);
  pkReleaseMutex(&v->mutex);
  return 0;
}

int admElGetActiveReceivers(unsigned char* receivers) {
  if (receivers == nullptr) return 0;
  EVENTLOGV* v = StartReceivers(receivers);
  if (v == nullptr) return 0;
  pkAcquireMutex(&v->mutex);
  for (int r = 0; r < RECEIVER_COUNT; ++r)
    if (v->active[r] != 0) SetBit(receivers, r);
  pkReleaseMutex(&v->mutex);
  return 0;
}

int InitEventlogVars() {
  if (State() != nullptr) return 0;
  auto* v = static_cast<EVENTLOGV*>(PK_ALLOC(sizeof(EVENTLOGV)));
  if (v == nullptr) {
    outMsgf(1809);
    return -1;
  }
  std::memset(v, 0, sizeof(*v));
  pkCreateMutex(&v->mutex);
  pkCreateCondition(&v->busyCondition);
  v->busy = 0;
  for (int r = 0; r < RECEIVER_COUNT; ++r)
    v->active[r] = (r <= RECEIVER_ACTLOG || r == EL_ANY_RECEIVER) ? 1 : 0;
  FillClassVectors(v);
  InitServerEventVectors(v);
  pkSetAnchor(ANCHOR_EVENT, v);
  OutReceiverVector queries{admElEventEnabled, admElGetEnabledReceivers, admElGetActiveReceivers};
  outSetReceiverVector(&queries);
  return 0;
}

void elTermEventlogVars() {
  EVENTLOGV* v = State();
  if (v == nullptr) return;
  outSetReceiverVector(nullptr);
  pkSetAnchor(ANCHOR_EVENT, nullptr);
  pkDestroyCondition(&v->busyCondition);
  pkDestroyMutex(&v->mutex);
  PK_FREE(v);
}

int elReceiverActive(int receiver) {
  EVENTLOGV* v = State();
  if (v == nullptr || receiver < 0 || receiver >= RECEIVER_COUNT) return 0;
  pkAcquireMutex(&v->mutex);
  int active = v->active[receiver] != 0 ? 1 : 0;
  pkReleaseMutex(&v->mutex);
  return active;
}

int admElInactivateReceiver(int receiver) {
  const char* name = GetReceiverName(receiver);
  if (name == nullptr) return -1;
  // Issued while the flag is still set, so that it reaches the receiver and
  // ends its thread.
  outMsgf(kEventLogEnded, name);
  SetActive(receiver, 0);
  elWakeReceiver(receiver);
  return 0;
}

int elBeginReceiver(int receiver, int quiet, OutputStream* stream, int console) {
  const char* name = GetReceiverName(receiver);
  if (name == nullptr) return -1;
  if (receiver == RECEIVER_CONSOLE || receiver == RECEIVER_ACTLOG) {
    SetActive(receiver, 1);
    Say(stream, console, 1825, name);
    return 0;
  }
  if (receiver == RECEIVER_ADMIN) {
    SetActive(receiver, 1);
    return 0;
  }
  bool wasActive = elReceiverActive(receiver) != 0;
  int rc = psReceiverInit(receiver, quiet);
  if (rc == 0) SetActive(receiver, 1);
  if (rc == 0 || wasActive) Say(stream, console, 1825, name);
  return rc;
}

int ResolveEvent(const char* name, unsigned char* vector, int isClient) {
  EVENTLOGV* v = State();
  int size = isClient ? EL_CLIENT_VECTOR_SIZE : EL_SERVER_VECTOR_SIZE;
  if (name == nullptr) return 3;
  if (std::strcmp(name, "ALL") == 0) {
    if (vector != nullptr) std::memset(vector, 0xFF, size);
    return 0;
  }
  for (int c = 0; c < EL_CLASSES; ++c) {
    if (std::strcmp(name, kClassTable[c]) != 0) continue;
    if (vector != nullptr && v != nullptr) {
      const unsigned char* cls = isClient ? v->clientClass[c] : v->serverClass[c];
      for (int i = 0; i < size; ++i) vector[i] |= cls[i];
    }
    return 0;
  }
  int number = FindSimpleEvent(name, isClient != 0);
  if (number < 0) return 3;
  if (vector != nullptr) SetBit(vector, number);
  return 0;
}

int elEnableLocalEvent(int receiver, const char* event, int enable) {
  EVENTLOGV* v = State();
  if (v == nullptr || receiver < 0 || receiver >= EL_ANY_RECEIVER) return 3;
  unsigned char bits[EL_SERVER_VECTOR_SIZE] = {};
  pkAcquireMutex(&v->mutex);
  int rc = ResolveEvent(event, bits, 0);
  if (rc == 0) {
    unsigned char* slot = v->serverVectors[receiver];
    for (int i = 0; i < EL_SERVER_VECTOR_SIZE; ++i) slot[i] = enable ? (slot[i] | bits[i]) : (slot[i] & ~bits[i]);
    unsigned char* any = v->serverVectors[EL_ANY_RECEIVER];
    std::memset(any, 0, EL_SERVER_VECTOR_SIZE);
    for (int r = 0; r < EL_ANY_RECEIVER; ++r)
      for (int i = 0; i < EL_SERVER_VECTOR_SIZE; ++i) any[i] |= v->serverVectors[r][i];
  }
  pkReleaseMutex(&v->mutex);
  return rc;
}

int elEndReceiver(int receiver, OutputStream* stream, int console) {
  const char* name = GetReceiverName(receiver);
  if (name == nullptr) return 3;
  if (elReceiverActive(receiver) == 0) {
    if (console || stream == nullptr)
      outTextf(stream, 1824);
    else
      outRptf(stream, 1824);
    return 11;
  }
  if (receiver == RECEIVER_ACTLOG) {
    if (console || stream == nullptr)
      outTextf(stream, 1831);
    else
      outRptf(stream, 1831);
  } else {
    Say(stream, console, kEventLogEnded, name);
  }
  SetActive(receiver, 0);
  elWakeReceiver(receiver);
  return 0;
}

int elEndAll(OutputStream* stream, int console) {
  EVENTLOGV* v = State();
  if (v == nullptr) return 11;
  pkAcquireMutex(&v->mutex);
  int any = v->active[EL_ANY_RECEIVER];
  pkReleaseMutex(&v->mutex);
  if (any == 0) {
    if (console || stream == nullptr)
      outTextf(stream, 1824);
    else
      outRptf(stream, 1824);
    return 11;
  }
  // Issued while the flags are still set, so that it reaches the receivers
  // being ended and stops their threads.
  if (console || stream == nullptr)
    outTextf(stream, kEventLogEndedAll);
  else
    outRptf(stream, kEventLogEndedAll);
  pkAcquireMutex(&v->mutex);
  for (int r = 0; r < RECEIVER_COUNT; ++r)
    if (r != RECEIVER_ADMIN) v->active[r] = 0;
  pkReleaseMutex(&v->mutex);
  for (int r = RECEIVER_FILE; r < EL_ANY_RECEIVER; ++r) elWakeReceiver(r);
  return 0;
}

void elClearReceivers() {
  for (int r = RECEIVER_FILE; r <= RECEIVER_FILETEXT; ++r) SetActive(r, 0);
}
