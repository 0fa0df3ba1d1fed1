// Recovery media of the recovery site: their definitions, their machine
// associations, QUERY RECOVERYMEDIA's forms, the plan's keyed access and the
// rows of RVXRECOVERYMEDIA. See recovery/README.md ("Machines and recovery
// media").
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"

using namespace rvx;

namespace {

// Takes the locks for a change to one recovery media: the universe with ixLock first, then the
// media's name with xLock. Two changes to different media share the universe lock under the usual
// lock modes, while the queries here take the universe with sLock, which conflicts with ixLock.
// Keep the order, outer lock before inner, in new code that takes both. Either refusal comes back
// as kLocked, so callers can't tell which of the two locks was missed.
int LockChange(tmTxnDesc* t, const char* name) {
  if (RvxLockUniverse(t, ixLock) != 0) return kLocked;
  if (RvxLockRecovMedia(t, name, xLock) != 0) return kLocked;
  return 0;
}

// A media row copied out of its fetch buffer; `has` says which texts are
// not null.
struct MediaRow {
  std::string name, volumes, location, description, product, productInfo;
  // These flags keep "no text stored" apart from the string itself, since a std::string cannot be
  // null. To writes a text column only when its flag is set, so a string changed without its flag
  // would not reach the table.
  bool hasVolumes = false, hasLocation = false, hasDescription = false, hasProduct = false, hasProductInfo = false;
  int32_t id = 0;
  int16_t type = 0, flag = 0;

  // Reads the columns that a fetch has filled. A missing id, type or flag falls back to 0, which
  // for the type means OTHER. The name has no flag because it is the key of the row.
  void From(const ColumnVector* r) {
    name = Text(r[rmName]);
    id = tbIntColumn(r[rmId], 0);
    type = static_cast<int16_t>(tbIntColumn(r[rmType], 0));
    // Any column type other than TB_COL_STRING counts as no text, so the flag comes from the
    // column's type and not from the length of the string.
    auto text = [&](int col, std::string* s, bool* has) {
      *has = r[col].type == TB_COL_STRING;
      *s = Text(r[col]);
    };
    text(rmVolumes, &volumes, &hasVolumes);
    text(rmLocation, &location, &hasLocation);
    text(rmDesc, &description, &hasDescription);
    text(rmProduct, &product, &hasProduct);
    text(rmProductInfo, &productInfo, &hasProductInfo);
    flag = static_cast<int16_t>(tbIntColumn(r[rmFlag], 0));
  }
  // Builds the complete row for an insert. Clear runs first, so a text whose flag is off keeps the
  // cleared column instead of whatever the array held before; rvxUpdateRecoveryMedia relies on
  // this when it reuses its key row for the new row.
  void To(ColumnVector* r) const {
    Clear(r, kMediaColumns);
    r[rmName] = tbStringColumn(name.c_str());
    r[rmId] = tbInt32Column(id);
    r[rmType] = tbInt16Column(type);
    if (hasVolumes) r[rmVolumes] = tbStringColumn(volumes.c_str());
    if (hasLocation) r[rmLocation] = tbStringColumn(location.c_str());
    if (hasDescription) r[rmDesc] = tbStringColumn(description.c_str());
    if (hasProduct) r[rmProduct] = tbStringColumn(product.c_str());
    if (hasProductInfo) r[rmProductInfo] = tbStringColumn(productInfo.c_str());
    r[rmFlag] = tbInt16Column(flag);
  }
};

// Applies one optional argument with three outcomes. Null leaves the stored text and its flag
// alone, an empty string drops the text by turning the flag off, and anything else replaces it.
// For a location "VAULT 3", null keeps "VAULT 3", "" leaves no location, and "ROOM 9" stores that.
void Given(const char* value, std::string* s, bool* has) {
  if (value == nullptr) return;
  *has = value[0] != '\0';
  *s = value;
}

// Fetches the row by name: 0, 13, 7.
int FetchMedia(TableHandle* h, const char* name, MediaRow* m) {
  ColumnVector row[kMediaColumns];
  // The row is both input and output of the fetch: its name column is the key going in, and the
  // same array holds the found columns afterwards.
  Clear(row, kMediaColumns);
  row[rmName] = tbStringColumn(name);
  char buffer[TB_ROW_BUFFER_SIZE];
  const int rc = tbFetch(h, row, buffer, sizeof buffer);
  // A missing row is an ordinary answer and writes no message, because rvxDefineRecoveryMedia
  // needs exactly this result to go on. Other failures are reported here, so callers just pass
  // kFailed along.
  if (rc == TB_NOT_FOUND) return kNoMedia;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kRecovMedia);
    return kFailed;
  }
  // The texts must be copied before this method returns, as the fetch buffer is a local array.
  m->From(row);
  return 0;
}

