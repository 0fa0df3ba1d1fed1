// QUERY RPFILE and QUERY RPFCONTENT: the recovery plans that this server
// stored on target servers (by device class) and the plans that source
// servers stored here (by node), listed or printed stanza by stanza.
//
// Both need system authority: a plan holds the device configuration. A
// plan read back is outside input: its headers are checked and its size
// field bounded before a byte of its text is shown.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_arqry.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "recovery/rvx_int.h"
#include "recovery/rvx_plan_int.h"
#include "recovery/rvx_rpf_int.h"
#include "storage/ss.h"

namespace {

// Handles the two query commands for recovery plans: one lists plan objects as a table, the other
// prints the text of one plan. Each command handler checks authority and parses keywords, then an
// entry point builds one zeroed descriptor, which the functions below it share and FreeStorage
// releases. A device class leads to the source-side functions and a node name to the target-side
// ones. Listing paths end in DisplayRPFobj, whose row count decides between closing the table and
// reporting an error. Content paths end in smRvxSendPlanfile, which must first have the platform
// and the stanza list from the plan's headers.
constexpr int kSessionType = 10;
constexpr char kFsName[] = "ORVA.SERVER";

// A null pointer gives an empty string, so callers may pass an absent name. The cast to unsigned
// char is needed because toupper is undefined for negative char values.
std::string Upper(const char* s) {
  std::string u = s != nullptr ? s : "";
  for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// The plan object name of a target-side object: its high-level name after
// the first "/".
const char* PlanNameOf(const char* hl) {
  // Only the first slash counts, so "A/B/C" gives "B/C". The result points into hl and is valid
  // only as long as that string is.
  const char* slash = std::strchr(hl, '/');
  return slash != nullptr ? slash + 1 : hl;
}

// Takes the kind of one object, 0 or 1. The value 2 is a filter of the query and not the kind of
// an object, so it prints as "<?>".
const char* KindText(int kind) { return kind == 0 ? "RPFILE" : kind == 1 ? "RPFSNAPSHOT" : "<?>"; }

void BeginTable(RvxQrpfDesc* d) {
  // The table is begun with the first row and not before, so a query that finds nothing prints its
  // message without an empty table above it.
  if (d->tableBegun != 0) return;
  d->tableBegun = 1;
  OutputStream* s = d->stream;
  if (d->format == 1) {
    outBeginTable(s, 3);
    outTabColumn(s, 32, 0, 26545);
    outTabColumn(s, 22, 0, 23290);
    outTabColumn(s, 20, 0, 23173);
    return;
  }
  // The column count must match both the definitions below and the cells written by DisplayRPFobj:
  // five text columns, size, mark and date make 8, and format 4 puts a numeric mark before the
  // date, making 9.
  outBeginTable(s, d->format == 4 ? 9 : 8);
  for (int h : {26545, 23290, 23173, 26548, 23242}) outTabColumn(s, 35, 0, h);
  outTabColumn(s, 12, 1, 26546);
  outTabColumn(s, 3, 2, 26542);
  if (d->format == 4) outTabColumn(s, 3, 2, 26543);
  outTabColumn(s, 10, 2, 26544);
}

void Str(OutputStream* s, int column, const char* text) {
  outTabString(s, column, text, static_cast<int>(std::strlen(text)));
}

// One plan object; `size` is as stored (both headers included).
void DisplayRPFobj(RvxQrpfDesc* d, const char* name, const char* node, const char* devClass, const char* mcName,
                   uint64_t size, int marked, PackedDate delDate, int kind) {
  // Another format value shows nothing and leaves d->rows alone, so the caller ends as if no plan
  // had been found.
  if (d->format != 1 && d->format != 2 && d->format != 4) return;
  BeginTable(d);
  OutputStream* s = d->stream;
  int col = 0;
  Str(s, col++, name);
  Str(s, col++, node);
  Str(s, col++, devClass);
  // Both listing functions read this count at their end: above zero they close the table,
  // otherwise they report why nothing was listed.
  ++d->rows;
  if (d->format == 1) return;
  Str(s, col++, KindText(kind));
  Str(s, col++, mcName);
  const uint64_t overhead = 8 + RVXPR_HEADER_SIZE;
  // An object no larger than its two headers counts as an empty plan. Without the test the
  // unsigned subtraction would wrap to a huge size.
  const uint64_t plan = size > overhead ? size - overhead : 0;
  char unit[OUT_MAX_MESSAGE + 1], text[OUT_MAX_MESSAGE + 64];
  // A plan of 1572864 bytes prints as "1.50" with the unit of message 23553, while one of 1048575
  // bytes prints as that whole number with the unit of message 26556.
  if (plan >= 1048576) {
    outFmtMsgf(unit, 23553);
    std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(plan) / 1048576.0, unit);
  } else {
    outFmtMsgf(unit, 26556);
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(plan), unit);
  }
  outTabBeginAggr(s);
  Str(s, col, text);
  outTabEndAggr(s);
  ++col;
  outTabText(s, col++, marked != 0 ? 23401 : 23402);
  if (d->format == 4) outTabInt(s, col++, marked != 0 ? 1 : 0);
  if (marked != 0)
    outTabDateTime(s, col, delDate.year + 1900, delDate.mon, delDate.day, delDate.hour, delDate.min, delDate.sec);
  else
    Str(s, col, "");
}

