// File-space questions and object names in the server role on a database
// formatted in a temporary directory: attributes, code pages, local policy,
// the lists and matches over nodes, the data file spaces hold, the names to
// convert, and the names objects resolve to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_views.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "contract/sm_outbound.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"
#include "tests/inventory/im_local_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Copies a null-terminated string list into a vector, so a test can compare it with a braced list
// and the copies outlive the PK_FREE of the original. A null list, which the match calls give for
// no match, reads as empty. The list itself stays the caller's to free.
std::vector<std::string> Names(slist list) {
  std::vector<std::string> out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
  return out;
}

class FsQueries : public imtest::StartedInventoryFixture {
 protected:
  // A failed ASSERT in the base SetUp returns from that function alone, so the check is needed to
  // stop here before a table is created on an engine that did not start. The 48 columns match the
  // row that AddNode fills.
  void SetUp() override {
    StartedInventoryFixture::SetUp();
    if (HasFatalFailure()) return;
    CreateTable("Nodes", 48, 1);
  }

  // Adds the node's row and its id in one transaction. Columns left zeroed are null; column 28
  // holds the node type, where 3 makes the server node of the policy test. Both 0 and 3 are
  // accepted from imAddNodeId.
  static void AddNode(const char* name, int32_t id, int type = 1) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
      ColumnVector row[48]{};
      row[0] = Str(name);
      row[1] = Int32(id);
      row[28] = tbInt16Column(type);
      ASSERT_EQ(tbInsert(h, row), 0);
      int rc = imAddNodeId(t, id);
      ASSERT_TRUE(rc == 0 || rc == 3) << rc;
    }));
  }
  // A file space of the node; its id (the node's counter) is returned.
  static int32_t AddFs(int32_t node, const std::string& name, uint16_t codePage = 0, const char* type = "EXT3") {
    // The id stays 0 if a step inside fails. A function that returns a value cannot use ASSERT
    // macros itself, hence EXPECT_TRUE outside and ASSERT_EQ inside the lambda, which returns
    // void.
    int32_t id = 0;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imAddFs(t, node, name.data(), static_cast<int32_t>(name.size()), type,
                        static_cast<int32_t>(std::strlen(type)), nullptr, 0, '/', codePage, 100, 50, 0, 0),
                0);
      // imAddFs does not hand back the id it gave, so it is looked up by name in the same
      // transaction.
      ASSERT_EQ(imGetFsId(t, node, name.data(), static_cast<int32_t>(name.size()), &id), 0);
    }));
    return id;
  }
  // Overwrites one column of an existing file space, for values that AddFs offers no argument for.
  // Node and file space id in the first two columns select the row, and an empty ColumnVector sets
  // the column to null.
  static void SetFsColumn(int32_t node, int32_t fs, int column, ColumnVector value) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Filespaces", &h), 0);
      ColumnVector row[16]{};
      row[0] = Int32(node);
      row[1] = Int32(fs);
      row[column] = value;
      ASSERT_EQ(tbUpdate(h, row, column), 0);
    }));
  }
  // Links the pair straight in at the head of the anchor's deletion list, without going through
  // imRegisterFSDeletion. Nothing here looks for an entry already present, so call it once per
  // file space.
  static void MarkDeleting(int32_t node, int32_t fs) {
    InventoryAnchor* a = im::Anchor();
    auto* pair = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
    *pair = imFsPair{node, fs, a->fsDeletionList};
    a->fsDeletionList = pair;
  }
  // An object of copy type `copyType` with its id row and, for a backup
  // version (state 1 active, 2 inactive) or an archive copy, its row.
  static void AddObject(uint32_t id, int copyType, int32_t node, int32_t fs, const char* hl, const char* ll,
                        int state = 1) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* ids = nullptr;
      ASSERT_EQ(tbOpen(t, "Object.Ids", &ids), 0);
      ColumnVector row[19]{};
      row[0] = localdb::Int64(0, id);
      im::Int16(row[1], static_cast<int16_t>(copyType));
      row[2] = Int32(node);
      row[3] = Int32(fs);
      im::Int8(row[4], 2);
      row[5] = Str(hl);
      row[6] = Str(ll);
      row[7] = Int32(copyType == 4 ? 0 : 1);
      im::Int64(row[8], 4096);
      im::Int16(row[9], 40);
      ASSERT_EQ(tbInsert(ids, row), 0);
      // Other copy types, such as 4 for a space-managed file, have just the id row. The return
      // leaves the lambda, not the transaction, so the row inserted above is kept.
      if (copyType != 1 && copyType != 2) return;
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, copyType == 1 ? "Backup.Objects" : "Archive.Objects", &h), 0);
      ColumnVector b[19]{};
      // The two tables differ by the state column, which backup rows alone have, so the running
      // index shifts all that follows. The object id lands in column 7 of a backup row and in
      // column 6 of an archive row.
      int n = 0;
      b[n++] = Int32(node);
      b[n++] = Int32(fs);
      if (copyType == 1) im::Int8(b[n++], static_cast<uint8_t>(state));
      im::Int8(b[n++], 2);
      b[n++] = Str(hl);
      b[n++] = Str(ll);
      b[n++] = Int32(1);
      b[n++] = localdb::Int64(0, id);
      ASSERT_EQ(tbInsert(h, b), 0);
    }));
  }
};

