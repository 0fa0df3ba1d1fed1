// Backup sets on the server role's own catalogue: the records a set carries
// (decoded byte by byte), the set's rows with their probes and partial
// deletion, the verification of the file space lists, and the generation
// of a set on FILE volumes, read back by the sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_objset_int.h"
#include "dbbackup/ic.h"
#include "device/pvr_int.h"
#include "inventory/im_archive.h"
#include "inventory/im_objset_int.h"
#include "inventory/im_xi.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "storage/ss.h"
#include "storage/ss_records.h"
#include "tests/command/command_output.h"
#include "tests/inventory/backup_fixture.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_stream_fixture.h"
#include "tests/support/process.h"

namespace {

using imtest::BackupCatalogue;
using imtest::kArchCg;
using imtest::kCg;
using imtest::kMc;
using imtest::kNode;
using imtest::TextOf;

// One record as the set carries it.
struct Rec {
  int action = 0;
  std::vector<unsigned char> b;
  // Code and length stand at the same place in every verb, so both can be read before the kind of
  // record is known.
  uint32_t Code() const { return GetFour(b.data() + 4); }
  uint32_t Length() const { return GetFour(b.data() + 8); }
  // The fixed part takes 122 bytes in the set header (0x1100) and 149 in the object and file space
  // records. For other verbs the value means nothing, so Field must not be used on them.
  int Fixed() const { return Code() == 0x1100 ? 122 : 149; }
  uint8_t Byte(int at) const { return b[at]; }
  uint16_t Two(int at) const { return GetTwo(b.data() + at); }
  uint32_t Four(int at) const { return GetFour(b.data() + at); }
  // Eight-byte numbers are carried as two four-byte halves, the high one first: 2 followed by 0x10
  // gives 0x200000010.
  uint64_t Eight(int at) const { return (static_cast<uint64_t>(Four(at)) << 32) | Four(at + 4); }
  uint16_t Offset(int at) const { return Two(at); }
  // A variable field is described by four bytes at `at`: a two-byte offset, counted from the end
  // of the fixed part, and a two-byte length. In a header, offset 10 with length 2 reads bytes 132
  // and 133. A wrong Fixed() would shift every text.
  std::string Field(int at) const {
    return std::string(reinterpret_cast<const char*>(b.data()) + Fixed() + Two(at), Two(at + 2));
  }
};

// Takes a copy of the bytes, so the record stays usable when the builder's buffer is filled again
// or the sender has gone on to its next verb.
Rec FromBuffer(const unsigned char* buffer, int32_t length, int action = 0) {
  Rec r;
  r.action = action;
  r.b.assign(buffer, buffer + length);
  return r;
}

// The tag is appended by its length and not as a C string, so whatever bytes it holds are all
// kept.
std::string Unicode(const std::string& name) {
  return name + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
}

// ---------------------------------------------------------------------------
// What a generation did at the FILE device: the volumes its stream opened
// in the set's class, the object verbs it wrote (each verb reaches the
// device in one write), the volumes deleted and recorded, and the hooks of
// the cases.
// ---------------------------------------------------------------------------

struct DeviceLog {
  bool recording = false;  // only the generation's own calls are logged
  std::vector<std::string> opened, deleted, recorded;
  // Counts object records only; file space records have the same code but are left out by
  // LoggedWrite.
  int objectVerbs = 0;
  // The count is raised before it is compared and so is at least 1, which means -1 never cancels.
  int cancelAfterObjects = -1;   // cancels the run once this many object verbs are written
  int voteNoAtCommit = 0;
  std::function<void()> onHeader;  // runs once the set header is written
  std::string status;              // the process status after the first object
};
// The device vectors hold plain functions without a context argument, so the log and the real
// vectors are reached through these globals. `current` is null outside the Generation fixture, and
// the logging functions test it before they log.
DeviceLog* current = nullptr;
const PvrCallVectorIO* realFileIO = nullptr;
const PvrCallVectorGen* realFileGen = nullptr;

// The running generation's process number (0 when none).
int32_t RunningProcess() {
  // Process numbers are tried upwards and the first active one is taken. That is the generation
  // only as long as no other process with a lower number is running.
  for (int32_t n = 1; n < 1000; ++n)
    if (procIsActive(n) != 0) return n;
  return 0;
}

int LoggedOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int usageFlag,
               int emptyFlag, int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen,
               const char* poolName, int volId, int serverId) {
  // The real open comes first: a scratch volume has no name until the device has given it one, and
  // a failed open must not be logged.
  int rc = realFileIO->Open(mp, volName, volNameLen, whichSide, mountMode, usageFlag, emptyFlag, firstUse, twoSided,
                            estCapacity, volAttr, volAttrLen, poolName, volId, serverId);
  // The set's volumes only, not those its stored objects are read from.
  const bool setClass = mp->devClass != nullptr && mp->devClass->classId == 7;
  // Class 7 is the set's class, "FILECLASS". The pool's class 9 uses the same device type and
  // passes through here too when stored objects are read.
  if (rc == 0 && current != nullptr && current->recording && setClass) {
    // A scratch volume is named by the device when it is opened.
    std::string name = volNameLen > 0 ? std::string(volName, static_cast<size_t>(volNameLen))
                                      : std::string(mp->volName, static_cast<size_t>(mp->volNameLen));
    // A volume opened again is logged once, so the list can be compared directly with the volumes
    // recorded and deleted.
    if (std::find(current->opened.begin(), current->opened.end(), name) == current->opened.end())
      current->opened.push_back(name);
  }
  return rc;
}
int LoggedWrite(pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten) {
  // The write is done before anything is looked at, so a hook runs only once the bytes have
  // reached the device.
  int rc = realFileIO->Write(mp, buffer, numBytes, bytesWritten);
  // Byte 35 is read below, so a write of fewer than 36 bytes cannot be examined.
  if (rc != 0 || current == nullptr || !current->recording || numBytes < 36) return rc;
  auto* verb = static_cast<const unsigned char*>(buffer);
  // The hook runs between the header and whatever follows it, which lets a case change the
  // catalogue in the middle of a run.
  if (GetFour(verb + 4) == 0x1100 && current->onHeader) current->onHeader();
  // File space records have code 0x1000 as well; the 8 in byte 35 tells them from objects.
  if (GetFour(verb + 4) != 0x1000 || verb[35] == 8) return rc;
  // The process is queried while the first object's write has not yet returned to the generation.
  // The status therefore still shows the counts from before that object.
  if (current->objectVerbs == 0) {
    OutputStream* stream = outtest::Open(0, 1);
    procQueryProcess(stream, "QUERY PROCESS", RunningProcess());
    outFlush(stream, 0, 0);
    // The table's status column, its lines joined.
    current->status = std::regex_replace(cmdtest::ReadOutput(stream), std::regex("\n +"), " ");
    outCloseStream(stream);
  }
  // Equality makes the cancel happen once, at the chosen object, although the run may go on
  // writing for a while afterwards.
  if (++current->objectVerbs == current->cancelAfterObjects) procCancelProcess(RunningProcess(), "ADMIN");
  return rc;
}
// The FILE device type's deletion of a volume, recorded, then done (its
// service is entered holding the device layer's mutex and the class latch
// and releases both).
int LoggedDeleteVolume(pvrClassDesc* cls, const char* name) {
  // Only the set's own volumes may be deleted. A deletion in the pool's class would destroy stored
  // objects.
  EXPECT_EQ(cls->classId, 7);
  if (current != nullptr) current->deleted.emplace_back(name);
  return realFileGen->DeleteVolume(cls, name);
}
// A participant's vote other than 0 makes the commit fail. EndNothing completes the pair, as this
// participant has nothing to commit or undo.
int VoteNo(tmTxnDesc*, void*, int) { return 1; }
int EndNothing(tmTxnDesc*, void*, int) { return 0; }
int AddVolume(tmTxnDesc* txn, const char* name, const char* devClass, uint32_t, uint32_t, int32_t sequence,
              const char*, PackedDate) {
  // Called for each volume as the set is recorded.
  EXPECT_STREQ(devClass, "FILECLASS");
  // Sequence numbers start at 1 and leave no gap: with two volumes recorded already, the next must
  // come as 3.
  EXPECT_EQ(sequence, static_cast<int32_t>(current->recorded.size()) + 1);
  current->recorded.emplace_back(name);
  // Joins the very transaction that records the volumes. The run gets through all its work and
  // fails only at the commit.
  if (current->voteNoAtCommit) tmParticipate(TM_PARTICIPANT_NA, txn, nullptr, VoteNo, EndNothing);
  return 0;
}

// The verbs of a set read back from its volumes by the sender, every verb.
std::vector<Rec> ReadSet(const std::vector<std::string>& volumes) {
  // Opens a bitfile session of the set kind, hands the volumes over in the order they were written
  // and collects what the sender delivers. Since the reading goes through the product's sender, a
  // set passes only if writer and reader agree on its form.
  std::vector<Rec> all;
  void* session = nullptr;
  EXPECT_EQ(bfBeginSession(BF_SESSION_OBJSET, &session), 0);
  slist list = nullptr;
  for (const std::string& v : volumes) list = AddString(v.c_str(), list);
  // The lambda captures nothing so that it can serve as a plain callback; the vector reaches it
  // through the data pointer. Returning 0 asks the sender to go on.
  auto sink = [](void* data, const unsigned char* verb, int32_t length) {
    static_cast<std::vector<Rec>*>(data)->push_back(FromBuffer(verb, length));
    return 0;
  };
  void* send = nullptr;
  int rc = bfOpenSendObjSet(100, BF_SEND_ALL, "FILECLASS", list, sink, session, &all, nullptr, nullptr, &send);
  EXPECT_EQ(rc, 0);
  if (rc == 0) {
    EXPECT_EQ(bfSendObjSet(send), 0);
  }
  bfCloseSendObjSet(send);
  // The string list is one allocation, so a single free releases all its names.
  if (list != nullptr) PK_FREE(list);
  bfEndSession(session);
  return all;
}

