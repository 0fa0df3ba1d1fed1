// The storage plug-in accessors and module services, and the fake plug-in
// of the tests that later callers run against.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/tr.h"
#include "kernel/tr_int.h"
#include "san/spi.h"
#include "tests/support/fake_storage_plugin.h"
#include "tests/support/process.h"

namespace {

using fakespi::FakeStoragePlugin;

// This relies on process-wide state: the plug-in anchor is null here only if each test that
// installs a plug-in removes it again. The types 1 and 3 that name real plug-ins are asked for
// along with values around them, including a negative one, and each must give the empty answer
// instead of a failure.
TEST(SpiAccessors, WithoutAPluginRecordNoTypeHasAVectorAHandleOrAvailability) {
  ASSERT_EQ(pkGetAnchor(ANCHOR_PLUGIN), nullptr);
  for (int type : {0, 1, 2, 3, 4, -1}) {
    EXPECT_EQ(spiGetFuncs(type), nullptr) << type;
    EXPECT_EQ(spiGetHandle(type), 0u) << type;
    EXPECT_EQ(spiIsAvailable(type), 0) << type;
  }
}

TEST(SpiAccessors, PluginNamesByType) {
  const struct {
    int type;
    const char* name;
  } cases[] = {{1, "NAS-NDMP"}, {3, "ServerFree"}, {2, "UNKNOWN"}, {0, "UNKNOWN"}, {-1, "UNKNOWN"}, {4, "UNKNOWN"}};
  for (const auto& c : cases) {
    char name[SPI_PLUGIN_NAME_SIZE];
    // With no zero byte in the buffer beforehand, the string comparison holds only if the accessor
    // writes its own terminator.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(spiGetPluginName(c.type, name), name);
    EXPECT_STREQ(name, c.name) << c.type;
  }
  // A null buffer is accepted even for a known type; the result is then null, because the accessor
  // returns the buffer it was given.
  EXPECT_EQ(spiGetPluginName(1, nullptr), nullptr);
}

// The vector's members lie in the slot order that spiNames gives.
TEST(SpiAccessors, VectorSlotsFollowTheNameTable) {
// Offset and text come from the same token, so a row cannot pair one member's offset with another
// member's name.
#define SLOT(member) {offsetof(SpiFuncs, member), #member}
  const struct {
    size_t offset;
    const char* name;
  } slots[] = {
      SLOT(spiGlobalInit),        SLOT(spiSessInit),      SLOT(spiSessTerm),       SLOT(spiPrioritizeDrives),
      SLOT(spiBeginStore),        SLOT(spiStoreSeg),      SLOT(spiBeginRtrv),      SLOT(spiRtrvSeg),
      SLOT(spiTapeOpen),          SLOT(spiTapeREW),       SLOT(spiTapeFSF),        SLOT(spiTapeBSF),
      SLOT(spiTapeEOF),           SLOT(spiTapeOFF),       SLOT(spiTapeWriteLabel), SLOT(spiTapeReadLabel),
      SLOT(spiTapeClose),         SLOT(spiDefineStore),   SLOT(spiDefineRtrv),     SLOT(spiGetNextFilesystem),
      SLOT(spiGetScsiInfo),       SLOT(spiGetScsiState),  SLOT(spiRemoteIoctl),    SLOT(spiScsiOpen),
      SLOT(spiScsiClose),         SLOT(spiScsiSetTarget), SLOT(spiSetWindow),      SLOT(spiGetNasInfo),
      SLOT(spiValidateDevice),    SLOT(spiVersion),       SLOT(spiConfigGetTapeInfo),
  };
#undef SLOT
  // This must stop the test on a mismatch, because the loop below indexes slots up to
  // SPI_VECTOR_SLOTS and would run past a shorter table.
  ASSERT_EQ(sizeof slots / sizeof slots[0], static_cast<size_t>(SPI_VECTOR_SLOTS));
  EXPECT_EQ(sizeof(SpiFuncs), SPI_VECTOR_SLOTS * sizeof(void*));
  for (int i = 0; i < SPI_VECTOR_SLOTS; ++i) {
    // Callers reach a function by its position, so a member inserted or moved shifts those behind
    // it. With 8-byte pointers, slot 8, spiTapeOpen, must lie at offset 64.
    EXPECT_EQ(slots[i].offset, i * sizeof(void*)) << slots[i].name;
    EXPECT_STREQ(spiNames[i], slots[i].name) << i;
  }
}

TEST(SpiAccessors, AnInstalledPluginIsFoundByItsTypeOnly) {
  {
    // Both instances are created inside this block so that they are gone before the anchor is
    // checked at the end of the test.
    auto nas = std::make_unique<FakeStoragePlugin>(1);
    SpiFuncs* f = spiGetFuncs(1);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->spiSessInit, nullptr);
    EXPECT_EQ(spiGetHandle(1), nas->Handle());
    // The low 16 bits are tested on their own: a handle such as 0x10000 is not zero, yet would
    // fail here.
    EXPECT_NE(spiGetHandle(1) & 0xFFFFu, 0u);
    EXPECT_EQ(spiIsAvailable(1), 1);
    EXPECT_EQ(spiGetFuncs(3), nullptr);
    EXPECT_EQ(spiGetHandle(3), 0u);
    EXPECT_EQ(spiGetFuncs(2), nullptr);
    EXPECT_EQ(spiGetHandle(2), 0u);

    auto serverFree = std::make_unique<FakeStoragePlugin>(3);
    ASSERT_NE(spiGetFuncs(3), nullptr);
    EXPECT_NE(spiGetFuncs(3), spiGetFuncs(1));
    EXPECT_EQ(spiGetHandle(3), serverFree->Handle());
    // A loaded server-free module is not enough: the server-free component
    // of this program never reports itself ready.
    EXPECT_EQ(spiIsAvailable(3), 0);

    nas.reset();  // the instance that set the record up goes first
    EXPECT_EQ(spiGetFuncs(1), nullptr);
    EXPECT_EQ(spiIsAvailable(1), 0);
    // Removing one type must leave the other's entry in place, although both hang on the same
    // anchor.
    EXPECT_EQ(spiGetHandle(3), serverFree->Handle());
  }
  // The last instance to go takes the record with it, which also restores the state that the first
  // test of this file asserts.
  EXPECT_EQ(pkGetAnchor(ANCHOR_PLUGIN), nullptr);
}