// The management class name: empty for an unknown class; 0 or the
// mapper's code.
int McName(RvxQrpfDesc* d, int32_t mcId, char* name) {
  name[0] = '\0';
  int rc = pmGetMcName(d->transaction, mcId, name);
  // An object whose class is unknown is still listed, with an empty class name. The name is
  // cleared again in case the call wrote to it.
  if (rc == PM_NOT_FOUND) {
    TRACE(TR_RVXPRST, "Could not find mgmt class name for mcId %d: rc=%d\n", mcId, rc);
    name[0] = '\0';
    return 0;
  }
  if (rc != 0) return RvxErrMsgForPM(rc, d);
  return 0;
}

// ---------------------------------------------------------------------------
// QUERY RPFILE
// ---------------------------------------------------------------------------

int SourceServQrpfile(RvxQrpfDesc* d) {
  // Walks the device classes that match the pattern and asks the server behind each one for its
  // plans. Failures that concern one class are kept in local variables and reported only if no
  // class produced a row.
  auto* q = static_cast<DevClassQuery*>(PK_ALLOC(sizeof(DevClassQuery)));
  if (q == nullptr) {
    outTextf(d->stream, 2026, d->command);
    return RC_NOMEMORY;
  }
  std::memset(q, 0, sizeof *q);
  q->pattern = d->devClass;
  int rc = ssOpenQueryDevClass(d->transaction, q);
  if (rc != 0) {
    PK_FREE(q);
    return RvxErrMsgForSS(rc, d);
  }
  int matched = 0, lookupFailure = 0, remembered = 0, result = 0;
  char rememberedServer[65] = "";
  // A nonzero return ends the walk, and so does a nonzero result, which marks an error that stops
  // the whole query.
  while (result == 0 && ssGetNextDevClass(q) == 0) {
    ++matched;
    TRACE(TR_RVXPRST, "className=<%s>\n", q->name);
    int isServer = 0;
    char server[65] = "";
    int lrc = pvrGetServerName(q->name, q->classId, &isServer, server);
    // A class with no server behind it is skipped, because a pattern may match classes of other
    // kinds. The first lookup error is kept for the end, and later ones are only traced.
    if (lrc != 0 || isServer == 0 || server[0] == '\0') {
      TRACE(TR_RVXPRST, "No server name defined for class name <%s>\n", q->name);
      if (lrc != 0 && lookupFailure == 0) lookupFailure = lrc;
      continue;
    }
    rpfObjList list{};
    // The server is given the kind filter and the class name, so the returned list needs no
    // further selection here.
    int src = smRvxGetObjsForRPFs(server, &list, d->kind, q->name);
    if (src == 0) {
      for (rpfObj* o = list.first; o != nullptr && result == 0; o = o->next) {
        char mc[64];
        result = McName(d, o->mcId, mc);
        if (result != 0) break;
        const uint64_t size = static_cast<uint64_t>(o->size.hi) << 32 | o->size.lo;
        DisplayRPFobj(d, o->name, o->nodeName, o->devClass, mc, size, o->marked, o->delDate, o->kind);
      }
    } else if (src == 4 || src == 8) {
      TRACE(TR_RVXPRST, "Connection failed or no object found for server <%s>\n", server);
      // Codes 4 and 8 do not stop the walk, since another server may still have plans. The first
      // code is kept with its server name, because the message at the end must name the server
      // that the code belongs to.
      if (remembered == 0) {
        remembered = src;
        std::snprintf(rememberedServer, sizeof rememberedServer, "%s", server);
      }
    } else {
      // The mapper receives only the code and the descriptor, so the server name has to be in the
      // descriptor before the call.
      std::snprintf(d->targetServer, sizeof d->targetServer, "%s", server);
      result = RvxErrMsgForSM(src, d);
    }
    // Runs on each pass that asked a server, failed or not, so the list of one server is gone
    // before the next is asked.
    FreeRPFobjList(&list);
  }
  ssCloseQueryDevClass(q);
  PK_FREE(q);
  // No class matched the pattern at all, which is reported differently from classes that matched
  // but gave no plan.
  if (matched == 0) return RvxErrMsgForRVX(85, d);
  // Rows win over remembered failures. If one server fails with 4 and another lists two plans,
  // rows is 2, the table is closed, result is still 0 and the 4 appears only in the trace.
  if (d->rows > 0) {
    outEndTable(d->stream);
    return result;
  }
  if (result != 0) return result;
  // With no rows, the order of blame is a failed class lookup, then the first server that gave 4
  // or 8, and last the plain "nothing found" code 12.
  if (lookupFailure != 0) return RvxErrMsgForPVR(lookupFailure, d);
  if (remembered != 0) {
    std::snprintf(d->targetServer, sizeof d->targetServer, "%s", rememberedServer);
    return RvxErrMsgForSM(remembered, d);
  }
  return RvxErrMsgForRVX(12, d);
}

