// The audit of the archive description index: the index rows against their
// node, "Object.Ids", "Archive.Objects" and the description rows; the
// description rows and the conversion indicators against the index; and
// the archive copies of converted nodes against the index. Each node is
// checked in the form its index is in: the object-id form
// ("Arch.Objs.ByDescription": node, description id, file space, object id)
// or the reorganised form ("Arch.Description.Objects": node, description
// id, file space, type, names, copy group, object id). The walks read in
// batches of 64 rows, each batch in a scan transaction of its own, and
// make their repairs in a repair transaction committed every 64 rows.
// Nothing starts these walks yet; see invmaint/README.md ("Archive
// description index audit").
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im.h"
#include "invmaint/im_audit_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace imaudit {
namespace {

using Row = tb::CopiedRow;

constexpr int kBatch = 64;
constexpr int kStopped = -2;    // the audit was stopped: the repairs not committed are dropped
constexpr int32_t kAbsent = -9999;
constexpr int kNoDescription = 23236;  // the texts that name what a copy lacks
constexpr int kNoIndexRow = 23334;
constexpr int kSetType = 6;  // object type of a backup set

#define ARCH_TRACE(...)                                                \
  do {                                                                 \
    if (TR_ENABLED(TR_AUDIT) || TR_ENABLED(TR_ARCHD)) TrPrintf(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }
uint64_t Id64(const Row& r, int i) { return im::GetInt64(r.cols[static_cast<size_t>(i)]); }
ColumnVector Id(uint64_t id) { return tbInt64Column(Hi(id), Lo(id)); }

const char* IndexTable(uint8_t kind) { return kind == im::IDX_REORGED ? im::kDescrObjects : im::kObjsByDescription; }
int IndexCols(uint8_t kind) { return kind == im::IDX_REORGED ? im::kDescrObjCols : im::kByDescrCols; }
int ObjIdColumn(uint8_t kind) { return kind == im::IDX_REORGED ? 7 : 3; }
// Whether an index row is a backup set's.
bool SetRow(uint8_t kind, const Row& idx) {
  if (kind == im::IDX_REORGED) return idx.Int(3) == kSetType;
  return !idx.Null(4) && idx.Int(4) == kSetType;
}

struct Walk : Repair {
  AuditControl* control;
  bool fix;
  int counted = 0;

  Walk(const char* n, AuditControl* c) : Repair(n), control(c), fix(c->fix != 0) {}
};

void Examined(Walk& w) { w.control->recordsProcessed.fetch_add(1); }

int Begin(Walk& w) {
  w.handles.clear();
  w.counted = 0;
  if (tmBeginNamed(__FILE__, __LINE__, &w.repair) != 0) {
    w.repair = nullptr;
    OUT_DIAG("Error beginning an audit transaction.\n");
    return kFailed;
  }
  return 0;
}

void Abort(Walk& w) {
  if (w.repair != nullptr) tmAbort(w.repair);
  w.repair = nullptr;
  w.handles.clear();
}

// Ends the repair transaction: 0, or 4 after message 2184 (rolled back)
// or 107.
int Commit(Walk& w) {
  tmTxnDesc* t = w.repair;
  w.repair = nullptr;
  w.handles.clear();
  return t != nullptr ? CommitTxn(t, w.name) : 0;
}

// One more row handled: every 64 the repairs commit.
int Counted(Walk& w) {
  if (++w.counted < kBatch) return 0;
  int rc = Commit(w);
  return rc != 0 ? rc : Begin(w);
}

// Whether a row of `table` begins with the node (and, when `descrId` is
// not 0, the description id): 0 with the answer, or 4 after its message.
int AnyRow(Walk& w, const char* table, int32_t node, int32_t descrId, bool* found) {
  *found = false;
  TableHandle* h = Open(w, table);
  if (h == nullptr) return kFailed;
  std::vector<ColumnVector> key(im::kDescrObjCols > im::kDescrCols ? im::kDescrObjCols : im::kDescrCols);
  key[0] = tbInt32Column(node);
  if (descrId != 0) key[1] = tbInt32Column(descrId);
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  int rc = tbAbbrev(h, key.data(), descrId != 0 ? 2 : 1, buffer.data(), static_cast<int>(buffer.size()));
  if (rc == 0) *found = true;
  else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  return 0;
}

int InsertRow(Walk& w, const char* table, Row row) { return InsertRow(w, table, &row); }

// Up to 64 rows of `table` whose first key column is `node` (0: every
// row), after the key of `after` (null: from the first), read in a scan
// transaction of its own: 0, or 4 after the table diagnostic. A table
// that does not exist has no rows.
int ReadBatch(const char* table, int32_t node, Row* after, std::vector<Row>* out) {
  out->clear();
  tmTxnDesc* scan = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &scan) != 0) {
    OUT_DIAG("Error beginning an audit transaction.\n");
    return kFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(scan, table, &h);
  if (rc == 11) {
    tmAbort(scan);
    return 0;
  }
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    tmAbort(scan);
    return kFailed;
  }
  int columns = 0, keys = 0;
  tbGetAttr(h, &columns, &keys, nullptr);
  ColumnVector bound[1] = {tbInt32Column(node)};
  int boundCount = node != 0 ? 1 : 0;
  rc = after != nullptr ? tbSearchBounds(h, after->Cols(), keys, 1, bound, boundCount, 0)
                        : tbSearchBounds(h, bound, boundCount, 0, bound, boundCount, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    tmAbort(scan);
    return kFailed;
  }
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  std::vector<ColumnVector> cols(static_cast<size_t>(columns));
  while (static_cast<int>(out->size()) < kBatch) {
    for (ColumnVector& c : cols) c = ColumnVector{};
    rc = tbFetchNext(h, cols.data(), buffer.data(), static_cast<int>(buffer.size()));
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      tmAbort(scan);
      return kFailed;
    }
    out->emplace_back(columns);
    out->back().Take(cols.data());
  }
  tmAbort(scan);
  return 0;
}