// One file space is marked and a second one is not, so each refusal can be set against a call that
// succeeds. ImGetFsAttr still answers for the marked one, while the lookups by name and id, the
// delimiter and the code page return 7 as if it did not exist.
TEST_F(FsQueries, AFileSpaceUnderDeletionIsSeenOnlyByItsAttributes) {
  AddNode("ALPHA", 5);
  int32_t fs = AddFs(5, "/home");
  int32_t other = AddFs(5, "/var");
  unsigned char info[5];
  int infoLength = 0;
  sm::SetFsInfo(info, 7, &infoLength);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imUpdateFsInfo(t, 5, fs, info, infoLength), 0); }));
  MarkDeleting(5, fs);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    char name[1025], type[33];
    uint8_t delimiter = 0;
    unsigned char bytes[512];
    int32_t length = 0;
    // Starts at a value that is neither answer, so the 0 expected below proves that the call wrote
    // it.
    int unicode = -1;
    ASSERT_EQ(ImGetFsAttr(t, 5, fs, name, type, &delimiter, bytes, &length, &unicode), 0);
    EXPECT_STREQ(name, "/home");
    EXPECT_STREQ(type, "EXT3");
    EXPECT_EQ(delimiter, '/');
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::memcmp(bytes, info, 5), 0);
    EXPECT_EQ(unicode, 0);
    // Each output may be null when the caller does not want it; the call then just tells whether
    // the file space exists. Id 99 was never given out and yields 7.
    EXPECT_EQ(ImGetFsAttr(t, 5, fs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ImGetFsAttr(t, 5, 99, name, nullptr, nullptr, nullptr, nullptr, nullptr), 7);

    int32_t id = 0;
    EXPECT_EQ(imGetFsId(t, 5, "/home", 5, &id), 7);
    EXPECT_EQ(imGetFsName(t, 5, fs, name), 7);
    EXPECT_EQ(ImGetFsDirDelimiter(t, 5, fs, &delimiter), 7);
    // Here 0 is the answer "not defined", not a success code as in the calls around it.
    EXPECT_EQ(ImIsFsDefined(t, 5, fs), 0);
    TableHandle* h = nullptr;
    uint16_t codePage = 1;
    EXPECT_EQ(imGetCodePage(t, 5, fs, &h, &codePage), 7);
    EXPECT_EQ(imGetCodePage(t, 5, other, &h, &codePage), 0);
    EXPECT_EQ(codePage, 0);
    EXPECT_EQ(ImGetFsDirDelimiter(t, 5, other, &delimiter), 0);
    EXPECT_EQ(delimiter, '/');
  }));
  FsDataEntry* list = nullptr;
  int32_t count = -1;
  // A null name of length 0 asks for all file spaces of the node. The marked one is left out of
  // the count, and the array returned is the caller's to free.
  ASSERT_EQ(imCheckFsData(5, nullptr, 0, 1, 1, 1, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].fsId, other);
  PK_FREE(list);
}