// The file space of a source server's plans here: 0 with its id; 1 skip the
// node; else the mapper's code (in *code).
int SourceNodeFs(RvxQrpfDesc* d, const char* node, int32_t* nodeId, int32_t* fsId, int* code) {
  *code = 0;
  int rc = admGetNodeIdForNodeName(d->transaction, node, nodeId);
  // The caller skips a node that is not registered, is not a server or has no plan file space. A
  // name pattern can match many such nodes, and they must not end the listing.
  if (rc == ADM_NODE_NOT_REGISTERED) {
    TRACE(TR_RVXPRST, "Could not find node Id for node name <%s>\n", node);
    return 1;
  }
  if (rc != 0) {
    *code = RvxErrMsgForADM(rc, d);
    return 2;
  }
  int isServer = 0;
  if ((rc = admNodeIsServer(d->transaction, *nodeId, &isServer)) != 0) {
    *code = RvxErrMsgForADM(rc, d);
    return 2;
  }
  if (isServer == 0) {
    TRACE(TR_RVXPRST, "Node <%s> is not a server or type SERVER.\n", node);
    return 1;
  }
  // The length leaves out the terminating zero: sizeof is 12 for "ORVA.SERVER" and 11 is passed.
  rc = imGetFsId(d->transaction, *nodeId, kFsName, static_cast<int32_t>(sizeof kFsName - 1), fsId);
  if (rc == IM_FS_NOT_DEFINED) {
    TRACE(TR_RVXPRST, "Could not find fs id for node name <%s> and fs name <%s>\n", node, kFsName);
    return 1;
  }
  if (rc != 0) {
    *code = RvxErrMsgForIM(rc, d);
    return 2;
  }
  return 0;
}

// An archive query of every object of the file space.
int OpenFsQuery(tmTxnDesc* t, ArchiveQuery* q, int32_t nodeId, const char* node, int32_t fsId) {
  // A single character with no terminating zero, hence the explicit lengths of 1. It is static
  // because the query keeps pointers to it and is read after this function has returned.
  static const char kAny[1] = {WILDCARD_MATCH_ANY};
  std::memset(q, 0, sizeof *q);
  int rc = imInitArchiveQuery(t, q, nodeId, node, static_cast<int32_t>(std::strlen(node)), "", 0, nullptr, 0, kAny, 1,
                              kAny, 1);
  if (rc != 0) return rc;
  // The init call was given an empty file space name, so the query is tied to the file space by
  // its id here. These fields have to be set between the init and the open.
  q->fsId = fsId;
  q->objType = 99;
  q->hlPattern = kAny;
  q->hlLength = 1;
  q->llPattern = kAny;
  q->llLength = 1;
  return imOpenArchiveQuery(t, q);
}

bool LlOfKind(const char* ll, int length, int kind, int* objKind) {
  // The two prefixes exclude each other: "RPFS.X" has an "S" where "RPF." needs its dot. Kind 2
  // accepts either, and objKind then tells the caller which one it was.
  const bool rpfs = length >= 5 && std::strncmp(ll, "RPFS.", 5) == 0;
  const bool rpf = length >= 4 && std::strncmp(ll, "RPF.", 4) == 0;
  *objKind = rpfs ? 1 : 0;
  if (kind == 0) return rpf;
  if (kind == 1) return rpfs;
  return rpf || rpfs;
}

// Only the first object of a plan's volume is listed.
bool FirstObject(const char* ll, int length) {
  std::string l(ll, static_cast<size_t>(length));
  // "RPF.X.OBJ.1" is kept and "RPF.X.OBJ.2" is dropped. "RPF.X.OBJ.11" is dropped too, since its
  // last six characters are "OBJ.11". A name without ".OBJ." is kept, as it carries no object
  // number.
  return l.size() < 6 || l.compare(l.size() - 6, 6, ".OBJ.1") == 0 || l.find(".OBJ.") == std::string::npos;
}

// Matches the node pattern, then reads the plan file space of each source server node through an
// archive query. Unlike the source side, it works from this server's own inventory and contacts no
// other server.
int TargetServQrpfile(RvxQrpfDesc* d) {
  slist nodes = nullptr;
  int rc = admMatchNodeNames(d->transaction, d->nodeName, &nodes);
  if (rc != 0) return RvxErrMsgForADM(rc, d);
  // A list without entries may still be an allocated block, so it is freed before the error is
  // reported.
  if (nodes == nullptr || nodes[0] == nullptr) {
    if (nodes != nullptr) PK_FREE(nodes);
    return RvxErrMsgForRVX(17, d);
  }
  int result = 0;
  // One query block serves all nodes in turn. OpenFsQuery clears it on each pass, so the previous
  // query must have been closed by then.
  auto* q = static_cast<ArchiveQuery*>(PK_ALLOC(sizeof(ArchiveQuery)));
  if (q == nullptr) {
    PK_FREE(nodes);
    outTextf(d->stream, 2026, d->command);
    return RC_NOMEMORY;
  }
  for (int i = 0; nodes[i] != nullptr && result == 0; ++i) {
    const char* node = nodes[i];
    int32_t nodeId = 0, fsId = 0;
    int code = 0;
    int which = SourceNodeFs(d, node, &nodeId, &fsId, &code);
    if (which == 1) continue;
    if (which != 0) {
      result = code;
      break;
    }
    rc = OpenFsQuery(d->transaction, q, nodeId, node, fsId);
    if (rc != 0) {
      result = RvxErrMsgForIM(rc, d);
      imCloseArchiveQuery(q);
      break;
    }
    // A null nextFn means there is nothing to fetch. Other nonzero returns of nextFn end the node
    // in the same way, without an error.
    while (result == 0 && q->nextFn != nullptr && q->nextFn(q) == 0) {
      int objKind = 0;
      if (!LlOfKind(q->curLlName, q->curLlLength, d->kind, &objKind) || !FirstObject(q->curLlName, q->curLlLength))
        continue;
      // The query gives its names with lengths, so they are copied to get terminated strings. The
      // plan name below points into hl, which must therefore live until the row has been written.
      std::string hl(q->curHlName, static_cast<size_t>(q->curHlLength));
      std::string ll(q->curLlName, static_cast<size_t>(q->curLlLength));
      const char* name = PlanNameOf(hl.c_str());
      TRACE(TR_RVXPRST, "hlName=<%s> llName=<%s> rpfName=<%s>\n", hl.c_str(), ll.c_str(), name);
      uint64_t size = 0;
      uint32_t flags = 0;
      if ((rc = imComputeObjSize(d->transaction, q->curObjId, &size, &flags)) != 0) {
        result = RvxErrMsgForIM(rc, d);
        break;
      }
      char mc[64];
      if ((result = McName(d, q->curMcId, mc)) != 0) break;
      char devClass[66] = "";
      int marked = 0;
      PackedDate del{};
      smRvxGetObjInfo(reinterpret_cast<const unsigned char*>(q->curObjInfo), q->curObjInfoLength, devClass,
                      sizeof devClass, &marked, &del);
      DisplayRPFobj(d, name, node, devClass, mc, size, marked, del, objKind);
    }
    imCloseArchiveQuery(q);
  }
  PK_FREE(q);
  PK_FREE(nodes);
  // The table is closed even when a later node failed, and the error is then returned after the
  // rows already shown.
  if (d->rows > 0) {
    outEndTable(d->stream);
    return result;
  }
  if (result != 0) return result;
  return RvxErrMsgForRVX(12, d);
}

