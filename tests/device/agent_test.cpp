// I/O agents: the hand-over of requests to a mount point's thread, one
// request at a time per mount point and in parallel across mount points,
// the empty slots, the OPEN code 173, the end of an agent while a request
// runs, and volumes of the test device type that outlive their mount.
#include <chrono>
#include <fstream>
#include <iterator>

#include "device/pvr_int.h"
#include "tests/device/device_test_support.h"

namespace {

using pvrtest::DefineTest;

struct Io {
  const char* name = nullptr;
  void* buffer = nullptr;
  int numBytes = 0;
  int moved = 0;
  int twoSided = -1;
};

int Request(PvrAgent* agent, pvrMountDesc* mp, int op, Io* io) {
  return PvrRunAgentRequest(
      agent, op, mp,
      [](PvrAgentRequest* r, void* c) {
        auto* io = static_cast<Io*>(c);
        if (io->name != nullptr) {
          std::snprintf(r->volName, sizeof r->volName, "%s", io->name);
          r->volNameLen = static_cast<int32_t>(std::strlen(io->name));
          r->whichSide = 0;
        }
        r->buffer = io->buffer;
        r->numBytes = io->numBytes;
      },
      [](const PvrAgentRequest* r, void* c) {
        auto* io = static_cast<Io*>(c);
        io->moved = r->bytesMoved;
        io->twoSided = r->twoSided;
      },
      io);
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    ASSERT_NE(DefineTest(1, "AG", "LIB1", 8), nullptr);
  }
  void TearDown() override {
    device_.Release();
    for (Slot& s : slots_) {
      if (s.agent != nullptr) {
        Io io;
        EXPECT_EQ(Request(s.agent, s.mp, AGENT_DISMOUNT, &io), 0);
        PvrDestroyAgent(s.agent);
      }
      pvrReleaseMountPoint(1, s.mp);
    }
    PvrDestroyDevClasses();
  }
  struct Slot {
    pvrMountDesc* mp;
    PvrAgent* agent;
  };
  // A mount point with an agent and the volume open on it.
  Slot& Open(const char* volume) {
    Slot s{nullptr, nullptr};
    EXPECT_EQ(pvrAcquireMountPoint(1, 1, MPUSE_BITFILE, &s.mp, nullptr), 0);
    EXPECT_EQ(PvrCreateAgent(testdev::kRow, &s.agent), 0);
    Io io;
    io.name = volume;
    EXPECT_EQ(Request(s.agent, s.mp, AGENT_OPEN, &io), 0);
    slots_.push_back(s);
    return slots_.back();
  }

  outtest::OutputService messages_{pvrtest::LayerMessages()};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
  std::vector<Slot> slots_;
};

TEST_F(Agent, CallersOfOneMountPointInTurn) {
  Slot s = Open("VOLA");
  device_.Hold(AGENT_WRITE);
  char data[64] = "abc";
  auto write = [&] {
    Io io;
    io.buffer = data;
    io.numBytes = 10;
    EXPECT_EQ(Request(s.agent, s.mp, AGENT_WRITE, &io), 0);
    EXPECT_EQ(io.moved, 10);
  };
  std::thread first(write), second(write);
  ASSERT_TRUE(outtest::PollUntil([&] { return device_.Started(AGENT_WRITE) == 1; }));
  EXPECT_FALSE(outtest::PollUntil([&] { return device_.Started(AGENT_WRITE) > 1; }, 200));
  device_.Release();
  first.join();
  second.join();
  EXPECT_EQ(device_.Started(AGENT_WRITE), 2);
  EXPECT_EQ(device_.MostAtOnce(AGENT_WRITE), 1);
}

TEST_F(Agent, TwoMountPointsInParallel) {
  Slot a = Open("VOLA");
  Slot b = Open("VOLB");
  device_.Hold(AGENT_READ);
  char buffer[2][16];
  auto read = [&](Slot s, char* into) {
    Io io;
    io.buffer = into;
    io.numBytes = 16;
    EXPECT_EQ(Request(s.agent, s.mp, AGENT_READ, &io), 0);
  };
  std::thread first(read, a, buffer[0]), second(read, b, buffer[1]);
  EXPECT_TRUE(outtest::PollUntil([&] { return device_.Started(AGENT_READ) == 2; }));
  device_.Release();
  first.join();
  second.join();
  EXPECT_EQ(device_.MostAtOnce(AGENT_READ), 2);
}

