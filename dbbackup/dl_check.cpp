// The checks that decide whether a page read straight from the database
// volume may be dumped: the page check, the space-map check and the node
// check. They only read the page; what they find goes to the diagnostics.
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/log.h"
#include "database/tbcol.h"
#include "database/tbtree.h"
#include "dbbackup/dl_int.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Byte offsets in a space-map page: its sequence number, its count of free pages and its bitmap.
// The bitmap is 128 bytes long, so one map covers 1024 pages.
constexpr int kSmpSequence = 40;
constexpr int kSmpFree = 44;
constexpr int kSmpMap = 72;

// Bounded by the size of the name field, so a name without a terminator does not run on into the
// rest of the page. ValidPage asks for this length before IntactNode copies the name out.
int ObjNameLength(const unsigned char* page) {
  return static_cast<int>(strnlen(reinterpret_cast<const char*>(page + DB_PAGE_OBJNAME_OFFSET),
                                  DB_PAGE_OBJNAME_SIZE));
}

// Names the page; the caller follows with a line that gives the reason. The number comes from the
// page's own trailer, which ValidPage has by then compared with the number asked for.
void Corrupted(const unsigned char* page) {
  char lsn[64];
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(page, name);
  logPrtLsn(DbPageGetPageLsn(page), lsn);
  OUT_DIAG("Logical page %d (lsn %s, objName %s) corrupted.\n",
           static_cast<int>(DlGet32(page + DB_PAGE_TRAILER_OFFSET)), lsn, name);
}

// A tree of one node keeps its records in the root, so a root page at level 0 counts as a leaf.
bool IsLeaf(const unsigned char* page) {
  int type = page[DB_PAGE_PAGETYPE_OFFSET];
  return type == DB_TBLEAF_PAGE || (type == DB_TBROOT_PAGE && page[TB_NODE_OFF_LEVEL] == 0);
}

}  // namespace

// Answers 1 when the map's sequence number and free count hold up, 0 after a diagnostic.
// `sequence` is the map's index on the volume: the map at page 2048 is the third and must carry 2.
int IntactSMP(const unsigned char* page, int32_t sequence) {
  const uint32_t address = DlGet32(page + DB_PAGE_TRAILER_OFFSET);
  const auto header = static_cast<int32_t>(DlGet32(page + kSmpSequence));
  if (header != sequence) {
    OUT_DIAG("Sequence number mismatch for SMP page addr %d; HeaderSmpNum = %d, Expected = %d.~",
             static_cast<int>(address), header, sequence);
    return 0;
  }
  // A clear bit is a free page, so a byte adds 8 less its set bits: 0xF0 adds 4. The total has to
  // equal the count in the header.
  int zeroBits = 0;
  for (int i = 0; i < 128; ++i) zeroBits += 8 - __builtin_popcount(page[kSmpMap + i]);
  const auto headerZero = static_cast<int32_t>(DlGet32(page + kSmpFree));
  if (zeroBits != headerZero) {
    OUT_DIAG("Zero bit count mismatch for SMP page addr %d; Zero Bits = %d, HeaderZeroBits = %d.~",
             static_cast<int>(address), zeroBits, headerZero);
    return 0;
  }
  return 1;
}

