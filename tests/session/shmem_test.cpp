// The shared-memory method: the segment's block allocator, the handshake and
// its limits, the buffer exchange with the project's own client, the checks
// of the descriptors a client posts, abort and HALT, and the start through
// the platform options.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <dirent.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "session/shmem_int.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/shm_client.h"

namespace {

using commtest::PollUntil;
using zoztest::ShmClient;

// ---------------------------------------------------------------------------
// Segment allocator
// ---------------------------------------------------------------------------

class ShmAllocator : public testing::Test {
 protected:
  void SetUp() override { commtest::EnsureKernel(); }
  // The tests each pass their own size to InitShmBlock(), so the segment state has to be gone
  // before the next test starts.
  void TearDown() override { shm::TermShmBlockForTest(); }

  // Gives the free list as (offset, size) pairs in the allocator's own order. The arrays hold 16
  // entries; with at most three blocks taken at a time, the tests here stay far below that.
  std::vector<std::pair<int32_t, int32_t>> FreeBlocks() {
    int32_t offsets[16], sizes[16];
    int n = shm::FreeBlocksForTest(offsets, sizes, 16);
    std::vector<std::pair<int32_t, int32_t>> blocks;
    for (int i = 0; i < n; ++i) blocks.emplace_back(offsets[i], sizes[i]);
    return blocks;
  }

