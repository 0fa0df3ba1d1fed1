// Server-prompted scheduling: the registration of a client's prompt address
// (CsRegisterClientAddress), the prompter thread that calls registered
// clients as their windows open, its node lists and the prompt of one node
// (PingNode). See schedule/README.md ("Prompted clients").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

using namespace cs;

namespace {

constexpr int kRetryMs = 60 * 1000;
constexpr int kAddressColumns = 9;
constexpr int kEventColumns = 13;
constexpr size_t kAddressMax = 64;
constexpr size_t kPortMax = 32;

void WakePrompter() {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return;
  pkAcquireMutex(&anchor->mutex);
  anchor->nextPromptTime = DATE_NONE;
  if (!anchor->prompterActive) pkSignalCondition(&anchor->prompterCondition);
  pkReleaseMutex(&anchor->mutex);
}

bool HostLabelChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

}  // namespace

namespace cs {

bool ValidPromptAddress(const char* address, const char* port) {
  if (address == nullptr || port == nullptr) return false;
  size_t length = std::strlen(address), portLength = std::strlen(port);
  if (length == 0 || length > kAddressMax || portLength == 0 || portLength > 5) return false;
  uint32_t number = 0;
  for (size_t i = 0; i < portLength; ++i) {
    if (port[i] < '0' || port[i] > '9') return false;
    number = number * 10 + static_cast<uint32_t>(port[i] - '0');
  }
  if (number < 1 || number > 65535) return false;
  // An IPv6 address: hexadecimal digits, colons and dots (an embedded IPv4
  // tail), with at least two colons.
  if (std::strchr(address, ':') != nullptr) {
    int colons = 0;
    for (size_t i = 0; i < length; ++i) {
      char c = address[i];
      if (c == ':') ++colons;
      else if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != '.') return false;
    }
    return colons >= 2;
  }
  // A host name or an IPv4 address: labels of 1 to 63 letters, digits and
  // hyphens, not beginning or ending with a hyphen, separated by dots.
  size_t label = 0;
  for (size_t i = 0; i <= length; ++i) {
    char c = i < length ? address[i] : '.';
    if (c == '.') {
      if (label == 0 || label > 63 || address[i - 1] == '-' || address[i - label] == '-') return false;
      label = 0;
    } else if (!HostLabelChar(c)) {
      return false;
    } else {
      ++label;
    }
  }
  return true;
}

}  // namespace cs

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

int CsRegisterClientAddress(tmTxnDesc* txn, SessionDescriptor* session, int32_t nodeId, int32_t type,
                            const char* address, const char* port) {
  std::string a = address != nullptr ? address : "", p = port != nullptr ? port : "";
  if (type != 0 && session != nullptr && (a.empty() || p.empty())) {
    char sessionAddress[COMM_ADDRESS_SIZE] = "", sessionPort[COMM_PORT_SIZE] = "";
    smQuerySessionAddress(&session->comm, sessionAddress, sessionPort);
    if (a.empty()) a = sessionAddress;
    if (p.empty()) p = sessionPort;
  }
  TRACE(TR_SCHED, "Registering Address type %d ( %s - %s ) for client %d\n", static_cast<int>(type), a.c_str(),
        p.c_str(), static_cast<int>(nodeId));
  if (type != 0 && (a.size() > kAddressMax || p.size() > kPortMax || !ValidPromptAddress(a.c_str(), p.c_str()))) {
    outMsgf(2715, session != nullptr ? session->nodeName : "", static_cast<int>(type), a.c_str(), p.c_str());
    return 4;
  }
  if (CsLockUniverse(txn, ixLock) != 0 || CsLockNode(txn, nodeId, xLock) != 0) {
    outMsgf(2705, __FILE__, __LINE__, 0);
    return 4;
  }
  TableHandle* addresses = nullptr;
  int rc = tbOpen(txn, kNodeAddressTable, &addresses);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodeAddressTable);
    return 4;
  }
  ColumnVector row[kAddressColumns] = {};
  SetInt(row[0], TB_COL_INT32, nodeId);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(addresses, row, buffer, static_cast<int>(sizeof buffer));
  auto insert = [&](bool wake) {
    ColumnVector fresh[kAddressColumns] = {};
    SetInt(fresh[0], TB_COL_INT32, nodeId);
    SetInt(fresh[1], TB_COL_INT32, type);
    SetText(fresh[2], a.c_str());
    SetText(fresh[3], p.c_str());
    int r = tbInsert(addresses, fresh);
    if (r == TB_OK) {
      if (wake) WakePrompter();
      return 0;
    }
    if (r == TB_DB_FULL) {
      outMsgf(2708);
      return 2;
    }
    if (r == TB_LOG_FULL) {
      outMsgf(2707);
      return 1;
    }
    outMsgf(102, __FILE__, __LINE__, r, kNodeAddressTable);
    return 4;
  };
  if (rc == TB_NOT_FOUND) return type == 0 ? 0 : insert(true);
  if (rc != TB_OK) {
    outMsgf(2706, __FILE__, __LINE__, rc);
    return 4;
  }
  if (type != 0 && tbIntColumn(row[1], -1) == type && TextOf(row[2]) == a && TextOf(row[3]) == p) return 0;
  ColumnVector key[kAddressColumns] = {};
  SetInt(key[0], TB_COL_INT32, nodeId);
  if ((rc = tbDelete(addresses, key, nullptr, 0)) != TB_OK) {
    outMsgf(104, __FILE__, __LINE__, rc, kNodeAddressTable);
    return 4;
  }
  return type == 0 ? 0 : insert(false);
}