// Registering a file space for deletion hides it from the node's file-space
// query and from the data checks; a second registration adds no entry, and
// clearing it brings the file space back.
TEST_F(FsQueries, AFileSpaceRegisteredForDeletionIsAbsentUntilCleared) {
  AddNode("ALPHA", 5);
  int32_t fs = AddFs(5, "/home"), other = AddFs(5, "/data");
  AddObject(100, 1, 5, fs, "/home/d", "a");
  // Opens a new query on each call, so the same lambda shows the list before registration, while
  // registered and after clearing. The query is closed inside the transaction that opened it.
  auto listed = [&] {
    std::vector<int32_t> ids;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      void* q = nullptr;
      ASSERT_EQ(imOpenFsQuery(t, 5, nullptr, 0, &q), 0);
      ImFsInfo info{};
      while (imGetNextFs(q, &info) == 0) ids.push_back(info.fsId);
      imCloseFsQuery(q);
    }));
    return ids;
  };
  ASSERT_EQ(listed().size(), 2u);
  ASSERT_EQ(imRegisterFSDeletion(5, fs), 0);
  ASSERT_EQ(imRegisterFSDeletion(5, fs), 0);
  int entries = 0;
  // Each comparison adds 0 or 1, so this counts the entries for this pair alone; two registrations
  // must still give 1.
  for (imFsPair* p = im::Anchor()->fsDeletionList; p != nullptr; p = p->next) entries += p->nodeId == 5 && p->fsId == fs;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(imCheckFSDeletion(5, fs), 1);
  EXPECT_EQ(listed(), std::vector<int32_t>{other});
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // Preset to the opposite of what is expected, so the test sees the flag cleared even though
    // the call returns 7. The check after clearing presets 0 for the same reason.
    int flag = 1;
    EXPECT_EQ(imFsHasBackupData(t, 5, fs, &flag), 7);
    EXPECT_EQ(flag, 0);
  }));
  imClearFSDeletion(5, fs);
  EXPECT_EQ(imCheckFSDeletion(5, fs), 0);
  EXPECT_EQ(listed().size(), 2u);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    int flag = 0;
    EXPECT_EQ(imFsHasBackupData(t, 5, fs, &flag), 0);
    EXPECT_EQ(flag, 1);
  }));
}