// The set's records without the data and end verbs of the objects; each
// object verb must be followed by its data verbs and its end verb (code 5
// for an object without data, 0 once its data is complete). The data of
// each object is kept in *data by object id.
std::vector<Rec> Records(const std::vector<Rec>& all,
                         std::map<uint64_t, std::vector<unsigned char>>* data = nullptr) {
  std::vector<Rec> out;
  for (size_t i = 0; i < all.size(); ++i) {
    // The walk over an object's data further down leaves `i` where it is, so the outer loop meets
    // those verbs again and passes over them here.
    if (all[i].Code() == VB_EndFramedData || all[i].Code() == VB_FramedData) continue;
    out.push_back(all[i]);
    // File space records share this code, so they too must be followed by an end verb, with the
    // code for no data.
    if (all[i].Code() != 0x1000) continue;
    std::vector<unsigned char> bytes;
    size_t at = i + 1;
    // The first 51 bytes of a data verb are its own header. The pieces are joined in order,
    // because an object larger than one verb is spread over several.
    for (; at < all.size() && all[at].Code() == VB_FramedData; ++at)
      bytes.insert(bytes.end(), all[at].b.begin() + 51, all[at].b.end());
    EXPECT_TRUE(at < all.size() && all[at].Code() == VB_EndFramedData) << i;
    if (at < all.size() && all[at].Code() == VB_EndFramedData) {
      // Byte 23 of the end verb must agree with what was found: an object whose data verbs went
      // missing would otherwise pass as an empty one.
      EXPECT_EQ(all[at].Byte(23), bytes.empty() ? BF_SET_NO_DATA : BF_SET_DATA_COMPLETE) << i;
    }
    // An object without data gets no entry, so the size of the map is the number of objects that
    // carried data.
    if (data != nullptr && !bytes.empty()) (*data)[all[i].Eight(83)] = bytes;
  }
  return out;
}

// Stored data handed to the bitfile layer in pieces.
struct Source {
  const std::vector<unsigned char>* data;
  size_t pos = 0;
  static int Call(void* context, unsigned char* buffer, uint32_t wanted, uint32_t* got) {
    // Gives at most what is wanted and moves on. With 40000 bytes and requests of 32768 it gives
    // 32768, then 7232, then 0. Running out is not an error: the result stays 0 and *got tells the
    // caller.
    auto* s = static_cast<Source*>(context);
    size_t n = std::min<size_t>(wanted, s->data->size() - s->pos);
    if (n > 0) std::memcpy(buffer, s->data->data() + s->pos, n);
    s->pos += n;
    *got = static_cast<uint32_t>(n);
    return 0;
  }
};

class ObjectSets : public BackupCatalogue {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    if (HasFatalFailure()) return;
    Catalogue(3, 1, 2);
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
      // Ties the name "MC" to the number kMc. The version rows hold only the number, while the
      // set's records carry the name, at 48.
      Insert(t, pm::kClassIds, {localdb::Str("MC"), localdb::Int32(kMc), localdb::Int32(1)});
    }));
  }
  // Each test writes in a directory of its own: tests run in parallel
  // processes.
  zoztest::TempDir dir_;

  // File space 3, "/u1" with the Unicode tag (code page 0x7000): its name.
  static std::string AddUnicodeFs() {
    // The name goes in with its explicit length, tag included. The same tagged string is returned
    // because descriptors and records must name the file space by it.
    std::string uni = Unicode("/u1");
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imAddFs(t, kNode, uni.data(), static_cast<int32_t>(uni.size()), "NTFS", 4, nullptr, 0, '\\',
                        IM_UNICODE_CODEPAGE, 0, 0, 0, 0),
                0);
    }));
    return uni;
  }

  // One backup version written row by row (with its id row).
  static void PutVersion(uint64_t id, int32_t fs, int type, const char* hl, const char* ll, int state = 1,
                         int groupType = -1, uint64_t groupId = 0, const char* attr1 = nullptr) {
    // Writes the version and its id row in one transaction, so that the object can be found by
    // name in the scan and by its id alone. Both rows must carry the same node, file space, type
    // and names.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ColumnVector none{};
      unsigned char date[PACKED_DATE_LENGTH];
      ColumnVector d{};
      // Years are counted from 1900: 126 becomes the 2026 that the record test expects.
      im::Date(d, date, PackedDate{126, 11, 30, 8, 9, 10});
      ColumnVector gt{}, gi{}, a1{};
      // A negative group type and a group id of 0 leave their columns null. That is how a plain
      // version is written; a group's base or leader has the type but no id.
      if (groupType >= 0) im::Int8(gt, static_cast<uint8_t>(groupType));
      if (groupId != 0) im::Int64(gi, groupId);
      if (attr1 != nullptr) im::Text(a1, attr1);
      ColumnVector deact{};
      unsigned char deactBytes[PACKED_DATE_LENGTH];
      // State 2 is an inactive version, and only such a version gets a deactivation date.
      if (state == 2) im::Date(deact, deactBytes, PackedDate{126, 12, 1, 0, 0, 0});
      Insert(t, "Backup.Objects",
             {localdb::Int32(kNode), localdb::Int32(fs), tbInt8Column(state), tbInt8Column(type), localdb::Str(hl),
              localdb::Str(ll), localdb::Int32(kCg), localdb::Int64(static_cast<uint32_t>(id >> 32),
                                                                    static_cast<uint32_t>(id)),
              d, deact, localdb::Str("oi"), localdb::Str("owner"), localdb::Int32(kMc), none, a1, none, gt, gi, none});
      // The id is stored in two halves: 0x200000001 goes in as 2 and 1. Copy type 1 marks the id
      // as a backup object; a set has 5 here.
      Insert(t, "Object.Ids",
             {localdb::Int64(static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id)), Short(1),
              localdb::Int32(kNode), localdb::Int32(fs), tbInt8Column(type), localdb::Str(hl), localdb::Str(ll),
              localdb::Int32(kCg), localdb::Int64(0, 1000), Short(0)});
    }));
  }
  static void PutGroupRow(int32_t fs, uint64_t leader, uint64_t member) {
    // Ties a member to its leader. The group tests also enter the leader as a member of itself.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      Insert(t, "Backup.Groups",
             {localdb::Int32(kNode), localdb::Int32(fs), localdb::Int64(static_cast<uint32_t>(leader >> 32),
                                                                        static_cast<uint32_t>(leader)),
              localdb::Int64(static_cast<uint32_t>(member >> 32), static_cast<uint32_t>(member))});
    }));
  }

  // A descriptor of set "SET1" of node 5 over `spaces`.
  static ObjectSetDesc* Descriptor(const std::vector<std::string>& spaces, uint8_t setFlag = 1) {
    // Allocated with PK_ALLOC, as are its lists. A descriptor handed to Generate is not touched
    // again by the tests; the row tests keep theirs and release it with Free.
    auto* d = static_cast<ObjectSetDesc*>(PK_ALLOC(sizeof(ObjectSetDesc)));
    imInitObjectSetDesc(d);
    d->nodeId = kNode;
    std::snprintf(d->nodeName, sizeof d->nodeName, "NODE5");
    d->nodeNameLen = 5;
    std::snprintf(d->platform, sizeof d->platform, "Linux");
    d->platformLen = 5;
    std::snprintf(d->domain, sizeof d->domain, "D1");
    d->domainLen = 2;
    std::snprintf(d->setName, sizeof d->setName, "SET1");
    d->setNameLen = 4;
    std::snprintf(d->devClass, sizeof d->devClass, "FILECLASS");
    std::snprintf(d->cmdText, sizeof d->cmdText, "generate backupset node5 set1");
    d->cmdTextLen = static_cast<int32_t>(std::strlen(d->cmdText));
    d->codeType = IM_CODETYPE_ALL;
    for (const std::string& s : spaces) d->fsNameList = AddString(s.c_str(), d->fsNameList);
    // The tests look at the result, the volumes and the rows as soon as the call returns, so the
    // run must be over by then.
    d->wait = 1;
    d->scratch = 1;
    d->setFlag = setFlag;
    // Its halves are 1 and 0x777, the pair by which the row tests look up the id row.
    d->objId = 0x100000777ull;
    d->cgId = kArchCg;
    d->mcId = kMc;
    d->retention = 30;
    d->setValue = 1;
    return d;
  }

  // `rc` starts at -1, so a call that never stored its result cannot be taken for success.
  static int Generate(ObjectSetDesc* d, std::string* console) {
    int rc = -1;
    *console = dbtest::ConsoleDuring([&] { rc = imGenerateObjectSet(d, nullptr); });
    return rc;
  }

  static bool SetRecorded() {
    bool found = false;
    InTransaction([&](tmTxnDesc* t) {
      // The set is looked up by its full name in the catalogue, so this tells what was committed
      // and not what the run reported.
      uint64_t id = 0;
      found = imGetObjectSetAttrs(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET1", 4, &id, nullptr, nullptr) == 0;
    });
    return found;
  }

  // The object verbs of a stream, in order.
  static std::vector<Rec> Objects(const std::vector<Rec>& all) {
    std::vector<Rec> o;
    // Code 0x1000 covers file spaces and objects. Leaving out type 8 keeps the objects, in the
    // order they were written.
    for (const Rec& r : all)
      if (r.Code() == 0x1000 && r.Byte(35) != 8) o.push_back(r);
    return o;
  }

};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