using Visit = std::function<int(Walk&, Row&)>;

// Visits the rows of `table` of the node (0: all) in key order: 0, the
// visit's failure, or kStopped.
int Each(Walk& w, const char* table, int32_t node, const Visit& visit) {
  std::optional<Row> after;
  for (;;) {
    std::vector<Row> batch;
    if (ReadBatch(table, node, after ? &*after : nullptr, &batch) != 0) return kFailed;
    for (Row& row : batch) {
      if (w.control->stop.load() != 0) return kStopped;
      int rc = visit(w, row);
      if (rc == 0) rc = Counted(w);
      if (rc != 0) return rc;
    }
    if (static_cast<int>(batch.size()) < kBatch) return 0;
    after = batch.back();
  }
}

// Runs a walk in its repair transaction: 0 (also when stopped), or its
// failure (the repairs not committed are dropped).
int RunWalk(Walk& w, const std::function<int(Walk&)>& body) {
  if (Begin(w) != 0) return kFailed;
  int rc = body(w);
  if (rc == kStopped) {
    Abort(w);
    return 0;
  }
  if (rc != 0) {
    Abort(w);
    return rc;
  }
  return Commit(w);
}

// The form of the node's index: the reorganised form when its tombstone
// is there.
uint8_t FormOf(Walk& w, int32_t node) {
  return NodeIsReorged(w.repair, node) != 0 ? im::IDX_REORGED : im::IDX_BY_OBJID;
}

Row IndicatorKey(int32_t node) {
  Row r(im::kDescrCols);
  r.SetInt(0, -node);
  r.SetText(1, "");
  r.SetText(2, "");
  return r;
}

// The key of the description row of an archive row: node, description,
// owner.
Row DescriptionKey(const Row& arch) {
  Row r(im::kDescrCols);
  r.SetInt(0, arch.Int(0));
  r.SetText(1, arch.Text(10));
  r.SetText(2, arch.Text(9));
  return r;
}

