// The list of this server's objects on another server: answers grouped by
// volume under object 1, whatever order the target gives them in, and each
// volume handed out with its totals and a suspect flag when its objects do
// not agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/sv_int.h"
#include "contract/sm_outbound.h"

namespace {

// One row describes one object as the target would report it. The tests fill rows by position, so
// the field order matters, and the class stays last because its default lets most rows leave it
// out.
struct Obj {
  std::string hl;
  int number;       // the object number of the low-level name
  uint64_t id;
  // Ties the objects of a volume together: rows of one volume carry object 1's id here, even in
  // the V3 case, where object 1 itself (id 31) is absent.
  uint64_t firstId;
  uint64_t count;   // what object 1 records
  uint64_t size;
  int marked;
  std::string cls = "VVCLASS";
};

sv::ArchAnswer Answer(const Obj& o) {
  sv::ArchAnswer a;
  // Clears the whole answer first, so fields not set below are zero instead of stack leftovers.
  std::memset(&a, 0, sizeof a);
  a.objId = o.id;
  a.fsId = 7;
  a.objType = 2;
  std::snprintf(a.hl, sizeof a.hl, "%s", o.hl.c_str());
  // Number 11 gives "BFS.OBJ.11", which begins with the whole of object 1's name "BFS.OBJ.1"; the
  // V5 case depends on that.
  std::snprintf(a.ll, sizeof a.ll, "BFS.OBJ.%d", o.number);
  unsigned char ins[7], del[7];
  sv::NetNow(ins);
  sv::NetMax(del);
  a.infoLength = sv::LayInfo(a.info, o.size, o.firstId, o.count, o.cls.c_str(), ins, del, o.marked);
  return a;
}

struct Volume {
  std::string name;
  uint64_t objects;
  uint64_t size;
  int suspect;
};

// Every volume handed out for `selector`, in order.
std::vector<Volume> HandOutAll(const std::vector<Obj>& objects, int selector, const char* classPattern = nullptr) {
  SmServObjLists lists{};
  for (const Obj& o : objects) {
    sv::ArchAnswer a = Answer(o);
    // EXPECT, not ASSERT, because gtest's fatal checks can only return from a void function.
    EXPECT_EQ(sv::AddToObjList(&lists.todo, &a), 0);
  }
  // Set after filling, as an empty list has no first entry to start from. FindVolume in the last
  // test is used without this step.
  lists.todo.cursor = lists.todo.first;
  std::vector<Volume> out;
  for (;;) {
    // A fresh record each round keeps the previous volume's results out of the next request.
    SmServVolRecord r{};
    r.selector = selector;
    r.classPattern = classPattern;
    // The lookup result goes straight into HandOut, whose nonzero code ends the loop. A real
    // failure ends it too and then shows up as a wrong number of volumes in the caller.
    if (sv::HandOut(&lists, sv::GetNextVolume(&lists, &r), &r) != 0) break;
    EXPECT_STREQ(r.prefix, "ORVA");
    EXPECT_STREQ(r.useCode, "BFS");
    EXPECT_NE(sv::FindVolToken(&lists.done, r.objId), nullptr);
    out.push_back({r.volumeName, r.objects, r.size, r.suspect});
  }
  sv::FreeObjList(&lists.todo);
  sv::FreeObjList(&lists.done);
  return out;
}

TEST(VirtualVolumeList, VolumesAreGroupedUnderObjectOneAndCheckedWhenHandedOut) {
  struct Case {
    const char* what;
    std::vector<Obj> objects;
    int selector;
    std::vector<Volume> expected;
  };
  // In the first case V1 adds up 30 + 10 + 20 = 60 over three objects, matching the 3 that object
  // 1 records, so it is not suspect. V1 precedes V2 because one of its objects arrived first. In
  // V5, objects 11 and 21 record 9, so taking either for object 1 would make the volume suspect.
  const std::vector<Case> cases = {
      {"object 3 before object 1; the other volume stays apart",
       {{"ORVA/V1", 3, 13, 11, 0, 30, 0},
        {"ORVA/V2", 1, 21, 21, 1, 5, 0},
        {"ORVA/V1", 1, 11, 11, 3, 10, 0},
        {"ORVA/V1", 2, 12, 11, 0, 20, 0}},
       0,
       {{"V1", 3, 60, 0}, {"V2", 1, 5, 0}}},
      {"object 1 missing: suspect, with the objects counted",
       {{"ORVA/V3", 2, 32, 31, 0, 1, 0}, {"ORVA/V3", 3, 33, 31, 0, 1, 0}},
       0,
       {{"V3", 2, 2, 1}}},
      {"object 1 records 5 objects, 4 are there",
       {{"ORVA/V4", 1, 41, 41, 5, 1, 0},
        {"ORVA/V4", 2, 42, 41, 0, 1, 0},
        {"ORVA/V4", 3, 43, 41, 0, 1, 0},
        {"ORVA/V4", 4, 44, 41, 0, 1, 0}},
       0,
       {{"V4", 4, 4, 1}}},
      {"objects 11 and 21 are not object 1",
       {{"ORVA/V5", 11, 511, 51, 9, 1, 0}, {"ORVA/V5", 1, 51, 51, 3, 1, 0}, {"ORVA/V5", 21, 521, 51, 9, 1, 0}},
       0,
       {{"V5", 3, 3, 0}}},
      {"two generations of one name: the unmarked one",
       {{"ORVA/V6", 1, 61, 61, 1, 1, 1}, {"ORVA/V6", 1, 62, 62, 1, 2, 0}},
       0,
       {{"V6", 1, 2, 0}}},
      {"two generations of one name: the marked one",
       {{"ORVA/V6", 1, 61, 61, 1, 1, 1}, {"ORVA/V6", 1, 62, 62, 1, 2, 0}},
       1,
       {{"V6", 1, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Volume> got = HandOutAll(c.objects, c.selector);
    // Must be fatal, since the loop below indexes the expected volumes by the position in the
    // result.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.expected[i].name);
      EXPECT_EQ(got[i].objects, c.expected[i].objects);
      EXPECT_EQ(got[i].size, c.expected[i].size);
      EXPECT_EQ(got[i].suspect, c.expected[i].suspect);
    }
  }
}

TEST(VirtualVolumeList, AClassPatternAndAVolumePatternSelect) {
  std::vector<Obj> objects = {{"ORVA/A1", 1, 1, 1, 1, 1, 0, "DBCLASS"}, {"ORVA/B1", 1, 2, 2, 1, 1, 0, "POOLCLASS"}};
  std::vector<Volume> pools = HandOutAll(objects, 0, "POOL*");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].name, "B1");

  SmServObjLists lists{};
  for (const Obj& o : objects) {
    sv::ArchAnswer a = Answer(o);
    ASSERT_EQ(sv::AddToObjList(&lists.todo, &a), 0);
  }
  SmServVolRecord r{};
  r.volPattern = "A?";
  ASSERT_EQ(sv::HandOut(&lists, sv::FindVolume(&lists, &r), &r), 0);
  EXPECT_STREQ(r.volumeName, "A1");
  EXPECT_STREQ(r.className, "DBCLASS");
  // Clears the old pattern and results. "A*" would also match A1, so the 4 shows that the volume
  // is gone, not that the pattern missed it.
  r = SmServVolRecord{};
  r.volPattern = "A*";
  EXPECT_EQ(sv::HandOut(&lists, sv::FindVolume(&lists, &r), &r), 4) << "handed out once";
  sv::FreeObjList(&lists.todo);
  sv::FreeObjList(&lists.done);
}

}  // namespace