  // Takes a block and checks its place in the segment. What comes back is the token, which is what
  // FreeShmBlock() wants, not the block's address. The offset starts at -1, so a call that leaves
  // it unset fails the comparison.
  void* Get(size_t size, int32_t expectedOffset) {
    int32_t offset = -1;
    void* token = nullptr;
    void* base = shm::GetShmBlock(size, &offset, &token);
    EXPECT_NE(base, nullptr);
    EXPECT_EQ(offset, expectedOffset);
    return token;
  }
};

TEST_F(ShmAllocator, CarvesFromTheEndOfTheFirstFittingBlock) {
  ASSERT_EQ(shm::InitShmBlock(1000), 0);
  using Blocks = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(FreeBlocks(), (Blocks{{0, 1000}}));
  // 300 bytes from the end of 1000 start at 700; the next 200 end there and start at 500, which
  // leaves one free block of 500 bytes at offset 0.
  Get(300, 700);
  Get(200, 500);
  EXPECT_EQ(FreeBlocks(), (Blocks{{0, 500}}));
  int32_t offset = 0;
  void* token = nullptr;
  // One byte more than the 500 that are left: the request is refused with null, not served with a
  // smaller block.
  EXPECT_EQ(shm::GetShmBlock(501, &offset, &token), nullptr);
}

// One order of returning three neighbouring blocks. A segment of 400 keeps 100 free bytes in front
// of them, one of 300 keeps none.
struct MergeCase {
  const char* name;
  size_t segment;                // three blocks of 100 bytes are taken from its end
  std::vector<int> freeOrder;    // 0 the block at the end, 2 the one nearest the start
};

class ShmMerge : public ShmAllocator, public testing::WithParamInterface<MergeCase> {};

// Freeing the blocks on either side of a free block merges all of them with
// it, also when what is left at the start of the segment has no bytes.
TEST_P(ShmMerge, TouchingFreeBlocksBecomeOne) {
  const MergeCase& c = GetParam();
  ASSERT_EQ(shm::InitShmBlock(c.segment), 0);
  int32_t top = static_cast<int32_t>(c.segment);
  // A braced list is evaluated from left to right, so tokens[0] is the block at the end. With a
  // segment of 400 the offsets are 300, 200 and 100, and 0 to 99 stays free.
  void* tokens[3] = {Get(100, top - 100), Get(100, top - 200), Get(100, top - 300)};
  // With 400 bytes and the order 1, 0, 2: the block at 200 touches nothing free, the one at 300
  // joins it to make 200 to 399, and the one at 100 closes the gap between that and the free bytes
  // at the start.
  for (int index : c.freeOrder) EXPECT_EQ(shm::FreeShmBlock(tokens[index]), 0);
  auto blocks = FreeBlocks();
  // A single entry also rules out an empty block left over at offset 0 when the segment was full.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], std::make_pair(0, top));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ShmMerge,
    testing::Values(MergeCase{"MiddleFirstWithHeadRoom", 400, {1, 0, 2}},
                    MergeCase{"MiddleFirstSegmentFull", 300, {1, 0, 2}},
                    MergeCase{"FromTheStart", 300, {2, 1, 0}},
                    MergeCase{"FromTheEnd", 400, {0, 1, 2}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST_F(ShmAllocator, RefusesATokenThatIsNotInUse) {
  ASSERT_EQ(shm::InitShmBlock(1000), 0);
  void* token = Get(100, 900);
  // A pointer one byte beside a real token is refused, and the refusal must leave the block in
  // use: the true token can still be returned on the next line.
  EXPECT_EQ(shm::FreeShmBlock(static_cast<char*>(token) + 1), -1);
  EXPECT_EQ(shm::FreeShmBlock(token), 0);
  EXPECT_EQ(shm::FreeShmBlock(token), -1);  // a second return
}

// ---------------------------------------------------------------------------
// The method with its acceptor
// ---------------------------------------------------------------------------

// What one session's handler saw and did, shared with the test thread.
struct SessionProbe {
  // The atomics carry the order between the threads. The plain fields are written by the handler
  // before it stores to an atomic, and the test reads them only after it has seen such a store.
  // `phase` tells the test how far the handler is, `go` lets the handler continue.
  std::atomic<int> started{0};
  std::atomic<int> phase{0};
  std::atomic<int> go{0};
  // -100 means that the body has not returned yet. No body returns that value, so the tests poll
  // for anything else.
  std::atomic<int> result{-100};
  // Mostly the number of bytes the send side still holds; the bad descriptor test keeps the return
  // code of its receive here.
  std::atomic<int> held{-1};
  std::string method;
  // Starts as true, as does the next flag, so that a false seen by the test can only come from the
  // handler.
  bool hasQueryAddress = true;
  bool hasAuthenticate = true;
  std::atomic<void*> handle{nullptr};
  CommAbortRtn abort = nullptr;
  std::string received;
};

class ShmFixture : public commtest::CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    // The session-lock list, without starting any method.
    platform_->commMethods[PS_COMM_NONE] = 1;
    ASSERT_EQ(psCommInit(), 0);
    platform_->commMethods[PS_COMM_NONE] = 0;
    // The configured port stays 0, so no test may assume a number; the real one comes from
    // ListenPort().
    platform_->shmPort = 0;
    shm::SetListenAddress(htonl(INADDR_LOOPBACK), true);
    // Kept in a member because its character pointer is handed over below; it stays valid until
    // TearDown() takes it back.
    keyDir_ = dir_.path() + "/";
    shm::SetKeyDirectoryForTest(keyDir_.c_str());
    shm::SetSessionEntry(commtest::TestSessionEntry);
  }

  // The clients go first, then the method is halted, and only then are the session entry and the
  // key directory taken back. The base fixture comes last because platform_ and dir_ belong to it.
  // Some tests have already stopped the method, so shmHalt() must bear being called again.
  void TearDown() override {
    clients_.clear();
    shmHalt();
    shm::SetSessionEntry(nullptr);
    shm::SetKeyDirectoryForTest(nullptr);
    EXPECT_TRUE(PollUntil([] { return shm::LiveSessionThreads() == 0; }));
    CommFixture::TearDown();
  }

  // The handler is replaced under its mutex because session threads use it as well. A test sets it
  // before its first client connects.
  void SetHandler(commtest::Handler handler) {
    std::lock_guard<std::mutex> guard(commtest::HandlerMutex());
    commtest::CurrentHandler() = std::move(handler);
  }

  // Starts the method and waits for its acceptor to listen: the port.
  int Start() {
    // A return of 0 does not mean that the port is open: the acceptor opens it later on, and even
    // a busy port gives 0 here. That is why the port is polled.
    EXPECT_EQ(shmInit(), 0);
    EXPECT_TRUE(PollUntil([] { return shm::ListenPort() != 0; }));
    return shm::ListenPort();
  }

  // The clients are held by pointer, so a reference returned here stays good when the vector grows
  // with later clients.
  ShmClient& NewClient() {
    clients_.push_back(std::make_unique<ShmClient>());
    return *clients_.back();
  }

  // The names in the key directory that begin with the key file prefix; rfind() with position 0
  // matches at the start only. The tests use it to see that a session's file exists while it runs
  // and is gone afterwards.
  std::vector<std::string> KeyFiles() {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.path().c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("orva.shm.", 0) == 0) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  std::string keyDir_;
  std::vector<std::unique_ptr<ShmClient>> clients_;
};

// A handler that records what the vector offers, then runs `body`.
commtest::Handler Recording(SessionProbe* probe, std::function<int(const CommMethodVector&)> body) {
  // The probe is captured as a pointer and must outlive the handler. The body's code goes to
  // `result`, stored last, while the session itself is always given 0; so a body reports a failed
  // step by its number without changing how the session ends.
  return [probe, body](const CommMethodVector& v) {
    probe->method = v.QryMethod(v.handle);
    probe->hasQueryAddress = v.QueryAddress != nullptr;
    probe->hasAuthenticate = v.Authenticate != nullptr;
    probe->abort = v.Abort;
    probe->handle.store(v.handle);
    // The number given here is the one under which the session is looked up with LockListed(4711).
    v.Begin(v.handle, 4711);
    probe->started.store(1);
    int rc = body(v);
    probe->result.store(rc);
    return 0;
  };
}

struct SizeCase {
  const char* name;
  int32_t bufferSize;
  bool accepted;
};

class ShmBufferSize : public ShmFixture, public testing::WithParamInterface<SizeCase> {};

TEST_P(ShmBufferSize, AcceptsOnlySizesFromOneByteToOneMegabyte) {
  const SizeCase& c = GetParam();
  SessionProbe probe;
  SetHandler(Recording(&probe, [](const CommMethodVector&) { return 0; }));
  int port = Start();
  ShmClient& client = NewClient();
  int rc = client.Connect(port, c.bufferSize);
  if (c.accepted) {
    ASSERT_EQ(rc, 0);
    // The handler's other fields may be read only after this wait, since `result` is stored after
    // them.
    ASSERT_TRUE(PollUntil([&] { return probe.result.load() != -100; }));
    EXPECT_EQ(probe.method, "ShMem");
    EXPECT_FALSE(probe.hasQueryAddress);
    EXPECT_FALSE(probe.hasAuthenticate);
    EXPECT_TRUE(client.AnswerClose());
  } else {
    // The server ends the connection without a status.
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(ConsoleGets("BQX8294E"));
    EXPECT_EQ(probe.started.load(), 0);
  }
  EXPECT_TRUE(client.WaitForEnd());
  // The session thread may still be cleaning up when the client sees its connection end. The free
  // list and the key files mean something only once no session thread is left.
  EXPECT_TRUE(PollUntil([] { return shm::LiveSessionThreads() == 0; }));
  // Nothing of the session stays: the whole segment is free again.
  int32_t offsets[4], sizes[4];
  // Exactly one block of the full size shows that the session's memory came back and was merged
  // with the rest.
  ASSERT_EQ(shm::FreeBlocksForTest(offsets, sizes, 4), 1);
  EXPECT_EQ(static_cast<size_t>(sizes[0]), shm::SEGMENT_SIZE);
  EXPECT_TRUE(KeyFiles().empty());
}

// 1 and 1048576 are the outermost sizes taken, 0 and 1048577 the first ones refused. 269733 lies
// between the limits and is refused all the same, so the range is not the only rule.
INSTANTIATE_TEST_SUITE_P(Limits, ShmBufferSize,
                         testing::Values(SizeCase{"OneByte", 1, true}, SizeCase{"OneMegabyte", 1048576, true},
                                         SizeCase{"OneMegabytePlusOne", 1048577, false},
                                         SizeCase{"Zero", 0, false}, SizeCase{"Negative", -5, false},
                                         SizeCase{"OldLevelValue", 269733, false}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(ShmFixture, ClientThatAbandonsTheHandshakeLeavesNothingBehind) {
  SessionProbe probe;
  SetHandler(Recording(&probe, [](const CommMethodVector&) { return 0; }));
  int port = Start();
  ShmClient& client = NewClient();
  ASSERT_TRUE(client.ConnectSocket(port));
  // The handshake is played by hand from here: the server sends 0, the client its buffer size, the
  // server a status, the segment id and four queue keys, and the client ends with its own status.
  int32_t first = -1;
  ASSERT_TRUE(client.ReadInt(&first));
  EXPECT_EQ(first, 0);
  ASSERT_TRUE(client.WriteInt(256));
  int32_t status = -1;
  ASSERT_TRUE(client.ReadInt(&status));
  ASSERT_EQ(status, 0);
  int32_t segment = -1;
  ASSERT_TRUE(client.ReadInt(&segment));
  key_t keys[4];
  for (key_t& key : keys) {
    int32_t k = 0;
    ASSERT_TRUE(client.ReadInt(&k));
    key = k;
  }
  EXPECT_EQ(segment, shm::SegmentIdForTest());
  int queues[4];
  for (int i = 0; i < 4; ++i) {
    // Without IPC_CREAT msgget() only opens a queue that exists, so an id here proves that the
    // server made the queues before it sent their keys.
    queues[i] = msgget(keys[i], 0);
    EXPECT_GE(queues[i], 0);
  }
  ASSERT_TRUE(client.WriteInt(7));  // the client could not finish

  EXPECT_TRUE(ConsoleGets("BQX8294E"));
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_TRUE(PollUntil([] { return shm::LiveSessionThreads() == 0; }));
  EXPECT_EQ(probe.started.load(), 0);
  // The ids were taken while the queues lived; IPC_STAT failing on them now shows that the queues
  // were removed from the system.
  for (int id : queues) {
    msqid_ds status{};
    EXPECT_NE(msgctl(id, IPC_STAT, &status), 0);
  }
  EXPECT_TRUE(KeyFiles().empty());
}

TEST_F(ShmFixture, BytesTravelBothWaysAndTheSessionEndsWithTheClosingHandshake) {
  SessionProbe probe;
  std::atomic<int> keyFileMode{0};
  SetHandler(Recording(&probe, [&](const CommMethodVector& v) {
    auto names = KeyFiles();
    // One session has one key file, and it can be looked at only while the session lives, hence
    // from inside the handler. A mode that stays 0 fails the test later.
    if (names.size() == 1) {
      struct stat st {};
      // lstat() does not follow a symbolic link, so only a regular file counts. The mask 07777
      // keeps the set-id and sticky bits in the comparison with 0600.
      if (lstat((dir_.path() + "/" + names[0]).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        keyFileMode.store(static_cast<int>(st.st_mode & 07777));
    }
    char buffer[300];
    if (v.Recv(v.handle, buffer, 300) != 0) return 1;
    probe.received.assign(buffer, 300);
    // Each byte is raised by one, so the client can tell the server's answer from its own bytes.
    for (char& ch : probe.received) ch = static_cast<char>(ch + 1);
    if (v.Send(v.handle, probe.received.data(), 300) != 0) return 2;
    // The receive of nothing answers at once.
    if (v.Recv(v.handle, buffer, 0) != 0) return 3;
    return 0;  // the session thread flushes what is still held
  }));
  int port = Start();
  ShmClient& client = NewClient();
  ASSERT_EQ(client.Connect(port, 128), 0);
  std::string sent;
  for (int i = 0; i < 300; ++i) sent.push_back(static_cast<char>('A' + i % 26));
  ASSERT_TRUE(client.Send(sent));
  // 300 bytes through buffers of 128 make two full ones and 44 bytes over; those leave the client
  // only with the flush.
  ASSERT_TRUE(client.Flush());
  std::string answer;
  ASSERT_TRUE(client.Recv(300, &answer));
  std::string expected = sent;
  for (char& ch : expected) ch = static_cast<char>(ch + 1);
  EXPECT_EQ(answer, expected);
  // No wait is needed: the last 44 bytes of the answer are flushed after the handler has returned,
  // so the client cannot have all 300 before `result` is stored.
  EXPECT_EQ(probe.result.load(), 0);
  EXPECT_EQ(keyFileMode.load(), 0600);
  EXPECT_TRUE(commtest::LockListed(4711));

  // The queues live until the client has answered the closing handshake.
  EXPECT_TRUE(client.QueueExists(ShmClient::SERVER_FULL));
  ASSERT_TRUE(client.AnswerClose());
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_TRUE(PollUntil([] { return shm::LiveSessionThreads() == 0; }));
  for (int q = 0; q < 4; ++q) EXPECT_FALSE(client.QueueExists(static_cast<ShmClient::Queue>(q)));
  EXPECT_TRUE(KeyFiles().empty());
  EXPECT_FALSE(commtest::LockListed(4711));
  EXPECT_EQ(shm::ListedConnections(), 0);
}

TEST_F(ShmFixture, FullBuffersArePostedAsTheyFillAndTheRestStaysHeld) {
  constexpr int32_t B = 64;
  SessionProbe probe;
  std::atomic<int> heldAfterB{-1};
  SetHandler(Recording(&probe, [&](const CommMethodVector& v) {
    std::string exact(B, 'a');
    if (v.Send(v.handle, exact.data(), B) != 0) return 1;
    heldAfterB.store(shm::SendHeldBytes(v.handle));
    probe.phase.store(1);
    std::string more(2 * B + 1, 'b');
    if (v.Send(v.handle, more.data(), 2 * B + 1) != 0) return 2;
    probe.held.store(shm::SendHeldBytes(v.handle));
    probe.phase.store(2);
    // Holds the session open. Returning would flush the last byte, and the checks of one held byte
    // and an empty queue would come too late.
    if (!PollUntil([&] { return probe.go.load() != 0; })) return 3;
    return 0;
  }));
  int port = Start();
  ShmClient& client = NewClient();
  ASSERT_EQ(client.Connect(port, B), 0);

  // Exactly B bytes into an empty buffer: posted at once, nothing held.
  ASSERT_TRUE(PollUntil([&] { return probe.phase.load() >= 1; }));
  EXPECT_EQ(heldAfterB.load(), 0);
  ShmClient::Descriptor d{};
  std::string bytes;
  ASSERT_TRUE(client.RecvBuffer(&d, &bytes));
  EXPECT_EQ(bytes, std::string(B, 'a'));

  // 2B + 1 more: two full buffers, one byte held.
  std::string first, second;
  ASSERT_TRUE(client.RecvBuffer(&d, &first));
  ASSERT_TRUE(client.RecvBuffer(&d, &second));
  EXPECT_EQ(first, std::string(B, 'b'));
  EXPECT_EQ(second, std::string(B, 'b'));
  // Waited for only after the client has read the buffers: the server has two of them, so the
  // third full one cannot be posted until one is given back.
  ASSERT_TRUE(PollUntil([&] { return probe.phase.load() >= 2; }));
  EXPECT_EQ(probe.held.load(), 1);
  EXPECT_EQ(client.Depth(ShmClient::SERVER_FULL), 0);

  // At the session's end the held byte is flushed before the closing
  // handshake, and the client still gets it.
  probe.go.store(1);
  std::string last;
  ASSERT_TRUE(client.RecvBuffer(&d, &last));
  EXPECT_EQ(last, "b");
  EXPECT_TRUE(client.AnswerClose());
  EXPECT_EQ(probe.result.load(), 0);
}

TEST_F(ShmFixture, HeldBytesGoFirstWhenAWholeBufferFollows) {
  constexpr int32_t B = 32;
  SessionProbe probe;
  SetHandler(Recording(&probe, [&](const CommMethodVector& v) {
    // Three bytes do not fill the buffer of 32, so they are held and nothing is posted yet.
    if (v.Send(v.handle, "xyz", 3) != 0) return 1;
    std::string whole(B, 'w');
    if (v.Send(v.handle, whole.data(), B) != 0) return 2;
    probe.held.store(shm::SendHeldBytes(v.handle));
    probe.phase.store(1);
    if (!PollUntil([&] { return probe.go.load() != 0; })) return 3;
    return 0;
  }));
  int port = Start();
  ShmClient& client = NewClient();
  ASSERT_EQ(client.Connect(port, B), 0);
  ShmClient::Descriptor d{};
  std::string first, second;
  ASSERT_TRUE(client.RecvBuffer(&d, &first));
  ASSERT_TRUE(client.RecvBuffer(&d, &second));
  // The whole buffer that follows is not used to fill up the held one: the client gets 3 bytes and
  // then 32, not 32 and then 3. The order of the bytes is kept either way, the cut between the
  // buffers is what this fixes.
  EXPECT_EQ(first, "xyz");
  EXPECT_EQ(second, std::string(B, 'w'));
  ASSERT_TRUE(PollUntil([&] { return probe.phase.load() >= 1; }));
  EXPECT_EQ(probe.held.load(), 0);
  probe.go.store(1);
  EXPECT_TRUE(client.AnswerClose());
}

// ---------------------------------------------------------------------------
// Descriptors from the client are checked
// ---------------------------------------------------------------------------

struct BadDescriptorCase {
  const char* name;
  // 99 keeps the true index, so that another field is the only wrong one.
  int32_t index;
  int32_t offsetShift;  // added to the buffer's true offset
  int32_t sizeShift;
  int32_t used;         // -2: B + 1
};

class ShmBadDescriptor : public ShmFixture, public testing::WithParamInterface<BadDescriptorCase> {};

TEST_P(ShmBadDescriptor, EndsTheReceiveWithoutTouchingTheSegment) {
  constexpr int32_t B = 64;
  const BadDescriptorCase& c = GetParam();
  SessionProbe probe;
  SetHandler(Recording(&probe, [&](const CommMethodVector& v) {
    char buffer[16];
    int rc = v.Recv(v.handle, buffer, 16);
    probe.held.store(rc);
    // Once a connection failed every later call fails too.
    char again[1];
    // 9 tells this failure apart from the receive's own code, which is in `held`.
    if (v.Recv(v.handle, again, 1) != -1 || v.Send(v.handle, "x", 1) != -1) return 9;
    return 0;
  }));
  int port = Start();
  ShmClient& client = NewClient();
  ASSERT_EQ(client.Connect(port, B), 0);
  ShmClient::Descriptor empty{};
  // Starting from a descriptor that the server itself handed out makes every field right except
  // the one the case changes.
  ASSERT_TRUE(client.Take(ShmClient::CLIENT_EMPTY, &empty));
  ShmClient::Descriptor bad = empty;
  if (c.index != 99) bad.index = c.index;
  bad.offset += c.offsetShift;
  bad.size += c.sizeShift;
  // With buffers of 64 bytes -2 becomes 65, one byte more than fits. -1 is passed on as it is, as
  // a negative count.
  bad.used = c.used == -2 ? B + 1 : c.used;
  ASSERT_TRUE(client.Post(ShmClient::CLIENT_FULL, bad));

  ASSERT_TRUE(PollUntil([&] { return probe.result.load() != -100; }));
  EXPECT_EQ(probe.held.load(), -1);
  EXPECT_EQ(probe.result.load(), 0);
  EXPECT_TRUE(ConsoleGets("invalid buffer descriptor"));
  EXPECT_TRUE(ConsoleGets("BQX8291E"));
  // A failed connection skips the closing handshake.
  EXPECT_TRUE(client.WaitForEnd());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ShmBadDescriptor,
    testing::Values(BadDescriptorCase{"IndexTwo", 2, 0, 0, 16}, BadDescriptorCase{"IndexNegative", -1, 0, 0, 16},
                    BadDescriptorCase{"OffsetOfAnotherBlock", 99, -4096, 0, 16},
                    BadDescriptorCase{"OffsetOfTheServersBuffer", 99, -2 * 64, 0, 16},
                    BadDescriptorCase{"SizeLarger", 99, 0, 1, 16},
                    BadDescriptorCase{"UsedBeyondTheBuffer", 99, 0, 0, -2},
                    BadDescriptorCase{"UsedNegative", 99, 0, 0, -1}),
    [](const testing::TestParamInfo<BadDescriptorCase>& info) { return std::string(info.param.name); });

TEST_F(ShmFixture, ReturnedEmptyBufferOfAnotherPlaceIsRefused) {
  constexpr int32_t B = 64;
  SessionProbe probe;
  SetHandler(Recording(&probe, [&](const CommMethodVector& v) {
    // The send has to wait until the queue is prepared; otherwise it would find a genuine empty
    // buffer and succeed.
    if (!PollUntil([&] { return probe.go.load() != 0; })) return 3;
    return v.Send(v.handle, "hello", 5) == -1 ? 0 : 1;
  }));
  int port = Start();
  ShmClient& client = NewClient();
  ASSERT_EQ(client.Connect(port, B), 0);
  // The client takes both empty buffers of the server and gives back one
  // that points into its own pool.
  ShmClient::Descriptor a{}, b{}, mine{};
  ASSERT_TRUE(client.Take(ShmClient::SERVER_EMPTY, &a));
  ASSERT_TRUE(client.Take(ShmClient::SERVER_EMPTY, &b));
  ASSERT_TRUE(client.Take(ShmClient::CLIENT_EMPTY, &mine));
  // A plausible index, so that the place the descriptor points to is what gets it refused.
  mine.index = 0;
  ASSERT_TRUE(client.Post(ShmClient::SERVER_EMPTY, mine));
  probe.go.store(1);
  ASSERT_TRUE(PollUntil([&] { return probe.result.load() != -100; }));
  EXPECT_EQ(probe.result.load(), 0);
  EXPECT_TRUE(ConsoleGets("BQX8290E"));
}

// ---------------------------------------------------------------------------
// Abort, segment space, HALT, the port
// ---------------------------------------------------------------------------

TEST_F(ShmFixture, AbortEndsABlockedReceiveWithoutAMessage) {
  SessionProbe probe;
  SetHandler(Recording(&probe, [&](const CommMethodVector& v) {
    char buffer[8];
    // Set before the receive, as a blocked thread cannot report itself. The abort may therefore
    // arrive just before the wait or during it, and must end the receive with -1 in both cases.
    probe.phase.store(1);
    return v.Recv(v.handle, buffer, 8);
  }));
  int port = Start();
  ShmClient& client = NewClient();
  ASSERT_EQ(client.Connect(port, 256), 0);
  ASSERT_TRUE(PollUntil([&] { return probe.phase.load() == 1; }));
  // Called from the test thread while the session thread is in its receive.
  probe.abort(probe.handle.load());
  ASSERT_TRUE(PollUntil([&] { return probe.result.load() != -100; }));
  EXPECT_EQ(probe.result.load(), -1);
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_TRUE(PollUntil([] { return shm::LiveSessionThreads() == 0; }));
  // A receive that fails on a bad descriptor does write this message. By now no session thread is
  // left that could still write it.
  EXPECT_FALSE(ConsoleHas("BQX8291E"));
  EXPECT_FALSE(client.QueueExists(ShmClient::CLIENT_FULL));
}

TEST_F(ShmFixture, SevenSessionsOfOneMegabyteFillTheSegment) {
  // Eight places for seven expected sessions, so that an eighth handler, should one run, has a
  // slot of its own.
  SessionProbe probes[8];
  std::atomic<int> next{0};
  std::atomic<int> release{0};
  SetHandler([&](const CommMethodVector& v) {
    int i = next.fetch_add(1);
    v.Begin(v.handle, 100 + i);
    probes[i].started.store(1);
    // Keeps all seven sessions, and with them their memory, in place while the eighth client
    // tries.
    PollUntil([&] { return release.load() != 0; });
    return 0;
  });
  int port = Start();
  for (int i = 0; i < 7; ++i) {
    ShmClient& client = NewClient();
    ASSERT_EQ(client.Connect(port, 1048576), 0) << "session " << i;
  }
  ShmClient& eighth = NewClient();
  // 1 is a status that the server sent, unlike the -1 for a size out of range, where the
  // connection ends without one.
  EXPECT_EQ(eighth.Connect(port, 1048576), 1);
  EXPECT_TRUE(eighth.WaitForEnd());
  EXPECT_TRUE(ConsoleGets("BQX8294E"));
  EXPECT_TRUE(PollUntil([&] { return next.load() == 7; }));
  // Must come before the answers below: a session starts its closing handshake only after its
  // handler has returned.
  release.store(1);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(clients_[i]->AnswerClose());
  EXPECT_TRUE(PollUntil([] { return shm::LiveSessionThreads() == 0; }));
  int32_t offsets[4], sizes[4];
  ASSERT_EQ(shm::FreeBlocksForTest(offsets, sizes, 4), 1);
  EXPECT_EQ(static_cast<size_t>(sizes[0]), shm::SEGMENT_SIZE);
}

TEST_F(ShmFixture, HaltEndsTheSessionsAndRemovesTheSegment) {
  SessionProbe probe;
  SetHandler(Recording(&probe, [&](const CommMethodVector& v) {
    char buffer[8];
    probe.phase.store(1);
    return v.Recv(v.handle, buffer, 8);
  }));
  int port = Start();
  // Remembered now, because after the halt SegmentIdForTest() gives only -1.
  int segment = shm::SegmentIdForTest();
  ASSERT_GE(segment, 0);
  ShmClient& client = NewClient();
  ASSERT_EQ(client.Connect(port, 512), 0);
  ASSERT_TRUE(PollUntil([&] { return probe.phase.load() == 1; }));

  shmHalt();
  // Read without polling: shmHalt() returns only after the blocked receive has failed and the
  // session threads and the acceptor are gone.
  EXPECT_EQ(probe.result.load(), -1);
  EXPECT_EQ(shm::LiveSessionThreads(), 0);
  EXPECT_EQ(shm::AcceptorRunning(), 0);
  EXPECT_EQ(shm::SegmentIdForTest(), -1);
  EXPECT_FALSE(commtest::CanConnect(port));
  EXPECT_TRUE(client.WaitForEnd());
  // Once the client has detached too, the segment is gone from the system.
  clients_.clear();
  shmid_ds status{};
  EXPECT_NE(shmctl(segment, IPC_STAT, &status), 0);
}

TEST_F(ShmFixture, ListensOnTheConfiguredPortInNetworkByteOrder) {
  int port = commtest::ClosedPort();
  shm::SetListenAddress(htonl(INADDR_LOOPBACK), false);
  platform_->shmPort = port;
  SessionProbe probe;
  SetHandler(Recording(&probe, [](const CommMethodVector&) { return 0; }));
  ASSERT_EQ(shmInit(), 0);
  ASSERT_TRUE(PollUntil([] { return shm::ListenPort() != 0; }));
  // Compared in host order; the connect below shows that the socket was bound in network order.
  // With the bytes left unswapped on a little-endian machine, port 4660 (0x1234) would listen as
  // 13330 (0x3412).
  EXPECT_EQ(shm::ListenPort(), port);
  EXPECT_TRUE(ConsoleGets("BQX8285I"));
  ShmClient& client = NewClient();
  EXPECT_EQ(client.Connect(port, 64), 0);
  EXPECT_TRUE(client.AnswerClose());
}

TEST_F(ShmFixture, ABusyPortIsReportedAndNothingListens) {
  int busyPort = 0;
  int busy = commtest::Listen(&busyPort);
  ASSERT_GE(busy, 0);
  shm::SetListenAddress(htonl(INADDR_LOOPBACK), false);
  platform_->shmPort = busyPort;
  // Still 0: the port is taken by the acceptor later on, so the failure shows up as a console
  // message and an acceptor that ends, not as a return code.
  ASSERT_EQ(shmInit(), 0);
  EXPECT_TRUE(ConsoleGets("BQX8295E"));
  EXPECT_TRUE(PollUntil([] { return shm::AcceptorRunning() == 0; }));
  // The other listener stays open up to here, so that the port is busy for the whole attempt.
  close(busy);
}

TEST_F(ShmFixture, StartsAndStopsWithTheCommunicationMethods) {
  // With the default method off and shared memory on, the check further down can show that only
  // the chosen acceptor runs.
  platform_->commMethods[PS_COMM_DEFAULT] = 0;
  platform_->commMethods[PS_COMM_SHMEM] = 1;
  ASSERT_EQ(psCommInit(), 0);
  ASSERT_TRUE(PollUntil([] { return shm::ListenPort() != 0; }));
  EXPECT_EQ(comm::AcceptorRunning(0), 0);
  // Ends the method completely before it returns, which is why the acceptor and the segment are
  // checked without polling.
  EXPECT_EQ(psCommTerm(), 0);
  EXPECT_EQ(shm::AcceptorRunning(), 0);
  EXPECT_EQ(shm::SegmentIdForTest(), -1);
}

}  // namespace