TEST_F(FsQueries, CheckFsDataTellsTheDataOfEachMatchingFileSpace) {
  AddNode("ALPHA", 5);
  std::vector<int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(AddFs(5, "/fs" + std::to_string(i)));
  // File space 0 gets backup data, 1 gets archive data, 9 gets both and the rest none. The last
  // one lies beyond the first eight entries, so its flags also show that entries are right after
  // the array has grown.
  AddObject(100, 1, 5, ids[0], "/fs0/d", "a");
  AddObject(101, 2, 5, ids[1], "/fs1/d", "b");
  AddObject(102, 1, 5, ids[9], "/fs9/d", "c");
  AddObject(103, 2, 5, ids[9], "/fs9/d", "d");
  FsDataEntry* list = nullptr;
  int32_t count = 0;
  // Ten entries: the array grows past its first eight.
  ASSERT_EQ(imCheckFsData(5, nullptr, 0, 1, 1, 0, &list, &count), 0);
  ASSERT_EQ(count, 10);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].fsId, ids[i]);
    EXPECT_EQ(std::string(list[i].name), "/fs" + std::to_string(i));
    // The conditional binds more loosely than ||, so this reads as (i == 0 || i == 9) ? 1 : 0.
    EXPECT_EQ(list[i].hasBackup, i == 0 || i == 9 ? 1 : 0);
    EXPECT_EQ(list[i].hasArchive, i == 1 || i == 9 ? 1 : 0);
    EXPECT_EQ(list[i].hasSpaceMg, 0);
  }
  PK_FREE(list);
  // A pattern, and only the archive flag asked for.
  const char pattern[] = "/fs\x18";  // "/fs*" encoded
  // File space 9 does have a backup version, but hasBackup stays 0 because that flag was not asked
  // for. A 0 in an entry therefore means "no data" only for the kinds requested.
  ASSERT_EQ(imCheckFsData(5, "/fs9", 4, 0, 1, 0, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].hasBackup, 0);
  EXPECT_EQ(list[0].hasArchive, 1);
  PK_FREE(list);
  // The length 4 counts the three letters and the one encoded wildcard byte, so the pattern
  // matches all ten names.
  ASSERT_EQ(imCheckFsData(5, pattern, 4, 1, 0, 0, &list, &count), 0);
  EXPECT_EQ(count, 10);
  PK_FREE(list);
  // A node without file spaces is no error: the call returns 0 and sets the list to null,
  // replacing the pointer freed just above, so there is nothing to free.
  ASSERT_EQ(imCheckFsData(6, nullptr, 0, 1, 1, 1, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(FsQueries, NamesLeftToConvert) {
  AddNode("ALPHA", 5);
  std::string uni = std::string("/uni") + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, int>> fileSpaces;  // code page, promptRename (-1 null)
    int expected;
  } cases[] = {
      {"no file space", {}, 0},
      {"a Unicode file space only", {{IM_UNICODE_CODEPAGE, 0}}, 0},
      {"the client asked not to be prompted", {{IM_UNICODE_CODEPAGE, 0}, {850, 0}}, 0},
      {"a name to offer", {{850, 1}}, 1},
      {"a null prompt reads as 1", {{0, -1}}, 1},
  };
  // Each case gets a node of its own, 10 to 14, so file spaces from one case cannot change the
  // answer for the next.
  int32_t node = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddNode(("N" + std::to_string(node)).c_str(), node);
    int i = 0;
    for (auto [codePage, prompt] : c.fileSpaces) {
      // The counter moves on only for names that are not Unicode. The Unicode name is the same
      // each time, so a case can hold at most one such file space.
      int32_t fs = AddFs(node, codePage == IM_UNICODE_CODEPAGE ? uni : "/fs" + std::to_string(i++), codePage);
      ColumnVector value{};
      if (prompt >= 0) value = tbInt16Column(prompt);
      SetFsColumn(node, fs, 13, value);
      // AddFs was given code page 0; the column is then set to null, so the last case covers a
      // null code page together with a null prompt.
      if (codePage == 0) SetFsColumn(node, fs, 6, ColumnVector{});
    }
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(imFSToConvert(t, node), c.expected); }));
    ++node;
  }
}