// ---------------------------------------------------------------------------
// QUERY RPFCONTENT
// ---------------------------------------------------------------------------

int SendPiece(void* context, const unsigned char* data, int length) {
  // Receives only plan text, because RvxPlanReaderFeed strips the headers first. The failure is
  // noted in the descriptor as well as returned.
  auto* d = static_cast<RvxQrpfDesc*>(context);
  int rc = smRvxSendPlanfile(data, length, d->text);
  if (rc != 0) d->sendFailed = rc;
  return rc;
}

// The reader calls this once the headers are complete. The platform is not known earlier, and
// stanza names depend on it, so the list has to be built here before the first text reaches
// SendPiece.
int OnHeader(void* context, const char* platform) {
  auto* d = static_cast<RvxQrpfDesc*>(context);
  std::snprintf(d->text->platform, sizeof d->text->platform, "%s", platform);
  if (d->requestedCount == 0) return 0;
  return RvxBuildStanzaList(d->requested, d->requestedCount, platform, &d->stanzas);
}

// The volumes of the plan in the volume history, in sequence: 0 with the
// names (and the kind), 12 none, else the mapper's code.
int PlanVolumesInHistory(RvxQrpfDesc* d, std::vector<std::string>* names, int* kind) {
  PackedDate date{};
  // A name without a time stamp cannot be looked up in the history. The code 12 makes the caller
  // ask the target server instead of giving up.
  if (RvxGetDateTime(d->planName, &date) != 0) return 12;
  icvhQueryDesc q{};
  q.requestCode = ICVH_PLANFILES;
  // Start and end are the same moment, the stamp taken from the plan name. The loop still compares
  // the date of each entry and passes over those that differ.
  q.start = date;
  q.end = date;
  // The query of the plan's entries looks for their raw time stamp.
  q.dateTime = static_cast<int32_t>(ConvertToTimeT(date));
  int rc = icOpenQueryVolHistForRvx(d->transaction, 0, &q, 0);
  if (rc != 0) return RvxErrMsgForIC(rc, d);
  std::vector<std::pair<int, std::string>> found;
  const std::string cls = Upper(d->devClass), plan = d->planName;
  while (icGetNextHistoryVolume(&q) == 0) {
    if (std::memcmp(&q.date, &date, sizeof date) != 0) continue;
    if (q.devClass == nullptr || Upper(q.devClass) != cls || q.volumeName == nullptr) continue;
    if (q.type != ICVH_RPFILE && q.type != ICVH_RPFSNAPSHOT) {
      TRACE(TR_RVXPRST, "Invalid volume type.\n");
      continue;
    }
    if (found.empty() && q.volumeSeq == 1 && plan != q.volumeName) continue;
    *kind = q.type == ICVH_RPFSNAPSHOT ? 1 : 0;
    found.emplace_back(q.volumeSeq, q.volumeName);
  }
  icCloseQueryVolHist(&q);
  // The volumes of the plan whose first volume bears its name.
  bool first = false;
  // Volumes were collected by date and class alone, so they count as this plan only if volume 1
  // bears the plan's name. The comparison is in exact case.
  for (const auto& f : found) first = first || (f.first == 1 && f.second == plan);
  if (!first) return 12;
  // Pairs sort by sequence number first, so (2, "B") and (1, "A") yield "A" and then "B". The plan
  // must be read in this order.
  std::sort(found.begin(), found.end());
  for (const auto& f : found) names->push_back(f.second);
  TRACE(TR_RVXPRST, "Recovery plan file %s found in volhist\n.", d->planName);
  return 0;
}