TEST_F(Agent, EmptySlotsAndOpenCodes) {
  Slot s = Open("VOLC");
  Io io;
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_PREPARECLOSE, &io), 0);
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_FORCEEOD, &io), 0);
  EXPECT_EQ(Request(s.agent, s.mp, 16, &io), 21);
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_ACCESSSIDE, &io), 21);  // filled, but the volume is one-sided

  // A row without ACCESSSIDE.
  static const PvrCallVectorIO kOpenOnly = [] {
    PvrCallVectorIO v{};
    v.Open = [](pvrMountDesc*, const char*, int, int, int, int, int, int, int* twoSided, HiLo64*, char*, int*,
                const char*, int, int) {
      *twoSided = 0;
      return 173;
    };
    return v;
  }();
  const PvrCallVectorIO* before = PvrSetIORowForTest(1, &kOpenOnly);
  PvrAgent* agent = nullptr;
  ASSERT_EQ(PvrCreateAgent(1, &agent), 0);
  Io open;
  open.name = "X";
  EXPECT_EQ(Request(agent, s.mp, AGENT_OPEN, &open), 4);  // 173 is reported as 4
  EXPECT_EQ(open.twoSided, 0);
  EXPECT_EQ(Request(agent, s.mp, AGENT_ACCESSSIDE, &io), 21);
  EXPECT_EQ(Request(agent, s.mp, AGENT_WRITE, &io), 21);
  PvrDestroyAgent(agent);
  PvrSetIORowForTest(1, before);
  // A device type outside the table.
  ASSERT_EQ(PvrCreateAgent(40, &agent), 0);
  EXPECT_EQ(Request(agent, s.mp, AGENT_FLUSH, &io), 21);
  PvrDestroyAgent(agent);
}

TEST_F(Agent, InjectedFaultsPassThrough) {
  Slot s = Open("VOLF");
  device_.InjectFault(AGENT_FLUSH, 1, 77, false);
  Io io;
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_FLUSH, &io), 0);
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_FLUSH, &io), 77);
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_FLUSH, &io), 0);
  EXPECT_EQ(device_.FaultsInjected(), 1);
  device_.InjectFault(AGENT_OPEN, 0, 173, true);
  PvrAgent* agent = nullptr;
  ASSERT_EQ(PvrCreateAgent(testdev::kRow, &agent), 0);
  Io open;
  open.name = "VOLG";
  EXPECT_EQ(Request(agent, s.mp, AGENT_OPEN, &open), 4);
  PvrDestroyAgent(agent);
}

TEST_F(Agent, DestroyWaitsForTheRequestInProgress) {
  Slot& s = Open("VOLD");
  device_.Hold(AGENT_FLUSH);
  std::thread flusher([&] {
    Io io;
    EXPECT_EQ(Request(s.agent, s.mp, AGENT_FLUSH, &io), 0);
  });
  ASSERT_TRUE(outtest::PollUntil([&] { return device_.Started(AGENT_FLUSH) == 1; }));
  std::atomic<bool> destroyed{false};
  PvrAgent* agent = s.agent;
  s.agent = nullptr;
  std::thread destroyer([&] {
    PvrDestroyAgent(agent);
    destroyed = true;
  });
  EXPECT_FALSE(outtest::PollUntil([&] { return destroyed.load(); }, 200));
  device_.Release();
  flusher.join();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  // The volume stays on its mount point; a new agent dismounts it.
  EXPECT_EQ(PvrCreateAgent(testdev::kRow, &s.agent), 0);
}

TEST_F(Agent, VolumesKeepTheirDataAndMeetTheirCapacity) {
  device_.SetCapacity(100);
  Slot s = Open("VOLE");
  char data[80];
  std::memset(data, 'x', sizeof data);
  Io io;
  io.buffer = data;
  io.numBytes = 80;
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_WRITE, &io), 0);
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_WRITE, &io), testdev::kEndOfVolume);
  EXPECT_EQ(io.moved, 20);
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_DISMOUNT, &io), 0);

  // Mounted again: the data are there and the append position follows them.
  Slot t = Open("VOLE");
  char back[200] = {};
  Io read;
  read.buffer = back;
  read.numBytes = 200;
  EXPECT_EQ(Request(t.agent, t.mp, AGENT_READ, &read), 0);
  EXPECT_EQ(read.moved, 100);
  struct Seek {
    int length = 0;
    uint64_t wasted = 0;
  } seek;
  int rc = PvrRunAgentRequest(
      t.agent, AGENT_QUERYWASTE, t.mp,
      [](PvrAgentRequest* r, void*) {
        std::memset(r->position, 0, sizeof r->position);
        r->position[7] = 40;  // data after offset 40 are wasted
        r->positionLen = 8;
      },
      [](const PvrAgentRequest* r, void* c) {
        static_cast<Seek*>(c)->wasted = r->amtWasted.lo;
      },
      &seek);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seek.wasted, 60u);
}

