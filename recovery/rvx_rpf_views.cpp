// The SQL tables of the recovery plans on target servers: RVXSRPF (this
// server's plans on its target servers), RVXTRPF (the plans that source
// servers stored here) and RVXSTANZA (the stanza names of a plan).
#include <cstdio>
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_arqry.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "recovery/rvx_plan_int.h"
#include "recovery/rvx_rpf_int.h"
#include "sql/sql.h"
#include "storage/ss.h"

namespace {

// This is the one file space in which RVXTRPF looks for plans on a source server's node.
constexpr char kFsName[] = "ORVA.SERVER";

void SetText(SqlValue* v, const char* text) {
  if (v == nullptr) return;
  v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}
void SetNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
// stored includes an overhead of 8 bytes plus RVXPR_HEADER_SIZE, which the column leaves out. An
// object of overhead plus 1000 bytes shows 1000. One no larger than the overhead shows 0, because
// the test keeps the unsigned subtraction from wrapping round.
void SetSize(SqlValue* v, uint64_t stored) {
  if (v == nullptr) return;
  const uint64_t overhead = 8 + RVXPR_HEADER_SIZE;
  const uint64_t plan = stored > overhead ? stored - overhead : 0;
  sqlValue_SetDecimal(v, int642decint(HiLo64{static_cast<uint32_t>(plan), static_cast<uint32_t>(plan >> 32)}));
}
// The two columns are independent: del may be null while date is still filled in. The time in when
// is used if the object is marked; otherwise the date becomes SQL null.
void SetDeletion(SqlValue* del, SqlValue* date, int marked, PackedDate when) {
  if (del != nullptr) {
    char text[OUT_MAX_MESSAGE + 1];
    outFmtMsgf(text, marked != 0 ? 23401 : 23402);
    SetText(del, text);
  }
  if (date == nullptr) return;
  if (marked != 0) sqlValue_SetTimestamp(date, dt2sql(&when));
  else SetNull(date);
}
// 0, or -1 after a diagnostic.
int SetMgmtClass(SqlValue* v, tmTxnDesc* t, int32_t mcId) {
  if (v == nullptr) return 0;
  char name[64] = "";
  int rc = pmGetMcName(t, mcId, name);
  // A class id that is not found gives an empty column and the row is still delivered, while other
  // errors fail the fetch.
  if (rc == PM_NOT_FOUND) {
    SetText(v, "");
    return 0;
  }
  if (rc != 0) {
    OUT_DIAG("Failed on getting mgmt class name for mcId <%d>~", mcId);
    return -1;
  }
  SetText(v, name);
  return 0;
}

// The RVXSRPF cursor has two levels: query walks the device classes, and list holds the objects
// obtained for a class but not yet returned as rows.
struct SrpfDesc {
  tmTxnDesc* transaction;
  DevClassQuery query;
  int queryOpen;
  rpfObjList list;
};

// queryOpen is set after the open has succeeded, so a failure leaves it 0 for Reset and Close. An
// earlier query must be closed before this call, because the memset wipes its state.
int OpenClasses(SrpfDesc* d) {
  std::memset(&d->query, 0, sizeof d->query);
  d->query.pattern = "*";
  if (ssOpenQueryDevClass(d->transaction, &d->query) != 0) {
    OUT_DIAG("Error opening SS device class query for RVXSRPF table.~");
    return SQL_TABLE_FAILURE;
  }
  d->queryOpen = 1;
  return 0;
}

// nodes is a list of names ended by a null pointer, and nextNode is the index of the next one to
// try. query runs over the archive objects of one node, whose name is kept in nodeName for the
// rows.
struct TrpfDesc {
  tmTxnDesc* transaction;
  ArchiveQuery query;
  slist nodes;
  int nextNode;
  int queryOpen;
  int started;
  char nodeName[65];
};

void EndArchive(TrpfDesc* d) {
  if (d->queryOpen != 0) imCloseArchiveQuery(&d->query);
  d->queryOpen = 0;
}

// The number of the next row is the whole state, as the names come from RvxStanzaDisplayName by
// number and not from a query.
struct StanzaDesc {
  int next;
};

// The plan tables list the plans of the device configuration's servers:
// only an administrator with system authority reads them, as only one may
// query the plans themselves. 0, or the table failure after message 2035
// (the SELECT then answers 2956 for the table).
int CheckPlanReader(void* context) {
  const char* user = sqlOpeningUserName();
  if (user != nullptr && admHasSystemAuth(static_cast<tmTxnDesc*>(context), user) == 0) return 0;
  outMsgf(2035, "SELECT", user != nullptr ? user : "");
  return SQL_TABLE_FAILURE;
}

}  // namespace