// Finds the volumes of the plan, in the local history or else on the target server, then reads
// them as one sequential stream and passes the text on piece by piece.
int SourceServQrpfContent(RvxQrpfDesc* d) {
  std::vector<std::string> volumes;
  int kind = 0;
  int rc = PlanVolumesInHistory(d, &volumes, &kind);
  if (rc != 0 && rc != 12) return rc;
  const std::string cls = Upper(d->devClass);
  if (rc == 12) {
    HiLo64 capacity{};
    // Here zero is the failure, contrary to the calls around it. The call also supplies the target
    // server name that the next lookup needs.
    if (pvrRvxPrGetDevSERVERInfo(cls.c_str(), d->targetServer, &capacity) == 0) return RvxErrMsgForRVX(105, d);
    int found = 0, snapshot = 0;
    rc = smRvxGetObjForRPF(d->targetServer, d->planName, &found, &snapshot);
    if (rc != 0) return RvxErrMsgForSM(rc, d);
    if (found == 0) {
      outTextf(d->stream, 2034, d->command);
      return RC_NOTFOUND;
    }
    kind = snapshot;
    // Without history entries the plan's own name serves as the only volume name.
    volumes.push_back(d->planName);
  }
  // The array holds pointers into the strings of volumes and ends with a null pointer. The vector
  // must not change while the stream is in use.
  std::vector<const char*> names;
  for (const std::string& v : volumes) names.push_back(v.c_str());
  names.push_back(nullptr);
  char* buffer = static_cast<char*>(PK_ALLOC(RVXPR_PIECE + 1));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "RPF ioBuffer", RVXPR_PIECE + 1);
    return RvxErrMsgForRVX(30, d);
  }
  void* session = nullptr;
  rc = bfBeginSession(kSessionType, &session);
  if (rc != 0) {
    PK_FREE(buffer);
    return RvxErrMsgForBF(rc, d);
  }
  asSdStream* stream = nullptr;
  int result = 0;
  rc = bfOpenInputSdStream(session, cls.c_str(), names.data(), kind == 1 ? 6 : 5, 1, 1, &stream);
  if (rc != 0) {
    result = RvxErrMsgForBF(rc, d);
  } else {
    unsigned char* header = nullptr;
    int32_t length = 0, processed = 0;
    rc = bfGetSdHeader(stream, &header, &length, &processed);
    uint64_t size = 0;
    // The call may succeed and still give no header. Code 87 then stands in for the missing error
    // code, since 0 would not be reported as a failure.
    if (rc != 0 || header == nullptr) {
      OUT_DIAG("Error getting recovery plan file volume header. RC=%d~", rc);
      result = RvxErrMsgForBF(rc != 0 ? rc : 87, d);
    } else if (RvxPrParseHeader(header, length, &size, d->text->platform) != 0) {
      result = RvxErrMsgForRVX(7, d);
    } else {
      TRACE(TR_RVXPRST, "The plan file size on RPF volume header is %llu.\n", static_cast<unsigned long long>(size));
      // The platform was filled in by the header parse just above, so the list can be built only
      // now, and it must exist before the first piece is sent.
      if (d->requestedCount > 0) {
        rc = RvxBuildStanzaList(d->requested, d->requestedCount, d->text->platform, &d->stanzas);
        if (rc != 0) {
          OUT_DIAG("Error on building the stanza name list.\n");
          result = RvxErrMsgForRVX(rc, d);
        }
      }
      uint64_t left = size;
      while (result == 0 && left > 0) {
        // The last piece is cut to what is left. A plan of two full pieces and 10 bytes is read in
        // three calls, the third for 10. A size of 0 reads nothing.
        const int piece = left > RVXPR_PIECE ? RVXPR_PIECE : static_cast<int>(left);
        TRACE(TR_RVXPRST, "Calling bfReadSdData to read <%d> bytes.\n", piece);
        rc = bfReadSdData(stream, buffer, piece);
        if (rc != 0) {
          result = RvxErrMsgForBF(rc, d);
          break;
        }
        left -= static_cast<uint64_t>(piece);
        if (smRvxSendPlanfile(reinterpret_cast<unsigned char*>(buffer), piece, d->text) != 0) {
          result = RvxErrMsgForRVX(7, d);
          break;
        }
      }
    }
    bfCloseInputSdStream(stream);
  }
  // The closing call with no data is made only after every piece went through, so a failed read
  // keeps its own error code.
  if (result == 0 && smRvxSendPlanfile(nullptr, 0, d->text) != 0) result = RvxErrMsgForRVX(7, d);
  TRACE(TR_RVXPRST, "Total recovery plan file lines processed is %d\n", d->text->linesShown);
  bfEndSession(session);
  PK_FREE(buffer);
  return result;
}

int RtrvSink(void* context, const unsigned char* data, int32_t length) {
  auto* d = static_cast<RvxQrpfDesc*>(context);
  TRACE(TR_RVXPRST, "dataLen=%d; objectHeaderSize=%d\n", length, d->reader->objectHeaderSize);
  return RvxPlanReaderFeed(d->reader, data, length, SendPiece, d) == 0 ? 0 : -1;
}