// The index row of an archive row under `descrId` in the table of `kind`.
Row IndexKey(uint8_t kind, const Row& arch, int32_t descrId) {
  Row r(IndexCols(kind));
  r.SetInt(0, arch.Int(0));
  r.SetInt(1, descrId);
  r.SetInt(2, arch.Int(1));
  if (kind == im::IDX_REORGED) {
    r.Set(3, tbInt8Column(arch.Int(2)));
    r.SetText(4, arch.Text(3));
    r.SetText(5, arch.Text(4));
    r.SetInt(6, arch.Int(5));
    r.Set(7, arch.cols[6]);
  } else {
    r.Set(3, arch.cols[6]);
  }
  return r;
}

// A date column that holds a valid date.
bool DateValid(const Row& r, int i) {
  if (r.Null(i)) return false;
  std::string bytes = r.Text(i);
  return bytes.size() == PACKED_DATE_LENGTH &&
         IsValidDateTime(reinterpret_cast<const unsigned char*>(bytes.data()), PACKED_DATE_LENGTH, 0, 0) != 0;
}

PackedDate DateOf(const Row& r, int i) {
  std::string bytes = r.Text(i);
  return DateFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()));
}

// ---------------------------------------------------------------------------
// Repairs
// ---------------------------------------------------------------------------

// An index row that fails its checks: reported, or deleted under fix.
int DeleteArchConvObj(Walk& w, int reason, uint8_t kind, const Row& idx) {
  uint64_t objId = Id64(idx, ObjIdColumn(kind));
  int32_t node = idx.Int(0), fs = idx.Int(2), descrId = idx.Int(1);
  if (!w.fix) {
    outMsgf(4224, w.name, reason, node, fs, Hi(objId), Lo(objId), descrId);
    return 0;
  }
  outMsgf(4223, w.name, reason, node, fs, Hi(objId), Lo(objId), descrId);
  return DeleteRow(w, IndexTable(kind), idx);
}

// A description row or conversion indicator that fails its checks:
// reported, or under fix deleted and, with `reinsert`, written again with
// the counts and date given.
int UpdateArchDescr(Walk& w, int reason, bool reinsert, int32_t objects, int32_t noDirs, PackedDate date,
                    const Row& row) {
  int32_t stored = row.Int(0);
  bool indicator = stored < 0;
  std::string text = "**conversion indicator**";
  if (!indicator) {
    char id[16];
    std::snprintf(id, sizeof id, "%8.8x:", static_cast<unsigned>(row.Int(3)));
    text = id + row.Text(1);
  }
  int32_t hadObjects = row.Null(4) ? kAbsent : row.Int(4);
  int32_t hadNoDirs = row.Null(5) ? kAbsent : row.Int(5);
  int32_t node = indicator ? -stored : stored;
  if (!w.fix) {
    outMsgf(4222, w.name, reason, node, text.c_str(), hadObjects, objects, hadNoDirs, noDirs);
    return 0;
  }
  outMsgf(4221, w.name, reason, node, text.c_str(), hadObjects, objects, hadNoDirs, noDirs);
  int rc = DeleteRow(w, im::kDescriptions, row);
  if (rc != 0 || !reinsert) return rc;
  Row again = row;
  again.SetInt(4, objects);
  again.SetInt(5, noDirs);
  unsigned char bytes[PACKED_DATE_LENGTH];
  DateToBytes(date, bytes);
  again.SetText(6, std::string(reinterpret_cast<const char*>(bytes), PACKED_DATE_LENGTH));
  return InsertRow(w, im::kDescriptions, again);
}