TEST_F(FsQueries, LocalPolicyOrTheGracePeriodOfTheFileSpaceInformation) {
  AddNode("CLIENT", 5);
  AddNode("PEERSRV", 6, 3);
  unsigned char info[5];
  int infoLength = 0;
  sm::SetFsInfo(info, 45, &infoLength);
  // Has the right length and the same 45 at its end, so the refusal with 19 must come from the
  // version and not from the size or the period.
  unsigned char badVersion[5] = {2, 0, 0, 0, 45};
  // A null or 1 in the policy column means this server's policy, with grace 0. The exception is an
  // ORVA_FS file space on a server node (node 6, type 3): there even a 1 is overruled, and the 45
  // from the file-space information is returned. The same type on client node 5 changes nothing.
  struct Case {
    const char* what;
    int32_t node;
    int localPolicy;  // -1 null
    const char* type;
    const unsigned char* info;
    int infoLength;
    int rc, local, grace;
  } cases[] = {
      {"null: this server's policy", 5, -1, "EXT3", nullptr, 0, 0, 1, 0},
      {"1: this server's policy", 5, 1, "EXT3", nullptr, 0, 0, 1, 0},
      {"0: the grace period", 6, 0, "ORVA_FS", info, infoLength, 0, 0, 45},
      {"a server node's virtual volumes", 6, 1, "ORVA_FS", info, infoLength, 0, 0, 45},
      {"a client node's ORVA_FS", 5, 1, "ORVA_FS", info, infoLength, 0, 1, 0},
      {"information of another version", 6, 0, "ORVA_FS", badVersion, 5, 19, 0, 0},
      {"information of another length", 6, 0, "ORVA_FS", info, 4, 19, 0, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t fs = AddFs(c.node, "/v" + std::to_string(i++), 0, c.type);
    SetFsColumn(c.node, fs, 11, c.localPolicy < 0 ? ColumnVector{} : tbInt16Column(c.localPolicy));
    if (c.info != nullptr) SetFsColumn(c.node, fs, 4, tbBytesColumn(c.info, static_cast<size_t>(c.infoLength)));
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      int local = -1;
      int32_t grace = -1;
      EXPECT_EQ(ImIsLocalPolicyUsed(t, c.node, fs, &local, &grace), c.rc);
      // When the information is refused with 19, the two outputs are not checked, so callers
      // should not read them.
      if (c.rc == 0) {
        EXPECT_EQ(local, c.local);
        EXPECT_EQ(grace, c.grace);
      }
    }));
  }
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    int local = -1;
    // No row was added for this id, yet it answers with local policy, unlike the unknown id 77,
    // which gives 7. The grace output may be null.
    EXPECT_EQ(ImIsLocalPolicyUsed(t, 5, IM_BACKUPSET_FS_ID, &local, nullptr), 0);
    EXPECT_EQ(local, 1);
    EXPECT_EQ(ImIsLocalPolicyUsed(t, 5, 77, &local, nullptr), 7);
  }));
}