// The media's row read under the change locks, its table open in *h: 0,
// kLocked, kFailed, or FetchMedia's answer.
int FetchLocked(tmTxnDesc* t, const char* name, TableHandle** h, MediaRow* m) {
  // The locks come before the open and the fetch, so the row that a caller judges cannot be
  // changed by another holder of the same locks between the read and the write.
  if (int rc = LockChange(t, name); rc != 0) return rc;
  if (RVX_OPEN(t, kRecovMedia, h) != 0) return kFailed;
  return FetchMedia(*h, name, m);
}

// The texts a DEFINE or UPDATE RECOVERYMEDIA gives, into the row.
void GivenTexts(MediaRow* m, const char* description, const char* volumes, const char* location, const char* product,
                const char* productInfo) {
  Given(volumes, &m->volumes, &m->hasVolumes);
  Given(location, &m->location, &m->hasLocation);
  Given(description, &m->description, &m->hasDescription);
  Given(product, &m->product, &m->hasProduct);
  Given(productInfo, &m->productInfo, &m->hasProductInfo);
}

}  // namespace

int rvxDefineRecoveryMedia(tmTxnDesc* t, const char* name, const char* description, const char* volumes,
                           const char* location, int16_t mediaFlag, const char* product, const char* productInfo,
                           int16_t type) {
  TableHandle* h = nullptr;
  MediaRow m;
  int rc = FetchLocked(t, name, &h, &m);
  // Success of the fetch is the failure case here: a define goes on only after kNoMedia. This test
  // also precedes the BOOT rule, so defining an existing name as BOOT without volumes answers
  // kMediaExists and not kBootNeedsVolumes.
  if (rc == 0) return kMediaExists;
  if (rc != kNoMedia) return rc;
  // BOOT media are the volumes that start a machine: they need some.
  if (type == 1 && (volumes == nullptr || volumes[0] == '\0')) return kBootNeedsVolumes;
  int32_t id = 0;
  // The id is drawn after the checks above, so a define refused for its name or its volumes does
  // not ask for one.
  if ((rc = RvxAssignRecovMediaId(&id)) != 0) return rc;
  TRACE(TR_RVXRECOVMEDIA, "Id %d assigned to recovery media %s.\n", static_cast<int>(id), name);
  m = MediaRow{};
  m.name = name;
  m.id = id;
  // Type and flag are normalized to 0 or 1. Whatever is not 1 becomes 0, including RVX_NOT_GIVEN,
  // so a media defined without a type is OTHER.
  m.type = type == 1 ? 1 : 0;
  m.flag = mediaFlag == 1 ? 1 : 0;
  GivenTexts(&m, description, volumes, location, product, productInfo);
  ColumnVector row[kMediaColumns];
  m.To(row);
  return InsertRow(h, row, kRecovMedia);
}

// Changes a media by building the new row in memory, checking it, and then replacing the stored
// row with a delete and an insert. Arguments that are null or RVX_NOT_GIVEN keep the stored value,
// and the id is carried over, so the machine associations, which refer to the media by id, stay
// valid.
int rvxUpdateRecoveryMedia(tmTxnDesc* t, const char* name, const char* description, const char* volumes,
                           const char* location, int16_t mediaFlag, const char* product, const char* productInfo,
                           int16_t type) {
  TableHandle* h = nullptr;
  MediaRow m;
  int rc = FetchLocked(t, name, &h, &m);
  if (rc != 0) return rc;
  if (m.type == 1 && type == RVX_NOT_GIVEN && volumes != nullptr && volumes[0] == '\0') return kBootVolumesKept;
  // The changes go into a copy, so the checks judge the final state and the fetched row stays
  // intact. Changing TYPE to OTHER while clearing the volumes passes, because the copy ends with
  // type 0.
  MediaRow changed = m;
  GivenTexts(&changed, description, volumes, location, product, productInfo);
  if (type != RVX_NOT_GIVEN) changed.type = type == 1 ? 1 : 0;
  if (mediaFlag != RVX_NOT_GIVEN) changed.flag = mediaFlag == 1 ? 1 : 0;
  // The row an update leaves is held to the rule of the define: BOOT media
  // keep volume names.
  if (changed.type == 1 && !changed.hasVolumes) return type == 1 ? kBootNeedsVolumes : kBootVolumesKept;
  ColumnVector row[kMediaColumns];
  Clear(row, kMediaColumns);
  row[rmName] = tbStringColumn(m.name.c_str());
  // The delete has to come first, since the new row has the same name and therefore the same key.
  // It needs just the name column, and nothing has been written before this point, so the refusals
  // above leave the table as it was.
  if ((rc = DeleteRow(h, row, kRecovMedia)) != 0) return rc;
  changed.To(row);
  return InsertRow(h, row, kRecovMedia);
}