TEST_F(ObjectSets, HeaderWithoutDescriptionIsLaidOutByteForByte) {
  im::ObjSetAttrs a{"NODE5", 5, "Linux", 5, "D1", 2, "SET1", 4, "/fs1,/fs2", nullptr, 0, "gen", 3, 30,
                    PackedDate{126, 12, 24, 13, 14, 15}, 0x0000000500000009ull, 2};
  // The fill of 0xEE shows up any byte the builder leaves unset. With a zeroed buffer the checks
  // for zero below would prove nothing.
  std::vector<unsigned char> buffer(im::kVerbBufSize, 0xEE);
  int32_t length = 0;
  ASSERT_EQ(im::BuildObjSetHeader(a, buffer.data(), &length), 0);
  Rec r = FromBuffer(buffer.data(), length);
  EXPECT_EQ(r.Two(0), 0);
  EXPECT_EQ(r.Byte(2), 8);
  EXPECT_EQ(r.Byte(3), 0xA5);
  EXPECT_EQ(r.Code(), 0x1100u);
  EXPECT_EQ(r.Length(), static_cast<uint32_t>(length));
  // The fixed part, then node, platform, domain, set name, file space list and command text, and
  // last the one byte that Field(66) reads: 122 + 29 = 151. The missing description adds nothing.
  EXPECT_EQ(length, 122 + 5 + 5 + 2 + 4 + 9 + 3 + 1);
  EXPECT_EQ(r.Byte(12), 1);
  EXPECT_EQ(r.Field(13), "NODE5");
  EXPECT_EQ(r.Field(17), "Linux");
  EXPECT_EQ(r.Field(21), "D1");
  EXPECT_EQ(r.Field(25), "SET1");
  EXPECT_EQ(r.Byte(29), 7);
  EXPECT_EQ(r.Byte(30), 0);
  EXPECT_EQ(r.Field(31), "/fs1,/fs2");
  // No description: length 0 at the end of the file space list.
  EXPECT_EQ(r.Two(37), 0);
  // The absent description still gets an offset, just behind the nine bytes of the list. A reader
  // that follows the offsets stays within the record.
  EXPECT_EQ(r.Offset(35), r.Offset(31) + 9);
  EXPECT_EQ(r.Field(39), "gen");
  EXPECT_EQ(r.Two(45), 0);
  EXPECT_EQ(r.Four(47), 30u);
  // The year is carried in full in two bytes, 126 + 1900 = 2026, and the other parts of the date
  // take one byte each.
  EXPECT_EQ(r.Two(51), 2026);
  EXPECT_EQ(std::vector<unsigned char>(r.b.begin() + 53, r.b.begin() + 58),
            (std::vector<unsigned char>{12, 24, 13, 14, 15}));
  // The id 0x0000000500000009 is carried as its halves, 5 and then 9.
  EXPECT_EQ(r.Four(58), 5u);
  EXPECT_EQ(r.Four(62), 9u);
  EXPECT_EQ(r.Field(66), std::string(1, '\x18'));
  for (int at : {70, 74, 78}) EXPECT_EQ(r.Two(at + 2), 0) << at;
  EXPECT_EQ(r.Byte(82), 2);
  // Everything from 83 to the end of the fixed part must be written as zero, not just left alone.
  for (int at = 83; at < 122; ++at) EXPECT_EQ(r.Byte(at), 0) << at;
}

TEST_F(ObjectSets, ObjectRecordsCarryTheRowFieldByField) {
  std::string uni = AddUnicodeFs();
  const uint64_t base = 0x200000010ull, member = 0x200000011ull;
  // The type numbers change on the way from row to record: row type 1, a directory, becomes 2, and
  // row type 2, a file, becomes 1.
  PutVersion(0x200000001ull, 1, 1, "/d", "/sub");                        // directory
  PutVersion(0x200000002ull, 1, 2, "/d", "/file", 1, -1, 0, "attrs");     // plain file
  // A base has a group type but no group id in its row. The record gives it type 10 and its own id
  // as the group, so that the delta, type 9, and its base name the same group.
  PutVersion(base, 1, 2, "/d", "/base", 1, 1);                            // delta base
  PutVersion(member, 1, 2, "/d", "/delta", 1, 1, base);                   // delta member
  PutVersion(0x200000020ull, 3, 2, "/w", "/uni");                         // in the Unicode file space
  PutVersion(0x200000030ull, 1, 3, "/d", "/img");                         // not a directory or file
  struct Case {
    uint64_t id;
    int rc;
    uint8_t type;
    uint8_t groupType;
    uint64_t groupField;
    uint16_t unicode;
  } cases[] = {{0x200000001ull, 0, 2, 0, 0, 0},          {0x200000002ull, 0, 1, 0, 0, 0},
               {base, 0, 10, 1, base, 0},                  {member, 0, 9, 1, base, 0},
               {0x200000020ull, 0, 1, 0, 0, 0x7000},       {0x200000030ull, 19, 0, 0, 0, 0}};
  im::ObjSetAttrs a{"NODE5", 5, "Linux", 5, "D1", 2, "SET1", 4, nullptr, nullptr, 0, nullptr, 0, 0, {}, 0, 1};
  // All cases share one set of caches, so the step from file space 1 to file space 3 shows that
  // names, type and delimiter are fetched anew when the file space changes.
  im::ObjSetCaches caches{};
  // Starts at 40 to show that the caller's counter is used: the first record carries 40 and leaves
  // 41 behind.
  uint64_t sequence = 40;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (const Case& c : cases) {
      im::BackupRow row;
      uint64_t size = 0;
      // The record is built from a row fetched by object id, so the id row written by PutVersion
      // is needed here as well.
      ASSERT_EQ(ImGetBackupRow(t, c.id, row.col, row.buffer, sizeof row.buffer, &size, nullptr), 0);
      std::vector<unsigned char> buffer(im::kVerbBufSize, 0xEE);
      int32_t length = 0;
      uint64_t before = sequence;
      std::string console = dbtest::ConsoleDuring([&] {
        EXPECT_EQ(im::BuildObjInsNormVerb(a, &caches, &sequence, buffer.data(), &length, row.col, t, 0x55, 0x66),
                  c.rc);
      });
      ASSERT_TRUE(c.rc != 0 || length > 0) << console;
      if (c.rc != 0) {
        EXPECT_NE(console.find("Unsupported object type."), std::string::npos) << console;
        // The refused object has no record to look at; only its code 19 and its message count.
        continue;
      }
      SCOPED_TRACE(c.id);
      Rec r = FromBuffer(buffer.data(), length);
      EXPECT_EQ(r.Code(), 0x1000u);
      EXPECT_EQ(r.Length(), static_cast<uint32_t>(length));
      EXPECT_EQ(r.Byte(12), 2);
      EXPECT_EQ(r.Byte(13), 1);
      EXPECT_EQ(r.Field(14), "NODE5");
      EXPECT_EQ(r.Field(18), "Linux");
      EXPECT_EQ(r.Field(22), "D1");
      // The Unicode file space must come with its tag, its own type and its own delimiter; the
      // others keep the values of "/fs1".
      EXPECT_EQ(r.Field(26), c.unicode ? uni : "/fs1");
      EXPECT_EQ(r.Field(30), c.unicode ? "NTFS" : "EXT");
      EXPECT_EQ(r.Byte(34), c.unicode ? '\\' : '/');
      EXPECT_EQ(r.Byte(35), c.type);
      EXPECT_EQ(r.Field(36), TextOf(row.col[4]));
      EXPECT_EQ(r.Field(40), TextOf(row.col[5]));
      EXPECT_EQ(r.Field(44), "STANDARD");
      EXPECT_EQ(r.Field(48), "MC");
      EXPECT_EQ(r.Field(52), "owner");
      EXPECT_EQ(r.Field(56), "oi");
      // The last two arguments are the low and the high half, in that order: 0x55 and 0x66 give
      // 0x0000006600000055.
      EXPECT_EQ(r.Eight(60), 0x0000006600000055ull);
      EXPECT_EQ(r.Two(68), 2026);
      EXPECT_EQ(r.Byte(70), 11);
      EXPECT_EQ(r.Byte(74), 10);
      // The record carries the counter as it was before the call, and the call raises it by one.
      EXPECT_EQ(r.Eight(75), before);
      EXPECT_EQ(sequence, before + 1);
      EXPECT_EQ(r.Eight(83), c.id);
      EXPECT_EQ(r.Two(93), 0);
      EXPECT_EQ(r.Byte(95), 0);
      EXPECT_EQ(r.Byte(96), 0);
      // Only the second version has attributes. For the others the whole descriptor, offset and
      // length, must be zero; that differs from the empty description in the set header, whose
      // offset is filled in.
      EXPECT_EQ(c.id == 0x200000002ull ? r.Field(101) : std::to_string(r.Four(101)),
                c.id == 0x200000002ull ? "attrs" : "0");
      EXPECT_EQ(r.Four(105), 0u);
      EXPECT_EQ(r.Byte(109), c.groupType);
      EXPECT_EQ(r.Eight(110), c.groupField);
      EXPECT_EQ(r.Two(118), c.unicode);
      for (int at = 120; at < 149; ++at) EXPECT_EQ(r.Byte(at), 0) << at;
    }
  }));

  // The file space form: type 8, the information bytes, the Unicode mark.
  im::ObjSetFsEntry fs{};
  fs.fsId = 3;
  // Copied by length because the name ends in the tag's bytes. The entry was cleared before, so
  // the rest of the field is zero.
  std::memcpy(fs.name, uni.data(), uni.size());
  std::snprintf(fs.type, sizeof fs.type, "NTFS");
  fs.info[0] = 0xAB;
  fs.info[1] = 0xCD;
  fs.infoLength = 2;
  fs.delimiter = '\\';
  std::vector<unsigned char> buffer(im::kVerbBufSize, 0xEE);
  int32_t length = 0;
  ASSERT_EQ(im::BuildFsInsNorm(a, fs, buffer.data(), &length), 0);
  Rec r = FromBuffer(buffer.data(), length);
  EXPECT_EQ(r.Field(26), uni);
  EXPECT_EQ(r.Byte(35), 8);
  // The names and owner of an object have no meaning for a file space and are carried with length
  // 0.
  for (int at : {36, 40, 44, 48, 52}) EXPECT_EQ(r.Two(at + 2), 0) << at;
  EXPECT_EQ(r.Field(56), "\xAB\xCD");
  EXPECT_EQ(r.Eight(75), 0u);
  EXPECT_EQ(r.Two(118), 0x7000);
  // No more than the fixed part, the node, platform and domain, and the file space's name, type
  // and two information bytes.
  EXPECT_EQ(length, 149 + 5 + 5 + 2 + static_cast<int>(uni.size()) + 4 + 2);

  // The buffer still holds the file space record. The zeros found from 12 on are thus written by
  // the builder and not left over.
  ASSERT_EQ(im::BuildTOCIndex(buffer.data(), &length, 0), 0);
  Rec toc = FromBuffer(buffer.data(), length);
  EXPECT_EQ(length, 36);
  EXPECT_EQ(toc.Code(), 0x1300u);
  EXPECT_EQ(toc.Length(), 36u);
  for (int at = 12; at < 36; ++at) EXPECT_EQ(toc.Byte(at), 0) << at;
}