TEST_F(FsQueries, ListsAndMatchesOverNodes) {
  AddNode("ALPHA", 5);
  AddNode("BRAVO", 6);
  AddNode("CHARLIE_NODE", 7);
  AddNode("DELTA", 8);
  std::string uni = std::string("/u") + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  // The order matters: ids count up per node, so "/shared" must come first to be id 1 on nodes 5,
  // 6 and 7, leaving id 2 for "/alpha" and "/sharedx". The id match and the id list below rely on
  // it.
  for (int32_t node : {5, 6, 7}) AddFs(node, "/shared");
  AddFs(5, "/alpha");
  AddFs(7, "/sharedx");
  AddFs(8, uni, IM_UNICODE_CODEPAGE);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    slist list = nullptr;
    int32_t total = 0;
    // The return value is the number of nodes, not an error code. The total adds up the name
    // lengths without terminators: 5 + 5 + 12 = 22.
    EXPECT_EQ(imGetFsNodeList(t, "/shared", 7, &list, &total), 3);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"ALPHA", "BRAVO", "CHARLIE_NODE"}));
    EXPECT_EQ(total, 5 + 5 + 12);
    PK_FREE(list);
    EXPECT_EQ(imGetFsNodeList(t, "/nothing", 8, &list, &total), 0);
    EXPECT_EQ(list, nullptr);

    EXPECT_EQ(imMatchFileSpaces(t, "*", &list), 0);
    // Each name once; the Unicode name is for the Unicode match.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/shared", "/alpha", "/sharedx"}));
    PK_FREE(list);
    // Patterns are separated by commas, and the blank after a comma is not part of the name.
    // "/sh*x" takes "/sharedx" but not "/shared", which does not end in x.
    EXPECT_EQ(imMatchFileSpaces(t, "/alpha, /sh*x", &list), 0);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/alpha", "/sharedx"}));
    PK_FREE(list);
    EXPECT_EQ(imMatchFileSpaces(t, "/none*", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(imMatchUniFileSpaces(t, "*", &list), 0);
    EXPECT_EQ(Names(list), (std::vector<std::string>{uni}));
    PK_FREE(list);

    // Ids 1 and 2: "/shared" of every node and node 5's "/alpha", node 7's
    // "/sharedx"; a word that is no number matches nothing.
    EXPECT_EQ(imMatchFileSpaceIds(t, "2, x1", &list), 0);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/alpha", "/sharedx"}));
    PK_FREE(list);
    EXPECT_EQ(imMatchFileSpaceIds(t, nullptr, &list), 19);

    EXPECT_EQ(ImGetFilespaceList(t, "ALPHA", &list), 0);
    ASSERT_EQ(Names(list), (std::vector<std::string>{"/shared", "/alpha"}));
    // The file space id travels with the list's own string, so it is read from list[0] and not
    // from the copies made by Names, and before the list is freed.
    EXPECT_EQ(GetStringIntItem(list[0]), 1);
    EXPECT_EQ(GetStringIntItem(list[1]), 2);
    PK_FREE(list);
    // Drops the freed pointer before a call that is expected to fail and may not set the list.
    list = nullptr;
    EXPECT_EQ(ImGetFilespaceList(t, "NOSUCH", &list), 19);

    int open = -1;
    EXPECT_EQ(imHaveOpenSystemFilespaces(t, &open), 0);
    EXPECT_EQ(open, 0);
  }));
  // Until now every file space was of type EXT3 and the answer was 0; a single one of type "dfs"
  // on any node turns it to 1.
  AddFs(6, "/cell", 0, "dfs");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    int open = -1;
    EXPECT_EQ(imHaveOpenSystemFilespaces(t, &open), 0);
    EXPECT_EQ(open, 1);
  }));
}

TEST_F(FsQueries, ObjectNames) {
  struct Case {
    const char* hl;
    const char* ll;
    const char* expected;
  } cases[] = {
      {"/home/user", "file.txt", "/home/user file.txt"},
      {"", "file.txt", "file.txt"},
      {"/home/user", "", "/home/user"},
      {"", "", "?"},
  };
  for (const Case& c : cases) {
    char out[IM_OBJ_NAME_SIZE];
    // Lengths come first, then the texts, high-level before low-level. One blank joins the two
    // parts only when both are present, and two empty parts give "?" rather than an empty name.
    ASSERT_EQ(imBuildObjName(static_cast<int>(std::strlen(c.hl)), static_cast<int>(std::strlen(c.ll)), c.hl, c.ll,
                             out),
              0);
    EXPECT_STREQ(out, c.expected);
  }
  // Names at their largest fit the output.
  std::string hl(1024, 'h'), ll(512, 'l');
  char out[IM_OBJ_NAME_SIZE];
  ASSERT_EQ(imBuildObjName(1024, 512, hl.c_str(), ll.c_str(), out), 0);
  // 1024 + 1 for the blank + 512 = 1537 characters, so the output needs room for 1538 with the
  // terminator.
  EXPECT_EQ(std::strlen(out), 1537u);
}

