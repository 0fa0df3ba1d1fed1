// Machines of the recovery site: their definitions with the name index,
// their characteristics and recovery-instruction lines, their nodes, the
// machine and line iterators of the plan, QUERY MACHINE's forms and the
// rows of the machine views. See recovery/README.md ("Machines and
// recovery media").
#include <cstring>
#include <string>

#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"

using namespace rvx;

namespace {

// The locks of every change.
int LockChange(tmTxnDesc* t, const char* name) {
  // The universe lock comes before the machine lock, the wide one before the narrow one. Every
  // change here goes through this function, so the order is the same throughout. The queries below
  // ask for the universe with sLock instead.
  if (RvxLockUniverse(t, ixLock) != 0) return kLocked;
  if (RvxLockMachine(t, name, xLock) != 0) return kLocked;
  return 0;
}

// A definition row as a copy that outlives the fetch buffer.
struct MachRow {
  int16_t priority = 50;
  std::string building, floor, room, name, description, recInst, chars;
  bool hasDescription = false, hasRecInst = false, hasChars = false;
  int32_t id = 0;
  int16_t server = 0;

  // Copies the fetched columns into the members, so the caller may fetch the next row into the
  // same buffer. A column that is not of string type counts as absent, which keeps a missing
  // description apart from an empty one.
  void From(const ColumnVector* r) {
    priority = static_cast<int16_t>(tbIntColumn(r[mdPriority], 0));
    building = Text(r[mdBuilding]);
    floor = Text(r[mdFloor]);
    room = Text(r[mdRoom]);
    name = Text(r[mdName]);
    id = tbIntColumn(r[mdId], 0);
    server = static_cast<int16_t>(tbIntColumn(r[mdServer], 0));
    hasDescription = r[mdDesc].type == TB_COL_STRING;
    description = Text(r[mdDesc]);
    hasRecInst = r[mdRecInst].type == TB_COL_STRING;
    recInst = Text(r[mdRecInst]);
    hasChars = r[mdChars].type == TB_COL_STRING;
    chars = Text(r[mdChars]);
  }
  // Fills the five columns by which a definition is deleted: priority, building, floor, room and
  // name. Priority and place are part of the key, so changing one of them moves the row and cannot
  // be done as an update of a single column.
  void Key(ColumnVector* r) const {
    Clear(r, kMachDefColumns);
    r[mdPriority] = tbInt16Column(priority);
    r[mdBuilding] = tbStringColumn(building.c_str());
    r[mdFloor] = tbStringColumn(floor.c_str());
    r[mdRoom] = tbStringColumn(room.c_str());
    r[mdName] = tbStringColumn(name.c_str());
  }
  // Key clears the whole row first, so an optional text whose flag is false stays as Clear left
  // it. Setting a text without its flag therefore has no effect on the row.
  void To(ColumnVector* r) const {
    Key(r);
    r[mdId] = tbInt32Column(id);
    r[mdServer] = tbInt16Column(server);
    if (hasDescription) r[mdDesc] = tbStringColumn(description.c_str());
    if (hasRecInst) r[mdRecInst] = tbStringColumn(recInst.c_str());
    if (hasChars) r[mdChars] = tbStringColumn(chars.c_str());
  }
};

// Scans the definitions for the first row named `name` (and, with
// `otherServer`, whether another machine holds the server): 0 found, 8
// none, 7.
int FindMachine(TableHandle* h, const char* name, MachRow* found, bool* otherServer) {
  // Names are not the leading key column, so the scan starts unbounded and compares row by row.
  // Asking for otherServer forces a full pass, because the other server may come after the row
  // with the name.
  if (otherServer != nullptr) *otherServer = false;
  if (RVX_BOUND(h, nullptr, 0, kMachDef) != 0) return kFailed;
  ColumnVector row[kMachDefColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  bool seen = false;
  for (;;) {
    const int next = RVX_NEXT(h, row, kMachDefColumns, buffer, kMachDef);
    if (next == 0) break;
    if (next < 0) return kFailed;
    const bool same = Text(row[mdName]) == name;
    // The row is copied at once, since the next fetch reuses row and buffer. The first match wins
    // and later rows of the same name are passed over.
    if (same && !seen) {
      found->From(row);
      seen = true;
      if (otherServer == nullptr) return 0;
    } else if (!same && otherServer != nullptr && tbIntColumn(row[mdServer], 0) == 1) {
      *otherServer = true;
    }
  }
  return seen ? 0 : kNoMachine;
}

// Applies the filters of a query to one definition. A null text or RVX_NOT_GIVEN means no filter.
// Places are compared as stored, so a machine defined without a building is found with "NONE" and
// not with an empty string.
bool Passes(const MachRow& m, const char* encoded, const char* building, const char* floor, const char* room,
            int16_t priority, int16_t server) {
  if (encoded != nullptr &&
      !Match(m.name.c_str(), static_cast<int>(m.name.size()), encoded, static_cast<int>(std::strlen(encoded))))
    return false;
  if (building != nullptr && m.building != building) return false;
  if (floor != nullptr && m.floor != floor) return false;
  if (room != nullptr && m.room != room) return false;
  if (priority != RVX_NOT_GIVEN && m.priority != priority) return false;
  if (server != RVX_NOT_GIVEN && m.server != server) return false;
  return true;
}

// Returns an upper-cased, encoded copy and leaves the caller's pattern untouched; the owner
// releases it with PK_FREE. Null comes back both for no pattern and for no memory, so a caller has
// to test the pattern itself to tell the two apart.
char* EncodeCopy(const char* pattern) {
  if (pattern == nullptr) return nullptr;
  const size_t n = std::strlen(pattern);
  auto* copy = static_cast<char*>(PK_ALLOC(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, pattern, n + 1);
  StrUpper(copy);
  EncodePattern(copy, static_cast<int>(n));
  return copy;
}

// Turns the stored "NONE" of a place not given into an empty text for output. The pointer may lead
// into the argument, so it is valid only as long as that string lives unchanged.
const char* Blank(const std::string& place) { return place == "NONE" ? "" : place.c_str(); }

}  // namespace

// ---------------------------------------------------------------------------
// Define, update, delete
// ---------------------------------------------------------------------------

int rvxDefineMachine(tmTxnDesc* t, const char* name, const char* description, const char* recInst,
                     const char* characteristics, int16_t priority, const char* building, const char* floor,
                     const char* room, int32_t* machId, int16_t server) {
  // Adds a definition row and its name index row under one new id. All refusals come before the
  // first insert, and machId is written only when both rows are in.
  if (int rc = LockChange(t, name); rc != 0) return rc;
  TableHandle* defs = nullptr;
  TableHandle* names = nullptr;
  if (RVX_OPEN(t, kMachDef, &defs) != 0 || RVX_OPEN(t, kMachName, &names) != 0) return kFailed;
  int32_t id = 0;
  int rc = rvxGetMachId(t, name, &id);
  // Success of the lookup is the refusal here, and kNoMachine is the result that lets the
  // definition go on. Any other code is a real error and is handed up.
  if (rc == 0) return kMachExists;
  if (rc != kNoMachine) return rc;
  if (RVX_BOUND(defs, nullptr, 0, kMachDef) != 0) return kFailed;
  ColumnVector row[kMachDefColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  // The definitions are scanned as well as the index, since the same pass also looks for an
  // existing server. The first row that conflicts decides the code: if the server's row is read
  // before the row of the same name, the answer is kServerTaken.
  for (;;) {
    const int next = RVX_NEXT(defs, row, kMachDefColumns, buffer, kMachDef);
    if (next == 0) break;
    if (next < 0) return kFailed;
    if (Text(row[mdName]) == name) return kMachExists;
    if (server == 1 && tbIntColumn(row[mdServer], 0) == 1) return kServerTaken;
  }
  // The id is drawn after the checks, so a define that they refuse does not use one up.
  if ((rc = RvxAssignMachId(&id)) != 0) return rc;
  TRACE(TR_RVXMACH, "Machine id %d assigned to machine %s.\n", static_cast<int>(id), name);
  MachRow m;
  m.priority = priority;
  // A place is part of the key and gets a fixed word when it is not given. Blank turns that word
  // back into an empty text for the queries.
  m.building = building != nullptr ? building : "NONE";
  m.floor = floor != nullptr ? floor : "NONE";
  m.room = room != nullptr ? room : "NONE";
  m.name = name;
  m.id = id;
  m.server = server == 1 ? 1 : 0;
  // For the three optional texts an empty string means the same as null: the flag stays false and
  // the column stays cleared.
  m.hasDescription = description != nullptr && description[0] != '\0';
  m.description = m.hasDescription ? description : "";
  m.hasRecInst = recInst != nullptr && recInst[0] != '\0';
  m.recInst = m.hasRecInst ? recInst : "";
  m.hasChars = characteristics != nullptr && characteristics[0] != '\0';
  m.chars = m.hasChars ? characteristics : "";
  m.To(row);
  if ((rc = InsertRow(defs, row, kMachDef)) != 0) return rc;
  // The index row maps the name to the id. It has to be added and removed together with the
  // definition, because rvxDefineMachine takes a hit in rvxGetMachId as proof that the machine
  // exists.
  ColumnVector index[kMachNameColumns] = {tbStringColumn(name), tbInt32Column(id)};
  if ((rc = InsertRow(names, index, kMachName)) != 0) return rc;
  TRACE(TR_RVXMACH, "Adding machine name %s_machine id %d to machName_machId table.\n", name, static_cast<int>(id));
  if (machId != nullptr) *machId = id;
  return 0;
}

// Changes the given attributes of a machine. Null or RVX_NOT_GIVEN keeps the old value, while an
// empty description, instruction or characteristics text removes it. With priority 10 and all else
// not given, the row is rewritten with priority 10 and its old texts.
int rvxUpdateMachine(tmTxnDesc* t, const char* name, const char* description, const char* recInst,
                     const char* characteristics, int16_t priority, const char* building, const char* floor,
                     const char* room, int32_t* machId, int16_t server) {
  if (int rc = LockChange(t, name); rc != 0) return rc;
  TableHandle* defs = nullptr;
  if (RVX_OPEN(t, kMachDef, &defs) != 0) return kFailed;
  MachRow m;
  bool otherServer = false;
  // Only a machine that is to become the server needs the full scan; otherwise the search stops at
  // the name. A machine that is already the server does not count as another one, so setting it
  // again is accepted.
  int rc = FindMachine(defs, name, &m, server == 1 ? &otherServer : nullptr);
  if (rc != 0) return rc;
  // Set before the server check, so the caller gets the id even when the answer is kServerTaken.
  if (machId != nullptr) *machId = m.id;
  if (server == 1 && otherServer) return kServerTaken;
  ColumnVector row[kMachDefColumns];
  // The key is built from the old values before any member changes, because the delete has to find
  // the row where it now stands. The row is then out of the table until the insert at the end.
  m.Key(row);
  if ((rc = DeleteRow(defs, row, kMachDef)) != 0) return rc;
  if (priority != RVX_NOT_GIVEN) m.priority = priority;
  if (building != nullptr) m.building = building;
  if (floor != nullptr) m.floor = floor;
  if (room != nullptr) m.room = room;
  if (description != nullptr) {
    m.hasDescription = description[0] != '\0';
    m.description = description;
  }
  // An empty text also deletes the instruction lines, so that the column and the line table agree.
  // Finding no lines is fine here. A text that is not empty changes the column alone and leaves
  // the lines as they are.
  if (recInst != nullptr) {
    if (recInst[0] == '\0') {
      rc = RvxDelMachRecovInsts(t, name, m.id);
      if (rc != 0 && rc != kNoRecInst) return rc;
    }
    m.hasRecInst = recInst[0] != '\0';
    m.recInst = recInst;
  }
  if (characteristics != nullptr) {
    if (characteristics[0] == '\0') {
      rc = RvxDelMachChars(t, name, m.id);
      if (rc != 0 && rc != kNoChars) return rc;
    }
    m.hasChars = characteristics[0] != '\0';
    m.chars = characteristics;
  }
  // Only 1 makes a server; any other given value is stored as 0.
  if (server != RVX_NOT_GIVEN) m.server = server == 1 ? 1 : 0;
  m.To(row);
  return InsertRow(defs, row, kMachDef);
}

// Kinds 3 and 4 delete just the instruction or characteristics lines, any other kind the whole
// machine. Success of kinds 3 and 4 is reported as kRecInstDeleted or kCharsDeleted, not as 0, so
// a caller must not take every non-zero code for a failure.
int rvxDeleteMachine(tmTxnDesc* t, const char* name, int checkOnly, int kind) {
  if (int rc = LockChange(t, name); rc != 0) return rc;
  int rc = 0;
  if (kind == 3 || kind == 4) {
    int32_t id = 0;
    if ((rc = rvxGetMachId(t, name, &id)) != 0) return rc;
    // The check stops here with the machine known to exist and nothing deleted, though the locks
    // of a change have been taken.
    if (checkOnly != 0) return kCheckOnly;
    if (kind == 3) {
      rc = RvxDelMachRecovInsts(t, name, id);
      return rc == 0 ? kRecInstDeleted : rc;
    }
    rc = RvxDelMachChars(t, name, id);
    return rc == 0 ? kCharsDeleted : rc;
  }
  TableHandle* defs = nullptr;
  if (RVX_OPEN(t, kMachDef, &defs) != 0) return kFailed;
  MachRow m;
  if ((rc = FindMachine(defs, name, &m, nullptr)) != 0) return rc;
  if (checkOnly != 0) return kCheckOnly;
  // What depends on the machine goes first and its definition last, since the helpers need the id
  // that was read from it. A machine without lines is normal, so kNoChars and kNoRecInst do not
  // stop the delete.
  if ((rc = RvxDelMachChars(t, name, m.id)) != 0 && rc != kNoChars) return rc;
  if ((rc = RvxDelMachRecovInsts(t, name, m.id)) != 0 && rc != kNoRecInst) return rc;
  if ((rc = rvxDelMachNodeAssoc(t, name, m.id)) != 0) return rc;
  if ((rc = rvxDelRmMachAssoc(t, name, m.id)) != 0) return rc;
  TableHandle* names = nullptr;
  if (RVX_OPEN(t, kMachName, &names) != 0) return kFailed;
  // Only the name is filled in, and the id column stays zero-initialised. An index row that is not
  // there is accepted, so the definition can still be removed.
  ColumnVector index[kMachNameColumns] = {tbStringColumn(name)};
  rc = tbDelete(names, index, nullptr, 0);
  // A full log has its own code and no message here. Other errors are reported first, and the
  // comma expression then yields kFailed.
  if (rc != TB_OK && rc != TB_NOT_FOUND) return rc == TB_LOG_FULL ? kNoLog : (outMsgf(104, __FILE__, __LINE__, rc, kMachName), kFailed);
  TRACE(TR_RVXMACH, "Deleting machine name %s_machine id %d from machName_machId table.\n", name,
        static_cast<int>(m.id));
  ColumnVector row[kMachDefColumns];
  m.Key(row);
  return DeleteRow(defs, row, kMachDef);
}

// Writes one numbered line of a machine, characteristics for kind 6 and recovery instructions for
// kind 5, and marks the definition when it is the first of its kind.
int rvxInsertMachLine(tmTxnDesc* t, const char* name, int kind, int32_t line, const char* text) {
  if (kind != 5 && kind != 6) return kFailed;
  if (int rc = LockChange(t, name); rc != 0) return rc;
  TableHandle* defs = nullptr;
  if (RVX_OPEN(t, kMachDef, &defs) != 0) return kFailed;
  MachRow m;
  int rc = FindMachine(defs, name, &m, nullptr);
  if (rc != 0) return rc;
  const char* table = kind == 6 ? kMachChar : kRecInst;
  TableHandle* lines = nullptr;
  if (RVX_OPEN(t, table, &lines) != 0) return kFailed;
  // The text column stays empty for the delete, which goes by machine id and line number. It is
  // filled in before the same row is inserted.
  ColumnVector row[kLineColumns] = {tbInt32Column(m.id), tbInt32Column(line)};
  // A line written again replaces the one of that number.
  rc = tbDelete(lines, row, nullptr, 0);
  if (rc != TB_OK && rc != TB_NOT_FOUND) return rc == TB_LOG_FULL ? kNoLog : (outMsgf(104, __FILE__, __LINE__, rc, table), kFailed);
  row[2] = tbStringColumn(text != nullptr ? text : "");
  if ((rc = InsertRow(lines, row, table)) != 0) return rc;
  // The definition's column marks that the machine has lines of the kind.
  bool& marked = kind == 6 ? m.hasChars : m.hasRecInst;
  if (marked) return 0;
  // This writes through the reference into m, so that To puts the column into the row. The mark
  // takes the text of the line that sets it: a first line "Call the operator" is stored as such,
  // an empty one as "YES", and later lines leave the column alone.
  marked = true;
  (kind == 6 ? m.chars : m.recInst) = text != nullptr && text[0] != '\0' ? text : "YES";
  ColumnVector def[kMachDefColumns];
  m.To(def);
  // The key columns have not changed, so one column can be updated in place, without the delete
  // and insert that rvxUpdateMachine needs.
  rc = tbUpdate(defs, def, kind == 6 ? mdChars : mdRecInst);
  return rc == TB_OK ? 0 : RVX_CHANGE_FAILED(rc, 103, kMachDef);
}

// ---------------------------------------------------------------------------
// Node associations
// ---------------------------------------------------------------------------

namespace {

// The node ids that a pattern matches, freed with the holder.
struct MatchedNodes {
  // Zero-initialised, so a return before the nodes are matched leaves ids null and the destructor
  // has nothing to free.
  AdmNodeIdList list{};
  ~MatchedNodes() {
    if (list.ids != nullptr) PK_FREE(list.ids);
  }
};

// The first steps of a change of a machine's node associations: its locks,
// its id, the nodes matched (17 for none) and the associations' table
// opened in *h.
int NodeAssocStart(tmTxnDesc* t, const char* machine, const char* nodes, int32_t* machId, MatchedNodes* matched,
                   TableHandle** h) {
  // The locks come first, so the id is read under them. Each later step needs the one before to
  // have succeeded, and *h is opened only when there is at least one node to work on.
  if (int rc = LockChange(t, machine); rc != 0) return rc;
  if (int rc = rvxGetMachId(t, machine, machId); rc != 0) return rc;
  if (admGetMatchNodeIds(t, nodes, &matched->list) != 0) return kFailed;
  if (matched->list.count == 0) return kNoNodeMatched;
  return RVX_OPEN(t, kMachNode, h) != 0 ? kFailed : 0;
}

}  // namespace

// Associates every matched node that is still free. A node belongs to at most one machine, so a
// taken node is reported and skipped while the others go on. The unnamed parameter is not used.
int rvxDefineMachNodeAssoc(tmTxnDesc* t, const char* machine, const char* nodes, int, OutputStream* stream) {
  int32_t machId = 0;
  MatchedNodes matched;
  TableHandle* h = nullptr;
  int rc = NodeAssocStart(t, machine, nodes, &machId, &matched, &h);
  if (rc != 0) return rc;
  int inserted = 0;
  ColumnVector row[kPairColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (int i = 0; i < matched.list.count; ++i) {
    const int32_t nodeId = matched.list.ids[i];
    char nodeName[ADM_NODE_NAME_MAX + 1] = {};
    if (admNodeNameForId(t, nodeId, nodeName) != 0) {
      OUT_DIAG("Unable to get node name for nodeid %d\n", static_cast<int>(nodeId));
      return kFailed;
    }
    // The table is keyed by machine first, so the owner of a node is found by reading from the
    // start again for each node. With 3 matched nodes that is up to 3 passes, and each pass sees
    // the rows inserted before it.
    if (RVX_BOUND(h, nullptr, 0, kMachNode) != 0) return kFailed;
    // Minus one stands for no owner, which relies on machine ids not being negative.
    int32_t owner = -1;
    for (;;) {
      const int next = RVX_NEXT(h, row, kPairColumns, buffer, kMachNode);
      if (next == 0) break;
      if (next < 0) return kFailed;
      if (tbIntColumn(row[1], 0) == nodeId) {
        owner = tbIntColumn(row[0], 0);
        break;
      }
    }
    // Already associated with this machine: no message, and not counted as added.
    if (owner == machId) continue;
    if (owner >= 0) {
      char other[65] = {};
      if (RvxGetMachNameForId(t, owner, other) != 0) {
        OUT_DIAG("Unable to get machine name for machine id %d\n", static_cast<int>(owner));
        return kFailed;
      }
      outTextf(stream, 6645, nodeName, other);
      continue;
    }
    ColumnVector add[kPairColumns] = {tbInt32Column(machId), tbInt32Column(nodeId)};
    if ((rc = InsertRow(h, add, kMachNode)) != 0) return rc;
    outTextf(stream, 6619, nodeName, machine);
    ++inserted;
  }
  // With three matched nodes, one already here, one owned elsewhere and one free, one row is added
  // and the result is 0. Without the free node it would be kNoAssocAdded, even though messages may
  // have been written.
  return inserted == 0 ? kNoAssocAdded : 0;
}

int rvxDeleteMachNodeAssoc(tmTxnDesc* t, const char* machine, const char* nodes, OutputStream* stream,
                           int checkOnly) {
  int32_t machId = 0;
  MatchedNodes matched;
  TableHandle* h = nullptr;
  int rc = NodeAssocStart(t, machine, nodes, &machId, &matched, &h);
  if (rc != 0) return rc;
  // Answered once the machine exists and the pattern matches a node; whether any of these nodes is
  // associated is not looked at yet.
  if (checkOnly != 0) return kCheckOnly;
  ColumnVector key = tbInt32Column(machId);
  // Bound to the machine's id, so associations of other machines are never touched, even if the
  // pattern matches their nodes.
  if (RVX_BOUND(h, &key, 1, kMachNode) != 0) return kFailed;
  int deleted = 0;
  ColumnVector row[kPairColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(h, row, kPairColumns, buffer, kMachNode);
    if (next == 0) break;
    if (next < 0) return kFailed;
    const int32_t nodeId = tbIntColumn(row[1], 0);
    bool listed = false;
    // A linear search through the matched ids. Nodes that match but are not associated with the
    // machine never come up in the scan and get no message.
    for (int i = 0; i < matched.list.count && !listed; ++i) listed = matched.list.ids[i] == nodeId;
    if (!listed) continue;
    ColumnVector del[kPairColumns] = {tbInt32Column(machId), tbInt32Column(nodeId)};
    if ((rc = DeleteRow(h, del, kMachNode)) != 0) return rc;
    char nodeName[ADM_NODE_NAME_MAX + 1] = {};
    // The result is ignored on purpose of the flow: the row is already deleted, and the name
    // serves just the message. The zeroed buffer keeps the text terminated.
    admNodeNameForId(t, nodeId, nodeName);
    outTextf(stream, 6621, nodeName, machine);
    ++deleted;
  }
  return deleted == 0 ? kNothing : 0;
}

// Removes all node associations of a machine. It takes no locks itself, so the caller must hold
// them, as rvxDeleteMachine does. No rows at all gives 0, unlike rvxDeleteMachNodeAssoc, which
// answers kNothing.
int rvxDelMachNodeAssoc(tmTxnDesc* t, const char* machine, int32_t machId) {
  TableHandle* h = nullptr;
  if (RVX_OPEN(t, kMachNode, &h) != 0) return kFailed;
  ColumnVector key = tbInt32Column(machId);
  if (RVX_BOUND(h, &key, 1, kMachNode) != 0) return kFailed;
  ColumnVector row[kPairColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(h, row, kPairColumns, buffer, kMachNode);
    if (next == 0) return 0;
    if (next < 0) return kFailed;
    const int32_t nodeId = tbIntColumn(row[1], 0);
    ColumnVector del[kPairColumns] = {tbInt32Column(machId), tbInt32Column(nodeId)};
    if (int rc = DeleteRow(h, del, kMachNode); rc != 0) return rc;
    char nodeName[ADM_NODE_NAME_MAX + 1] = {};
    admNodeNameForId(t, nodeId, nodeName);
    TRACE(TR_RVXMACH, "Deleting association of node %s to machine %s\n", nodeName, machine);
  }
}

// ---------------------------------------------------------------------------
// Iterators
// ---------------------------------------------------------------------------

namespace {

// Each list is released through its one pointer. Setting the pointers to null lets the iterator
// call this at every step and again on close without a second free.
void FreeLists(rvxMdQueryDesc* q) {
  if (q->nodes != nullptr) PK_FREE(q->nodes);
  if (q->recovMedia != nullptr) PK_FREE(q->recovMedia);
  q->nodes = nullptr;
  q->recovMedia = nullptr;
}

}  // namespace

// Starts the machine iterator. The caller sets the filters first: pattern, building, floor, room,
// priority and server. The other pointers are reset without being freed, so a descriptor in use
// has to be closed before it is opened again.
int rvxOpenQueryMachDef(tmTxnDesc* t, rvxMdQueryDesc* q) {
  q->transaction = t;
  q->scan = nullptr;
  q->nodes = nullptr;
  q->recovMedia = nullptr;
  q->encoded = nullptr;
  q->machId = 0;
  q->name[0] = '\0';
  if (RvxLockUniverse(t, sLock) != 0) return kLocked;
  if (RVX_OPEN(t, kMachDef, &q->scan) != 0) return kFailed;
  if (RVX_BOUND(q->scan, nullptr, 0, kMachDef) != 0) return kFailed;
  // The only failure that leaves a scan set. The callers in these sources close the descriptor
  // after a failed open too, and the close copes with whatever was reached.
  if (q->pattern != nullptr && (q->encoded = EncodeCopy(q->pattern)) == nullptr) return kNoMemory;
  return 0;
}

// Moves to the next definition that passes the filters and fills the result members. The node and
// media lists belong to the current machine and are freed by the next call, so a caller must copy
// what it wants to keep.
int rvxGetNextMachDef(rvxMdQueryDesc* q) {
  FreeLists(q);
  if (q->scan == nullptr) return kNothing;
  ColumnVector row[kMachDefColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(q->scan, row, kMachDefColumns, buffer, kMachDef);
    if (next == 0) return kNothing;
    if (next < 0) return kFailed;
    MachRow m;
    m.From(row);
    if (!Passes(m, q->encoded, q->building, q->floor, q->room, q->priority, q->server)) continue;
    q->machId = m.id;
    StrCopyCut(q->name, sizeof q->name, m.name.c_str());
    // Members ending in an underscore are results, their namesakes without it are the filters.
    // Blanking happens after Passes, so the filter still sees the stored "NONE".
    StrCopyCut(q->building_, sizeof q->building_, Blank(m.building));
    StrCopyCut(q->floor_, sizeof q->floor_, Blank(m.floor));
    StrCopyCut(q->room_, sizeof q->room_, Blank(m.room));
    q->priority_ = m.priority;
    q->server_ = m.server == 1 ? 1 : 0;
    StrCopyCut(q->description, sizeof q->description, m.description.c_str());
    int32_t count = 0;
    int rc = 0;
    // Here row still holds the definition just fetched. If the second list fails, the first is
    // freed too, so an error leaves no half-filled lists behind.
    if ((rc = RvxGetAssociatedNodes(q->transaction, &q->nodes, &count, row)) != 0 ||
        (rc = RvxGetAssociatedRecovMedia(q->transaction, &q->recovMedia, &count, row)) != 0) {
      FreeLists(q);
      return rc;
    }
    SortStringList(q->nodes);
    SortStringList(q->recovMedia);
    // Both flags come from the helpers and are not taken from the marks in m.hasChars and
    // m.hasRecInst.
    q->charsExist = RvxMachCharExist(q->transaction, m.id) != 0 ? 1 : 0;
    q->recInstExist = RvxMachRecovInstExist(q->transaction, m.id) != 0 ? 1 : 0;
    return 0;
  }
}

// Frees what the iterator holds and forgets the scan, after which a further rvxGetNextMachDef
// answers kNothing. Calling it twice, or after a failed open, does no harm because each pointer is
// tested and then cleared.
void rvxCloseQueryMachDef(rvxMdQueryDesc* q) {
  FreeLists(q);
  if (q->encoded != nullptr) PK_FREE(q->encoded);
  q->encoded = nullptr;
  q->scan = nullptr;
}

// Starts a scan of one machine's lines; machId and kind must be set before. A kind other than 5 or
// 6 opens with 0 but no scan, and the error comes from the first rvxGetNextMachCharOrInstr. A
// non-zero noLock is for callers that already hold the universe.
int rvxOpenQueryMachCharOrInstr(tmTxnDesc* t, rvxMachLineDesc* q, int noLock) {
  q->transaction = t;
  q->scan = nullptr;
  q->line[0] = '\0';
  if (q->kind != 5 && q->kind != 6) return 0;
  if (noLock == 0 && RvxLockUniverse(t, sLock) != 0) return kLocked;
  const char* table = q->kind == 6 ? kMachChar : kRecInst;
  if (RVX_OPEN(t, table, &q->scan) != 0) return kFailed;
  ColumnVector key = tbInt32Column(q->machId);
  if (RVX_BOUND(q->scan, &key, 1, table) != 0) return kFailed;
  return 0;
}

// Gives the text of the next line in q->line, without its number. kNothing marks the end and is
// not an error; a failed fetch is reported with the table the kind stands for.
int rvxGetNextMachCharOrInstr(rvxMachLineDesc* q) {
  if (q->kind != 5 && q->kind != 6) return kFailed;
  if (q->scan == nullptr) return kNothing;
  ColumnVector row[kLineColumns];
  Clear(row, kLineColumns);
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchNext(q->scan, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return kNothing;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, q->kind == 6 ? kMachChar : kRecInst);
    return kFailed;
  }
  tbTextColumn(row[2], q->line, sizeof q->line);
  return 0;
}

void rvxCloseQueryMachCharOrInstrs(rvxMachLineDesc* q) { q->scan = nullptr; }

// ---------------------------------------------------------------------------
// QUERY MACHINE
// ---------------------------------------------------------------------------

namespace {

// The order of the columns must be the order in which rvxQueryMachine writes its values, since
// each value goes to the next column.
void BeginTable(OutputStream* s, int format) {
  struct Column {
    int width, alignment, heading;
    bool gui;
  };
  static const Column kStandard[] = {{20, 0, 26500, false}, {8, 1, 26501, false}, {5, 0, 26502, false},
                                     {5, 0, 26503, false},  {5, 0, 26504, false}, {12, 0, 23290, false},
                                     {12, 0, 26513, false}};
  static const Column kDetailed[] = {{30, 0, 26500, false}, {2, 1, 26501, false},  {15, 0, 26502, false},
                                     {15, 0, 26503, false}, {15, 0, 26504, false}, {20, 0, 26505, false},
                                     {20, 0, 26506, true},  {30, 0, 26507, false}, {30, 0, 23290, false},
                                     {30, 0, 26513, false}, {25, 0, 26523, false}, {25, 0, 26524, true},
                                     {30, 0, 26525, false}, {30, 0, 26526, true}};
  if (format == 1) {
    outBeginTable(s, 7);
    for (const Column& c : kStandard) outTabColumn(s, c.width, c.alignment, c.heading);
    return;
  }
  // Format 4 shows all 14 columns. The others leave out the three marked gui, which gives 11, so a
  // new column changes these counts as well as the array.
  outBeginTable(s, format == 4 ? 14 : 11);
  for (const Column& c : kDetailed)
    if (!c.gui || format == 4) outTabColumn(s, c.width, c.alignment, c.heading);
}

}  // namespace

// Formats 1, 2 and 4 write a table, 3 writes DEFINE MACHINE commands, and 5 and 6 write the bare
// instruction or characteristics lines. All run on the same iterator, and each way out closes it.
int rvxQueryMachine(tmTxnDesc* t, OutputStream* s, const char* pattern, const char* building, const char* floor,
                    const char* room, int16_t priority, int format, int16_t server) {
  if (RvxLockUniverse(t, sLock) != 0) return kLocked;
  rvxMdQueryDesc q{};
  q.pattern = pattern;
  q.building = building;
  q.floor = floor;
  q.room = room;
  q.priority = priority;
  q.server = server;
  int rc = rvxOpenQueryMachDef(t, &q);
  if (rc != 0) {
    rvxCloseQueryMachDef(&q);
    return rc;
  }
  if (format < 1 || format > 6) {
    rvxCloseQueryMachDef(&q);
    return kNothing;
  }
  bool written = false, table = false;
  while ((rc = rvxGetNextMachDef(&q)) == 0) {
    if (format == 3) {
      // Replaying the macro gives the same rows: values in quotes, each
      // quote doubled; a value a macro line cannot carry is not written.
      if (HasControl(q.description) || HasControl(q.building_) || HasControl(q.floor_) || HasControl(q.room_)) {
        outTextf(s, 6606, q.name);
        continue;
      }
      // Every line but the last ends in a backslash that continues the command. PRIORITY is always
      // written and comes last without one, so the optional fields above it can be left out
      // freely.
      std::string text = std::string("DEFINE MACHINE ") + q.name + " \\\n";
      text += std::string("     ORVASERVER=") + (q.server_ == 1 ? "YES" : "NO") + " \\\n";
      const struct {
        const char* word;
        const char* value;
      } fields[] = {{"DESCRIPTION", q.description}, {"BUILDING", q.building_}, {"FLOOR", q.floor_},
                    {"ROOM", q.room_}};
      for (const auto& f : fields) {
        // An empty value is left out. This covers a place stored as "NONE", which the iterator has
        // blanked, and a new define without it stores "NONE" again.
        if (f.value[0] == '\0') continue;
        text += std::string("     ") + f.word + "=";
        AppendQuoted(&text, f.value);
        text += " \\\n";
      }
      text += "     PRIORITY=" + std::to_string(q.priority_) + "\n";
      // The text goes through "%s", so a percent sign in a description is printed and not read as
      // a format.
      outPrintf(s, "%s", text.c_str());
      written = true;
      continue;
    }
    if (format == 5 || format == 6) {
      rvxMachLineDesc lines{};
      lines.machId = q.machId;
      lines.kind = format == 5 ? 5 : 6;
      // The last argument skips the lock, because the universe is already held from the start of
      // this function.
      if ((rc = rvxOpenQueryMachCharOrInstr(t, &lines, 1)) != 0) break;
      while ((rc = rvxGetNextMachCharOrInstr(&lines)) == 0) {
        outPrintf(s, "%s", lines.line);
        written = true;
      }
      rvxCloseQueryMachCharOrInstrs(&lines);
      // kNothing ends just this machine's lines, and the loop goes on with the next machine. Any
      // other code leaves the outer loop and is returned at the end.
      if (rc != kNothing) break;
      rc = 0;
      continue;
    }
    // The table starts with the first machine found, so a query without a match prints no empty
    // heading.
    if (!table) {
      BeginTable(s, format);
      table = true;
    }
    written = true;
    TextValue(s, 1170, q.name);
    outTabInt(s, 1171, q.priority_);
    TextValue(s, 1172, q.building_);
    TextValue(s, 1173, q.floor_);
    TextValue(s, 1174, q.room_);
    if (format == 1) {
      ListValue(s, 1178, q.nodes);
      ListValue(s, 1179, q.recovMedia);
      continue;
    }
    outTabText(s, 1175, q.server_ == 1 ? 26552 : 26553);
    // Format 4 follows each yes-or-no text with its number, in the columns marked gui in
    // BeginTable. Leaving one out would shift the values after it.
    if (format == 4) outTabInt(s, 1176, q.server_);
    TextValue(s, 1177, q.description);
    ListValue(s, 1178, q.nodes);
    ListValue(s, 1179, q.recovMedia);
    outTabText(s, 1180, q.charsExist == 1 ? 26552 : 26553);
    if (format == 4) outTabInt(s, 1181, q.charsExist);
    outTabText(s, 1182, q.recInstExist == 1 ? 26552 : 26553);
    if (format == 4) outTabInt(s, 1183, q.recInstExist);
  }
  rvxCloseQueryMachDef(&q);
  if (table) outEndTable(s);
  // The iterator normally ends with kNothing, so that code says nothing about the output; written
  // does. Format 5 over machines that have no lines thus returns kNothing.
  if (rc != kNothing && rc != 0) return rc;
  return written ? 0 : kNothing;
}

// ---------------------------------------------------------------------------
// The machine views
// ---------------------------------------------------------------------------

namespace {

// The state of every machine view: the machine iterator and, for the
// views of names and lines, the place in the current machine's list or
// its open line scan.
struct MachView {
  rvxMdQueryDesc query;
  tmTxnDesc* transaction;
  int kind;  // 0 machines, 1 nodes, 2 recovery media, 6 characteristics, 5 instructions
  // The next entry to return from the current machine's node or media list.
  int index;
  // True while query stands on a machine that may still have rows to give.
  bool haveMachine;
  rvxMachLineDesc lines;
  bool linesOpen;
};

// An empty text becomes an SQL null, so a blank place or description reads as null in the views. A
// null v is skipped.
void SetText(SqlValue* v, const char* text) {
  if (v == nullptr) return;
  if (text == nullptr || text[0] == '\0') v->vector->SetNull(v);
  else v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}

void SetMessage(SqlValue* v, int number) {
  if (v == nullptr) return;
  char text[OUT_MAX_MESSAGE] = {};
  outFmtMsgf(text, number);
  v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}

// Zeroing leaves the text filters null, but priority and server need RVX_NOT_GIVEN, as 0 is a real
// server value to Passes. The old contents are wiped without being freed, so Reset closes the
// query first.
int OpenIterator(MachView* h) {
  std::memset(&h->query, 0, sizeof h->query);
  h->query.priority = RVX_NOT_GIVEN;
  h->query.server = RVX_NOT_GIVEN;
  h->index = 0;
  h->haveMachine = false;
  h->linesOpen = false;
  return rvxOpenQueryMachDef(h->transaction, &h->query);
}

const char* ViewName(int kind) {
  switch (kind) {
    case 1: return "RVXMACHINENODE";
    case 2: return "RVXMACHINERECMEDIA";
    case 6: return "RVXMACHINECHARS";
    case 5: return "RVXMACHINERECINST";
    default: return "RVXMACHINE";
  }
}

// Creates the cursor of a view; context is the transaction. *cursor is set only on success, and a
// failed open frees the state here. The state text serves only the out-of-memory message.
int Open(void* context, void** cursor, int kind, const char* state) {
  auto* h = static_cast<MachView*>(PK_ALLOC(sizeof(MachView)));
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, state, static_cast<int>(sizeof(MachView)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(h, 0, sizeof *h);
  h->transaction = static_cast<tmTxnDesc*>(context);
  h->kind = kind;
  if (OpenIterator(h) != 0) {
    OUT_DIAG("Error opening RVX machine query for %s table.~", ViewName(kind));
    rvxCloseQueryMachDef(&h->query);
    PK_FREE(h);
    return SQL_TABLE_FAILURE;
  }
  *cursor = h;
  return 0;
}

// Starts the view again from its first machine. A null context keeps the transaction used so far.
// After a failure the cursor is still allocated and remains for Close to free.
int Reset(void* cursor, void* context, const char* callback) {
  auto* h = static_cast<MachView*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for %s.~", callback);
    return SQL_TABLE_FAILURE;
  }
  rvxCloseQueryMachDef(&h->query);
  if (context != nullptr) h->transaction = static_cast<tmTxnDesc*>(context);
  if (OpenIterator(h) != 0) {
    OUT_DIAG("Error opening RVX machine query for %s table.~", ViewName(h->kind));
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

void Close(void* cursor) {
  auto* h = static_cast<MachView*>(cursor);
  if (h == nullptr) return;
  rvxCloseQueryMachDef(&h->query);
  PK_FREE(h);
}

// Returns one row per call and keeps its place in the MachView. Say machine A has no nodes and B
// has N1 and N2: the first call of the node view passes over A and gives B with N1, the next gives
// B with N2, and the third ends with SQL_NO_MORE_ROWS.
int Fetch(void* cursor, void* context, SqlValue** row, const char* callback) {
  auto* h = static_cast<MachView*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for %s.~", callback);
    return SQL_TABLE_FAILURE;
  }
  rvxMdQueryDesc& q = h->query;
  for (;;) {
    if (!h->haveMachine) {
      const int rc = rvxGetNextMachDef(&q);
      if (rc == kNothing) return SQL_NO_MORE_ROWS;
      if (rc != 0) return SQL_TABLE_FAILURE;
      h->haveMachine = true;
      h->index = 0;
      if (h->kind == 0) {
        // This view has one row per machine, so the machine is finished at once and the next call
        // fetches another.
        h->haveMachine = false;
        SetText(row[0], q.name);
        if (row[1] != nullptr) row[1]->vector->SetSmallInt(row[1], q.priority_);
        SetText(row[2], q.building_);
        SetText(row[3], q.floor_);
        SetText(row[4], q.room_);
        SetText(row[5], q.server_ == 1 ? "YES" : "NO");
        SetText(row[6], q.description);
        SetMessage(row[7], q.charsExist == 1 ? 26552 : 26553);
        SetMessage(row[8], q.recInstExist == 1 ? 26552 : 26553);
        return 0;
      }
      if (h->kind == 5 || h->kind == 6) {
        std::memset(&h->lines, 0, sizeof h->lines);
        h->lines.machId = q.machId;
        h->lines.kind = h->kind;
        // The line scan runs under the transaction of this call when one is given, while the
        // machine iterator keeps the one it was opened with.
        tmTxnDesc* t = context != nullptr ? static_cast<tmTxnDesc*>(context) : h->transaction;
        if (rvxOpenQueryMachCharOrInstr(t, &h->lines, 1) != 0) {
          OUT_DIAG(h->kind == 6 ? "Error opening RVX characteristics query for RVXMACHINECHARS table.~"
                                : "Error opening RVX instructions query for RVXMACHINERECINST table.~");
          return SQL_TABLE_FAILURE;
        }
        h->linesOpen = true;
      }
    }
    if (h->kind == 1 || h->kind == 2) {
      slist list = h->kind == 1 ? q.nodes : q.recovMedia;
      // The list ends with a null entry, and a null list counts as empty. In both cases the loop
      // goes on to the next machine instead of returning a row without a node.
      if (list != nullptr && list[h->index] != nullptr) {
        SetText(row[0], q.name);
        SetText(row[1], list[h->index++]);
        return 0;
      }
      h->haveMachine = false;
      continue;
    }
    const int rc = rvxGetNextMachCharOrInstr(&h->lines);
    if (rc == 0) {
      SetText(row[0], q.name);
      // Not done through SetText, which would turn an empty line into a null; here it is passed on
      // with length 0.
      if (row[1] != nullptr) row[1]->vector->FromChar(row[1], h->lines.line, static_cast<int>(std::strlen(h->lines.line)));
      return 0;
    }
    rvxCloseQueryMachCharOrInstrs(&h->lines);
    h->linesOpen = false;
    h->haveMachine = false;
    // The line scan is closed and the machine dropped before this test, so after kNothing the loop
    // goes on to the next machine, and an error leaves no scan open.
    if (rc != kNothing) return SQL_TABLE_FAILURE;
  }
}

}  // namespace

// Generates the four entry points of one view, which differ only in name, kind and the text for
// the memory message. The view name is pasted into the function names and also appears in the
// diagnostics for a null cursor.
#define RVX_MACHINE_VIEW(view, kind, state)                                                                  \
  int rvx##view##_Open(void*, void* context, void** cursor) { return Open(context, cursor, kind, state); } \
  int rvx##view##_Reset(void* cursor, void* context, SqlValue**, int, int) {                               \
    return Reset(cursor, context, "rvx" #view "_Reset");                                                   \
  }                                                                                                         \
  int rvx##view##_Fetch(void* cursor, void* context, SqlValue** row) {                                     \
    return Fetch(cursor, context, row, "rvx" #view "_Fetch");                                              \
  }                                                                                                         \
  void rvx##view##_Close(void* cursor, void*) { Close(cursor); }

// The kinds must agree with the cases in ViewName and Fetch. Kinds 5 and 6 are also passed on as
// the kind of the line scan, so they cannot be renumbered here alone.
RVX_MACHINE_VIEW(RVXMACHINE, 0, "rvxMdQueryDesc")
RVX_MACHINE_VIEW(RVXMACHINENODE, 1, "mnQueryDesc")
RVX_MACHINE_VIEW(RVXMACHINERECMEDIA, 2, "mrQueryDesc")
RVX_MACHINE_VIEW(RVXMACHINECHARS, 6, "mcQueryDesc")
RVX_MACHINE_VIEW(RVXMACHINERECINST, 5, "miQueryDesc")