// Finds the first plan of the node whose name matches, then retrieves that object through a
// RvxPlanReader. An unregistered node or a missing file space is an error here, while the listing
// skips such nodes.
int TargetServQrpfContent(RvxQrpfDesc* d) {
  int32_t nodeId = 0, fsId = 0;
  int rc = admGetNodeIdForNodeName(d->transaction, d->nodeName, &nodeId);
  if (rc != 0) return RvxErrMsgForADM(rc, d);
  int isServer = 0;
  if ((rc = admNodeIsServer(d->transaction, nodeId, &isServer)) != 0) return RvxErrMsgForADM(rc, d);
  if (isServer == 0) {
    TRACE(TR_RVXPRST, "node<%s> is not a SERVER type node\n", d->nodeName);
    outTextf(d->stream, 2034, d->command);
    return RC_NOTFOUND;
  }
  rc = imGetFsId(d->transaction, nodeId, kFsName, static_cast<int32_t>(sizeof kFsName - 1), &fsId);
  if (rc != 0) return RvxErrMsgForIM(rc, d);
  auto* q = static_cast<ArchiveQuery*>(PK_ALLOC(sizeof(ArchiveQuery)));
  if (q == nullptr) return RvxErrMsgForRVX(30, d);
  rc = OpenFsQuery(d->transaction, q, nodeId, d->nodeName, fsId);
  if (rc != 0) {
    imCloseArchiveQuery(q);
    PK_FREE(q);
    return RvxErrMsgForIM(rc, d);
  }
  uint64_t objId = 0;
  bool found = false;
  // Both sides are compared in upper case, and the name goes through the wildcard matcher. A
  // pattern that fits several plans shows the first one the query returns.
  std::string pattern = Upper(d->planName);
  EncodePattern(pattern.data(), static_cast<int>(pattern.size()));
  while (!found && q->nextFn != nullptr && q->nextFn(q) == 0) {
    int objKind = 0;
    if (!LlOfKind(q->curLlName, q->curLlLength, 2, &objKind) || !FirstObject(q->curLlName, q->curLlLength)) continue;
    std::string hl(q->curHlName, static_cast<size_t>(q->curHlLength));
    std::string name = Upper(PlanNameOf(hl.c_str()));
    if (Match(name.c_str(), static_cast<int>(name.size()), pattern.c_str(), static_cast<int>(pattern.size())) == 0)
      continue;
    objId = q->curObjId;
    found = true;
  }
  // The query is finished before the retrieve starts; only the object id is carried over.
  imCloseArchiveQuery(q);
  PK_FREE(q);
  if (!found) {
    outTextf(d->stream, 2034, d->command);
    return RC_NOTFOUND;
  }
  HiLo64 size{};
  int32_t headerSize = 0;
  // The id is split with its low half first: 0x100000002 is passed as {2, 1}.
  rc = imGetObjectSize(nullptr, HiLo64{static_cast<uint32_t>(objId), static_cast<uint32_t>(objId >> 32)}, &size,
                       &headerSize);
  if (rc != 0) return RvxErrMsgForIM(rc, d);
  TRACE(TR_RVXPRST, "objectHeaderSize=%d\n", headerSize);
  // The reader contains a header buffer of 32767 + 8 + 255 = 33030 bytes, so it is allocated and
  // not placed on the stack.
  auto* reader = static_cast<RvxPlanReader*>(PK_ALLOC(sizeof(RvxPlanReader)));
  if (reader == nullptr) return RvxErrMsgForRVX(30, d);
  RvxPlanReaderInit(reader, headerSize, static_cast<uint64_t>(size.hi) << 32 | size.lo);
  // Set after the init call and before the retrieve, because the first pieces may already complete
  // the headers.
  reader->onHeader = OnHeader;
  d->reader = reader;
  // The retrieve runs in a retrieve session of the bitfile layer.
  void* session = nullptr;
  rc = bfBeginSession(BF_SESSION_RETRIEVE, &session);
  // Success takes three steps in order: the retrieve itself, the reader's check that exactly the
  // announced plan size arrived, and the closing call to the display. The second catches a plan
  // that ends early although the retrieve reported no error.
  int result = 0;
  if (rc != 0) {
    result = RvxErrMsgForBF(rc, d);
  } else {
    // Mount wait 0: the plan's volumes are mounted as the read needs them
    // (1 would refuse any volume not mounted already, 797).
    rc = bfRtrv(session, objId, 0, 0, 0, 1, 0, RtrvSink, d);
    if (rc != 0 && reader->failed != 0) result = d->sendFailed != 0 ? RvxErrMsgForRVX(7, d) : RvxErrMsgForRVX(7, d);
    else if (rc != 0) result = RvxErrMsgForBF(rc, d);
    else if (RvxPlanReaderEnd(reader) != 0) result = RvxErrMsgForRVX(7, d);
    else if (smRvxSendPlanfile(nullptr, 0, d->text) != 0) result = RvxErrMsgForRVX(7, d);
    bfEndSession(session);
  }
  TRACE(TR_RVXPRST, "Total recovery plan file lines processed is %d\n", d->text->linesShown);
  // The descriptor outlives the reader, so its pointer is cleared before the memory goes.
  d->reader = nullptr;
  PK_FREE(reader);
  return result;
}

