// Backup-set streams: the writer's framing of object data into data verbs
// (with a self-describing object header left out), its action checks, and
// the sender reading the set back from FILE volumes in send modes 0 and 2,
// compared verb by verb with the stream layout; the sender's checks of what
// it reads, over bytes held in memory; the self-describing stream front.
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf_objset_int.h"
#include "tests/command/command_output.h"
#include "tests/storage/ss_stream_fixture.h"
#include "storage/ss_records.h"

namespace {

using sdtest::Bytes;
using sdtest::Pattern;

// An extended verb of `type` with `body` after its 12-byte header.
Bytes Verb(uint32_t type, const Bytes& body) {
  Bytes v(12);
  v[2] = 8;
  v[3] = 0xA5;
  SetFour(v.data() + 4, type);
  SetFour(v.data() + 8, static_cast<uint32_t>(12 + body.size()));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// A set header: the 122-byte fixed part, the flag, the protocol level and
// the node name as text field 1.
Bytes SetHeader(int flag, int level) {
  Bytes v = Verb(VB_ObjectSetInsNorm, Bytes(110));
  v[12] = static_cast<unsigned char>(flag);
  v[29] = 7;
  v[82] = static_cast<unsigned char>(level);
  SetTwo(v.data() + 13, 0);
  SetTwo(v.data() + 15, 5);
  for (char c : std::string("NODE1")) v.push_back(static_cast<unsigned char>(c));
  SetFour(v.data() + 8, static_cast<uint32_t>(v.size()));
  return v;
}

Bytes ObjectVerb(unsigned char tag) {
  Bytes v = Verb(VB_ObjectInsNorm, Bytes(137));
  v[35] = tag;
  return v;
}

Bytes TocIndex() { return Verb(VB_ObjectSetTOCIndex, Bytes(24)); }

uint64_t Id64(const unsigned char* p) { return (static_cast<uint64_t>(GetFour(p)) << 32) | GetFour(p + 4); }

struct Collected {
  std::vector<Bytes> verbs;
  int stopAtObject = 0;  // answer 91 at this object verb (1 the first)
  int objects = 0;
  static int Sink(void* data, const unsigned char* verb, int32_t length) {
    auto* c = static_cast<Collected*>(data);
    c->verbs.emplace_back(verb, verb + length);
    if (GetFour(verb + 4) == VB_ObjectInsNorm && ++c->objects == c->stopAtObject) return BF_SEND_SINK_STOP;
    return 0;
  }
};

// One object of the writer's framing test: its id, the bytes handed to the
// data callback piece by piece, and the data the set must carry.
struct Object {
  uint64_t id;
  std::vector<Bytes> pieces;
  Bytes expected;
};

Bytes Concat(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<Bytes> Split(const Bytes& data, std::vector<size_t> sizes) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (size_t n : sizes) {
    n = std::min(n, data.size() - at);
    out.emplace_back(data.begin() + at, data.begin() + at + n);
    at += n;
  }
  if (at < data.size()) out.emplace_back(data.begin() + at, data.end());
  return out;
}

class BfObjSet : public sdtest::SsStream {
 protected:
  void SetUp() override {
    sdtest::SsStream::SetUp();
    if (HasFatalFailure()) return;
    localdb::LocalDbFixture::CreateTable("AF.Bitfiles", 9, 3, 1);
    localdb::LocalDbFixture::CreateTable("AF.Segments", 8, 4, 2);
    ASSERT_EQ(bfBeginSession(BF_SESSION_OBJSET, &bf_), 0);
  }
  void TearDown() override {
    if (bf_ != nullptr) bfEndSession(bf_);
    sdtest::SsStream::TearDown();
  }
  void* bf_ = nullptr;
};

// The writer's set, read back by the sender: the header, an object without
// data (end code 5, id 0), objects framed into data verbs of at most 32768
// bytes (32717 data bytes a verb; one byte more starts a second verb of 52),
// a self-describing header left out in both verb forms and split across
// pieces, a short object kept whole, the end verb. Mode 2 hands on only the
// object verbs and the end; a sink's 91 ends the send with 0.
TEST_F(BfObjSet, WriterFramesSenderReadsBack) {
  const Bytes header = SetHeader(1, 3);
  void* ctx = nullptr;
  ASSERT_EQ(bfInitObjSet(7, header.data(), static_cast<int32_t>(header.size()), "TAPE", nullptr, 1, bf_, &ctx), 0)
      << Console();
  auto* c = static_cast<BfBackupSetParms*>(ctx);
  uint64_t count = 99;
  const Bytes noData = ObjectVerb(1);
  ASSERT_EQ(bfWriteObjectSet(ctx, BF_OBJSET_NO_BITFILE, noData.data(), nullptr, static_cast<int32_t>(noData.size()),
                             0, 0, &count, nullptr),
            0);
  EXPECT_EQ(count, 0u);
  // Inconsistent requests are refused and write nothing.
  EXPECT_EQ(bfWriteObjectSet(ctx, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0, 0, &count, nullptr), BF_INTERNAL);
  EXPECT_EQ(bfWriteObjectSet(ctx, BF_OBJSET_FLUSH, nullptr, nullptr, 0, 5, 0, &count, nullptr), BF_INTERNAL);
  EXPECT_EQ(bfWriteObjectSet(ctx, BF_OBJSET_NO_BITFILE, nullptr, nullptr, 0, 0, 0, &count, nullptr), BF_INTERNAL);
  EXPECT_EQ(bfWriteObjectSet(ctx, 9, nullptr, nullptr, 0, 0, 0, &count, nullptr), BF_INTERNAL);

  Bytes shortHeader = {0, 20, 0x8F, 0xA5};  // BackInsNorm, 20 bytes
  shortHeader.resize(20, 0x11);
  Bytes longHeader = Verb(0xC5, Bytes(18, 0x22));  // BackInsNormEnhanced, extended form
  const Bytes d1 = Pattern(32717, 1), d2 = Pattern(32718, 2), d3 = Pattern(100, 3), d4 = Pattern(50, 4);
  Bytes lookalike = {0, 20, 0x90, 0xA5, 9, 9};  // a verb code that is no object header
  std::vector<Object> objects = {
      {0x100000001ull, Split(d1, {1000, 1000}), d1},
      {0x100000002ull, Split(d2, {32717}), d2},
      {0x3, Split(Concat({shortHeader, d3}), {2, 5, 30}), d3},
      {0x4, Split(Concat({longHeader, d4}), {3, 3, 3, 3, 15}), d4},
      {0x5, {Bytes{7, 8, 9}}, Bytes{7, 8, 9}},
      {0x6, {lookalike}, lookalike},
  };
  for (size_t i = 0; i < objects.size(); ++i) {
    const Bytes verb = ObjectVerb(static_cast<unsigned char>(10 + i));
    ASSERT_EQ(bfWriteSdData(c->stream, verb.data(), static_cast<int32_t>(verb.size())), 0);
    bf::BeginObjectData(c, objects[i].id);
    for (const Bytes& p : objects[i].pieces)
      ASSERT_EQ(bf::SendObjSetData(c, p.data(), static_cast<int32_t>(p.size())), 0);
    ASSERT_EQ(bf::EndObjectData(c, BF_SET_DATA_COMPLETE), 0);
  }
  const Bytes toc = TocIndex();
  ASSERT_EQ(bfWriteObjectSet(ctx, BF_OBJSET_TOC, nullptr, toc.data(), static_cast<int32_t>(toc.size()), 0, 0, &count,
                             nullptr),
            0);
  slist volumes = nullptr;
  ASSERT_EQ(bfCloseObjectSet(ctx, &volumes), 0) << Console();
  ASSERT_NE(volumes, nullptr);
  EXPECT_GE(sdtest::Names(volumes).size(), 4u);

  // Mode 0: every verb, in order.
  Collected all;
  void* send = nullptr;
  unsigned char* copy = nullptr;
  int32_t copyLength = 0;
  ASSERT_EQ(bfOpenSendObjSet(100, BF_SEND_ALL, "TAPE", volumes, Collected::Sink, bf_, &all, &copy, &copyLength, &send),
            0)
      << Console();
  ASSERT_EQ(copyLength, static_cast<int32_t>(header.size()));
  EXPECT_EQ(Bytes(copy, copy + copyLength), header);
  ASSERT_EQ(bfSendObjSet(send), 0) << Console();
  bfCloseSendObjSet(send);
  ASSERT_GE(all.verbs.size(), 4u);
  EXPECT_EQ(all.verbs[0], header);
  EXPECT_EQ(all.verbs[1], noData);
  const Bytes& end0 = all.verbs[2];
  ASSERT_EQ(end0.size(), 52u);
  EXPECT_EQ(GetFour(end0.data() + 4), VB_EndFramedData);
  EXPECT_EQ(end0[12], 1);
  EXPECT_EQ(GetFour(end0.data() + 15), 1u);
  EXPECT_EQ(end0[23], BF_SET_NO_DATA);
  EXPECT_EQ(Id64(end0.data() + 24), 0u);
  size_t at = 3;
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(at, all.verbs.size());
    EXPECT_EQ(all.verbs[at++], ObjectVerb(static_cast<unsigned char>(10 + i)));
    Bytes data;
    std::vector<size_t> lengths;
    while (at < all.verbs.size() && GetFour(all.verbs[at].data() + 4) == VB_FramedData) {
      const Bytes& v = all.verbs[at++];
      ASSERT_GE(v.size(), 51u);
      EXPECT_EQ(GetFour(v.data() + 8), v.size());
      EXPECT_EQ(v[12], 1);
      EXPECT_EQ(GetFour(v.data() + 15), 1u);
      EXPECT_EQ(Id64(v.data() + 23), objects[i].id);
      lengths.push_back(v.size());
      data.insert(data.end(), v.begin() + 51, v.end());
    }
    EXPECT_TRUE(data == objects[i].expected) << data.size() << " data bytes";
    if (i == 0) {
      EXPECT_EQ(lengths, (std::vector<size_t>{32768}));
    }
    if (i == 1) {
      EXPECT_EQ(lengths, (std::vector<size_t>{32768, 52}));
    }
    ASSERT_LT(at, all.verbs.size());
    const Bytes& end = all.verbs[at++];
    EXPECT_EQ(GetFour(end.data() + 4), VB_EndFramedData);
    EXPECT_EQ(end[23], BF_SET_DATA_COMPLETE);
    EXPECT_EQ(Id64(end.data() + 24), objects[i].id);
  }
  ASSERT_EQ(at + 1, all.verbs.size());
  EXPECT_EQ(all.verbs[at], toc);

  // Mode 2, without a sink for the header copy: the first 122 bytes; the
  // sink sees the object verbs and the end verb only.
  Collected heads;
  ASSERT_EQ(bfOpenSendObjSet(100, BF_SEND_HEADERS, "TAPE", volumes, nullptr, bf_, nullptr, &copy, &copyLength, &send),
            0);
  EXPECT_EQ(copyLength, 122);
  bfCloseSendObjSet(send);
  ASSERT_EQ(bfOpenSendObjSet(100, BF_SEND_HEADERS, "TAPE", volumes, Collected::Sink, bf_, &heads, nullptr, nullptr,
                             &send),
            0);
  ASSERT_EQ(bfSendObjSet(send), 0);
  bfCloseSendObjSet(send);
  ASSERT_EQ(heads.verbs.size(), 2 + objects.size() + 1);
  for (size_t i = 1; i + 1 < heads.verbs.size(); ++i) EXPECT_EQ(GetFour(heads.verbs[i].data() + 4), VB_ObjectInsNorm);
  EXPECT_EQ(heads.verbs.back(), toc);

  // A sink that stops at the first object ends the send with 0.
  Collected stop;
  stop.stopAtObject = 1;
  ASSERT_EQ(bfOpenSendObjSet(100, BF_SEND_ALL, "TAPE", volumes, Collected::Sink, bf_, &stop, nullptr, nullptr, &send),
            0);
  EXPECT_EQ(bfSendObjSet(send), 0);
  bfCloseSendObjSet(send);
  EXPECT_EQ(stop.verbs.size(), 2u);

  // The stream front: past the last named volume with the named-only flag.
  asSdStream* in = nullptr;
  ASSERT_EQ(bfOpenInputSdStream(bf_, "TAPE", volumes, 7, 1, 0, &in), 0);
  Bytes big(200000);
  EXPECT_EQ(bfReadSdData(in, big.data(), static_cast<int32_t>(big.size())), BF_SD_NO_NAMED_VOL);
  EXPECT_EQ(bfCloseInputSdStream(in), 0);
  PK_FREE(volumes);
}

// The stream front refuses an unknown intended use before opening anything,
// and a device class that does not exist gives 60.
TEST_F(BfObjSet, StreamFrontRefusals) {
  asSdStream* st = nullptr;
  EXPECT_EQ(bfOpenOutputSdStream(bf_, "TAPE", nullptr, 1, 8, nullptr, 0, &st), BF_INTERNAL);
  EXPECT_EQ(st, nullptr);
  EXPECT_EQ(bfOpenInputSdStream(bf_, "NOSUCH", nullptr, 7, 0, 0, &st), BF_SD_NO_CLASS);
  void* send = nullptr;
  EXPECT_EQ(bfOpenSendObjSet(1, BF_SEND_ALL, "TAPE", nullptr, nullptr, bf_, nullptr, nullptr, nullptr, &send),
            BF_INTERNAL);
  bfCloseSendObjSet(send);
}

// SHOW BACKUPSET: five arguments after the command words, folded to upper
// case but for FILE volumes' paths; without volumes the display ends after
// its four lines.
TEST_F(BfObjSet, ShowBackupSetArguments) {
  auto show = [](const std::vector<std::string>& words, int* rc) {
    admCmdDesc c{};
    std::vector<std::string> w = words;
    for (size_t i = 0; i < w.size(); ++i) c.tokens[i] = w[i].data();
    c.tokenCount = static_cast<int32_t>(w.size());
    std::snprintf(c.commandName, sizeof c.commandName, "SHOW");
    c.outputStream = outtest::Open(0, 1);
    *rc = bfShowBackupSet(&c);
    outFlush(c.outputStream, 0, *rc);
    std::string out = cmdtest::ReadOutput(c.outputStream);
    outCloseStream(c.outputStream);
    return out;
  };
  int rc = 0;
  std::string out = show({"SHOW", "BACKUPSET", "node1", "set1", "send", "tape", "''"}, &rc);
  EXPECT_EQ(rc, RC_OK);
  EXPECT_NE(out.find("Node name         :  NODE1"), std::string::npos) << out;
  EXPECT_NE(out.find("Device Class name :  TAPE"), std::string::npos) << out;
  EXPECT_EQ(out.find("Volume name"), std::string::npos) << out;
  // Tape names are folded; a FILE volume's path keeps its case.
  out = show({"SHOW", "BACKUPSET", "node1", "set1", "headers", "tape", "'vol1,/tmp/Sets/b0001.ost'"}, &rc);
  EXPECT_NE(out.find("Volume name       :  VOL1"), std::string::npos) << out;
  EXPECT_NE(out.find("Volume name       :  /tmp/Sets/b0001.ost"), std::string::npos) << out;
  show({"SHOW", "BACKUPSET", "node1", "set1", "send", "tape"}, &rc);
  EXPECT_EQ(rc, RC_SYNTAX);
  out = show({"SHOW", "BACKUPSET", "node1", "set1", "send", "tape", "v1", "extra"}, &rc);
  EXPECT_EQ(rc, RC_SYNTAX);
  EXPECT_NE((out + Console()).find("Extra parameter - extra"), std::string::npos) << out;
}

// The sender over bytes in memory, one case a row: what the stream holds
// and the open's and the send's results.
struct MemoryDoubleForTest {
  Bytes bytes;
  size_t at = 0;
  static int Read(void* context, unsigned char* buffer, int32_t length) {
    auto* m = static_cast<MemoryDoubleForTest*>(context);
    if (static_cast<size_t>(length) > m->bytes.size() - m->at) return BF_SD_NO_NAMED_VOL;
    std::memcpy(buffer, m->bytes.data() + m->at, static_cast<size_t>(length));
    m->at += static_cast<size_t>(length);
    return 0;
  }
};

TEST(BfObjSetSender, ChecksWhatItReads) {
  pvrtest::LayerUp();
  Bytes tooShortHeader = SetHeader(1, 3);
  SetFour(tooShortHeader.data() + 8, 121);
  Bytes badLength = Verb(VB_FramedData, Bytes(40));
  SetFour(badLength.data() + 8, 11);
  Bytes hugeLength = Verb(VB_FramedData, Bytes(40));
  SetFour(hugeLength.data() + 8, 40000);
  const Bytes tocEntry = Verb(VB_ObjectSetTOC, Bytes(20));
  struct Case {
    const char* what;
    std::vector<Bytes> verbs;
    int mode;
    int open;
    int send;
    size_t seen;  // verbs the sink received
  } cases[] = {
      {"level 3 accepted", {SetHeader(1, 3), TocIndex()}, 0, 0, 0, 2},
      {"level 4 refused", {SetHeader(1, 4), TocIndex()}, 0, BF_SET_PROTOCOL_TOO_HIGH, 0, 0},
      {"no flag, any level", {SetHeader(0, 9), TocIndex()}, 0, 0, 0, 2},
      {"header length below 122", {tooShortHeader}, 0, BF_INTERNAL, 0, 0},
      {"second set header", {SetHeader(1, 3), SetHeader(1, 3)}, 0, 0, BF_INTERNAL, 1},
      {"unknown verb", {SetHeader(1, 3), Verb(0x4000, Bytes(4))}, 0, 0, BF_INTERNAL, 1},
      {"verb length below 12", {SetHeader(1, 3), badLength}, 0, 0, BF_INTERNAL, 1},
      {"verb length above 32768", {SetHeader(1, 3), hugeLength}, 0, 0, BF_INTERNAL, 1},
      {"table of contents passed in mode 0", {SetHeader(1, 3), tocEntry, TocIndex()}, 0, 0, 0, 3},
      {"table of contents dropped in mode 2", {SetHeader(1, 3), tocEntry, TocIndex()}, 2, 0, 0, 2},
      {"stream ends early", {SetHeader(1, 3), ObjectVerb(1)}, 0, 0, BF_SD_NO_NAMED_VOL, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDoubleForTest m{Concat(c.verbs)};
    Bytes io(BF_SET_IO_SIZE);
    Collected seen;
    BfBackupSetParms p{};
    p.requestName = "Send Object Set";
    p.ioBuffer = io.data();
    p.ioSize = BF_SET_IO_SIZE;
    p.sendMode = c.mode;
    p.sink = Collected::Sink;
    p.sinkData = &seen;
    p.reader = MemoryDoubleForTest::Read;
    p.readerData = &m;
    int open = bf::ReadSetHeader(&p);
    EXPECT_EQ(open, c.open);
    if (open == 0) {
      EXPECT_EQ(bf::SendVerbs(&p), c.send);
    }
    EXPECT_EQ(seen.verbs.size(), c.seen);
    if (p.headerCopy != nullptr) PK_FREE(p.headerCopy);
  }
}

// The media events keep the wait count and the volume names of the
// context.
TEST(BfObjSetSender, MediaEvents) {
  pvrtest::LayerUp();
  BfBackupSetParms p{};
  pkCreateMutex(&p.mutex);
  ssMpWaitEvent both{};
  both.waitKind = 3;
  std::snprintf(both.inputName, sizeof both.inputName, "%s", "IN");
  std::snprintf(both.outputName, sizeof both.outputName, "%s", "OUT");
  bf::BfMediaEvent(&p, 1, &both);
  EXPECT_EQ(p.waitCount, 2);
  EXPECT_STREQ(p.waitVol[BF_WAIT_OUT_MP], "OUT");
  ssVolEventRecord vol{};
  std::snprintf(vol.volName, sizeof vol.volName, "%s", "VOL1");
  bf::BfMediaEvent(&p, 3, &vol);
  EXPECT_EQ(p.waitCount, 3);
  EXPECT_STREQ(p.waitVol[BF_WAIT_IN_MOUNT], "VOL1");
  bf::BfMediaEvent(&p, 22, &vol);
  EXPECT_EQ(p.waitCount, 3);
  EXPECT_EQ(p.waitFlag[BF_OUT_VOL_IN_USE], 1);
  bf::BfMediaEvent(&p, 4, &vol);
  bf::BfMediaEvent(&p, 2, &both);
  EXPECT_EQ(p.waitCount, 0);
  EXPECT_EQ(p.waitFlag[BF_WAIT_IN_MP], 0);
  EXPECT_STREQ(p.waitVol[BF_WAIT_IN_MOUNT], "");
  pkDestroyMutex(&p.mutex);
}

}  // namespace