// The larger of the two counts decides: up to 9999 the width is 6, up to 999999 it is 9, up to
// 999999999 it is 13, and above that 20. The pairs sit on both sides of each border and swap the
// roles of written and failed.
TEST(ObjectSetStatus, CountsTakeTheLeastWidthThatHoldsBoth) {
  struct {
    uint32_t written, failed;
    int width;
  } cases[] = {{0, 0, 6},          {9999, 9999, 6},      {10000, 0, 9},          {0, 10000, 9},
               {999999, 1, 9},     {1000000, 0, 13},     {999999999, 0, 13},     {1000000000, 0, 20},
               {0, 4294967295u, 20}};
  for (const auto& c : cases)
    EXPECT_EQ(im::ObjSetStatusWidth(c.written, c.failed), c.width) << c.written << " " << c.failed;
}

// ---------------------------------------------------------------------------
// The set's rows
// ---------------------------------------------------------------------------

class ObjectSetRows : public ObjectSets {
 protected:
  // Set "SET1" written with a file space list of `listLength` bytes.
  static ObjectSetDesc* Insert(int listLength, std::string* console = nullptr) {
    // No file spaces are named, because the insertion takes the finished list from fsList. The
    // text is filled to the wanted length, which lets a test go past what a row holds.
    ObjectSetDesc* d = Descriptor({});
    std::snprintf(d->description, sizeof d->description, "weekly");
    d->descriptionLen = 6;
    d->setDate = PackedDate{126, 12, 20, 1, 2, 3};
    d->setFlag = 1;
    std::string list(static_cast<size_t>(listLength), 'f');
    d->fsList = static_cast<char*>(PK_ALLOC(list.size() + 1));
    std::memcpy(d->fsList, list.c_str(), list.size() + 1);
    int rc = -1;
    std::string text = dbtest::ConsoleDuring([&] {
      // The 100 is the set's size, which Read finds again in the id row.
      InTransaction([&](tmTxnDesc* t) { rc = imInsertObjset(t, d, 100, 0); });
    });
    if (console != nullptr) *console = text;
    EXPECT_EQ(rc, 0) << text;
    return d;
  }
  // The two lists are allocations of their own and must be freed before the descriptor that points
  // to them.
  static void Free(ObjectSetDesc* d) {
    if (d->fsNameList != nullptr) PK_FREE(d->fsNameList);
    if (d->fsList != nullptr) PK_FREE(d->fsList);
    PK_FREE(d);
  }
  // The stored set as the tests look at it.
  struct Stored {
    std::string archLl, idsLl;
    int arFlag = -1, retention = -1, setValue = -1, copyType = -1;
    uint64_t size = 0;
  };
  static Stored Read() {
    Stored s;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Archive.Objects", &h), 0);
      ColumnVector row[15] = {};
      row[0] = localdb::Int32(kNode);
      row[1] = localdb::Int32(IM_BACKUPSET_FS_ID);
      row[2] = tbInt8Column(6);
      row[3] = localdb::Str("SET1");
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      // Node, file space, type and name are enough to find the row, and the remaining columns are
      // filled in from it. Whatever is needed is taken into `s` before the buffer serves the
      // second fetch.
      ASSERT_EQ(tbAbbrev(h, row, 4, buffer, sizeof buffer), 0);
      s.archLl = TextOf(row[4]);
      s.arFlag = tbIntColumn(row[12], -1);
      // -1 stands for a null column, so a value that was never stored cannot be taken for 0.
      s.retention = tbIntColumn(row[13], -1);
      s.setValue = tbIntColumn(row[14], -1);
      ColumnVector ids[12] = {};
      ids[0] = localdb::Int64(1, 0x777);
      ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
      ASSERT_EQ(tbFetch(h, ids, buffer, sizeof buffer), 0);
      s.copyType = tbIntColumn(ids[1], -1);
      s.idsLl = TextOf(ids[6]);
      s.size = im::GetInt64(ids[8]);
    });
    return s;
  }
  static uint32_t Mask(ObjectSetDesc* d, std::string* console = nullptr) {
    uint32_t mask = 0;
    std::string text = dbtest::ConsoleDuring([&] {
      // Besides the mask, the call fills the descriptor from the rows it finds: a probe that knows
      // only id and date comes back with description and list.
      InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imTestObjectSet(t, d, &mask), 0); });
    });
    if (console != nullptr) *console = text;
    return mask;
  }
};