RvxQrpfDesc* InitRvxQrpfDesc(admCmdDesc* c) {
  auto* d = static_cast<RvxQrpfDesc*>(PK_ALLOC(sizeof(RvxQrpfDesc)));
  if (d == nullptr) {
    outTextf(c->outputStream, 2026, c->commandName);
    return nullptr;
  }
  // The zeroes matter: FreeStorage can then be called at any later point, with the text block, the
  // stanza list or both not yet set up.
  std::memset(d, 0, sizeof *d);
  d->transaction = c->transaction;
  d->stream = c->outputStream;
  d->command = c->commandName;
  return d;
}

void FreeStorage(RvxQrpfDesc* d) {
  if (d == nullptr) return;
  // Comes first because it needs the count of completed stanzas from the text block, which is
  // freed next. It may also print messages, so the output stream must still be usable.
  RvxFreeStanzaList(&d->stanzas, d->stream, d->command, d->text != nullptr ? d->text->completed : 0);
  if (d->text != nullptr) PK_FREE(d->text);
  PK_FREE(d);
}

}  // namespace

int rvxQueryRPFile(admCmdDesc* c, int format, const char* devClass, const char* nodeName, int kind) {
  RvxQrpfDesc* d = InitRvxQrpfDesc(c);
  if (d == nullptr) return RC_NOMEMORY;
  // These strings own the text that the descriptor points to, so they have to live until
  // FreeStorage is done.
  const std::string cls = Upper(devClass), node = Upper(nodeName);
  d->format = format;
  d->kind = kind;
  // Null is kept as null and not turned into an empty string, because the content query later
  // tests these pointers to see which side was asked for.
  d->devClass = devClass != nullptr ? cls.c_str() : nullptr;
  d->nodeName = nodeName != nullptr ? node.c_str() : nullptr;
  TRACE(TR_RVXPRST, "Type of recovery plan file begin processed: <%s>.\n",
        kind == 0 ? "RPF" : kind == 1 ? "RPFS" : "RPF and RPFS");
  int rc;
  if (devClass != nullptr) rc = SourceServQrpfile(d);
  else if (nodeName != nullptr) rc = TargetServQrpfile(d);
  else {
    outTextf(c->outputStream, 2032, c->commandName);
    rc = RC_ERROR;
  }
  FreeStorage(d);
  return rc;
}

int rvxQueryRPFcontent(admCmdDesc* c, const char* planName, const char* devClass, const char* nodeName,
                       const char* stanzas) {
  RvxQrpfDesc* d = InitRvxQrpfDesc(c);
  if (d == nullptr) return RC_NOMEMORY;
  const std::string cls = Upper(devClass), node = Upper(nodeName);
  // The name is kept as typed, since the source side compares it in exact case. The target side
  // makes its own upper-case copy.
  d->planName = planName;
  d->devClass = devClass != nullptr ? cls.c_str() : nullptr;
  d->nodeName = nodeName != nullptr ? node.c_str() : nullptr;
  d->kind = 2;
  char bad[256];
  // A requestedCount of 0 stands for the whole plan. On failure bad holds the unknown item, which
  // message 6939 names.
  if (RvxParseStanzaNames(stanzas, d->requested, &d->requestedCount, bad, sizeof bad) != 0) {
    outTextf(c->outputStream, 6939, c->commandName, bad);
    FreeStorage(d);
    return RC_SYNTAX;
  }
  d->text = static_cast<PlanFileQuery*>(PK_ALLOC(sizeof(PlanFileQuery)));
  if (d->text == nullptr) {
    FreeStorage(d);
    outTextf(c->outputStream, 2026, c->commandName);
    return RC_NOMEMORY;
  }
  std::memset(d->text, 0, sizeof *d->text);
  d->text->stream = c->outputStream;
  d->text->className = d->devClass;
  if (d->nodeName != nullptr) std::snprintf(d->text->sourceNode, sizeof d->text->sourceNode, "%s", d->nodeName);
  // Points to a list that is still empty and is filled once the plan header has given the
  // platform. A null pointer here means that no stanzas were selected.
  d->text->stanzas = d->requestedCount > 0 ? &d->stanzas : nullptr;
  int rc;
  if (devClass != nullptr) rc = SourceServQrpfContent(d);
  else if (nodeName != nullptr) rc = TargetServQrpfContent(d);
  else {
    outTextf(c->outputStream, 2032, c->commandName);
    rc = RC_ERROR;
  }
  FreeStorage(d);
  return rc;
}

// ---------------------------------------------------------------------------
// The commands
// ---------------------------------------------------------------------------

namespace {

// Exactly one side is named: a device class (plans this server stored on
// other servers) or a source node (plans stored here). Neither is a missing
// parameter (2022, and 29140 naming both keywords); both name the second
// as the one that does not belong.
int OneSide(admCmdDesc* c, const char* devClass, const char* nodeName) {
  if (devClass == nullptr && nodeName == nullptr) {
    outTextf(c->outputStream, 2022, c->commandName);
    outTextf(c->outputStream, 29140, c->commandName);
    return RC_SYNTAX;
  }
  if (devClass != nullptr && nodeName != nullptr) {
    outTextf(c->outputStream, 2020, c->commandName, "NODENAME");
    return RC_SYNTAX;
  }
  return RC_OK;
}

}  // namespace