// An archive copy of a converted node missing from the index: reported,
// or under fix entered into it.
int ConvertArchObj(Walk& w, int reasonMessage, PackedDate date, Row& arch) {
  char reason[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(reason, reasonMessage);
  uint64_t objId = Id64(arch, 6);
  int32_t node = arch.Int(0), fs = arch.Int(1);
  std::string description = arch.Text(10);
  if (!w.fix) {
    outMsgf(4226, w.name, reason, Hi(objId), Lo(objId), node, description.c_str(), fs);
    return 0;
  }
  outMsgf(4225, w.name, reason, Hi(objId), Lo(objId), node, description.c_str(), fs);
  int rc = ImInsArchConverted(w.repair, date, arch.Cols(), nullptr, nullptr, nullptr);
  if (rc == 0) return 0;
  if (rc == IM_LOG_FULL) {
    outMsgf(2027, w.name);
    return kLogFull;
  }
  if (rc == IM_DB_FULL) {
    outMsgf(2028, w.name);
    return kDbFull;
  }
  OUT_DIAG("%s: Archive object %u.%u could not be entered into the description index (%d).~", w.name, Hi(objId),
           Lo(objId), rc);
  return kFailed;
}

// ---------------------------------------------------------------------------
// The index rows
// ---------------------------------------------------------------------------

// What the walk of an index table knows of the node of its rows.
struct NodeState {
  bool known = false;
  int32_t node = 0;
  bool otherForm = false;  // the node's index is in the other table
  bool assigned = false;   // its "NodeId.Assignment" row is there
  int32_t nextDescrId = 1;
  bool converted = false;
};

int ReadNode(Walk& w, int32_t node, uint8_t kind, NodeState* s) {
  *s = NodeState{};
  s->known = true;
  s->node = node;
  if (FormOf(w, node) != kind) {
    s->otherForm = true;
    ARCH_TRACE("The index of node %d is not in %s; its rows there are passed over\n", node, IndexTable(kind));
    return 0;
  }
  Row assignment(im::kAssignCols);
  assignment.SetInt(0, node);
  int rc = FetchRow(w, im::kNodeIdAssignment, &assignment);
  if (rc == kFailed) return rc;
  s->assigned = rc == 0;
  if (s->assigned) s->nextDescrId = assignment.Null(3) ? 1 : assignment.Int(3);
  Row indicator = IndicatorKey(node);
  rc = FetchRow(w, im::kDescriptions, &indicator);
  if (rc == kFailed) return rc;
  s->converted = rc == 0;
  return 0;
}

// The checks of one index row: 0 with *reason 0 when it passes (with its
// archive and description rows), or with the reason it fails; 4.
int CheckIndexRow(Walk& w, const NodeState& s, uint8_t kind, const Row& idx, Row* arch, Row* descr, int* reason) {
  *reason = 0;
  int32_t node = idx.Int(0), descrId = idx.Int(1), fs = idx.Int(2);
  uint64_t objId = Id64(idx, ObjIdColumn(kind));
  if (!s.assigned) {
    *reason = 11;
    return 0;
  }
  // Backup sets are indexed on every node, converted or not.
  if (!s.converted && !SetRow(kind, idx)) {
    *reason = 12;
    return 0;
  }
  if (descrId <= 0 || descrId >= s.nextDescrId) {
    *reason = 13;
    return 0;
  }
  Row ids(im::kObjIdsCols);
  ids.Set(0, Id(objId));
  int rc = FetchRow(w, im::kObjectIds, &ids);
  if (rc == kFailed) return rc;
  // Copy type 5 is an archive copy of a backup set.
  if (rc == TB_NOT_FOUND || (ids.Int(1) != 2 && ids.Int(1) != 5) || ids.Int(2) != node || ids.Int(3) != fs) {
    *reason = 14;
    return 0;
  }
  *arch = Row(im::kArchiveCols);
  arch->SetInt(0, node);
  arch->SetInt(1, fs);
  if (kind == im::IDX_REORGED) {
    arch->Set(2, tbInt8Column(idx.Int(3)));
    arch->SetText(3, idx.Text(4));
    arch->SetText(4, idx.Text(5));
    arch->SetInt(5, idx.Int(6));
  } else {
    arch->Set(2, tbInt8Column(ids.Int(4)));
    arch->SetText(3, ids.Text(5));
    arch->SetText(4, ids.Text(6));
    arch->SetInt(5, ids.Int(7));
  }
  arch->Set(6, Id(objId));
  if ((rc = FetchRow(w, im::kArchiveObjects, arch)) == kFailed) return rc;
  if (rc == TB_NOT_FOUND) {
    *reason = 15;
    return 0;
  }
  *descr = DescriptionKey(*arch);
  if ((rc = FetchRow(w, im::kDescriptions, descr)) == kFailed) return rc;
  if (rc == TB_NOT_FOUND || descr->Int(3) != descrId) *reason = 16;
  return 0;
}

// The counts of one description row from the index rows that passed.
struct Tally {
  Row descr;
  int32_t objects = 0, noDirs = 0;
  bool haveDate = false;
  PackedDate earliest{};
};

// The passing rows of one (node, description id), by description row.
struct Group {
  bool open = false;
  int32_t node = 0, descrId = 0;
  std::map<std::pair<std::string, std::string>, Tally> rows;
};

// The stored counts and date of the group's description rows against the
// counted ones; a valid stored date stands (it is the date the
// description was first indexed).
int Flush(Walk& w, Group* g, int reason) {
  for (auto& [key, t] : g->rows) {
    int32_t hadObjects = t.descr.Null(4) ? kAbsent : t.descr.Int(4);
    int32_t hadNoDirs = t.descr.Null(5) ? kAbsent : t.descr.Int(5);
    bool dateOk = DateValid(t.descr, 6);
    if (hadObjects == t.objects && hadNoDirs == t.noDirs && dateOk) continue;
    PackedDate date{};
    if (dateOk) date = DateOf(t.descr, 6);
    else if (t.haveDate) date = t.earliest;
    else LocalDate(&date);
    int rc = UpdateArchDescr(w, reason, true, t.objects, t.noDirs, date, t.descr);
    if (rc != 0) return rc;
  }
  *g = Group{};
  return 0;
}

int WalkIndex(Walk& w, int32_t node, uint8_t kind) {
  NodeState s;
  Group g;
  int rc = Each(w, IndexTable(kind), node, [&](Walk& w, Row& idx) -> int {
    int32_t n = idx.Int(0);
    if (n <= 0) return 0;  // the reorganised form's tombstones
    Examined(w);
    if (!s.known || s.node != n) {
      ARCH_TRACE("auditing node %d\n", n);
      if (int r = ReadNode(w, n, kind, &s); r != 0) return r;
    }
    if (s.otherForm) return 0;
    Row arch, descr;
    int reason = 0;
    if (int r = CheckIndexRow(w, s, kind, idx, &arch, &descr, &reason); r != 0) return r;
    if (reason != 0) return DeleteArchConvObj(w, reason, kind, idx);
    if (g.open && (g.node != n || g.descrId != idx.Int(1)))
      if (int r = Flush(w, &g, 10); r != 0) return r;
    g.open = true;
    g.node = n;
    g.descrId = idx.Int(1);
    auto [at, added] = g.rows.try_emplace({descr.Text(1), descr.Text(2)});
    Tally& t = at->second;
    if (added) t.descr = descr;
    ++t.objects;
    if (arch.Null(12)) ++t.noDirs;
    if (DateValid(arch, 7)) {
      PackedDate d = DateOf(arch, 7);
      if (!t.haveDate || CmpDate(d, t.earliest) < 0) t.earliest = d;
      t.haveDate = true;
    }
    return 0;
  });
  if (rc == 0 && g.open) rc = Flush(w, &g, 17);
  return rc;
}

// The walks' arguments: a control and a node id of 0 or above.
bool Usable(int32_t node, const AuditControl* control, const char* walk) {
  if (control == nullptr) {
    OUT_DIAG("%s: no audit control was given.~", walk);
    return false;
  }
  if (node < 0) {
    OUT_DIAG("%s: node id %d is not valid.~", walk, node);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The walks
// ---------------------------------------------------------------------------

int AuditArchConvObjects(int32_t node, const char* auditName, AuditControl* control) {
  if (!Usable(node, control, "AuditArchConvObjects")) return kFailed;
  const char* name = auditName != nullptr ? auditName : "";
  if (node != 0) ARCH_TRACE("Auditing converted archive objects for Node %d\n", node);
  else ARCH_TRACE("Auditing ALL converted archive objects\n");
  Walk w(name, control);
  return RunWalk(w, [&](Walk& w) {
    int rc = WalkIndex(w, node, im::IDX_BY_OBJID);
    return rc != 0 ? rc : WalkIndex(w, node, im::IDX_REORGED);
  });
}

int AuditArchDescriptions(int32_t node, const char* auditName, AuditControl* control) {
  if (!Usable(node, control, "AuditArchDescriptions")) return kFailed;
  const char* name = auditName != nullptr ? auditName : "";
  Walk w(name, control);
  return RunWalk(w, [&](Walk& w) {
    if (node != 0) ARCH_TRACE("Auditing archive conversion indicator for Node %d\n", node);
    else ARCH_TRACE("Auditing ALL archive conversion indicators\n");
    int rc = Each(w, im::kDescriptions, -node, [&](Walk& w, Row& row) -> int {
      int32_t stored = row.Int(0);
      if (stored >= 0) return 0;
      Examined(w);
      int32_t real = -stored;
      ARCH_TRACE("auditing node (%d, %d)\n", stored, real);
      bool found = false;
      if (int r = AnyRow(w, im::kDescriptions, real, 0, &found); r != 0) return r;
      if (!found) return UpdateArchDescr(w, 20, false, 0, 0, PackedDate{}, row);
      if (int r = AnyRow(w, IndexTable(FormOf(w, real)), real, 0, &found); r != 0) return r;
      if (!found) return UpdateArchDescr(w, 21, false, 0, 0, PackedDate{}, row);
      return 0;
    });
    if (rc != 0) return rc;
    if (node != 0) ARCH_TRACE("Auditing archive descriptions for Node %d\n", node);
    else ARCH_TRACE("Auditing ALL archive descriptions\n");
    bool known = false, converted = false;
    int32_t current = 0;
    uint8_t kind = im::IDX_BY_OBJID;
    return Each(w, im::kDescriptions, node, [&](Walk& w, Row& row) -> int {
      int32_t n = row.Int(0);
      if (n <= 0) return 0;
      Examined(w);
      if (!known || n != current) {
        ARCH_TRACE("auditing node %d\n", n);
        known = true;
        current = n;
        Row indicator = IndicatorKey(n);
        int r = FetchRow(w, im::kDescriptions, &indicator);
        if (r == kFailed) return r;
        converted = r == 0;
        kind = FormOf(w, n);
      }
      // A description of backup sets needs no conversion.
      bool sets = !row.Null(7) && row.Int(7) >= 1;
      if (!converted && !sets) return UpdateArchDescr(w, 22, false, 0, 0, PackedDate{}, row);
      bool found = false;
      if (int r = AnyRow(w, IndexTable(kind), n, row.Int(3), &found); r != 0) return r;
      if (!found) return UpdateArchDescr(w, 23, false, 0, 0, PackedDate{}, row);
      return 0;
    });
  });
}

int AuditArchConversion(int32_t node, const char* auditName, AuditControl* control) {
  if (!Usable(node, control, "AuditArchConversion")) return kFailed;
  const char* name = auditName != nullptr ? auditName : "";
  PackedDate today{};
  LocalDate(&today);
  Walk w(name, control);
  return RunWalk(w, [&](Walk& w) {
    return Each(w, im::kDescriptions, -node, [&](Walk& w, Row& indicator) -> int {
      int32_t stored = indicator.Int(0);
      if (stored >= 0) return 0;
      Examined(w);
      int32_t real = -stored;
      ARCH_TRACE("auditing node (%d, %d)\n", stored, real);
      uint8_t kind = FormOf(w, real);
      return Each(w, im::kArchiveObjects, real, [&](Walk& w, Row& arch) -> int {
        Examined(w);
        Row descr = DescriptionKey(arch);
        int rc = FetchRow(w, im::kDescriptions, &descr);
        if (rc == kFailed) return rc;
        if (rc == TB_NOT_FOUND) return ConvertArchObj(w, kNoDescription, today, arch);
        Row idx = IndexKey(kind, arch, descr.Int(3));
        if ((rc = FetchRow(w, IndexTable(kind), &idx)) == kFailed) return rc;
        if (rc == TB_NOT_FOUND) return ConvertArchObj(w, kNoIndexRow, today, arch);
        return 0;
      });
    });
  });
}

}  // namespace imaudit