// ---------------------------------------------------------------------------
// RVXSRPF
// ---------------------------------------------------------------------------

int rvxRVXSRPF_Open(void*, void* context, void** cursor) {
  if (CheckPlanReader(context) != 0) return SQL_TABLE_FAILURE;
  auto* d = static_cast<SrpfDesc*>(PK_ALLOC(sizeof(SrpfDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "srpfQueryDesc", static_cast<int>(sizeof(SrpfDesc)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(d, 0, sizeof *d);
  d->transaction = static_cast<tmTxnDesc*>(context);
  // On failure the descriptor is freed here, since the caller has been given no cursor to close.
  if (OpenClasses(d) != 0) {
    PK_FREE(d);
    return SQL_TABLE_FAILURE;
  }
  *cursor = d;
  return 0;
}

int rvxRVXSRPF_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* d = static_cast<SrpfDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXSRPF_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // The open query is closed and the objects not yet returned are freed before OpenClasses wipes
  // the query and begins again with the first class.
  if (d->queryOpen != 0) ssCloseQueryDevClass(&d->query);
  d->queryOpen = 0;
  FreeRPFobjList(&d->list);
  return OpenClasses(d);
}

int rvxRVXSRPF_Fetch(void* cursor, void*, SqlValue** v) {
  auto* d = static_cast<SrpfDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXSRPF_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  // Refills the list from the next device class that yields objects. While the list still has
  // entries, a call skips this loop and takes its row from there.
  while (d->list.first == nullptr) {
    if (d->queryOpen == 0 || ssGetNextDevClass(&d->query) != 0) return SQL_NO_MORE_ROWS;
    int isServer = 0;
    char server[65] = "";
    if (pvrGetServerName(d->query.name, d->query.classId, &isServer, server) != 0 || isServer == 0 ||
        server[0] == '\0')
      continue;
    int rc = smRvxGetObjsForRPFs(server, &d->list, 2, d->query.name);
    // Results 4 and 8 pass over the server, so one that cannot be reached does not fail the whole
    // SELECT. Other nonzero results do.
    if (rc == 4 || rc == 8) {
      TRACE(TR_RVXPRST, "Connection failed or no object found for server <%s>\n", server);
      continue;
    }
    if (rc != 0) return SQL_TABLE_FAILURE;
  }
  // The object is unlinked before the columns are set, so this call owns it and frees it below.
  // Clearing last together with first keeps the emptied list from pointing at freed storage.
  rpfObj* o = d->list.first;
  d->list.first = o->next;
  if (d->list.first == nullptr) d->list.last = nullptr;
  SetText(v[0], o->name);
  SetText(v[1], o->nodeName);
  SetText(v[2], o->devClass);
  SetText(v[3], o->kind == 0 ? "RPFILE" : o->kind == 1 ? "RPFSNAPSHOT" : "?");
  // The result is held until the object has been freed. Returning at once would leak it, as it is
  // no longer in the list.
  int rc = SetMgmtClass(v[4], d->transaction, o->mcId);
  SetSize(v[5], static_cast<uint64_t>(o->size.hi) << 32 | o->size.lo);
  SetDeletion(v[6], v[7], o->marked, o->delDate);
  TRACE(TR_RVXPRST, "Freeing storage for object <%s>\n", o->name);
  PK_FREE(o);
  return rc == 0 ? 0 : SQL_TABLE_FAILURE;
}

void rvxRVXSRPF_Close(void* cursor, void*) {
  auto* d = static_cast<SrpfDesc*>(cursor);
  if (d == nullptr) return;
  if (d->queryOpen != 0) ssCloseQueryDevClass(&d->query);
  FreeRPFobjList(&d->list);
  PK_FREE(d);
}

// ---------------------------------------------------------------------------
// RVXTRPF
// ---------------------------------------------------------------------------

int rvxRVXTRPF_Open(void*, void* context, void** cursor) {
  if (CheckPlanReader(context) != 0) return SQL_TABLE_FAILURE;
  auto* d = static_cast<TrpfDesc*>(PK_ALLOC(sizeof(TrpfDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "trpfQueryDesc", static_cast<int>(sizeof(TrpfDesc)));
    return SQL_TABLE_FAILURE;
  }
  // The node list is not read here: started is 0, which makes the first Fetch load it.
  std::memset(d, 0, sizeof *d);
  d->transaction = static_cast<tmTxnDesc*>(context);
  *cursor = d;
  return 0;
}

int rvxRVXTRPF_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* d = static_cast<TrpfDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXTRPF_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // With started back at 0 the next Fetch reads the node names afresh, so a new scan does not
  // depend on the old list.
  EndArchive(d);
  if (d->nodes != nullptr) PK_FREE(d->nodes);
  d->nodes = nullptr;
  d->nextNode = 0;
  d->started = 0;
  return 0;
}

int rvxRVXTRPF_Fetch(void* cursor, void*, SqlValue** v) {
  // This is one character without a terminating zero, so it must be passed with a length of 1. It
  // is static because d->query keeps pointers to it between calls.
  static const char kAny[1] = {WILDCARD_MATCH_ANY};
  auto* d = static_cast<TrpfDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXTRPF_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  if (d->started == 0) {
    // Set before the load, so the list is not requested again until Reset, even if this attempt
    // fails.
    d->started = 1;
    if (admMatchNodeNames(d->transaction, "*", &d->nodes) != 0) {
      OUT_DIAG("Failed on getting node list in rvxRVXTRPF_Fetch.~");
      return SQL_TABLE_FAILURE;
    }
    if (d->nodes == nullptr || d->nodes[0] == nullptr) {
      TRACE(TR_RVXPRST, "No nodes defined.\n");
      return SQL_NO_MORE_ROWS;
    }
  }
  // Rows come from the open archive query. When it is used up, the lower part opens one for the
  // next suitable node and the loop returns to the top. A row is returned with the query left
  // open, so the next call continues behind it.
  for (;;) {
    while (d->queryOpen != 0 && d->query.nextFn != nullptr && d->query.nextFn(&d->query) == 0) {
      const ArchiveQuery& q = d->query;
      std::string hl(q.curHlName, static_cast<size_t>(q.curHlLength));
      std::string ll(q.curLlName, static_cast<size_t>(q.curLlLength));
      const bool snap = ll.compare(0, 5, "RPFS.") == 0;
      const bool plan = !snap && ll.compare(0, 4, "RPF.") == 0;
      // A plan kept in several objects gives one row, taken from its first object. RPF.X.OBJ.1
      // passes, while RPF.X.OBJ.2 and RPF.X.OBJ.11 do not, the last because its final six
      // characters are "OBJ.11". A name without ".OBJ." passes too.
      const bool first = ll.find(".OBJ.") == std::string::npos || (ll.size() >= 6 && ll.compare(ll.size() - 6, 6, ".OBJ.1") == 0);
      if ((!plan && !snap) || !first) {
        TRACE(TR_RVXPRST, "Skip object: hlName=<%s> llName=<%s>.\n", hl.c_str(), ll.c_str());
        continue;
      }
      // The part behind the first slash is shown: "A/B" gives "B" and "A/B/C" gives "B/C". A name
      // without a slash is shown whole.
      const size_t slash = hl.find('/');
      SetText(v[0], slash == std::string::npos ? hl.c_str() : hl.c_str() + slash + 1);
      SetText(v[1], d->nodeName);
      char devClass[66] = "";
      int marked = 0;
      PackedDate del{};
      smRvxGetObjInfo(reinterpret_cast<const unsigned char*>(q.curObjInfo), q.curObjInfoLength, devClass,
                      sizeof devClass, &marked, &del);
      SetText(v[2], devClass);
      SetText(v[3], snap ? "RPFSNAPSHOT" : "RPFILE");
      // Error returns from here leave the archive query open; Reset or Close ends it through
      // EndArchive.
      if (SetMgmtClass(v[4], d->transaction, q.curMcId) != 0) return SQL_TABLE_FAILURE;
      uint64_t size = 0;
      uint32_t flags = 0;
      if (v[5] != nullptr) {
        if (imComputeObjSize(d->transaction, q.curObjId, &size, &flags) != 0) {
          OUT_DIAG("Failed on getting object size for object id <%d> in rvxRVXTRPF_Fetch.~",
                   static_cast<int>(q.curObjId));
          return SQL_TABLE_FAILURE;
        }
        SetSize(v[5], size);
      }
      SetDeletion(v[6], v[7], marked, del);
      return 0;
    }
    EndArchive(d);
    // The next source server.
    if (d->nodes == nullptr || d->nodes[d->nextNode] == nullptr) {
      TRACE(TR_RVXPRST, "No more node to be processed.\n");
      return SQL_NO_MORE_ROWS;
    }
    // The index moves on before the checks, so a continue below goes to the following node and
    // cannot repeat this one.
    const char* node = d->nodes[d->nextNode++];
    int32_t nodeId = 0, fsId = 0;
    int rc = admGetNodeIdForNodeName(d->transaction, node, &nodeId);
    if (rc == ADM_NODE_NOT_REGISTERED) continue;
    if (rc != 0) {
      OUT_DIAG("Failed on getting node id for node name <%s> in rvxRVXTRPF_Fetch.~", node);
      return SQL_TABLE_FAILURE;
    }
    int isServer = 0;
    if (admNodeIsServer(d->transaction, nodeId, &isServer) != 0) {
      OUT_DIAG("Failed on checking if node <%s> is a SERVER type node.~", node);
      return SQL_TABLE_FAILURE;
    }
    if (isServer == 0) continue;
    rc = imGetFsId(d->transaction, nodeId, kFsName, static_cast<int32_t>(sizeof kFsName - 1), &fsId);
    if (rc == IM_FS_NOT_DEFINED) continue;
    if (rc != 0) {
      OUT_DIAG("Failed on getting fs id for node name <%s> and fs name <%s> in rvxRVXTRPF_Fetch.~", node, kFsName);
      return SQL_TABLE_FAILURE;
    }
    std::memset(&d->query, 0, sizeof d->query);
    rc = imInitArchiveQuery(d->transaction, &d->query, nodeId, node, static_cast<int32_t>(std::strlen(node)), "", 0,
                            nullptr, 0, kAny, 1, kAny, 1);
    if (rc == 0) {
      d->query.fsId = fsId;
      d->query.objType = 99;
      d->query.hlPattern = kAny;
      d->query.hlLength = 1;
      d->query.llPattern = kAny;
      d->query.llLength = 1;
      rc = imOpenArchiveQuery(d->transaction, &d->query);
    }
    if (rc != 0) {
      // Closed directly, as queryOpen is still 0 and EndArchive would do nothing. This covers a
      // failed init as well as a failed open.
      imCloseArchiveQuery(&d->query);
      OUT_DIAG("Failed opening archive query in rvxRVXTRPF_Fetch.~");
      return SQL_TABLE_FAILURE;
    }
    d->queryOpen = 1;
    std::snprintf(d->nodeName, sizeof d->nodeName, "%s", node);
    TRACE(TR_RVXPRST, "nodeName=<%s>\n", node);
  }
}

void rvxRVXTRPF_Close(void* cursor, void*) {
  auto* d = static_cast<TrpfDesc*>(cursor);
  if (d == nullptr) return;
  // The query lives inside the descriptor, so it has to be closed before the descriptor is freed.
  EndArchive(d);
  if (d->nodes != nullptr) PK_FREE(d->nodes);
  PK_FREE(d);
}

// ---------------------------------------------------------------------------
// RVXSTANZA
// ---------------------------------------------------------------------------

int rvxRVXSTANZA_Open(void*, void*, void** cursor) {
  auto* d = static_cast<StanzaDesc*>(PK_ALLOC(sizeof(StanzaDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "stanzaQueryDesc", static_cast<int>(sizeof(StanzaDesc)));
    return SQL_TABLE_FAILURE;
  }
  d->next = 0;
  *cursor = d;
  return 0;
}

int rvxRVXSTANZA_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* d = static_cast<StanzaDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXSTANZA_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  d->next = 0;
  return 0;
}

int rvxRVXSTANZA_Fetch(void* cursor, void*, SqlValue** v) {
  auto* d = static_cast<StanzaDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXSTANZA_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  // Valid numbers run from 0 to RVX_STANZA_ROWS - 1. The test comes before the increment, so
  // further calls after the last row keep answering that there are no more rows.
  if (d->next >= RVX_STANZA_ROWS) return SQL_NO_MORE_ROWS;
  SetText(v[0], RvxStanzaDisplayName(d->next++));
  return 0;
}

void rvxRVXSTANZA_Close(void* cursor, void*) {
  if (cursor != nullptr) PK_FREE(cursor);
}