int rvxCmdQueryRPFile(admCmdDesc* c) {
  // Authority is checked before anything is parsed, so a user without it learns nothing about the
  // parameters.
  if (int rc = rvx::NeedSystem(c); rc != RC_OK) return rc;
  // The values are read below by position, so the order of this table must not change without the
  // indexes.
  rvx::Keyword keys[] = {{"DEVCLASS", 3, nullptr}, {"NODENAME", 4, nullptr}, {"SOURCE", 3, nullptr},
                         {"FORMAT", 1, nullptr}};
  if (int rc = rvx::ParseKeywords(c, 2, keys, 4); rc != RC_OK) return rc;
  if (int rc = OneSide(c, keys[0].value, keys[1].value); rc != RC_OK) return rc;
  int kind = 2, format = 1;
  if (keys[2].value != nullptr) {
    std::string v = Upper(keys[2].value);
    // Three letters are needed because both words begin with "DB": "DBB" selects kind 0 and "DBS"
    // kind 1. Without the SOURCE keyword the kind stays 2.
    if (Abbrev(v.c_str(), "DBBACKUP", 3)) kind = 0;
    else if (Abbrev(v.c_str(), "DBSNAPSHOT", 3)) kind = 1;
    else if (Abbrev(v.c_str(), "ALL", 1)) kind = 2;
    else {
      outTextf(c->outputStream, 2020, c->commandName, keys[2].value);
      return RC_SYNTAX;
    }
  }
  if (keys[3].value != nullptr) {
    std::string v = Upper(keys[3].value);
    if (Abbrev(v.c_str(), "STANDARD", 1)) format = 1;
    else if (Abbrev(v.c_str(), "DETAILED", 1)) format = 2;
    else if (Abbrev(v.c_str(), "GUI", 1)) format = 4;
    else {
      outTextf(c->outputStream, 2020, c->commandName, keys[3].value);
      return RC_SYNTAX;
    }
  }
  // One of the two is null after OneSide and is passed over. A name of 64 characters is accepted
  // and one of 65 is refused.
  for (const char* v : {keys[0].value, keys[1].value})
    if (v != nullptr && std::strlen(v) > 64) {
      outTextf(c->outputStream, 2020, c->commandName, v);
      return RC_SYNTAX;
    }
  return rvxQueryRPFile(c, format, keys[0].value, keys[1].value, kind);
}

int rvxCmdQueryRPFcontent(admCmdDesc* c) {
  if (int rc = rvx::NeedSystem(c); rc != RC_OK) return rc;
  rvx::Keyword keys[] = {{"DEVCLASS", 3, nullptr}, {"NODENAME", 4, nullptr}, {"STANZAS", 3, nullptr}};
  // The keywords start one token later than in the other command, because the plan name stands
  // before them as token 2.
  if (int rc = rvx::ParseKeywords(c, 3, keys, 3); rc != RC_OK) return rc;
  const char* plan = c->tokens[2];
  if (int rc = OneSide(c, keys[0].value, keys[1].value); rc != RC_OK) return rc;
  // An absent or empty name is refused here, so the functions below can use the plan name without
  // a null test.
  if (plan == nullptr || plan[0] == '\0' || std::strlen(plan) > 4096) {
    outTextf(c->outputStream, 2345, c->commandName, plan != nullptr ? plan : "");
    return RC_SYNTAX;
  }
  for (const char* v : {keys[0].value, keys[1].value})
    if (v != nullptr && std::strlen(v) > 64) {
      outTextf(c->outputStream, 2020, c->commandName, v);
      return RC_SYNTAX;
    }
  // An absent keyword gives an empty string and so no selection. The string stays alive during the
  // call that uses its text.
  const std::string stanzas = Upper(keys[2].value);
  return rvxQueryRPFcontent(c, plan, keys[0].value, keys[1].value, keys[2].value != nullptr ? stanzas.c_str() : "");
}

// ---------------------------------------------------------------------------
// The object list of the source side
// ---------------------------------------------------------------------------

int rvxAddToRPFobjList(rpfObjList* list, const char* name, const char* nodeName, const char* devClass, int32_t mcId,
                       HiLo64 size, int32_t marked, PackedDate delDate, int32_t snapshot) {
  // On failure the list is left as it was, and what was added before still belongs to the caller,
  // who frees it with FreeRPFobjList.
  auto* o = static_cast<rpfObj*>(PK_ALLOC(sizeof(rpfObj)));
  if (o == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "rpfObj", static_cast<int>(sizeof(rpfObj)));
    return RVXPR_NO_MEMORY;
  }
  // Clearing the block also sets next to null, which marks the end of the list.
  std::memset(o, 0, sizeof *o);
  std::snprintf(o->name, sizeof o->name, "%s", name);
  std::snprintf(o->nodeName, sizeof o->nodeName, "%s", nodeName != nullptr ? nodeName : "");
  std::snprintf(o->devClass, sizeof o->devClass, "%s", devClass != nullptr ? devClass : "");
  o->mcId = mcId;
  o->size = size;
  o->marked = marked;
  o->delDate = delDate;
  o->kind = snapshot != 0 ? 1 : 0;
  // Added at the end, so the plans are listed in the order in which they were added.
  if (list->last != nullptr) list->last->next = o;
  else list->first = o;
  list->last = o;
  return 0;
}

void FreeRPFobjList(rpfObjList* list) {
  for (rpfObj* o = list->first; o != nullptr;) {
    // The link is read before its block is freed.
    rpfObj* next = o->next;
    PK_FREE(o);
    o = next;
  }
  // The list is left empty and usable, so a second call does nothing.
  list->first = list->last = nullptr;
}