// The order of the tests matters, because the later ones rely on counts, lengths and offsets that
// the earlier ones have bounded. The first failure ends the check with 0.
int IntactNode(const unsigned char* page) {
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(page, name);
  const int numCols = page[TB_NODE_OFF_NUMCOLS];
  const int keyCols = page[TB_NODE_OFF_KEYCOLS];
  const int partCols = page[TB_NODE_OFF_PARTCOLS];
  const int tableCols = TbGetTableCols(name);
  if (tableCols <= 0) {
    Corrupted(page);
    OUT_DIAG("Bad object name.\n");
    return 0;
  }
  // The counts nest: prefix columns are part of the key, key columns part of the row. With 6 table
  // columns, counts of 5, 3 and 2 pass while 5, 3 and 4 fail. A node may have fewer columns than
  // its table.
  if (!(tableCols >= numCols && numCols >= keyCols && keyCols >= partCols)) {
    Corrupted(page);
    OUT_DIAG("Bad column counts:  numCols=%d, keyCols=%d, partCols=%d, table cols=%d\n", numCols, keyCols, partCols,
             tableCols);
    return 0;
  }
  const bool word = (page[TB_NODE_OFF_NODEATTR] & TB_NODEATTR_WORD) != 0;
  // The cast turns a stored length of 0x8000 or more negative, so the test against 0 catches it.
  const int prefixLength = static_cast<int16_t>(DlGet16(page + TB_NODE_OFF_PARTKEYLEN));
  if (prefixLength < 0 || prefixLength > (word ? 499 * 4 : 1996)) {
    Corrupted(page);
    OUT_DIAG("Bad partitioned key length.\n");
    return 0;
  }
  // Each entry of the directory, in slot order: the place of its record
  // header inside the data area below the common prefix, and the header
  // naming its own slot. (A directory that does not fit the page is left
  // to the structural check below.)
  {
    // On a word node the record offsets count 4-byte words, so offset 10 is byte 40 of the data
    // area. `limit` is kept in the same unit.
    const int unit = word ? 4 : 1;
    const int dirOff = static_cast<int16_t>(DlGet16(page + TB_NODE_OFF_DIROFF));
    const int records = static_cast<int16_t>(DlGet16(page + TB_NODE_OFF_NUMRECS));
    const int limit = word ? TB_NODE_MAX_WORDS - TbLenW(prefixLength) : TB_NODE_MAX_BYTES - prefixLength;
    if (dirOff >= 0 && records >= 0 && TB_NODE_DATA_OFFSET + 4 * (dirOff + records) <= DB_PAGE_SIZE - 12) {
      for (int i = 0; i < records; ++i) {
        const unsigned char* slot = page + TB_NODE_DATA_OFFSET + 4 * (dirOff + i);
        const int offset = static_cast<int16_t>(DlGet16(slot));
        // The last test keeps the whole 4-byte record header inside the page, as the next step
        // reads its second half.
        if (offset < 0 || offset >= limit || TB_NODE_DATA_OFFSET + offset * unit + 4 > DB_PAGE_SIZE) {
          Corrupted(page);
          OUT_DIAG("Bad directory offset (%u) for record %d\n", static_cast<unsigned>(offset & 0xFFFF), i);
          return 0;
        }
        const int index = static_cast<int16_t>(DlGet16(page + TB_NODE_DATA_OFFSET + offset * unit + 2));
        // The header holds the slot number counted from the start of the data area, not from
        // dirOff: with dirOff 3, record 0 must say 3.
        if (index != dirOff + i) {
          Corrupted(page);
          OUT_DIAG("Bad header index (%u) for record %d\n", static_cast<unsigned>(index & 0xFFFF), i);
          return 0;
        }
      }
    }
  }
  // The engine's structural check covers the slot array, the record headers
  // and the offsets; what it finds is the directory's fault.
  if (const char* failed = TbCheckNodePage(page)) {
    Corrupted(page);
    OUT_DIAG("Bad node structure (%s).\n", failed);
    return 0;
  }
  int partLength = 0;
  const unsigned char* prefix = TbNodePartKey(page, &partLength);
  // A node without a common prefix (an empty leaf, or a node above the
  // leaves) keeps whole keys.
  if (partLength > 0) {
    if (TbTestCols(prefix, partLength) != partCols) {
      Corrupted(page);
      OUT_DIAG("Partitioned key string packed column structure invalid.\n");
      return 0;
    }
  }
  const bool leaf = IsLeaf(page);
  const int entries = TbNodeNumRecs(page);
  const int32_t link = static_cast<int32_t>(DlGet32(page + TB_NODE_OFF_RIGHTSIB));
  int widest = 0;
  for (int i = 0; i < entries; ++i) {
    TbRecordRef r{};
    TbNodeRecordRun(page, i, 1, 1, &r);
    // The lengths are bounded before TbTestCols walks the key and the data.
    if (r.keyLen > 1996 || r.dataLen > 2000) {
      Corrupted(page);
      OUT_DIAG("Bad keyLen (%u) or dataLen (%u) for record %d\n", static_cast<unsigned>(r.keyLen),
               static_cast<unsigned>(r.dataLen), i);
      return 0;
    }
    if (r.keyLen == 0 && i == entries - 1 && link == 0) continue;
    // Leaf records leave out the columns held in the common prefix: with 4 key columns, 3 of them
    // in the prefix, the record's own key must hold 1. Without a prefix, or above the leaves, it
    // must hold all 4.
    const int wantKey = leaf && partLength > 0 ? keyCols - partCols : keyCols;
    if (TbTestCols(r.key, r.keyLen) != wantKey) {
      Corrupted(page);
      OUT_DIAG("Key string packed column structure invalid for record %d.\n", i);
      return 0;
    }
    if (leaf) {
      const int dataCols = TbTestCols(r.data, r.dataLen);
      // A row may have fewer data columns than the node allows, but not more: 6 columns with 2 in
      // the key allow 0 to 4.
      if (dataCols < 0 || dataCols > numCols - keyCols) {
        Corrupted(page);
        OUT_DIAG("Data string packed column structure invalid for record %d. dataCols=%d, numCols=%d, keyCols=%d\n",
                 i, dataCols, numCols, keyCols);
        return 0;
      }
      if (dataCols > widest) widest = dataCols;
    }
  }
  if (leaf && entries > 0 && widest + keyCols < numCols && TR_ENABLED(TR_DBDUMP)) {
    char lsn[64];
    logPrtLsn(DbPageGetPageLsn(page), lsn);
    TRACE(TR_DBDUMP, "Logical page %d (lsn %s, objName=%s) possibly corrupted.\n",
          static_cast<int>(DlGet32(page + DB_PAGE_TRAILER_OFFSET)), lsn, name);
    TRACE(TR_DBDUMP,
          "Number of columns for page is larger than maximum number of columns in page.  numCols=%d, keyCols=%d, "
          "maxCols=%d\n",
          numCols, keyCols, widest + keyCols);
  }
  return 1;
}