TEST_F(ObjectSetRows, InsertCutsTheListAndIndexesTheSetOfAnUnconvertedNode) {
  // 600 is more than the 512 bytes a row keeps. The cut must be the same in the archive row and
  // the id row.
  ObjectSetDesc* d = Insert(600);
  Stored s = Read();
  EXPECT_EQ(s.archLl, std::string(512, 'f'));
  EXPECT_EQ(s.idsLl, std::string(512, 'f'));
  EXPECT_EQ(s.copyType, 5);
  EXPECT_EQ(s.size, 100u);
  EXPECT_EQ(s.arFlag, 1);
  EXPECT_EQ(s.retention, 30);
  EXPECT_EQ(s.setValue, 1);
  ObjectSetDesc* probe = Descriptor({});
  probe->objId = d->objId;
  probe->setDate = d->setDate;
  // 0x2F is 0x01 for the id row, 0x02 for the archive row, 0x04 for the expiring row, 0x08 for the
  // description row and 0x20 for the index row.
  EXPECT_EQ(Mask(probe), 0x2Fu);  // every row, indexed in the reorganised form
  EXPECT_EQ(probe->descriptionLen, 6);
  EXPECT_STREQ(probe->fsList, std::string(512, 'f').c_str());
  InTransaction([&](tmTxnDesc* t) {
    int converted = -1;
    ASSERT_EQ(ImIsArchConverted(t, kNode, 0, nullptr, &converted), 0);
    EXPECT_EQ(converted, 0);
    // The probes.
    uint64_t id = 0;
    PackedDate date{};
    uint8_t flag = 0;
    ASSERT_EQ(imGetObjectSetAttrs(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET1", 4, &id, &date, &flag), 0);
    EXPECT_EQ(id, d->objId);
    EXPECT_EQ(date.day, 20);
    EXPECT_EQ(flag, 1);
    // The two probes report a missing set differently: this one by its return code,
    // imObjectSetExists by a 0 in its result while the call itself succeeds.
    EXPECT_EQ(imGetObjectSetAttrs(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET2", 4, &id, &date, &flag), IM_NOT_FOUND);
    int exists = -1;
    ASSERT_EQ(imObjectSetExists(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET1", 4, &exists), 0);
    EXPECT_EQ(exists, 1);
    ASSERT_EQ(imObjectSetExists(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET2", 4, &exists), 0);
    EXPECT_EQ(exists, 0);
  });
  // The update: 255 keeps the flag byte.
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imUpdateObjectSet(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET1", 60, 255), 0); });
  s = Read();
  EXPECT_EQ(s.retention, 60);
  EXPECT_EQ(s.arFlag, 1);
  // Any value but 255 would replace the flag; here 1 becomes 2. The retention is replaced in both
  // updates.
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imUpdateObjectSet(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET1", 61, 2), 0); });
  s = Read();
  EXPECT_EQ(s.retention, 61);
  EXPECT_EQ(s.arFlag, 2);
  InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(imUpdateObjectSet(t, kNode, IM_BACKUPSET_FS_ID, 6, "NOSET", 1, 2), IM_NOT_FOUND);
  });
  Free(probe);
  Free(d);
}

// The presence mask of a set that lost rows, and the partial deletion of
// what is left.
TEST_F(ObjectSetRows, TheMaskNamesTheRowsLeftAndThePartialDeletionRemovesThem) {
  // Completes the row from a key prefix and then deletes it by its full key. A prefix of only the
  // node is enough because each case has a single set. The key is taken by value, since it is
  // widened to 15 columns here.
  auto removeRow = [](const char* table, std::vector<ColumnVector> key, int keyCount) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      key.resize(15);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbAbbrev(h, key.data(), keyCount, buffer, sizeof buffer), 0) << table;
      ASSERT_EQ(tbDelete(h, key.data(), nullptr, 0), 0) << table;
    });
  };
  const ColumnVector id = localdb::Int64(1, 0x777);
  struct Case {
    const char* name;
    std::function<void()> damage;
    // Each damaged case lacks the bit of the row it lost: without the archive row, 0x2F less 0x02
    // is 0x2D.
    uint32_t mask;
    const char* diagnostic;
  } cases[] = {
      {"complete", [] {}, 0x2F, nullptr},
      {"no id row", [&] { removeRow("Object.Ids", {id}, 1); }, 0x2E, nullptr},
      {"no archive row",
       [&] {
         removeRow("Archive.Objects",
                   {localdb::Int32(kNode), localdb::Int32(IM_BACKUPSET_FS_ID), tbInt8Column(6), localdb::Str("SET1")},
                   4);
       },
       0x2D, nullptr},
      {"no expiring row", [&] { removeRow("Expiring.Objects", {localdb::Int32(kNode)}, 1); }, 0x2B, nullptr},
      {"no index row", [&] { removeRow("Arch.Description.Objects", {localdb::Int32(kNode)}, 1); }, 0x0F, nullptr},
      {"id row of an archive copy",
       [&] {
         InTransaction([&](tmTxnDesc* t) {
           TableHandle* h = nullptr;
           ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
           // The id row stays but now claims another copy type. It no longer counts as the set's
           // row, so its bit is missing just as if the row were gone.
           ColumnVector row[12] = {id, Short(2)};
           ASSERT_EQ(tbUpdate(h, row, 1), 0);
         });
       },
       0x2E, "Copy type (2) not object set"},
  };
  // The cases share one catalogue and one set name. Each must leave no row behind, which the mask
  // of 0 at the end of the loop checks before the next insertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectSetDesc* d = Insert(20);
    c.damage();
    // The caller knows the set by its id, date and description.
    ObjectSetDesc* probe = Descriptor({});
    probe->objId = d->objId;
    probe->setDate = d->setDate;
    std::snprintf(probe->description, sizeof probe->description, "weekly");
    probe->descriptionLen = 6;
    std::string console;
    uint32_t mask = Mask(probe, &console);
    EXPECT_EQ(mask, c.mask) << console;
    if (c.diagnostic != nullptr) {
      EXPECT_NE(console.find(c.diagnostic), std::string::npos) << console;
    }
    int32_t counter = 0;
    InTransaction([&](tmTxnDesc* t) {
      uint32_t m = mask;
      // A complete set is not a case for partial deletion: the call refuses it and leaves mask and
      // counter alone.
      if (c.mask == 0x2F) {
        EXPECT_EQ(imDeleteObjectSetEntries(t, 1, probe, &m, &counter), IM_OBJSET_COMPLETE);
        EXPECT_EQ(m, mask);
        return;
      }
      // With 0 as second argument nothing is deleted and only the rows are counted, one for each
      // bit: 0x2D has four bits, so the counter is 4.
      EXPECT_EQ(imDeleteObjectSetEntries(t, 0, probe, &m, &counter), IM_OBJSET_COUNTED);
      EXPECT_EQ(counter, std::popcount(mask));
      counter = 0;
      // Now the rows are removed, and the bit of each removed row is cleared in `m`.
      EXPECT_EQ(imDeleteObjectSetEntries(t, 1, probe, &m, &counter), 0);
      // Without an index row the description row stays (it names no object).
      EXPECT_EQ(m, mask & 0x30 ? 0u : (mask & 0x08));
      // The counter must match the bits that disappeared: 0x0F leaves 0x08, so three rows were
      // deleted.
      EXPECT_EQ(counter, std::popcount(mask) - std::popcount(m));
    });
    // Probed anew in another transaction, so the answer comes from the tables and not from the
    // mask the deletion returned.
    uint32_t after = Mask(probe);
    EXPECT_EQ(after, c.mask == 0x2F ? 0x2Fu : (mask & 0x30 ? 0u : 0x08u));
    if (c.mask == 0x2F || (mask & 0x30) == 0) {
      // Clean up what stays for the next case.
      InTransaction([&](tmTxnDesc* t) {
        // A complete set has to be removed in two parts because its full mask is refused. The
        // first call gets 0x07 and the second 0x28, the description and index rows. Taking the
        // index away first would leave the description row standing.
        uint32_t m = after & 0x0F;
        if (m == 0x0F) {
          m = 0x07;
        }
        int32_t n = 0;
        EXPECT_EQ(imDeleteObjectSetEntries(t, 1, probe, &m, &n), 0);
      });
      if (c.mask == 0x2F) {
        InTransaction([&](tmTxnDesc* t) {
          uint32_t m = 0x28;
          int32_t n = 0;
          EXPECT_EQ(imDeleteObjectSetEntries(t, 1, probe, &m, &n), 0);
        });
      } else {
        // Without an index row the deletion keeps the description row, so it is removed directly.
        removeRow("Archive.Descriptions", {localdb::Int32(kNode)}, 1);
      }
    }
    EXPECT_EQ(Mask(probe), 0u);
    Free(probe);
    Free(d);
  }
}

// The verification of the file space lists; its handler has no command
// row, so the tests call it with a command descriptor and join its thread.
class Verification : public ObjectSetRows {
 protected:
  void SetUp() override {
    ObjectSetRows::SetUp();
    if (HasFatalFailure()) return;
    // The second node has no set, which gives the verification a run that finds nothing.
    AddNodeRecords({{"NODE5", kNode}, {"EMPTY", 77}});
    // The verification works in a thread of its own. Joining it here means that the work is over
    // when the handler returns and that its result can be checked. The lambda captures nothing, so
    // the result goes into a static member.
    im::VerifyBkSetThreadHook = [](int thread) {
      joined_ = static_cast<int>(pkJoinThread(thread));
      return 0;
    };
  }
  void TearDown() override {
    // The hook is global, and left in place it would join the threads of later tests.
    im::VerifyBkSetThreadHook = nullptr;
    ObjectSetRows::TearDown();
  }

  // The "Archive.Objects" row of set `name` fetched into row[15] (the
  // table left open in *h), in transaction t.
  static void FetchSetRow(tmTxnDesc* t, const char* name, TableHandle** h, ColumnVector* row,
                          unsigned char* buffer) {
    ASSERT_EQ(tbOpen(t, "Archive.Objects", h), 0);
    const ColumnVector key[4] = {localdb::Int32(kNode), localdb::Int32(IM_BACKUPSET_FS_ID), tbInt8Column(6),
                                 localdb::Str(name)};
    // Columns outside the key start out empty and are filled by the fetch.
    for (int i = 0; i < 15; ++i) row[i] = i < 4 ? key[i] : ColumnVector{};
    ASSERT_EQ(tbAbbrev(*h, row, 4, buffer, TB_ROW_BUFFER_SIZE), 0);
  }
  // The set's row of the description index fetched into key[8] (the
  // table left open in *h), in transaction t.
  static void FetchIndexRow(tmTxnDesc* t, const char* name, TableHandle** h, ColumnVector* key,
                            unsigned char* buffer) {
    ASSERT_EQ(tbOpen(t, "Arch.Description.Objects", h), 0);
    ColumnVector ix[8] = {localdb::Int32(kNode)};
    // The name is the fifth key column. The three before it are taken from the node's first index
    // row, which fits as long as all sets of a test are stored with the same description and date.
    ASSERT_EQ(tbAbbrev(*h, ix, 1, buffer, TB_ROW_BUFFER_SIZE), 0);
    const ColumnVector first[5] = {ix[0], ix[1], ix[2], ix[3], localdb::Str(name)};
    for (int i = 0; i < 8; ++i) key[i] = i < 5 ? first[i] : ColumnVector{};
    ASSERT_EQ(tbAbbrev(*h, key, 5, buffer, TB_ROW_BUFFER_SIZE), 0);
  }
  // Rewrites the rows of set `name` (id `objId`) with the whole list, as
  // an older level stored them.
  static void Lengthen(const char* name, uint64_t objId, const std::string& list) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ColumnVector row[15];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_NO_FATAL_FAILURE(FetchSetRow(t, name, &h, row, buffer));
      // The archive row and the index row are deleted and inserted again with the long list, while
      // the id row is updated in place. All three end up with the same text, as the verification
      // expects to find them.
      ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
      row[4] = localdb::Str(list.c_str());
      ASSERT_EQ(tbInsert(h, row), 0);
      ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
      ColumnVector ids[12] = {localdb::Int64(static_cast<uint32_t>(objId >> 32), static_cast<uint32_t>(objId))};
      ids[6] = localdb::Str(list.c_str());
      ASSERT_EQ(tbUpdate(h, ids, 6), 0);
      ColumnVector key[8];
      ASSERT_NO_FATAL_FAILURE(FetchIndexRow(t, name, &h, key, buffer));
      ASSERT_EQ(tbDelete(h, key, nullptr, 0), 0);
      key[5] = localdb::Str(list.c_str());
      ASSERT_EQ(tbInsert(h, key), 0);
    }));
  }
  // The stored list of set `name` in "Archive.Objects" and in the index.
  static std::pair<std::string, std::string> Lists(const char* name) {
    // Both lists are read in one transaction, so they belong to the same state of the set.
    std::pair<std::string, std::string> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ColumnVector row[15];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_NO_FATAL_FAILURE(FetchSetRow(t, name, &h, row, buffer));
      out.first = TextOf(row[4]);
      ColumnVector key[8];
      ASSERT_NO_FATAL_FAILURE(FetchIndexRow(t, name, &h, key, buffer));
      out.second = TextOf(key[5]);
    });
    return out;
  }
  static int Run(std::vector<const char*> words, std::string* console) {
    auto cmd = std::make_unique<admCmdDesc>();
    std::strcpy(cmd->adminName, "SERVER_CONSOLE");
    std::strcpy(cmd->commandName, "VERIFY BACKUPSET");
    // The command's tokens point into these strings, so they must live until the handler has
    // returned.
    std::vector<std::string> keep(words.begin(), words.end());
    for (size_t i = 0; i < keep.size(); ++i) cmd->tokens[i] = keep[i].data();
    // Reset before each run: a value other than -1 afterwards shows that a thread was really
    // started and joined.
    joined_ = -1;
    return RunHandler(cmd.get(), static_cast<int32_t>(keep.size()), static_cast<int32_t>(keep.size()),
                      imVerifyBackupSet, console);
  }
  static int joined_;
};
int Verification::joined_ = -1;