// ---------------------------------------------------------------------------
// Node lists
// ---------------------------------------------------------------------------

int AddNodeElement(NodeElement** list, int32_t nodeId, int16_t priority, PackedDate windowEnd, int failed,
                   PackedDate failureTime) {
  NodeElement* element = csRemoveNodeElement(list, nodeId);
  if (element != nullptr) {
    if (priority < element->priority) element->priority = priority;
  } else {
    element = static_cast<NodeElement*>(PK_ALLOC(sizeof(NodeElement)));
    if (element == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Node Element", static_cast<int>(sizeof(NodeElement)));
      return -1;
    }
    std::memset(static_cast<void*>(element), 0, sizeof(NodeElement));
    element->nodeId = nodeId;
    element->priority = priority;
    element->windowEnd = windowEnd;
  }
  element->failed = failed;
  element->lastFailure = failed ? failureTime : DATE_LATEST;
  NodeElement** at = list;
  while (*at != nullptr && (*at)->priority < element->priority) at = &(*at)->next;
  element->next = *at;
  *at = element;
  return 0;
}

NodeElement* csRemoveNodeElement(NodeElement** list, int32_t nodeId) {
  for (NodeElement** at = list; *at != nullptr; at = &(*at)->next)
    if ((*at)->nodeId == nodeId) {
      NodeElement* found = *at;
      *at = found->next;
      found->next = nullptr;
      return found;
    }
  return nullptr;
}

void DestroyNodeList(NodeElement** list) {
  while (*list != nullptr) {
    NodeElement* next = (*list)->next;
    PK_FREE(*list);
    *list = next;
  }
}

void NoteLastPromptFailures(NodeElement* prompts, NodeElement** failures) {
  PackedDate now;
  LocalDate(&now);
  for (NodeElement* e = prompts; e != nullptr; e = e->next) {
    for (NodeElement** at = failures; *at != nullptr;) {
      NodeElement* f = *at;
      if (f->nodeId != e->nodeId) {
        at = &f->next;
        continue;
      }
      if (CmpDate(now, f->windowEnd) > 0) {
        *at = f->next;
        PK_FREE(f);
        continue;
      }
      e->failed = 1;
      e->lastFailure = f->lastFailure;
      e->windowEnd = f->windowEnd;
      at = &f->next;
    }
  }
}

void PruneFailureList(NodeElement** failures) {
  PackedDate now;
  LocalDate(&now);
  for (NodeElement** at = failures; *at != nullptr;) {
    if (CmpDate((*at)->windowEnd, now) < 0) {
      NodeElement* gone = *at;
      *at = gone->next;
      PK_FREE(gone);
    } else {
      at = &(*at)->next;
    }
  }
}