// Removes a media together with its machine associations. With checkOnly set it stops after the
// locks and the fetch, so kCheckOnly means that the media exists and could be locked, and nothing
// is deleted.
int rvxDeleteRecoveryMedia(tmTxnDesc* t, const char* name, int checkOnly) {
  TableHandle* h = nullptr;
  MediaRow m;
  int rc = FetchLocked(t, name, &h, &m);
  if (rc != 0) return rc;
  if (checkOnly != 0) return kCheckOnly;
  // The associations hold the id and not the name, so they are removed while the id from the media
  // row is at hand. A failure here returns before the media row is touched.
  if ((rc = rvxDelRmMachAssocForRm(t, name, m.id)) != 0) return rc;
  ColumnVector row[kMediaColumns];
  Clear(row, kMediaColumns);
  row[rmName] = tbStringColumn(name);
  return DeleteRow(h, row, kRecovMedia);
}

// ---------------------------------------------------------------------------
// QUERY RECOVERYMEDIA
// ---------------------------------------------------------------------------

namespace {

// An empty text becomes a skipped cell instead of being left out, which keeps the later cells of
// the row under their own columns.
void Value(OutputStream* s, int id, const std::string& text) {
  if (text.empty()) outTabSkip(s, id);
  else outTabString(s, id, text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

int rvxQueryRecoveryMedia(tmTxnDesc* t, OutputStream* s, const char* pattern, int16_t mediaFlag,
                          const char* location, int16_t type, int format) {
  if (RvxLockUniverse(t, sLock) != 0) return kLocked;
  TableHandle* h = nullptr;
  if (RVX_OPEN(t, kRecovMedia, &h) != 0) return kFailed;
  // Bounds without a key make the scan cover the whole table; the filters are applied row by row
  // below.
  if (RVX_BOUND(h, nullptr, 0, kRecovMedia) != 0) return kFailed;
  // The pattern is upper-cased and encoded once, in a private copy, because both calls work in
  // place and the caller's string is const. A null pattern gives an empty copy that is not used,
  // as the loop tests the pointer before it matches.
  std::string encoded = pattern != nullptr ? pattern : "";
  StrUpper(encoded.data());
  EncodePattern(encoded.data(), static_cast<int>(encoded.size()));
  bool written = false, table = false;
  int result = 0;
  ColumnVector row[kMediaColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    Clear(row, kMediaColumns);
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kRecovMedia);
      result = kFailed;
      break;
    }
    MediaRow m;
    m.From(row);
    if (pattern != nullptr &&
        !Match(m.name.c_str(), static_cast<int>(m.name.size()), encoded.c_str(), static_cast<int>(encoded.size())))
      continue;
    if (mediaFlag != RVX_NOT_GIVEN && m.flag != mediaFlag) continue;
    if (type != RVX_NOT_GIVEN && m.type != type) continue;
    if (location != nullptr) {
      // The location must be equal as a whole, with no wildcards as for the name. Upper-casing is
      // done on a copy, so the output further down still shows the text as it was stored.
      std::string stored = m.location;
      StrUpper(stored.data());
      if (stored != location) continue;
    }
    // An unknown format skips the rows instead of failing, and the query then ends with kNothing.
    if (format < 1 || format > 4) continue;
    if (format == 3) {
      // The texts go into a generated command, where a control character such as a line break
      // would split it. Such a media is reported with 6607 and left out, and it does not count as
      // written, so a query that finds nothing else answers kNothing.
      if (HasControl(m.location.c_str()) || HasControl(m.description.c_str()) || HasControl(m.product.c_str()) ||
          HasControl(m.productInfo.c_str()) || HasControl(m.volumes.c_str())) {
        outTextf(s, 6607, m.name.c_str());
        continue;
      }
      std::string text = "DEFINE RECOVERYMEDIA " + m.name + " \\\n";
      const struct {
        const char* word;
        bool has;
        const std::string& value;
      } fields[] = {{"LOCATION", m.hasLocation, m.location},
                    {"DESCRIPTION", m.hasDescription, m.description},
                    {"PRODUCT", m.hasProduct, m.product},
                    {"PRODUCTINFORMATION", m.hasProductInfo, m.productInfo},
                    {"VOLUMENAMES", m.hasVolumes, m.volumes}};
      // Each text that is present adds one line ending in a backslash, which continues the
      // command. TYPE is written last for each media and has no backslash, so the command is
      // closed even when no text is present.
      for (const auto& f : fields) {
        if (!f.has) continue;
        text += std::string("     ") + f.word + "=";
        AppendQuoted(&text, f.value.c_str());
        text += " \\\n";
      }
      text += std::string("     TYPE=") + (m.type == 1 ? "BOOT" : "OTHER") + "\n";
      // The text is passed as an argument to "%s" because a description may contain a percent
      // sign, which would be read as a directive in the format string.
      outPrintf(s, "%s", text.c_str());
      written = true;
      continue;
    }
    slist machines = nullptr;
    int32_t count = 0;
    if ((rc = RvxGetAssociatedMachines(t, &machines, &count, row)) != 0) {
      // A list may have been allocated even though the call failed, so it is freed here. Leaving
      // the loop with break instead of return lets the code after it end a table already begun.
      if (machines != nullptr) PK_FREE(machines);
      result = rc;
      break;
    }
    SortStringList(machines);
    // The table is begun at the first row to be shown, so a query without matches leaves no empty
    // table behind. The columns declared here and the cells written below must keep the same order
    // and number: 4 for format 1, 8 for format 2 and 9 for format 4, which adds the type as a
    // number.
    if (!table) {
      if (format == 1) {
        outBeginTable(s, 4);
        outTabColumn(s, 20, 0, 26513);
        outTabColumn(s, 16, 0, 26514);
        outTabColumn(s, 16, 0, 26517);
        outTabColumn(s, 20, 0, 26500);
      } else {
        outBeginTable(s, format == 4 ? 9 : 8);
        outTabColumn(s, 30, 0, 26513);
        outTabColumn(s, 12, 0, 26521);
        if (format == 4) outTabColumn(s, 12, 0, 26522);
        outTabColumn(s, 20, 0, 26514);
        outTabColumn(s, 20, 0, 26517);
        outTabColumn(s, 30, 0, 26518);
        outTabColumn(s, 30, 0, 26519);
        outTabColumn(s, 30, 0, 26520);
        outTabColumn(s, 30, 0, 26500);
      }
      table = true;
    }
    written = true;
    Value(s, 1190, m.name);
    if (format != 1) {
      outTabText(s, 1191, m.type == 1 ? 26554 : 26555);
      if (format == 4) outTabInt(s, 1192, m.type == 1 ? 1 : 0);
    }
    Value(s, 1193, m.volumes);
    Value(s, 1194, m.location);
    if (format != 1) {
      Value(s, 1195, m.description);
      Value(s, 1196, m.product);
      Value(s, 1197, m.productInfo);
    }
    if (machines == nullptr || machines[0] == nullptr) {
      outTabSkip(s, 1198);
    } else {
      // All the machine names belong to one cell, so they are grouped as an aggregate. The list
      // ends at a null pointer, and the count from the call is not needed.
      outTabBeginAggr(s);
      for (int i = 0; machines[i] != nullptr; ++i)
        outTabString(s, 1198, machines[i], static_cast<int>(std::strlen(machines[i])));
      outTabEndAggr(s);
    }
    if (machines != nullptr) PK_FREE(machines);
  }
  if (table) outEndTable(s);
  // An error outranks rows already written: a failure on the third media is returned although two
  // have been shown.
  if (result != 0) return result;
  return written ? 0 : kNothing;
}

// ---------------------------------------------------------------------------
// Machine associations
// ---------------------------------------------------------------------------

namespace {

// The machine ids that a list matches, freed with the holder.
struct MatchedMachines {
  int32_t* ids = nullptr;
  int32_t count = 0;
  // The destructor covers the early returns of the association methods, among them a refused open
  // after the machines were matched. The ids must not be kept beyond the holder.
  ~MatchedMachines() {
    if (ids != nullptr) PK_FREE(ids);
  }
};

// The first steps of a change of a recovery media's machine associations:
// its locks, its id, the machines matched (15 for none) and the
// associations' table opened in *h.
int MachineAssocStart(tmTxnDesc* t, const char* media, const char* machines, int32_t* mediaId,
                      MatchedMachines* matched, TableHandle** h) {
  if (int rc = LockChange(t, media); rc != 0) return rc;
  if (int rc = RvxGetRecovMediaId(t, media, mediaId); rc != 0) return rc;
  // The matcher takes a writable buffer, hence the copy. A null list is treated as an empty one.
  std::string list = machines != nullptr ? machines : "";
  if (RvxMatchMachines(t, list.data(), &matched->ids, &matched->count) != 0) return kFailed;
  if (matched->count == 0) return kNoMachMatched;
  return RVX_OPEN(t, kRmMach, h) != 0 ? kFailed : 0;
}

// Every association row whose first `keyCount` key columns are `key`,
// handed with the open table to `visit`: 0 at the end, kFailed, or the
// first answer of `visit` that is not 0.
template <typename Visit>
int EachAssoc(tmTxnDesc* t, ColumnVector* key, int keyCount, Visit visit) {
  TableHandle* h = nullptr;
  if (RVX_OPEN(t, kRmMach, &h) != 0) return kFailed;
  if (RVX_BOUND(h, key, keyCount, kRmMach) != 0) return kFailed;
  ColumnVector row[kPairColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    // RVX_NEXT answers 0 at the end of the range and a negative number on failure; otherwise a row
    // is ready. The visitor receives the scan's own handle, so it can delete the current row by
    // its key while the walk goes on. Its first nonzero answer ends the walk.
    const int next = RVX_NEXT(h, row, kPairColumns, buffer, kRmMach);
    if (next == 0) return 0;
    if (next < 0) return kFailed;
    if (int rc = visit(h, static_cast<const ColumnVector*>(row)); rc != 0) return rc;
  }
}

}  // namespace

// Links one media to the machines that the list matches. A pair already stored is passed over
// without a message, so repeating the command is harmless. With three machines matched and one
// already linked, two rows are added and the answer is 0; with all three linked it is
// kNoAssocAdded.
int rvxDefineRmMachAssoc(tmTxnDesc* t, const char* media, const char* machines, int, OutputStream* s) {
  int32_t mediaId = 0;
  MatchedMachines matched;
  TableHandle* h = nullptr;
  int rc = MachineAssocStart(t, media, machines, &mediaId, &matched, &h);
  if (rc != 0) return rc;
  const int32_t* ids = matched.ids;
  int inserted = 0;
  for (int i = 0; rc == 0 && i < matched.count; ++i) {
    char name[65] = {};
    // The name is looked up before the insert, so a machine id without a name stops the loop
    // without leaving a row for it.
    if (RvxGetMachNameForId(t, ids[i], name) != 0) {
      OUT_DIAG("Unable to get machine name for machine id %d\n", static_cast<int>(ids[i]));
      rc = kFailed;
      break;
    }
    // The key order is machine id, then media id. The key walk in rvxDelRmMachAssoc and the column
    // tests in the other methods depend on it.
    ColumnVector row[kPairColumns] = {tbInt32Column(ids[i]), tbInt32Column(mediaId)};
    const int added = tbInsert(h, row);
    if (added == TB_DUPLICATE) continue;
    if (added != TB_OK) {
      rc = RVX_CHANGE_FAILED(added, 102, kRmMach);
      break;
    }
    outTextf(s, 6625, name, media);
    ++inserted;
  }
  if (rc != 0) return rc;
  return inserted == 0 ? kNoAssocAdded : 0;
}

int rvxDeleteRmMachAssoc(tmTxnDesc* t, const char* media, const char* machines, OutputStream* s, int checkOnly) {
  int32_t mediaId = 0;
  MatchedMachines matched;
  TableHandle* h = nullptr;
  int rc = MachineAssocStart(t, media, machines, &mediaId, &matched, &h);
  if (rc != 0) return rc;
  // The check comes after the locks and the matching, so a bad media name or an empty match is
  // still reported. It does not test whether an association exists.
  if (checkOnly != 0) return kCheckOnly;
  const int32_t* ids = matched.ids;
  int deleted = 0;
  for (int i = 0; rc == 0 && i < matched.count; ++i) {
    ColumnVector row[kPairColumns] = {tbInt32Column(ids[i]), tbInt32Column(mediaId)};
    const int removed = tbDelete(h, row, nullptr, 0);
    if (removed == TB_NOT_FOUND) continue;
    if (removed != TB_OK) {
      // A full log has its own code and no message here; the comma expression writes message 104
      // for other errors and then yields kFailed.
      rc = removed == TB_LOG_FULL ? kNoLog : (outMsgf(104, __FILE__, __LINE__, removed, kRmMach), kFailed);
      break;
    }
    char name[65] = {};
    RvxGetMachNameForId(t, ids[i], name);
    outTextf(s, 6627, name, media);
    ++deleted;
  }
  if (rc != 0) return rc;
  return deleted == 0 ? kNothing : 0;
}

// Removes a machine's associations by its id, the leading key column, so the walk visits that
// machine's rows alone. The media are not known beforehand, so each one is locked by name just
// before its row is deleted. The machine's name serves the trace only.
int rvxDelRmMachAssoc(tmTxnDesc* t, const char* machine, int32_t machId) {
  ColumnVector key = tbInt32Column(machId);
  return EachAssoc(t, &key, 1, [&](TableHandle* h, const ColumnVector* row) -> int {
    const int32_t mediaId = tbIntColumn(row[1], 0);
    char media[31] = {};
    if (RvxRecovMediaNameForId(t, mediaId, media) != 0) {
      OUT_DIAG("Unable to get recovery media name for recovery media id %d\n", static_cast<int>(mediaId));
      return kFailed;
    }
    if (RvxLockRecovMedia(t, media, xLock) != 0) return kLocked;
    ColumnVector del[kPairColumns] = {tbInt32Column(machId), tbInt32Column(mediaId)};
    if (int rc = DeleteRow(h, del, kRmMach); rc != 0) return rc;
    TRACE(TR_RVXMACH, "Recovery media/Machine association record deleted for machine name %s with recovery media name %s\n",
          machine, media);
    return 0;
  });
}

// The media id is the second key column and cannot bound the walk, so the whole table is read and
// other media's rows are passed over. This method takes no locks itself; rvxDeleteRecoveryMedia
// already holds them when it calls.
int rvxDelRmMachAssocForRm(tmTxnDesc* t, const char* media, int32_t mediaId) {
  return EachAssoc(t, nullptr, 0, [&](TableHandle* h, const ColumnVector* row) -> int {
    if (tbIntColumn(row[1], 0) != mediaId) return 0;
    const int32_t machId = tbIntColumn(row[0], 0);
    char machine[65] = {};
    if (RvxGetMachNameForId(t, machId, machine) != 0) {
      OUT_DIAG("Unable to get machine name for machine id %d\n", static_cast<int>(machId));
      return kFailed;
    }
    ColumnVector del[kPairColumns] = {tbInt32Column(machId), tbInt32Column(mediaId)};
    if (int rc = DeleteRow(h, del, kRmMach); rc != 0) return rc;
    TRACE(TR_RVXRECOVMEDIA,
          "Recovery media/Machine association record deleted for recovery media name %s with machine name %s\n",
          media, machine);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// The plan's access and the view
// ---------------------------------------------------------------------------

int rvxOpenRecMediaTable(tmTxnDesc* t, TableHandle** handle, int noLock) {
  // A nonzero noLock opens the table without asking for the shared universe lock.
  if (noLock == 0 && RvxLockUniverse(t, sLock) != 0) return kLocked;
  return RVX_OPEN(t, kRecovMedia, handle);
}

// Fills a definition by the name already in d, using the table opened by rvxOpenRecMediaTable. The
// texts are bounded by the sizes of their fields. The machine list belongs to d until
// rvxCloseRecMediaTable frees it, so close d before reusing it for another name. If the row is not
// found, d keeps its old contents, so d->machines should start as null.
int rvxGetOneRecMediaDef(tmTxnDesc* t, rvxRecMediaDef* d, TableHandle* h) {
  ColumnVector row[kMediaColumns];
  Clear(row, kMediaColumns);
  row[rmName] = tbStringColumn(d->name);
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return kNothing;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kRecovMedia);
    return kFailed;
  }
  tbTextColumn(row[rmLocation], d->location, sizeof d->location);
  tbTextColumn(row[rmDesc], d->description, sizeof d->description);
  tbTextColumn(row[rmProduct], d->product, sizeof d->product);
  tbTextColumn(row[rmProductInfo], d->productInfo, sizeof d->productInfo);
  tbTextColumn(row[rmVolumes], d->volumes, sizeof d->volumes);
  d->type = static_cast<int16_t>(tbIntColumn(row[rmType], 0));
  d->mediaFlag = static_cast<int16_t>(tbIntColumn(row[rmFlag], 0));
  d->machines = nullptr;
  int32_t count = 0;
  if ((rc = RvxGetAssociatedMachines(t, &d->machines, &count, row)) != 0) {
    if (d->machines != nullptr) PK_FREE(d->machines);
    d->machines = nullptr;
    return rc;
  }
  return 0;
}

// Frees the machine list, not the table handle. Clearing the pointer makes a second call on the
// same definition harmless.
void rvxCloseRecMediaTable(rvxRecMediaDef* d) {
  if (d != nullptr && d->machines != nullptr) PK_FREE(d->machines);
  if (d != nullptr) d->machines = nullptr;
}

namespace {

struct MediaView {
  tmTxnDesc* transaction;
  TableHandle* scan;
};

// A null target is skipped. A column without a string and a string of length 0 both become SQL
// null, so a reader of the view cannot tell them apart.
void SetText(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING || c.value == 0) v->vector->SetNull(v);
  else v->vector->FromChar(v, static_cast<const char*>(c.pointer), static_cast<int>(c.value));
}

}  // namespace

int rvxRVXRECOVERYMEDIA_Open(void*, void* context, void** cursor) {
  auto* h = static_cast<MediaView*>(PK_ALLOC(sizeof(MediaView)));
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "rvxRecMediaView", static_cast<int>(sizeof(MediaView)));
    return SQL_TABLE_FAILURE;
  }
  h->transaction = static_cast<tmTxnDesc*>(context);
  h->scan = nullptr;
  // Each later failure undoes the steps before it, and the cursor is handed out only once the scan
  // is open and bounded. A failed open therefore leaves nothing for Close to release.
  int rc = tbOpenScan(h->transaction, kRecovMedia, &h->scan);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kRecovMedia);
    PK_FREE(h);
    return SQL_TABLE_FAILURE;
  }
  if (tbSearchBounds(h->scan, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kRecovMedia);
    tbCloseScan(h->transaction, h->scan);
    PK_FREE(h);
    return SQL_TABLE_FAILURE;
  }
  *cursor = h;
  return 0;
}

