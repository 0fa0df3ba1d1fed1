// Tests of the in-memory connection (exportimport/memory_ipc.cpp) between
// an import side on a thread of its own and a session side on the
// connection's session thread, here running a small entry of the test in
// place of the session: transfers larger than a buffer, reads in other
// pieces than the writes, the let-go rules and a close by a third thread
// that wakes both sides.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "kernel/pk.h"
#include "tests/exportimport/ex_test_support.h"
#include "tests/support/kernel_services.h"

namespace {

// What the session side's entry does, set by each test before the
// connection starts; it gets the session side's endpoint.
std::function<void(void*)> g_sessionBody;
std::atomic<bool> g_sessionEnded{false};

int SessionEntry(void* endpoint) {
  if (g_sessionBody) g_sessionBody(endpoint);
  xiEndSessionSide(endpoint);
  g_sessionEnded.store(true);
  return 0;
}

using zoztest::PollUntil;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

class MemoryIpc : public extest::ExFixture {
 protected:
  void SetUp() override {
    ExFixture::SetUp();
    g_sessionEnded.store(false);
  }
  void TearDown() override {
    EXPECT_TRUE(PollUntil([] { return g_sessionEnded.load(); }));
    // Both sides have let go: the connection's record is gone, once.
    EXPECT_TRUE(PollUntil([] { return extest::LiveBlocksOf("exportimport/memory_ipc.cpp") == 0; }));
    g_sessionBody = nullptr;
    ExFixture::TearDown();
  }
};

// 200,000 bytes each way: the sender blocks on the full 64 KB buffer until
// the reader drains it, and reads of 4 bytes and then the rest, in other
// pieces than the writes, deliver the bytes in order.
TEST_F(MemoryIpc, LargeTransfersArriveInOrderWhateverThePieces) {
  const std::string data = Pattern(200000);
  g_sessionBody = [](void* e) {
    std::string in(200000, '\0');
    ASSERT_EQ(xiRecv(e, in.data(), 4), 0);
    ASSERT_EQ(xiRecv(e, in.data() + 4, 99996), 0);
    ASSERT_EQ(xiRecv(e, in.data() + 100000, 100000), 0);
    // Echo it back in pieces of 70,000, 30,000 and 100,000.
    ASSERT_EQ(xiSend(e, in.data(), 70000), 0);
    ASSERT_EQ(xiSend(e, in.data() + 70000, 30000), 0);
    ASSERT_EQ(xiSend(e, in.data() + 100000, 100000), 0);
    ASSERT_EQ(xiFlush(e), 0);
    char end;
    EXPECT_EQ(xiRecv(e, &end, 1), -1);  // the import side lets go
  };
  std::string back(data.size(), '\0');
  std::thread import([&] {
    void* e = xiInitSessionWith("ADMIN1", SessionEntry);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(xiQryMethod(e), "Memory IPC");
    ASSERT_EQ(xiSend(e, data.data(), static_cast<int32_t>(data.size())), 0);
    ASSERT_EQ(xiRecv(e, back.data(), 4), 0);
    ASSERT_EQ(xiRecv(e, back.data() + 4, static_cast<int32_t>(data.size() - 4)), 0);
    EXPECT_EQ(xiSend(e, data.data(), 0), 0);
    xiAbort(e);
  });
  import.join();
  EXPECT_EQ(back, data);
}

// The import side lets go while the session side waits for data: the
// session side's read returns -1, its own let-go frees the record (once).
// And the other way round: the session side ends first, the import side's
// transfers fail with -1 and never report bytes that did not move.
TEST_F(MemoryIpc, EitherSideLettingGoFailsTheOthersTransfers) {
  for (int sessionFirst = 0; sessionFirst < 2; sessionFirst++) {
    SCOPED_TRACE(sessionFirst ? "session side first" : "import side first");
    g_sessionEnded.store(false);
    std::atomic<int> sessionResult{99};
    std::atomic<bool> sessionWaiting{false};
    g_sessionBody = [&, sessionFirst](void* e) {
      if (sessionFirst) {
        xiAbort(e);  // the session layer gives the connection up
        return;
      }
      sessionWaiting.store(true);
      char buffer[16];
      sessionResult.store(xiRecv(e, buffer, sizeof(buffer)));
    };
    std::thread import([&] {
      void* e = xiInitSessionWith("ADMIN1", SessionEntry);
      ASSERT_NE(e, nullptr);
      if (!sessionFirst) {
        ASSERT_TRUE(PollUntil([&] { return sessionWaiting.load(); }));
        EXPECT_EQ(xiSend(e, "abc", 3), 0);  // three of the sixteen bytes
        xiAbort(e);
        return;
      }
      ASSERT_TRUE(PollUntil([&] { return g_sessionEnded.load(); }));
      char buffer[8];
      EXPECT_EQ(xiRecv(e, buffer, sizeof(buffer)), -1);
      EXPECT_EQ(xiSend(e, "abc", 3), -1);
      xiAbort(e);
    });
    import.join();
    ASSERT_TRUE(PollUntil([] { return g_sessionEnded.load(); }));
    if (!sessionFirst) {
      EXPECT_EQ(sessionResult.load(), -1);
    }
  }
}

// A third thread closes the connection: a sender blocked on a full buffer
// and a reader blocked on an empty one both wake with -1, on either side.
TEST_F(MemoryIpc, AThirdThreadClosingWakesBothSides) {
  enum Blocked { kSending, kReceiving };
  for (Blocked blocked : {kSending, kReceiving}) {
    SCOPED_TRACE(blocked == kSending ? "both sending" : "both receiving");
    g_sessionEnded.store(false);
    std::atomic<int> sessionResult{99}, importResult{99};
    std::atomic<void*> importEnd{nullptr};
    const std::string big = Pattern(70000);
    g_sessionBody = [&](void* e) {
      std::string in(16, '\0');
      sessionResult.store(blocked == kSending ? xiSend(e, big.data(), 70000) : xiRecv(e, in.data(), 16));
    };
    std::thread import([&] {
      void* e = xiInitSessionWith("ADMIN1", SessionEntry);
      ASSERT_NE(e, nullptr);
      importEnd.store(e);
      std::string in(16, '\0');
      importResult.store(blocked == kSending ? xiSend(e, big.data(), 70000) : xiRecv(e, in.data(), 16));
      xiAbort(e);
    });
    ASSERT_TRUE(PollUntil([&] { return importEnd.load() != nullptr; }));
    // Both are blocked: both calls are under way, and neither can end
    // while nobody reads or writes the other buffer.
    ASSERT_TRUE(PollUntil([&] { return xiCallsUnderWay(importEnd.load()) == 2; }));
    EXPECT_EQ(importResult.load(), 99);
    EXPECT_EQ(sessionResult.load(), 99);
    xiAbort(importEnd.load());  // this thread is neither side
    import.join();
    ASSERT_TRUE(PollUntil([] { return g_sessionEnded.load(); }));
    EXPECT_EQ(importResult.load(), -1);
    EXPECT_EQ(sessionResult.load(), -1);
  }
}

// Only the owner name, at its exact length, is accepted.
TEST_F(MemoryIpc, AuthenticateTakesOnlyTheOwnerName) {
  std::atomic<bool> done{false};
  g_sessionBody = [&](void* e) {
    struct Case {
      const char* name;
      int result;
    };
    const Case cases[] = {{"ADMIN1", 1}, {"ADMIN", 0}, {"ADMIN12", 0}, {"admin1", 0}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(xiAuthenticate(e, c.name), c.result) << c.name;
    EXPECT_EQ(xiAuthenticate(nullptr, "ADMIN1"), 0);
    done.store(true);
  };
  std::thread import([&] {
    void* e = xiInitSessionWith("ADMIN1", SessionEntry);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(PollUntil([&] { return done.load(); }));
    xiAbort(e);
  });
  import.join();
}

// Without memory for the record there is no connection and no thread.
TEST_F(MemoryIpc, WithoutMemoryThereIsNoConnection) {
  pk::SetAllocFailAfterForTest(0);
  void* e = xiInitSessionWith("ADMIN1", SessionEntry);
  pk::SetAllocFailAfterForTest(-1);
  EXPECT_EQ(e, nullptr);
  g_sessionEnded.store(true);
}

}  // namespace