void ReorderNodeList(NodeElement** list) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (NodeElement** at = list; *at != nullptr && (*at)->next != nullptr; at = &(*at)->next) {
      NodeElement* a = *at;
      NodeElement* b = a->next;
      if (a->failed && (!b->failed || CmpDate(b->lastFailure, a->lastFailure) < 0)) {
        a->next = b->next;
        b->next = a;
        *at = b;
        swapped = true;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Table tests
// ---------------------------------------------------------------------------

namespace {

// 1 when a scan of `table` bounded to `count` key columns finds a row.
int AnyRow(tmTxnDesc* txn, const char* table, ColumnVector* bound, int count) {
  TableHandle* h = nullptr;
  if (tbOpen(txn, table, &h) != TB_OK || tbSearchBounds(h, bound, count, 0, bound, count, 0) != TB_OK) return 0;
  ColumnVector row[kAddressColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  return tbFetchNext(h, row, buffer, static_cast<int>(sizeof buffer)) == TB_OK ? 1 : 0;
}

int InOwnTxn(const char* table, const char* text) {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK) return 0;
  ColumnVector bound[kAssociationColumns] = {};
  if (text != nullptr) SetText(bound[0], text);
  int found = AnyRow(txn, table, bound, text != nullptr ? 1 : 0);
  tmAbort(txn);
  return found;
}

}  // namespace

int HaveAddressedNodes() { return InOwnTxn(kNodeAddressTable, nullptr); }

int IsNodeAddressRegistered(tmTxnDesc* txn, int32_t nodeId) {
  TableHandle* h = nullptr;
  if (tbOpen(txn, kNodeAddressTable, &h) != TB_OK) return 0;
  ColumnVector key[kAddressColumns] = {};
  SetInt(key[0], TB_COL_INT32, nodeId);
  return tbFetch(h, key, nullptr, 0) == TB_OK ? 1 : 0;
}

int HaveScheduledCommands() { return InOwnTxn(kAssociationTable, kServerCmdDomain); }

// ---------------------------------------------------------------------------
// The prompt of one node
// ---------------------------------------------------------------------------

int PingNode(NodeElement* element) {
  if (element->priority > 10) return 0;
  PackedDate now;
  LocalDate(&now);
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return 0;
  }
  TableHandle* addresses = nullptr;
  if (!OpenOrAbort(txn, kNodeAddressTable, &addresses, &rc, __FILE__, __LINE__)) return 0;
  ColumnVector row[kAddressColumns] = {};
  SetInt(row[0], TB_COL_INT32, element->nodeId);
  char buffer[TB_ROW_BUFFER_SIZE];
  char node[ADM_NODE_NAME_MAX + 1] = "";
  if (tbFetch(addresses, row, buffer, static_cast<int>(sizeof buffer)) != TB_OK ||
      admNodeNameForId(txn, element->nodeId, node) != 0 || node[0] == '\0') {
    tmAbort(txn);
    return 0;
  }
  int32_t method = tbIntColumn(row[1], 0);
  std::string address = TextOf(row[2]), port = TextOf(row[3]);
  NodeAttributes attributes{};
  rc = admGetNodeAttrs(txn, node, &attributes);
  bool skipped = rc != 0 || attributes.locked != 0 || !ValidPromptAddress(address.c_str(), port.c_str());
  if (rc != 0) TRACE(TR_SCHED, "admGetNodeAttrs failed, nodename=%s, rc=%d\n", node, rc);
  tmAbort(txn);
  if (skipped) {
    TRACE(TR_SCHED, "Schedule Prompter: skipping ping of node %s\n", node);
    outMsgf(2567, node);
  } else {
    TRACE(TR_SCHED, "Schedule Prompter: preparing to ping node %s\n", node);
    uint32_t session = 0;
    if (smPingClient(element->nodeId, node, method, address.c_str(), port.c_str(), &session) == 0) {
      outMsgf(2561, node, static_cast<int>(session));
      pkDelayThread(1000);
      return 1;
    }
    if (!element->failed) outMsgf(2716, node, static_cast<int>(method), address.c_str(), port.c_str());
  }
  element->failed = 1;
  element->lastFailure = now;
  return 0;
}

// ---------------------------------------------------------------------------
// The prompter thread
// ---------------------------------------------------------------------------

namespace {

constexpr int kEnd = -1;

// The registered nodes' open windows without an event, into the prompt
// list; the earliest window start into *nextPrompt and the earliest end of
// an open window into *nextDeadline. 0, 3 to wait and retry, or kEnd.
int ScanRegistered(NodeElement** prompts, PackedDate now, PackedDate* nextPrompt, PackedDate* nextDeadline) {
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return 3;
  }
  if (CsLockUniverse(txn, sLock) != 0) {
    tmAbort(txn);
    outMsgf(2705, __FILE__, __LINE__, -1);
    outMsgf(2703);
    return kEnd;
  }
  TableHandle *pending = nullptr, *events = nullptr, *addresses = nullptr;
  if ((rc = tbOpen(txn, kPendingTable, &pending)) != TB_OK || (rc = tbOpen(txn, kEventTable, &events)) != TB_OK ||
      (rc = tbOpen(txn, kNodeAddressTable, &addresses)) != TB_OK ||
      tbSearchBounds(addresses, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kPendingTable);
    outMsgf(2703);
    return kEnd;
  }
  // Only the registered nodes' rows are read: the pending key begins with
  // the node id.
  for (;;) {
    ColumnVector a[kAddressColumns] = {};
    char abuffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(addresses, a, abuffer, static_cast<int>(sizeof abuffer));
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK || a[0].type != TB_COL_INT32) continue;
    int32_t node = tbIntColumn(a[0], 0);
    if (node == 0) continue;
    ColumnVector bound[kPendingColumns] = {};
    SetInt(bound[0], TB_COL_INT32, node);
    if (tbSearchBounds(pending, bound, 1, 0, bound, 1, 0) != TB_OK) continue;
    for (;;) {
      ColumnVector p[kPendingColumns] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetchNext(pending, p, buffer, static_cast<int>(sizeof buffer)) != TB_OK) break;
      if (!IsDate(p[1]) || !IsDate(p[5])) continue;
      PackedDate start = DateOf(p[1]), end = DateOf(p[5]);
      if (CmpDate(start, *nextPrompt) < 0) *nextPrompt = start;
      if (CmpDate(now, start) < 0 || CmpDate(now, end) >= 0) continue;
      if (CmpDate(end, *nextDeadline) < 0) *nextDeadline = end;
      ColumnVector e[kEventColumns] = {};
      e[0] = p[0];
      e[1] = p[2];
      e[2] = p[3];
      e[3] = p[1];
      rc = tbFetch(events, e, nullptr, 0);
      if (rc == TB_OK) continue;
      if (rc != TB_NOT_FOUND) {
        outMsgf(2706, __FILE__, __LINE__, rc);
        outMsgf(2703);
        tmAbort(txn);
        return kEnd;
      }
      AddNodeElement(prompts, node, static_cast<int16_t>(tbIntColumn(p[4], 5)), end, 0, DATE_LATEST);
    }
  }
  if (CommitTxn(txn) != 0) {
    outMsgf(2703);
    return kEnd;
  }
  return 0;
}

}  // namespace