TEST_F(Verification, ListsStoredTooLongAreCutInEveryRowThatHoldsThem) {
  ObjectSetDesc* d = Insert(20);
  std::string longList(700, 'L');
  Lengthen("SET1", d->objId, longList);
  std::string console;
  // The wrong calls are told apart by code and message: no node given, a word too many, an unknown
  // node.
  EXPECT_EQ(Run({}, &console), RC_SYNTAX);
  EXPECT_NE(console.find("2022"), std::string::npos) << console;
  EXPECT_EQ(Run({"node5", "more"}, &console), RC_SYNTAX);
  EXPECT_NE(console.find("2023"), std::string::npos) << console;
  EXPECT_EQ(Run({"nosuch"}, &console), RC_NOTFOUND);
  EXPECT_NE(console.find("2143"), std::string::npos) << console;
  // The node is named in lower case and must still be found as "NODE5".
  ASSERT_EQ(Run({"node5"}, &console), RC_OK) << console;
  EXPECT_EQ(joined_, 0) << console;
  // The message counts sets and not rows: three rows were cut, but one set was fixed.
  EXPECT_NE(console.find("Found 1 backupsets, fixed 1."), std::string::npos) << console;
  Stored s = Read();
  EXPECT_EQ(s.archLl, longList.substr(0, 512));
  EXPECT_EQ(s.idsLl, longList.substr(0, 512));
  EXPECT_EQ(Lists("SET1").second, longList.substr(0, 512));
  ASSERT_EQ(Run({"empty"}, &console), RC_OK) << console;
  EXPECT_EQ(joined_, 0);
  EXPECT_NE(console.find("Found 0 backupsets, fixed 0."), std::string::npos) << console;
  Free(d);
}

// The repairs are committed every 48 sets: a failure at the 49th keeps the
// 48 before it.
TEST_F(Verification, AFailureKeepsTheRepairsCommittedBeforeIt) {
  std::string longList(600, 'L');
  // 49 is one more than a commit takes in, so the last set falls into a second transaction.
  for (int i = 1; i <= 49; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "S%02d", i);
    ObjectSetDesc* d = Descriptor({});
    std::snprintf(d->setName, sizeof d->setName, "%s", name);
    d->setNameLen = 3;
    // The ids run from 5/1 to 5/49 in halves, so a set's number is also the low half of its id.
    d->objId = 0x500000000ull + static_cast<uint64_t>(i);
    std::snprintf(d->description, sizeof d->description, "weekly");
    d->descriptionLen = 6;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imInsertObjset(t, d, 1, 0), 0); }));
    Lengthen(name, d->objId, longList);
    Free(d);
  }
  // A set that lost its id row fails its repair.
  unsigned char saved[TB_ROW_BUFFER_SIZE];
  ColumnVector ids47[12] = {localdb::Int64(5, 47)};
  auto drop = [&](uint32_t low, ColumnVector* row) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
      row[0] = localdb::Int64(5, low);
      // The deletion hands the row back, its bytes in `saved`. That lets the test put row 47 in
      // again later, provided `saved` is not used for another row before then.
      ASSERT_EQ(tbDelete(h, row, saved, sizeof saved), 0);
    }));
  };
  auto cutSets = [&] {
    int cut = 0;
    for (int i = 1; i <= 49; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "S%02d", i);
      auto lists = Lists(name);
      // Both rows of a set must hold the same text, cut or not. A difference would mean that half
      // a repair was committed.
      EXPECT_EQ(lists.first, lists.second) << name;
      if (lists.first.size() == 512) ++cut;
    }
    return cut;
  };
  std::string console;
  // The 47th fails before the first commit: nothing is kept.
  drop(47, ids47);
  // The handler only starts the thread and reports success for that; the failure shows in the
  // thread's own result.
  ASSERT_EQ(Run({"node5"}, &console), RC_OK) << console;
  EXPECT_NE(joined_, 0) << console;
  EXPECT_NE(console.find("Backupset verification for node(NODE5) failed"), std::string::npos) << console;
  // The 46 repairs before the failure were still uncommitted and are undone with it.
  EXPECT_EQ(cutSets(), 0);
  // The 49th fails after it: the 48 before it stay repaired.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
    // The key is set again and the rest of the row is as the deletion returned it. This must come
    // before the next drop, which overwrites `saved`.
    ids47[0] = localdb::Int64(5, 47);
    ASSERT_EQ(tbInsert(h, ids47), 0);
  }));
  ColumnVector ids49[12] = {};
  drop(49, ids49);
  ASSERT_EQ(Run({"node5"}, &console), RC_OK) << console;
  EXPECT_NE(joined_, 0) << console;
  // Set 47 is whole again and is cut with the others. The 48 were committed before the 49th was
  // tried, so its failure cannot undo them.
  EXPECT_EQ(cutSets(), 48);
}

// ---------------------------------------------------------------------------
// Generation
// ---------------------------------------------------------------------------

// The generation on the product's path: storage services, sequential
// storage and the bitfile layer started over the catalogue, the real
// backup-set writer and output stream on scratch volumes of the FILE class
// "FILECLASS" (16 KB volumes in the test's folder), the set read back by
// the sender; stored objects lie in a sequential pool of another FILE class.
class Generation : public ObjectSets {
 protected:
  // Small enough that a case with 40000 bytes of data needs at least three volumes, so the change
  // of volumes is tested too.
  static constexpr uint64_t kVolumeBytes = 16 * 1024;
  static constexpr int32_t kPool = 2;  // a sequential pool of the FILE class "POOLCLASS"