int rvxRVXRECOVERYMEDIA_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* h = static_cast<MediaView*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXRECOVERYMEDIA_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // Setting the open bounds again returns the scan to the first row without reopening it.
  if (tbSearchBounds(h->scan, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kRecovMedia);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

int rvxRVXRECOVERYMEDIA_Fetch(void* cursor, void*, SqlValue** v) {
  auto* h = static_cast<MediaView*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXRECOVERYMEDIA_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  ColumnVector row[kMediaColumns];
  Clear(row, kMediaColumns);
  char buffer[TB_ROW_BUFFER_SIZE];
  const int rc = tbFetchNext(h->scan, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kRecovMedia);
    return SQL_TABLE_FAILURE;
  }
  // The slots follow the view's column order, which differs from the order in MediaRow: volumes
  // come last and the type second. The id and the flag are not shown.
  SetText(v[0], row[rmName]);
  if (v[1] != nullptr) {
    const char* type = tbIntColumn(row[rmType], 0) == 1 ? "BOOT" : "OTHER";
    v[1]->vector->FromChar(v[1], type, static_cast<int>(std::strlen(type)));
  }
  SetText(v[2], row[rmLocation]);
  SetText(v[3], row[rmDesc]);
  SetText(v[4], row[rmProduct]);
  SetText(v[5], row[rmProductInfo]);
  SetText(v[6], row[rmVolumes]);
  return 0;
}

void rvxRVXRECOVERYMEDIA_Close(void* cursor, void*) {
  auto* h = static_cast<MediaView*>(cursor);
  if (h == nullptr) return;
  tbCloseScan(h->transaction, h->scan);
  PK_FREE(h);
}