TEST_F(Agent, TwoSidedVolumesKeepEachSideInItsOwnFile) {
  device_.SetTwoSided(true);
  Slot s = Open("VOLT");
  char a[3] = {'a', 'a', 'a'}, b[2] = {'b', 'b'};
  Io io;
  io.buffer = a;
  io.numBytes = 3;
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_WRITE, &io), 0);
  int rc = PvrRunAgentRequest(
      s.agent, AGENT_ACCESSSIDE, s.mp, [](PvrAgentRequest* r, void*) { r->whichSide = 1; }, nullptr, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(s.mp->side, 1);
  io.buffer = b;
  io.numBytes = 2;
  EXPECT_EQ(Request(s.agent, s.mp, AGENT_WRITE, &io), 0);
  std::ifstream sideA(device_.VolumePath("VOLT", 1)), sideB(device_.VolumePath("VOLT", 2));
  std::string textA((std::istreambuf_iterator<char>(sideA)), {}), textB((std::istreambuf_iterator<char>(sideB)), {});
  EXPECT_EQ(textA, "aaa");
  EXPECT_EQ(textB, "bb");
}

// The requests of a transfer follow each other closely, and the caller and
// the agent look for each other before they sleep: several callers of one
// mount point, requests that end at once, and requests that take longer
// than the look (a caller then sleeps until one is quick again). Each
// request runs alone on its agent, and each caller gets its own request's
// results, in every mix.
struct Echo {
  static std::atomic<int> running, mostAtOnce, calls;
  static int Write(pvrMountDesc*, const void* buffer, int numBytes, int* moved) {
    int now = ++running;
    for (int seen = mostAtOnce.load(); now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
    }
    // Every seventh request takes longer than a caller looks for its end.
    if (++calls % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The answer is the caller's own: the first byte of its buffer.
    *moved = numBytes + static_cast<const unsigned char*>(buffer)[0];
    --running;
    return numBytes % 5 == 0 ? 60 + numBytes % 7 : 0;
  }
};
std::atomic<int> Echo::running{0}, Echo::mostAtOnce{0}, Echo::calls{0};

TEST_F(Agent, CloseRequestsOfSeveralCallersKeepTheirOwnResults) {
  Slot s = Open("VOLE");
  Echo::running = 0;
  Echo::mostAtOnce = 0;
  Echo::calls = 0;
  static const PvrCallVectorIO kEcho = [] {
    PvrCallVectorIO v{};
    v.Write = Echo::Write;
    return v;
  }();
  const PvrCallVectorIO* before = PvrSetIORowForTest(1, &kEcho);
  PvrAgent* agent = nullptr;
  ASSERT_EQ(PvrCreateAgent(1, &agent), 0);
  std::atomic<int> wrong{0};
  auto caller = [&](unsigned char id) {
    unsigned char data[1] = {id};
    for (int i = 1; i <= 300; ++i) {
      Io io;
      io.buffer = data;
      io.numBytes = i;
      const int rc = Request(agent, s.mp, AGENT_WRITE, &io);
      if (rc != (i % 5 == 0 ? 60 + i % 7 : 0) || io.moved != i + id) ++wrong;
      // A pause now and then, as between the objects of a transfer.
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  std::vector<std::thread> callers;
  for (unsigned char id = 1; id <= 4; ++id) callers.emplace_back(caller, id);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Echo::calls.load(), 1200);
  EXPECT_EQ(Echo::mostAtOnce.load(), 1);
  // One caller alone, then the agent's end: nothing waits for a request
  // that never comes.
  caller(9);
  EXPECT_EQ(wrong.load(), 0);
  PvrDestroyAgent(agent);
  PvrSetIORowForTest(1, before);
}

}  // namespace