  void SetUp() override {
    ObjectSets::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(procInit(), 0);
    // The anchor is shared by the whole process and will point into this fixture, so the old value
    // is kept for TearDown.
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
    current = &log_;
    sdtest::NoLibrariesUp(&savedLibrary_);
    if (HasFatalFailure()) return;
    // Set only once the device layer is up, so that TearDown does not take down a layer that never
    // started.
    layerUp_ = true;
    realFileIO = PvrIORow(DEVTYPE_FILE);
    realFileGen = PvrGenRow(DEVTYPE_FILE);
    ASSERT_NE(realFileIO, nullptr);
    ASSERT_NE(realFileGen, nullptr);
    // The whole vector is copied and only the logged calls are replaced. The others go straight to
    // the real device, and the copies must live as long as they are installed.
    loggedIO_ = *realFileIO;
    loggedIO_.Open = LoggedOpen;
    loggedIO_.Write = LoggedWrite;
    loggedGen_ = *realFileGen;
    loggedGen_.DeleteVolume = LoggedDeleteVolume;
    PvrSetIORowForTest(DEVTYPE_FILE, &loggedIO_);
    PvrSetGenRowForTest(DEVTYPE_FILE, &loggedGen_);
    // Both classes put their volumes in the same folder, so only the class number tells a set's
    // volume from the pool's.
    ASSERT_NE(sdtest::DefineFileClass(7, "FILECLASS", dir_.path(), kVolumeBytes), nullptr);
    ASSERT_NE(sdtest::DefineFileClass(9, "POOLCLASS", dir_.path(), 1024 * 1024), nullptr);
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
      using namespace sstest;
      ASSERT_EQ(SeedClass(t, "FILECLASS", 7, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
      ASSERT_EQ(SeedClass(t, "POOLCLASS", 9, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
      ASSERT_EQ(SeedPool(t, Pool("SETPOOL", kPool, SS_STRATEGY_SEQ, 9)), 0);
    }));
    // The volume history table, which a new volume's in-use check reads, is
    // created where the catalogue's set-up has not created it already.
    dbtest::ConsoleDuring([] { InTransaction([](tmTxnDesc* t) { (void)icInstall(t); }); });
    std::string console = dbtest::ConsoleDuring([] {
      InTransaction([](tmTxnDesc* t) { ASSERT_EQ(bfInstall(t, sstest::InstallDate()), 0); });
    });
    if (HasFatalFailure()) return;
    // The storage services read the seeded classes and pools when they start, and the bitfile
    // layer stands on them. Hence this order, after the rows are committed, and the reverse in
    // TearDown.
    ASSERT_EQ(ssInit(0), 0);
    ASSERT_EQ(bfInit(), 0);
    {
      MutexHandle* m = as::Mutex();
      // The pool's descriptor in memory is shared with the storage services, so it is changed
      // under their mutex.
      pkAcquireMutex(m);
      ssPoolDesc* p = SsFindPool(kPool);
      if (p != nullptr) p->access = 0;
      pkReleaseMutex(m);
    }
    // The pool's volume of stored objects.
    const std::string volume = dir_.path() + "/V21.BFS";
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(SsInsertVolume(t, volume.c_str(), 21, kPool, SS_STRATEGY_SEQ, nullptr), 0);
      ASSERT_EQ(AsInsertVolId(t, 21, volume.c_str(), kPool, VOL_READWRITE, nullptr, 0), 0);
    }));
    // The volume is announced with the same name, number and pool as its rows, and only after
    // those have been committed.
    AsEndDefineVol(volume.c_str(), 21, kPool, nullptr, 0);
    icSetAddObjectSetVolumeFunc(AddVolume);
  }
  void TearDown() override {
    // What was registered is taken back before the layers go. `current` must be cleared and the
    // options anchor restored, because both point into this object, which is about to disappear.
    icSetAddObjectSetVolumeFunc(nullptr);
    if (layerUp_) pvrtest::DeviceLayerDown(&savedLibrary_);
    PvrSetIORowForTest(DEVTYPE_FILE, realFileIO);
    PvrSetGenRowForTest(DEVTYPE_FILE, realFileGen);
    bfTerm();
    ss::Term();
    current = nullptr;
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    ObjectSets::TearDown();
  }

  // Stores `data` as the bitfile of object `id` in the pool, committed.
  static void Store(uint64_t id, const std::vector<unsigned char>& data) {
    void* session = nullptr;
    ASSERT_EQ(bfBeginSession(6, &session), 0);
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    Source src{&data};
    int rc = bfCreate(session, t, id, data.size() + 1, data.size(), kNode, 1, "SETPOOL", 0, Source::Call, &src, 0);
    uint64_t largest = 0;
    // The object has to be ended before its transaction: only then is its data complete and fit to
    // be committed.
    if (rc == 0) rc = bfEndObject(session, &largest);
    if (rc == 0) {
      EXPECT_EQ(tmEnd(t), 0);
    } else {
      tmAbort(t);
    }
    bfEndSession(session);
    // Checked last, so that transaction and session are finished even when storing failed.
    ASSERT_EQ(rc, 0);
  }

  // Hides the base version in order to log just the run: a read-back afterwards opens the same
  // volumes but is not recorded. Only `opened` and the object count are reset here; a test that
  // generates twice clears `deleted` and `recorded` itself.
  int Generate(ObjectSetDesc* d, std::string* console) {
    log_.opened.clear();
    log_.objectVerbs = 0;
    log_.recording = true;
    int rc = ObjectSets::Generate(d, console);
    log_.recording = false;
    return rc;
  }

  static void MarkDeleting(int32_t node, int32_t fs) {
    InventoryAnchor* a = im::Anchor();
    // The file space becomes the new head of the list that the running generation consults.
    auto* pair = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
    *pair = imFsPair{node, fs, a->fsDeletionList};
    a->fsDeletionList = pair;
  }
  // A failed run: its volumes were written, then deleted with their files.
  void ExpectDiscarded(const std::string& console) {
    EXPECT_NE(console.find("3503E"), std::string::npos) << console;
    // Without this, two empty lists would satisfy the next check and a run that wrote nothing
    // would pass for one that cleaned up.
    EXPECT_FALSE(log_.opened.empty());
    EXPECT_EQ(log_.deleted, log_.opened);
    for (const std::string& v : log_.opened) EXPECT_FALSE(sdtest::Exists(v)) << v;
    EXPECT_FALSE(SetRecorded());
  }
  // The set written by the last run, read back from its volumes.
  std::vector<Rec> Written(std::map<uint64_t, std::vector<unsigned char>>* data = nullptr) {
    // Every volume the stream opened must have been recorded, in the same order, or the set could
    // not be read back whole.
    EXPECT_EQ(log_.recorded, log_.opened);
    return Records(ReadSet(log_.recorded), data);
  }

  DeviceLog log_;
  ServerOptions options_{};
  void* savedOptions_ = nullptr;
  pvr::LibraryVector savedLibrary_{};
  bool layerUp_ = false;
  PvrCallVectorIO loggedIO_{};
  PvrCallVectorGen loggedGen_{};
};

TEST_F(Generation, DirectoriesOnlyMakeASetOfHeaderFileSpacesAndDirectories) {
  PutVersion(0x300000001ull, 1, 1, "/a", "/x");
  PutVersion(0x300000002ull, 1, 1, "/b", "/y");
  PutVersion(0x300000003ull, 1, 1, "/c", "/old", 2);  // inactive
  PutVersion(0x300000004ull, 2, 1, "/d", "/z");
  std::string console;
  // A name that matches no file space is left out without failing the run; the header then lists
  // the two that were found.
  ASSERT_EQ(Generate(Descriptor({"/fs1", "/fs2", "/nosuch"}), &console), 0) << console;
  std::vector<Rec> all = Written();
  // One header, two file space records, three active directories and the closing index: seven
  // records. The inactive version is missing.
  ASSERT_EQ(all.size(), 1u + 2 + 3 + 1) << console;
  EXPECT_EQ(all[0].Code(), 0x1100u);
  EXPECT_EQ(all[0].Field(31), "/fs1,/fs2");
  // The header carries the id under which the set is recorded, so the volumes can be matched to
  // the catalogue.
  EXPECT_EQ(all[0].Eight(58), 0x100000777ull);
  for (int i : {1, 2}) {
    EXPECT_EQ(all[i].Byte(35), 8);
    EXPECT_EQ(all[i].Eight(75), 0u);
  }
  EXPECT_EQ(all[1].Field(26), "/fs1");
  EXPECT_EQ(all[2].Field(26), "/fs2");
  std::vector<uint64_t> ids;
  std::vector<uint64_t> sequence;
  for (const Rec& r : Objects(all)) {
    ids.push_back(r.Eight(83));
    sequence.push_back(r.Eight(75));
    EXPECT_EQ(r.Byte(35), 2);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{0x300000001ull, 0x300000002ull, 0x300000004ull}));
  // Two objects without stored data in a row differ by 2.
  EXPECT_EQ(sequence, (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(all.back().Code(), 0x1300u);
  EXPECT_FALSE(log_.recorded.empty());
  EXPECT_TRUE(log_.deleted.empty());
  EXPECT_TRUE(SetRecorded());
  for (const char* m : {"3500I", "3505I", "3501I"}) EXPECT_NE(console.find(m), std::string::npos) << m << console;
  std::string text = outtest::Unwrap(console);
  // The console breaks the volume's long name with a hyphen.
  auto squeezed = [](std::string t) {
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == ' ' || c == '-'; }), t.end());
    return t;
  };
  EXPECT_NE(squeezed(text).find(squeezed("Backup set SET1 for node NODE5 used volume " + log_.recorded.back() + ".")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("completed successfully - 3 objects written."), std::string::npos) << text;
  // Caught during the first object's write, when nothing had been counted yet.
  EXPECT_NE(log_.status.find("     0 objects written"), std::string::npos) << log_.status;

  // No Unicode file space to take: nothing is written.
  ObjectSetDesc* d = Descriptor({"/fs1"});
  std::snprintf(d->setName, sizeof d->setName, "SET2");
  // "/fs1" is no Unicode file space, so the code type leaves nothing to generate.
  d->codeType = IM_CODETYPE_UNICODE;
  EXPECT_EQ(Generate(d, &console), IM_NOT_FOUND);
  EXPECT_NE(console.find("3508E"), std::string::npos) << console;
}

TEST_F(Generation, OnlyUnicodeFileSpacesRaiseTheSetFlag) {
  std::string uni = AddUnicodeFs();
  PutVersion(0x300000001ull, 1, 1, "/a", "/x");
  PutVersion(0x300000002ull, 3, 1, "/w", "/y");
  ObjectSetDesc* d = Descriptor({"/fs1", uni});
  d->codeType = IM_CODETYPE_UNICODE;
  std::string console;
  ASSERT_EQ(Generate(d, &console), 0) << console;
  std::vector<Rec> all = Written();
  ASSERT_GE(all.size(), 3u);
  // Both file spaces were named, but only the Unicode one gets into the header, the file space
  // records and the objects.
  EXPECT_EQ(all[0].Field(31), uni);
  // The descriptor asked for flag 1. A set of Unicode file spaces raises it to 2, in the header
  // and in the catalogue row alike.
  EXPECT_EQ(all[0].Byte(82), 2);
  EXPECT_EQ(all[1].Field(26), uni);
  EXPECT_EQ(all[1].Two(118), 0x7000);
  std::vector<Rec> objects = Objects(all);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].Eight(83), 0x300000002ull);
  InTransaction([&](tmTxnDesc* t) {
    uint8_t flag = 0;
    ASSERT_EQ(imGetObjectSetAttrs(t, kNode, IM_BACKUPSET_FS_ID, 6, "SET1", 4, nullptr, nullptr, &flag), 0);
    EXPECT_EQ(flag, 2);
  });
}