// Answers 1 or 0, with message 4012 for a page that fails. It takes no lock and leaves the damage
// count to the caller, so BuildObjList can call it with the mutex held.
int ValidPage(DlDumpParm* parm, const unsigned char* page, uint32_t pageNumber) {
  const uint32_t actual = DlGet32(page + DB_PAGE_TRAILER_OFFSET);
  bool valid = true;
  if (actual != pageNumber) {
    OUT_DIAG("Page address mismatch. Expected page address=%.8X, Actual page address=%.8X\n", pageNumber, actual);
    valid = false;
  } else if (ObjNameLength(page) > DL_MAX_NAME) {
    OUT_DIAG("Object name is greater than the maximum allowed object name length.");
    valid = false;
  } else {
    const int objType = page[DB_PAGE_OBJTYPE_OFFSET];
    const int pageType = page[DB_PAGE_PAGETYPE_OFFSET];
    bool typeOk = true;
    switch (objType) {
      case DB_OBJ_NONE:
        break;
      case DB_OBJ_SPACE_MAP:
        typeOk = pageType == DB_SMP_PAGE;
        break;
      case DB_OBJ_TABLE:
        if (pageType == DB_TBLEAF_PAGE || pageType == DB_TBINTERNAL_PAGE || pageType == DB_TBROOT_PAGE)
          valid = IntactNode(page) == 1;
        else
          typeOk = pageType == DB_IMAGE_COPY_HEADER_PAGE;
        break;
      case DB_OBJ_BIT_VECTOR:
        typeOk = pageType == DB_BITVECTOR_PAGE;
        break;
      default:
        OUT_DIAG("Invalid object type %.8X found in logical page %u\n", static_cast<unsigned>(objType), pageNumber);
        // typeOk stays true here so that the message about the page type does not follow this one.
        valid = false;
        typeOk = true;
        break;
    }
    if (!typeOk) {
      OUT_DIAG("Page type %.8X not valid for object type  %.8X\n", static_cast<unsigned>(pageType),
               static_cast<unsigned>(objType));
      valid = false;
    }
  }
  if (!valid) outMsgf(4012, parm->commandName, static_cast<int>(pageNumber));
  return valid ? 1 : 0;
}