int CsSchedulePrompter(void*) {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return -1;
  NodeElement* failures = nullptr;
  int recovery = 0;
  for (;;) {
    TRACE(TR_SCHED, "Client Schedule prompter awake\n");
    if (recovery == 3) {
      outMsgf(2573, 60);
      DelayUnlessStopping(kRetryMs);
    }
    recovery = 0;
    if (ManagerStopRequested()) {
      DestroyNodeList(&failures);
      return 0;
    }
    PackedDate now;
    LocalDate(&now);
    pkAcquireMutex(&anchor->mutex);
    // Nothing is prompted from a pending table that is being rebuilt.
    while (!anchor->pendingTableGenerated && !ManagerStopRequested())
      pkWaitCondition(&anchor->prompterCondition, &anchor->mutex);
    anchor->prompterActive = 1;
    PackedDate nextPromptTime = anchor->nextPromptTime;
    int limit = anchor->schedSessionLimit, inUse = anchor->sessionsInUse;
    int32_t modes = anchor->schedModes;
    pkReleaseMutex(&anchor->mutex);
    bool modeAllows = modes == csModeAny || modes == csModePrompted;
    int pass = 1;
    if (CmpDate(now, nextPromptTime) >= 0 && inUse < limit && admServerDisabled() == 0 && modeAllows)
      pass = HaveAddressedNodes();
    PackedDate localPrompt = DATE_LATEST, localDeadline = DATE_LATEST;
    if (pass) {
      NodeElement* prompts = nullptr;
      int rc = ScanRegistered(&prompts, now, &localPrompt, &localDeadline);
      if (rc == kEnd) {
        DestroyNodeList(&prompts);
        DestroyNodeList(&failures);
        return -1;
      }
      if (rc != 0) {
        DestroyNodeList(&prompts);
        recovery = rc;
        continue;
      }
      if (prompts != nullptr) {
        smRemoveActiveSchedSessions(&prompts);
        pkAcquireMutex(&anchor->mutex);
        int free = anchor->schedSessionLimit - anchor->sessionsInUse;
        pkReleaseMutex(&anchor->mutex);
        if (failures != nullptr) NoteLastPromptFailures(prompts, &failures);
        ReorderNodeList(&prompts);
        int prompted = 0;
        for (NodeElement* e = prompts; e != nullptr && prompted < free && admServerDisabled() == 0; e = e->next) {
          PackedDate at;
          LocalDate(&at);
          if (CmpDate(at, e->windowEnd) >= 0) {
            tmTxnDesc* txn = nullptr;
            if (tmBegin(&txn) != TM_OK) continue;
            char node[ADM_NODE_NAME_MAX + 1] = "";
            if (admNodeNameForId(txn, e->nodeId, node) == 0 && node[0] != '\0') outMsgf(2567, node);
            tmAbort(txn);
            e->lastFailure = at;
            AddNodeElement(&failures, e->nodeId, e->priority, e->windowEnd, 1, at);
            continue;
          }
          if (PingNode(e)) {
            ++prompted;
            if (e->failed) {
              NodeElement* old = csRemoveNodeElement(&failures, e->nodeId);
              if (old != nullptr) PK_FREE(old);
            }
          } else {
            AddNodeElement(&failures, e->nodeId, e->priority, e->windowEnd, 1, e->lastFailure);
          }
        }
        DestroyNodeList(&prompts);
      }
      PruneFailureList(&failures);
      if (TR_ENABLED(TR_SCHED)) {
        if (failures == nullptr) TrPrintf(__FILE__, __LINE__, "Schedule Prompter: No failures noted\n");
        for (NodeElement* f = failures; f != nullptr; f = f->next)
          TrPrintf(__FILE__, __LINE__, "Schedule Prompter: Prompt noted as failed for node %d.\n",
                   static_cast<int>(f->nodeId));
      }
    } else {
      TRACE(TR_SCHED, "Schedule prompter: Did not check for registered nodes\n");
    }
    pkAcquireMutex(&anchor->mutex);
    if (!pass || !modeAllows) {
      TRACE(TR_SCHED, "Schedule prompter: No registered nodes  commands schedules and/or or prompting mode disallowed "
                      "- Waiting on Attention\n ");
      anchor->prompterActive = 0;
      if (!ManagerStopRequested()) pkWaitCondition(&anchor->prompterCondition, &anchor->mutex);
      pkReleaseMutex(&anchor->mutex);
      continue;
    }
    PackedDate plusTen = CmpDate(localDeadline, DATE_LATEST) == 0 ? DATE_LATEST : IncrSecs(localDeadline, 10);
    if (CmpDate(plusTen, localPrompt) < 0)
      anchor->nextPromptTime = plusTen;
    else if (CmpDate(localPrompt, DATE_LATEST) != 0)
      anchor->nextPromptTime = localPrompt;
    else if (CmpDate(plusTen, DATE_LATEST) != 0)
      anchor->nextPromptTime = plusTen;
    PackedDate n = anchor->nextPromptTime;
    TRACE(TR_SCHED, "Schedule prompter: Next Execution: %02d/%02d/%4d %02d:%02d:%02d\n", n.mon, n.day, n.year + 1900,
          n.hour, n.min, n.sec);
    LocalDate(&now);
    int64_t sleep = 30;
    if (CmpDate(now, localPrompt) < 0) {
      int64_t s = CmpDate(localPrompt, DATE_LATEST) == 0 ? -1 : SecondsBetween(localPrompt, now);
      sleep = s < 0 || s > 299 ? 300 : s + 1;
    }
    TRACE(TR_SCHED, "Schedule prompter: Sleeping %lu seconds\n", static_cast<unsigned long>(sleep));
    anchor->prompterActive = 0;
    // A wake-up (a new registration, a change of schedules) ends it early.
    if (!ManagerStopRequested()) pkTimedWaitCondition(&anchor->prompterCondition, &anchor->mutex, sleep * 1000);
    pkReleaseMutex(&anchor->mutex);
  }
}