TEST_F(Generation, AFileSpaceRegisteredForDeletionIsSkipped) {
  PutVersion(0x300000001ull, 1, 1, "/a", "/x");
  PutVersion(0x300000002ull, 2, 1, "/b", "/y");
  PutVersion(0x300000003ull, 2, 2, "/b", "/f");
  // The mark is set after the header has gone out, so the file space was still valid when the run
  // chose it. The scan has to notice the deletion itself, and neither the directory nor the file
  // of "/fs2" is taken.
  log_.onHeader = [] { MarkDeleting(kNode, 2); };
  std::string console;
  ASSERT_EQ(Generate(Descriptor({"/fs1", "/fs2"}), &console), 0) << console;
  std::vector<Rec> objects = Objects(Written());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].Eight(83), 0x300000001ull);
}

TEST_F(Generation, ADeltaFailsASetThatAllowsNoneAndItsVolumesAreDeleted) {
  const uint64_t base = 0x300000010ull;
  PutVersion(base, 1, 2, "/d", "/base", 1, 1);
  PutVersion(0x300000011ull, 1, 2, "/d", "/delta", 1, 1, base);
  std::string console;
  // The 0 is the set flag of a set without deltas; meeting a group of type 1 ends the run with an
  // error.
  EXPECT_EQ(Generate(Descriptor({"/fs1"}, 0), &console), IM_INTERNAL);
  ExpectDiscarded(console);
  // Volumes are recorded when the set is, at the end, and this run never got that far.
  EXPECT_TRUE(log_.recorded.empty());

  // A set that allows deltas takes the delta and its base.
  ObjectSetDesc* d = Descriptor({"/fs1"}, 1);
  // Holds the failed run's volumes; emptied so that the check at the end speaks of the second run
  // alone.
  log_.deleted.clear();
  ASSERT_EQ(Generate(d, &console), 0) << console;
  std::vector<Rec> objects = Objects(Written());
  std::map<uint64_t, int> types;
  for (const Rec& r : objects) types[r.Eight(83)] = r.Byte(35);
  EXPECT_EQ(types, (std::map<uint64_t, int>{{base, 10}, {0x300000011ull, 9}}));
  EXPECT_TRUE(log_.deleted.empty());
}

TEST_F(Generation, AGroupLeaderMetTwiceIsWrittenOnce) {
  const uint64_t leader = 0x300000020ull, member = 0x300000021ull;
  PutVersion(leader, 1, 2, "/g", "/leader", 1, 2);
  PutVersion(member, 1, 2, "/g", "/member", 1, 2, leader);
  // The leader can be met twice, by its own version row and through the group rows, where it also
  // stands as a member.
  PutGroupRow(1, leader, leader);
  PutGroupRow(1, leader, member);
  std::string console;
  ASSERT_EQ(Generate(Descriptor({"/fs1"}), &console), 0) << console;
  std::map<uint64_t, int> written;
  // Counts instead of collecting ids, since a leader written twice would be lost in a set.
  for (const Rec& r : Objects(Written())) ++written[r.Eight(83)];
  EXPECT_EQ(written, (std::map<uint64_t, int>{{leader, 1}, {member, 1}})) << console;
}

// A file with stored data: the writer reads it from its pool's volume and
// the set carries it whole after the object's verb; the file without data
// beside it has its verb alone.
TEST_F(Generation, StoredDataIsReadFromItsVolumeIntoTheSet) {
  const uint64_t withData = 0x300000030ull, without = 0x300000031ull;
  PutVersion(withData, 1, 2, "/f", "/data");
  PutVersion(without, 1, 2, "/f", "/empty");
  std::vector<unsigned char> stored(40000);
  // The values repeat only every 256 bytes, so a piece that is lost, doubled or out of place is
  // very likely to show.
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<unsigned char>(i * 7 + 1);
  Store(withData, stored);
  if (HasFatalFailure()) return;
  std::string console;
  ASSERT_EQ(Generate(Descriptor({"/fs1"}), &console), 0) << console;
  std::map<uint64_t, std::vector<unsigned char>> data;
  std::vector<uint64_t> ids;
  for (const Rec& r : Objects(Written(&data))) ids.push_back(r.Eight(83));
  EXPECT_EQ(ids, (std::vector<uint64_t>{withData, without})) << console;
  // The file without data must have no entry; that its end verb says so is checked in Records.
  ASSERT_EQ(data.size(), 1u) << console;
  // Compared as a truth value, so that a failure prints the size and not 40000 bytes.
  EXPECT_TRUE(data[withData] == stored) << data[withData].size();
  EXPECT_NE(console.find("completed successfully - 2 objects written."), std::string::npos) << console;
}

// A group leader with stored data goes into the set with its data, as its
// member does: a restore from the set gets both whole.
TEST_F(Generation, AGroupLeaderCarriesItsStoredData) {
  const uint64_t leader = 0x300000040ull, member = 0x300000041ull;
  PutVersion(leader, 1, 2, "/g", "/leader", 1, 2);
  PutVersion(member, 1, 2, "/g", "/member", 1, 2, leader);
  PutGroupRow(1, leader, leader);
  PutGroupRow(1, leader, member);
  // Length and pattern differ between the two, so data attached to the wrong object would be
  // noticed.
  std::vector<unsigned char> leaderData(30000), memberData(5000);
  for (size_t i = 0; i < leaderData.size(); ++i) leaderData[i] = static_cast<unsigned char>(i * 11 + 3);
  for (size_t i = 0; i < memberData.size(); ++i) memberData[i] = static_cast<unsigned char>(i * 5 + 9);
  Store(leader, leaderData);
  Store(member, memberData);
  if (HasFatalFailure()) return;
  std::string console;
  ASSERT_EQ(Generate(Descriptor({"/fs1"}), &console), 0) << console;
  std::map<uint64_t, std::vector<unsigned char>> data;
  std::map<uint64_t, int> written;
  for (const Rec& r : Objects(Written(&data))) ++written[r.Eight(83)];
  EXPECT_EQ(written, (std::map<uint64_t, int>{{leader, 1}, {member, 1}})) << console;
  EXPECT_TRUE(data[leader] == leaderData) << data[leader].size();
  EXPECT_TRUE(data[member] == memberData) << data[member].size();
}

TEST_F(Generation, ACancelEndsTheScanAtTheNextMultipleOf64AndKeepsNothing) {
  for (uint32_t i = 0; i < 100; ++i) {
    // Counting from 1000 keeps all names the same length, so their order as text is also their
    // order as numbers.
    std::string hl = "/dir" + std::to_string(1000 + i);
    PutVersion(0x400000000ull + i, 1, 1, hl.c_str(), "/");
  }
  // The scan looks for a cancel only at each multiple of 64 objects. Cancelled at 10, it goes on
  // to 64; the 100 directories make sure that it stops there and does not simply run out.
  log_.cancelAfterObjects = 10;
  std::string console;
  EXPECT_EQ(Generate(Descriptor({"/fs1"}), &console), IM_OBJSET_CANCELLED);
  EXPECT_EQ(log_.objectVerbs, 64);
  ExpectDiscarded(console);
}

TEST_F(Generation, AFailedFinalCommitDiscardsTheSetAndItsVolumes) {
  PutVersion(0x300000001ull, 1, 1, "/a", "/x");
  // All the writing succeeds here and the no vote comes at the very end, when the volumes are
  // already entered in the transaction.
  log_.voteNoAtCommit = 1;
  std::string console;
  EXPECT_EQ(Generate(Descriptor({"/fs1"}), &console), IM_INTERNAL);
  ExpectDiscarded(console);
  EXPECT_EQ(log_.recorded, log_.opened);  // recorded in the transaction that failed

  // A stream that wrote no volume (its device class is not defined): the
  // set cannot be kept either.
  log_.voteNoAtCommit = 0;
  // Both lists still name the first run's volumes and would spoil the checks for emptiness below.
  log_.recorded.clear();
  log_.deleted.clear();
  ObjectSetDesc* d = Descriptor({"/fs1"});
  std::snprintf(d->devClass, sizeof d->devClass, "NOCLASS");
  EXPECT_EQ(Generate(d, &console), IM_INTERNAL);
  EXPECT_NE(console.find("3503E"), std::string::npos) << console;
  EXPECT_TRUE(log_.opened.empty());
  EXPECT_TRUE(log_.recorded.empty());
  EXPECT_FALSE(SetRecorded());
}

// Without a stream to write on (its device class is not defined) the run
// ends with nothing recorded.
TEST_F(Generation, WithoutTheStreamTheRunEndsWithNothingRecorded) {
  PutVersion(0x300000001ull, 1, 1, "/a", "/x");
  ObjectSetDesc* d = Descriptor({"/fs1"});
  std::snprintf(d->devClass, sizeof d->devClass, "NOCLASS");
  std::string console;
  EXPECT_EQ(Generate(d, &console), IM_INTERNAL);
  // Two messages are expected, one for the stream that could not be had and one for the set that
  // failed as a result.
  EXPECT_NE(console.find("3509E"), std::string::npos) << console;
  EXPECT_NE(console.find("3503E"), std::string::npos) << console;
  EXPECT_TRUE(log_.opened.empty());
  EXPECT_FALSE(SetRecorded());
}

}  // namespace