// Returns the whole file from its start, not just what was added since the last call. The flush
// and rewind are needed to switch the stream from writing to reading; reading on to end of file
// leaves it positioned so that later trace lines are appended.
std::string ReadAll(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

// Sends trace output to a file in a temporary directory so that a test can read it back with
// ReadAll. The trace state belongs to the process, so it is reset both before and after each test.
class SpiServices : public ::testing::Test {
 protected:
  void SetUp() override {
    PkShmInit();
    // SetUp runs once per test in the same process, so the monitor pools are set up only if an
    // earlier test has not done so.
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    PkThreadInit(nullptr);
    ASSERT_EQ(TrInitMem(), 0);
    tr::ResetForTest(true);
    console_ = std::fopen(dir_.file("trace.txt").c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    tr::SetConsoleForTest(console_);
  }
  // Runs even when an assertion in SetUp failed, hence the null check on the file. The trace is
  // ended and its console pointer withdrawn before the file is closed, so that it does not keep a
  // closed stream.
  void TearDown() override {
    TrEnd(nullptr);
    tr::ResetForTest(true);
    tr::SetConsoleForTest(nullptr);
    if (console_ != nullptr) std::fclose(console_);
  }
  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
};

TEST_F(SpiServices, TraceLinesAppearOnlyForTheirOwnClass) {
  ASSERT_EQ(TrBegin(nullptr, nullptr, 0, 0), 0);
  spiTrace("ndmpmod.c", 101, "spi off %d\n", 1);
  spiTraceDetail("ndmpmod.c", 102, "spid off %d\n", 2);
  // Tracing has begun, but neither class is enabled yet, so the file must still be empty.
  EXPECT_EQ(ReadAll(console_), "");

  ASSERT_EQ(TrEnable(nullptr, "SPI"), 0);
  spiTrace("ndmpmod.c", 103, "session %s opened\n", "S1");
  spiTraceDetail("ndmpmod.c", 104, "detail while only SPI is on\n");
  std::string text = ReadAll(console_);
  // The line carries the module's own file and line.
  EXPECT_NE(text.find("[ndmpmod.c][103]: session S1 opened\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("detail while"), std::string::npos) << text;

  ASSERT_EQ(TrDisable(nullptr, "SPI"), 0);
  // SPID is now on without SPI, the reverse of the step before: neither class switches the other
  // on.
  ASSERT_EQ(TrEnable(nullptr, "SPID"), 0);
  spiTrace("ndmpmod.c", 105, "plain while only SPID is on\n");
  spiTraceDetail("ndmpmod.c", 106, "detail %d\n", 42);
  text = ReadAll(console_);
  // The text still holds the lines of the earlier steps, which is why each step searches for
  // wording of its own.
  EXPECT_EQ(text.find("plain while"), std::string::npos) << text;
  EXPECT_NE(text.find("detail 42"), std::string::npos) << text;
}

TEST_F(SpiServices, ALongTraceTextIsCutAtItsBuffer) {
  ASSERT_EQ(TrEnable(nullptr, "SPI"), 0);
  ASSERT_EQ(TrBegin(nullptr, nullptr, 0, 0), 0);
  std::string longText(3000, 'q');
  spiTrace("ndmpmod.c", 7, "%s<end>\n", longText.c_str());
  std::string text = ReadAll(console_);
  EXPECT_EQ(text.find("<end>"), std::string::npos);
  // A run of 1023 is found and one of 1024 is not, so exactly 1023 characters survive of the 3000,
  // as in a 1024-byte buffer with its terminator. The end marker follows the run and is lost with
  // the rest.
  EXPECT_NE(text.find(std::string(1023, 'q')), std::string::npos);
  EXPECT_EQ(text.find(std::string(1024, 'q')), std::string::npos);
}

TEST(SpiServicesMemory, ModuleBlocksAreTracked) {
  char* block = static_cast<char*>(spiAlloc("ndmpmod.c", 9, 4096));
  ASSERT_NE(block, nullptr);
  // Writes every byte asked for, so the block must be usable over its full length before it is
  // handed back.
  std::memset(block, 0x5A, 4096);
  spiFree("ndmpmod.c", 10, block);
}

// ---------------------------------------------------------------------------
// The fake plug-in
// ---------------------------------------------------------------------------

class FakePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = std::make_unique<FakeStoragePlugin>(1);
    f_ = spiGetFuncs(1);
    ASSERT_NE(f_, nullptr);
  }
  // Opens one more session on each call and leaves it to the test to end it. EXPECT is used
  // because ASSERT cannot return from a function with a result; after a failure the session may be
  // null.
  void* Open() {
    void* session = nullptr;
    SpiConnection c{"mover1.example", "ndmpuser", "pw", 10000};
    EXPECT_EQ(f_->spiSessInit(spiGetHandle(1), &session, 0, &c), 0);
    return session;
  }
  std::unique_ptr<FakeStoragePlugin> plugin_;
  // Borrowed from the record that plugin_ installs; use it only while plugin_ exists.
  SpiFuncs* f_ = nullptr;
};

TEST_F(FakePlugin, SessionsOpenFailOnRequestAndEnd) {
  void* session = Open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(plugin_->OpenSessions(), 1);
  EXPECT_STREQ(plugin_->LastConnection().hlAddress, "mover1.example");
  EXPECT_STREQ(plugin_->LastConnection().userId, "ndmpuser");
  EXPECT_EQ(plugin_->LastConnection().port, 10000);
  EXPECT_EQ(plugin_->LastPassword(), "pw");

  for (int rc : {22, 24}) {
    // The first argument is a slot number of the vector: 1 is spiSessInit. The failure applies to
    // one call, so it is scripted anew for each code.
    plugin_->FailNext(1, rc);
    void* none = nullptr;
    SpiConnection c{"mover2", "u", "p", 1};
    EXPECT_EQ(f_->spiSessInit(spiGetHandle(1), &none, 0, &c), rc);
    EXPECT_EQ(none, nullptr);
  }
  void* other = nullptr;
  SpiConnection c{"mover2", "u", "p", 1};
  EXPECT_EQ(f_->spiSessInit(0x1234, &other, 0, &c), fakespi::kNoSession);  // not the module's handle

  EXPECT_EQ(f_->spiSessTerm(session), 0);
  EXPECT_EQ(plugin_->OpenSessions(), 0);
  // The pointer of an ended session is refused by every later call tried here, including a second
  // end.
  EXPECT_EQ(f_->spiSessTerm(session), fakespi::kNoSession);
  EXPECT_EQ(f_->spiTapeREW(session), fakespi::kNoSession);
  EXPECT_EQ(f_->spiBeginStore(nullptr, 1), fakespi::kNoSession);
  // Slot 1 was called four times: by Open, twice with a scripted failure and once with a foreign
  // handle. The expected count is 3, so it is not simply the number of calls made.
  EXPECT_EQ(plugin_->Calls(1), 3);
}

// Context for the store's reader callback. The position moves on with each call, so a Source
// serves one pass; success with zero bytes tells the caller that the data has ended.
struct Source {
  std::string data;
  size_t at = 0;
  bool fail = false;
  static int Read(void* context, char* buffer, uint32_t size, uint32_t* got) {
    auto* s = static_cast<Source*>(context);
    if (s->fail) return 1;
    // The position never passes the end of the data, so the subtraction cannot wrap; at the end it
    // gives 0.
    size_t n = std::min<size_t>(size, s->data.size() - s->at);
    std::memcpy(buffer, s->data.data() + s->at, n);
    s->at += n;
    *got = static_cast<uint32_t>(n);
    return 0;
  }
};

// Context for the retrieve's writer callback; it collects what arrives so that it can be compared
// with the source.
struct Sink {
  std::string data;
  size_t failAfter = std::string::npos;
  static int Write(void* context, const char* buffer, uint32_t length) {
    auto* s = static_cast<Sink*>(context);
    // A piece that would pass the limit is refused whole, while one that reaches it exactly is
    // taken. With a limit of kChunk, the first full chunk fits and the next piece fails. The
    // default, npos, never refuses in these tests.
    if (s->data.size() + length > s->failAfter) return 1;
    s->data.append(buffer, length);
    return 0;
  }
};

// Steps through the alphabet by 7, giving a, h, o, v, c and so on. As 7 and 26 share no factor, it
// repeats only after 26 bytes, so most misplaced or repeated pieces show up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST_F(FakePlugin, StoreTakesTheBytesThroughTheReaderAndEndsWithTheScriptedResult) {
  void* session = Open();
  // The odd 123 bytes make the last piece shorter than a chunk.
  const std::string data = Pattern(3 * fakespi::kChunk + 123);
  const struct {
    int scripted;
    uint64_t after;
    bool readerFails;
    int rc;
    uint64_t bytes;
  } cases[] = {
      {0, 0, false, 0, data.size()},          // the whole segment
      {1, 70000, false, 1, 70000},            // the volume filled part way
      {2, 100, false, 2, 100},                // I/O error
      {3, 0, false, 3, 0},                    // cancelled
      {28, 5, false, 28, 5},
      {99, 0, false, 99, 0},
      {0, 0, true, 2, 0},                     // the reader cannot read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scripted);
    ASSERT_EQ(f_->spiBeginStore(session, 1), 0);
    plugin_->SetStoreResult(c.scripted, c.after);
    Source source{data, 0, c.readerFails};
    // A start value that no case expects shows that the count is set on failure too.
    uint64_t bytes = 77;
    EXPECT_EQ(f_->spiStoreSeg(session, Source::Read, &source, &bytes, nullptr), c.rc);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(plugin_->Stored(), data.substr(0, c.bytes));
  }
  // spiBeginStore ran once per case, seven times in all; the 1 expected here matches its second
  // argument, not the number of calls.
  EXPECT_EQ(plugin_->BeginStoreCount(), 1);

  // The count is 64 bits wide.
  plugin_->AddToByteCount(5ull << 30);
  Source source{"abc"};
  uint64_t bytes = 0;
  EXPECT_EQ(f_->spiStoreSeg(session, Source::Read, &source, &bytes, nullptr), 0);
  // The last case left a successful result scripted, so all 3 bytes are taken. A count cut to 32
  // bits would give 1073741827 instead of 5368709123.
  EXPECT_EQ(bytes, (5ull << 30) + 3);
}

TEST_F(FakePlugin, RetrieveGivesTheBytesToTheWriterAndEndsWithTheScriptedResult) {
  void* session = Open();
  const std::string data = Pattern(2 * fakespi::kChunk + 9);
  plugin_->SetRetrieveData(data);
  const struct {
    int scripted;
    uint64_t after;
    size_t writerFailsAfter;
    int rc;
    uint64_t bytes;
  } cases[] = {
      {0, 0, std::string::npos, 0, data.size()},
      {2, 1000, std::string::npos, 2, 1000},
      {28, 0, std::string::npos, 28, 0},
      {3, 70000, std::string::npos, 3, 70000},
      {99, 1, std::string::npos, 99, 1},
      {0, 0, fakespi::kChunk, 2, fakespi::kChunk},  // the writer cannot write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scripted);
    ASSERT_EQ(f_->spiBeginRtrv(session, 2), 0);
    plugin_->SetRetrieveResult(c.scripted, c.after);
    Sink sink;
    sink.failAfter = c.writerFailsAfter;
    uint64_t bytes = 77;
    EXPECT_EQ(f_->spiRtrvSeg(session, Sink::Write, &sink, &bytes), c.rc);
    EXPECT_EQ(bytes, c.bytes);
    // Retrieve data is set once before the loop, yet each pass delivers it from its first byte. On
    // failure the sink holds exactly the bytes reported, no more.
    EXPECT_EQ(sink.data, data.substr(0, c.bytes));
  }
  // Again the second argument of the begin call, here 2, and not the six calls made.
  EXPECT_EQ(plugin_->BeginRtrvCount(), 2);
  plugin_->AddToByteCount(1ull << 33);
  Sink sink;
  uint64_t bytes = 0;
  EXPECT_EQ(f_->spiRtrvSeg(session, Sink::Write, &sink, &bytes), 0);
  // 1 << 33 is a multiple of 2^32, so a 32-bit count would lose it entirely and show only the
  // data's size.
  EXPECT_EQ(bytes, (1ull << 33) + data.size());
}

TEST_F(FakePlugin, TapeOperationsOnTheScriptedDrive) {
  void* s = Open();
  const std::string kMark = FakeStoragePlugin::kMark;
  char buffer[80];
  int n = -1;
  EXPECT_EQ(f_->spiTapeREW(s), fakespi::kNotOpen);
  EXPECT_EQ(f_->spiTapeClose(s), fakespi::kNotOpen);
  EXPECT_EQ(f_->spiTapeOpen(s, "/dev/other", 1), fakespi::kUnknownDevice);
  ASSERT_EQ(f_->spiTapeOpen(s, "/dev/faketape0", 1), 0);
  EXPECT_EQ(plugin_->LastOpenMode(), 1);

  // Labels, a file of data, end of data.
  EXPECT_EQ(f_->spiTapeWriteLabel(s, "VOL1A00001", 10, &n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(f_->spiTapeWriteLabel(s, "HDR1", 4, &n), 0);
  EXPECT_EQ(f_->spiTapeEOF(s, 1), 0);
  EXPECT_EQ(f_->spiTapeWriteLabel(s, "DATA", 4, &n), 0);
  EXPECT_EQ(f_->spiTapeEOF(s, 2), 0);
  // A mark takes up one position just like a block: labels at 0 and 1, a mark at 2, DATA at 3,
  // marks at 4 and 5.
  EXPECT_EQ(plugin_->Tape(), (std::vector<std::string>{"VOL1A00001", "HDR1", kMark, "DATA", kMark, kMark}));

  EXPECT_EQ(f_->spiTapeREW(s), 0);
  EXPECT_EQ(f_->spiTapeReadLabel(s, buffer, 4, &n), 0);  // a short buffer takes the block's start
  EXPECT_EQ(std::string(buffer, n), "VOL1");
  // The short read before this still moved past the whole first block; its remaining six bytes are
  // not offered again.
  EXPECT_EQ(f_->spiTapeReadLabel(s, buffer, 80, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "HDR1");
  EXPECT_EQ(f_->spiTapeReadLabel(s, buffer, 80, &n), fakespi::kTapeMark);
  EXPECT_EQ(n, 0);
  // Reading a mark returned no data but moved past it, so this read gets the block behind it.
  EXPECT_EQ(f_->spiTapeReadLabel(s, buffer, 80, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "DATA");

  // Spacing over tape marks in both directions.
  EXPECT_EQ(f_->spiTapeREW(s), 0);
  EXPECT_EQ(f_->spiTapeFSF(s, 2), 0);
  // From 0, the marks at 2 and 4 are passed, which leaves the tape just behind the second one.
  EXPECT_EQ(plugin_->Position(), 5u);
  EXPECT_EQ(f_->spiTapeBSF(s, 1), 0);
  EXPECT_EQ(plugin_->Position(), 4u);  // in front of the mark passed
  // Only the marks at 4 and 5 are left ahead, so spacing over three runs into the end of data.
  EXPECT_EQ(f_->spiTapeFSF(s, 3), fakespi::kEndOfData);
  EXPECT_EQ(f_->spiTapeReadLabel(s, buffer, 80, &n), fakespi::kEndOfData);
  // There are just three marks to go back over; the call reports the shortfall and stops at the
  // start of the tape.
  EXPECT_EQ(f_->spiTapeBSF(s, 9), fakespi::kEndOfData);
  EXPECT_EQ(plugin_->Position(), 0u);

  // A write in the middle ends the tape there.
  EXPECT_EQ(f_->spiTapeFSF(s, 1), 0);
  // Spacing over one mark from 0 leads to position 3, so NEW replaces DATA and both marks behind
  // it are dropped.
  EXPECT_EQ(f_->spiTapeWriteLabel(s, "NEW", 3, &n), 0);
  EXPECT_EQ(plugin_->Tape(), (std::vector<std::string>{"VOL1A00001", "HDR1", kMark, "NEW"}));

  // Write protection, a scripted failure, unload and close.
  plugin_->SetWriteProtected(true);
  EXPECT_EQ(f_->spiTapeWriteLabel(s, "X", 1, &n), fakespi::kWriteProtect);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f_->spiTapeEOF(s, 1), fakespi::kWriteProtect);
  // Slot 9 is spiTapeREW. The scripted code 5 is returned once, and the next rewind works again.
  plugin_->FailNext(9, 5);
  EXPECT_EQ(f_->spiTapeREW(s), 5);
  EXPECT_EQ(f_->spiTapeREW(s), 0);
  EXPECT_EQ(f_->spiTapeOFF(s), 0);
  EXPECT_TRUE(plugin_->Unloaded());
  EXPECT_EQ(f_->spiTapeREW(s), fakespi::kNotOpen);
  // Unloading makes a rewind fail as not open, but the drive must still be closed, and that close
  // succeeds.
  EXPECT_EQ(f_->spiTapeClose(s), 0);
  EXPECT_FALSE(plugin_->DriveOpen());
  EXPECT_EQ(f_->spiSessTerm(s), 0);
}

TEST_F(FakePlugin, NasQueries) {
  void* s = Open();
  plugin_->AddFilesystem("/export/fs0", "FS1", 1000, 400);
  // Both strings are longer than the caller's buffers, to show that they are cut to size minus one
  // and still terminated.
  plugin_->AddFilesystem(std::string(2000, 'n'), std::string(100, 't'), 0, 0);
  plugin_->SetNasInfo("6.1", "NAS MODEL 9");
  char name[SPI_FS_NAME_SIZE];
  char text[SPI_FS_TEXT_SIZE];
  uint64_t capacity = 0, occupancy = 0;
  ASSERT_EQ(f_->spiGetNextFilesystem(s, name, text, &capacity, &occupancy), 0);
  EXPECT_STREQ(name, "/export/fs0");
  EXPECT_STREQ(text, "FS1");
  EXPECT_EQ(capacity, 1000u);
  EXPECT_EQ(occupancy, 400u);
  ASSERT_EQ(f_->spiGetNextFilesystem(s, name, text, &capacity, &occupancy), 0);
  EXPECT_EQ(std::strlen(name), static_cast<size_t>(SPI_FS_NAME_SIZE - 1));
  EXPECT_EQ(std::strlen(text), static_cast<size_t>(SPI_FS_TEXT_SIZE - 1));
  EXPECT_EQ(f_->spiGetNextFilesystem(s, name, text, &capacity, &occupancy), fakespi::kEndOfFilesystems);
  // Each session walks the list from its start.
  void* second = Open();
  // The first session has already reached the end of the list, so this works only if the position
  // is kept per session.
  EXPECT_EQ(f_->spiGetNextFilesystem(second, name, text, &capacity, &occupancy), 0);
  EXPECT_STREQ(name, "/export/fs0");

  const char* texts[2] = {nullptr, nullptr};
  // The call fills in two pointers to text instead of copying into buffers of the caller.
  ASSERT_EQ(f_->spiGetNasInfo(s, texts), 0);
  EXPECT_STREQ(texts[0], "6.1");
  EXPECT_STREQ(texts[1], "NAS MODEL 9");
  // Slot 27 is spiGetNasInfo.
  plugin_->FailNext(27, 2);
  EXPECT_EQ(f_->spiGetNasInfo(s, texts), 2);
}

TEST_F(FakePlugin, DeviceNamesAndNumbers) {
  void* s = Open();
  plugin_->AddDevice("tape0", false);
  plugin_->AddDevice("changer0", true);
  plugin_->RenameDevice("tape1", "tape1n");
  plugin_->SetTapeInfo("tape0", 3);
  char corrected[65] = "";
  EXPECT_EQ(f_->spiValidateDevice(s, "tape0", 0, corrected), 0);
  // The third argument chooses the kind: 1 for a changer, 0 for a drive. The name buffer may be
  // null when the device is found as named.
  EXPECT_EQ(f_->spiValidateDevice(s, "changer0", 1, nullptr), 0);
  EXPECT_EQ(f_->spiValidateDevice(s, "changer0", 0, corrected), 12);  // not a drive
  EXPECT_EQ(f_->spiValidateDevice(s, "nothere", 0, corrected), 12);
  // An unknown device or one of the wrong kind leaves the buffer untouched; only the renamed
  // device below fills it, along with its own return code, 23.
  EXPECT_STREQ(corrected, "");
  EXPECT_EQ(f_->spiValidateDevice(s, "tape1", 0, corrected), 23);
  EXPECT_STREQ(corrected, "tape1n");
  int number = -1;
  EXPECT_EQ(f_->spiConfigGetTapeInfo(s, "tape0", &number), 0);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(f_->spiConfigGetTapeInfo(s, "tape9", &number), fakespi::kUnknownDevice);
}

}  // namespace