TEST_F(FsQueries, ResolvedObjectsAndTheirVersions) {
  AddNode("ALPHA", 5);
  int32_t fs = AddFs(5, "/home");
  std::string uni = std::string("/u") + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  int32_t ufs = AddFs(5, uni, IM_UNICODE_CODEPAGE);
  std::string uhl = "/dir" + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  // An active and two inactive versions of one name; an archive copy; a
  // space-managed file; a version in the Unicode file space.
  AddObject(10, 1, 5, fs, "/d", "f", 1);
  AddObject(11, 1, 5, fs, "/d", "f", 2);
  AddObject(12, 1, 5, fs, "/d", "f", 2);
  AddObject(20, 2, 5, fs, "/a", "g");
  // For a space-managed file the low-level column holds the path that is shown; the external id in
  // the high-level column does not appear in the resolved name.
  AddObject(30, 4, 5, fs, "EXT-ID-1", "/home/migrated.dat");
  AddObject(40, 1, 5, ufs, uhl.c_str(), "n");
  AddObject(50, 1, 9, 1, "/x", "y");  // node and file space unknown
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    int copyType = 0;
    int32_t fsId = 0;
    char node[65], fsName[1025], obj[IM_OBJ_NAME_SIZE], text[2001];
    ASSERT_EQ(imResolveObject(t, 30, &copyType, node, fsName, obj, text, 1, &fsId), 0);
    EXPECT_EQ(copyType, 4);
    EXPECT_EQ(fsId, fs);
    EXPECT_STREQ(node, "ALPHA");
    EXPECT_STREQ(fsName, "/home");
    EXPECT_STREQ(obj, "/home/migrated.dat");
    EXPECT_STREQ(text, "Space Managed");
    ASSERT_EQ(imResolveObject(t, 40, &copyType, node, fsName, obj, text, 1, &fsId), 0);
    EXPECT_STREQ(obj, "/dir n") << "the high-level name without its tag";
    ASSERT_EQ(imResolveObject(t, 50, &copyType, node, fsName, obj, text, 1, &fsId), 0);
    // Without a node or file space row the call still succeeds and puts the bare numbers in place
    // of the names. Only an unknown object id fails, with 8.
    EXPECT_STREQ(node, "(9)");
    EXPECT_STREQ(fsName, "FsName (1)");
    EXPECT_EQ(imResolveObject(t, 99, &copyType, node, fsName, obj, text, 1, &fsId), 8);

    // The active version counts as 1 and the inactive ones follow from the highest id down: 12 is
    // version 2 and 11 is version 3 of 3. The archive copy and the space-managed file stand alone
    // as 1 of 1, with no state after the name.
    struct Version {
      uint64_t id;
      int version, versions;
      const char* fullName;
    } versions[] = {
        {10, 1, 3, "/d f (Active)"},
        {12, 2, 3, "/d f (Inactive)"},
        {11, 3, 3, "/d f (Inactive)"},
        {20, 1, 1, "/a g"},
        {30, 1, 1, "/home/migrated.dat"},
    };
    for (const Version& v : versions) {
      SCOPED_TRACE(v.id);
      ImResolvedObject r{};
      ASSERT_EQ(imResolveObjectAll(t, v.id, 1, &r), 0);
      EXPECT_EQ(r.version, v.version);
      EXPECT_EQ(r.versions, v.versions);
      EXPECT_STREQ(r.fullName, v.fullName);
      EXPECT_STREQ(r.nodeName, "ALPHA");
    }
    ImResolvedObject r{};
    // With 0 in place of 1 the versions are not counted, and the name also loses its "(Inactive)"
    // ending.
    ASSERT_EQ(imResolveObjectAll(t, 11, 0, &r), 0);
    EXPECT_EQ(r.versions, 0) << "versions not asked for";
    EXPECT_STREQ(r.fullName, "/d f");

    TableHandle* h = nullptr;
    // The handle starts null; the first call opens the table and leaves it in h, and the second
    // call is given that same handle. An unknown object gives 8.
    EXPECT_EQ(imUpdateHeaderSize(t, &h, 10, 77), 0);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(imUpdateHeaderSize(t, &h, 99, 77), 8);
    uint64_t size = 0;
    int16_t header = 0;
    ColumnVector row[19];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    // Reads the row back in the same transaction, so the new header size is visible before the
    // commit.
    ASSERT_EQ(ImGetBackupRow(t, 10, row, buffer, sizeof buffer, &size, &header), 0);
    EXPECT_EQ(header, 77);
  }));
}

}  // namespace
