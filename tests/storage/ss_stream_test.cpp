// Sequential data streams on FILE volumes of the real device layer, over the
// test's local database in the server role: streams across several volumes
// with their export and sequence headers, the checks of an input stream,
// named volumes that cannot be used, scratch volumes given back at an abort,
// and (through a double of the device calls) the second side of a two-sided
// volume. The header checks also run over bytes held in memory.
#include "tests/storage/ss_stream_fixture.h"
#include "storage/ss_records.h"
#include "storage/ss_stream.h"

namespace {

using sdtest::Bytes;
using sdtest::FileBytes;
using sdtest::Pattern;
using SsStream = sdtest::SsStream;
using sdtest::Exists;

// An export across three volumes: each starts with the export header, its
// EBCDIC and ASCII halves carrying the same stamp and the sequence numbers
// 1, 2 and 3; the import reads the bytes back, and a read past the last
// named volume fails with 167.
TEST_F(SsStream, ExportAcrossThreeVolumes) {
  const Bytes data = Pattern(40000, 1);
  std::vector<std::string> used;
  const auto names = Vols({"e1.exp", "e2.exp", "e3.exp"});
  ASSERT_EQ(Write(names, 0, 0, data, "", &used), (std::vector<int>{0, 0, 0})) << Console();
  EXPECT_EQ(used, names);
  std::string stamp;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Bytes file = FileBytes(names[i]);
    ASSERT_GE(file.size(), 60u);
    std::string ascii(file.begin() + 30, file.begin() + 60);
    char seq[11];
    std::snprintf(seq, sizeof seq, "%10.10d", i + 1);
    EXPECT_EQ(ascii.substr(0, 10), "orvaexport");
    EXPECT_EQ(ascii.substr(20), seq);
    if (i == 0) stamp = ascii.substr(10, 10);
    EXPECT_EQ(ascii.substr(10, 10), stamp);
    Bytes ebcdic(ascii.begin(), ascii.end());
    ConvertToEbcdic(ebcdic.data(), 30);
    EXPECT_TRUE(std::equal(ebcdic.begin(), ebcdic.end(), file.begin()));
  }
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Output volume " + names[2] + " closed"));
  Bytes back;
  ASSERT_EQ(Read(names, 0, data.size(), &back), 0) << Console();
  EXPECT_TRUE(back == data);
  EXPECT_EQ(Read(names, 0, data.size() + 1, &back), SS_SD_NO_NAMED_VOL);
}

// The checks of an import: the second volume first (1368, 242), a volume of
// another export (1367, 241); a database backup whose second volume carries
// another stream header (240).
TEST_F(SsStream, InputVolumesChecked) {
  const Bytes data = Pattern(20000, 2);
  const auto exp = Vols({"x1.exp", "x2.exp"});
  ASSERT_EQ(Write(exp, 0, 0, data), (std::vector<int>{0, 0, 0})) << Console();
  Bytes back;
  EXPECT_EQ(Read({exp[1], exp[0]}, 0, 10, &back), SS_SD_OUT_OF_SEQUENCE);
  EXPECT_NE(Console().find("is out of sequence"), std::string::npos) << Console();
  // The second volume's stamp changed: a volume of another export.
  {
    std::fstream f(exp[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(49);
    f.put('9' == static_cast<char>(FileBytes(exp[1])[49]) ? '8' : '9');
  }
  EXPECT_EQ(Read(exp, 0, data.size(), &back), SS_SD_OTHER_EXPORT);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), exp[1] + " belongs to another export"));

  const auto a = Vols({"a1.dbb", "a2.dbb"});
  const auto b = Vols({"b1.dbb", "b2.dbb"});
  ASSERT_EQ(Write(a, 0, 2, data, "BACKUP-A"), (std::vector<int>{0, 0, 0})) << Console();
  ASSERT_EQ(Write(b, 0, 2, data, "BACKUP-B"), (std::vector<int>{0, 0, 0})) << Console();
  ASSERT_EQ(Read(a, 2, data.size(), &back), 0) << Console();
  EXPECT_TRUE(back == data);
  EXPECT_EQ(Read({a[0], b[1]}, 2, data.size(), &back), SS_SD_BAD_HEADER);
}

// A named volume that cannot be used (a storage-pool volume) is skipped with
// 1409 and the next name is taken; with every name used and no scratch the
// write fails with 33.
TEST_F(SsStream, UnusableNamedVolumeSkipped) {
  DefineVolume(Vol("POOLVOL").c_str(), 131, 0);
  const Bytes data = Pattern(20000, 3);
  std::vector<std::string> used;
  const auto names = std::vector<std::string>{Vol("POOLVOL"), Vol("n1.ost")};
  auto rc = Write(names, 0, 7, data, "", &used);
  EXPECT_EQ(rc, (std::vector<int>{0, SS_SD_NO_OUTPUT_VOL, 0})) << Console();
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Volume " + names[0] + " cannot be used now"));
  EXPECT_EQ(used, (std::vector<std::string>{names[1]}));
}

// A name the stream has already written is not taken again: it is skipped
// with 1409 like any volume that cannot be used, with and without a
// database.
TEST_F(SsStream, AVolumeTheStreamUsedIsNotWrittenAgain) {
  for (int utility : {0, 1}) {
    SCOPED_TRACE(utility);
    if (utility != 0) {
      ssEndSession(s_);
      s_ = nullptr;
      ss::Term();
      ASSERT_EQ(ssInit(1), 0);
      ASSERT_EQ(ssBeginSession(1, nullptr, &s_), 0);
    }
    const std::string tag = std::to_string(utility);
    const Bytes data = Pattern(40000, 8);
    std::vector<std::string> used;
    const std::vector<std::string> names{Vol("r1" + tag + ".exp"), Vol("r2" + tag + ".exp"), Vol("r1" + tag + ".exp"),
                                         Vol("r3" + tag + ".exp")};
    ASSERT_EQ(Write(names, 0, utility != 0 ? 1 : 0, data, utility != 0 ? "DUMPHDR" : "", &used),
              (std::vector<int>{0, 0, 0}))
        << Console();
    EXPECT_EQ(used, (std::vector<std::string>{names[0], names[1], names[3]}));
    EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Volume " + names[0] + " cannot be used now")) << Console();
    Bytes back;
    const auto read = std::vector<std::string>{names[0], names[1], names[3]};
    ASSERT_EQ(Read(read, utility != 0 ? 1 : 0, data.size(), &back), 0) << Console();
    EXPECT_TRUE(back == data);
  }
}

// An aborted stream that took two scratch volumes deletes both.
TEST_F(SsStream, AbortDeletesScratchVolumes) {
  const Bytes data = Pattern(20000, 4);
  std::vector<std::string> used;
  auto rc = Write({}, 1, 7, data, "", &used, 1);
  ASSERT_EQ(rc, (std::vector<int>{0, 0, 0})) << Console();
  ASSERT_EQ(used.size(), 2u);
  for (const auto& name : used) EXPECT_FALSE(Exists(name)) << name;
  // Closed normally, they stay.
  rc = Write({}, 1, 7, data, "", &used, 0);
  ASSERT_EQ(rc, (std::vector<int>{0, 0, 0})) << Console();
  ASSERT_EQ(used.size(), 2u);
  for (const auto& name : used) EXPECT_TRUE(Exists(name)) << name;
}

// Sides of 5000 bytes on two-sided volumes (a double of the device calls):
// a backup-set stream fills side 0, then side 1, before it takes the next
// volume.
struct SidesDoubleForTest {
  static SidesDoubleForTest& Get() {
    static SidesDoubleForTest d;
    return d;
  }
  ss::SsStreamDeviceVector real{};
  int sideBytes = 0;
  int flips = 0;
  static int Write(int32_t cls, pvrMountDesc* mp, const void* b, int n, int* w) {
    auto& d = Get();
    int room = 5000 - d.sideBytes;
    int take = std::min(n, std::max(room, 0));
    int rc = d.real.write(cls, mp, b, take, w);
    d.sideBytes += *w;
    return rc;
  }
  static int Side(int32_t, pvrMountDesc*, int side) {
    auto& d = Get();
    ++d.flips;
    d.sideBytes = side == 1 ? 0 : d.sideBytes;
    return 0;
  }
  // Home of side 1 stays where side 0 ended: the FILE volume goes on.
  static int Home(int32_t cls, pvrMountDesc* mp, char* pos, int* len) {
    if (Get().sideBytes == 0 && Get().flips > 0) return pvrGetPos(cls, mp, pos, len);
    return Get().real.getHomePos(cls, mp, pos, len);
  }
  static int Attribs(pvrMountDesc* mp, int* a, int* b, int* c, int* d, unsigned char* e, int* f) {
    Get().sideBytes = 0;
    Get().flips = 0;
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    asVolDesc* v = AsFindVolByName(mp->volName);
    if (v != nullptr) v->twoSided = 1;
    pkReleaseMutex(m);
    return Get().real.checkAttribs(mp, a, b, c, d, e, f);
  }
};

TEST_F(SsStream, TwoSidedVolume) {
  auto& d = SidesDoubleForTest::Get();
  d.real = ss::StreamDevice();
  ss::SsStreamDeviceVector v = d.real;
  v.write = SidesDoubleForTest::Write;
  v.accessSide = SidesDoubleForTest::Side;
  v.getHomePos = SidesDoubleForTest::Home;
  v.checkAttribs = SidesDoubleForTest::Attribs;
  ss::SetStreamDeviceForTest(&v);
  const Bytes data = Pattern(12000, 5);
  std::vector<std::string> used;
  const auto names = Vols({"t1.ost", "t2.ost"});
  ASSERT_EQ(Write(names, 0, 7, data, "", &used), (std::vector<int>{0, 0, 0})) << Console();
  EXPECT_EQ(used, names);
  // 10000 bytes on the first volume's two sides, the rest on the second.
  EXPECT_EQ(FileBytes(names[0]).size(), 10000u);
  EXPECT_EQ(FileBytes(names[1]).size(), 2000u);
}

// In utility mode the stream takes its mount point from the device layer
// and its volumes without the catalogue: a database dump over two volumes
// reads back with its stream header.
TEST_F(SsStream, UtilityModeStream) {
  ssEndSession(s_);
  s_ = nullptr;
  ss::Term();
  ASSERT_EQ(ssInit(1), 0);
  ASSERT_EQ(ssBeginSession(1, nullptr, &s_), 0);
  const Bytes data = Pattern(20000, 6);
  const auto names = Vols({"u1.dmp", "u2.dmp"});
  std::vector<std::string> used;
  ASSERT_EQ(Write(names, 0, 1, data, "DUMPHDR", &used), (std::vector<int>{0, 0, 0})) << Console();
  EXPECT_EQ(used, names);
  asSdStream* st = nullptr;
  sdtest::NameList list(names);
  ASSERT_EQ(ssOpenInputSdStream(s_, "TAPE", list.get(), 1, 1, 3, 1, &st), 0) << Console();
  unsigned char* header = nullptr;
  int32_t headerLength = 0, processed = 0;
  ASSERT_EQ(ssGetSdHeader(st, &header, &headerLength, &processed), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), static_cast<size_t>(headerLength)), "DUMPHDR");
  EXPECT_EQ(processed, 1);
  Bytes back(data.size());
  EXPECT_EQ(ssReadSdData(st, back.data(), static_cast<int32_t>(back.size())), 0);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(ssCloseInputSdStream(st), 0);
}

// The header checks over bytes in memory, one case a row: the volume's
// bytes, the stream use, what the stream knew before, and the result.
struct MemoryDoubleForTest {
  Bytes bytes;
  size_t at = 0;
  static int Read(void* context, void* buffer, int32_t length, int32_t* got) {
    auto* m = static_cast<MemoryDoubleForTest*>(context);
    size_t n = std::min<size_t>(static_cast<size_t>(length), m->bytes.size() - m->at);
    std::memcpy(buffer, m->bytes.data() + m->at, n);
    m->at += n;
    *got = static_cast<int32_t>(n);
    return 0;
  }
};

Bytes SeqHeader(int32_t seq, int32_t length, const std::string& header) {
  Bytes b(8 + header.size());
  std::memcpy(b.data(), &seq, 4);
  std::memcpy(b.data() + 4, &length, 4);
  if (!header.empty()) std::memcpy(b.data() + 8, header.data(), header.size());
  return b;
}

TEST(SsStreamHeader, Checks) {
  pvrtest::LayerUp();
  Bytes exportFirst(60);
  ss::BuildExportHeader(exportFirst.data(), 1234, 1);
  Bytes exportSecond(60);
  ss::BuildExportHeader(exportSecond.data(), 1234, 2);
  Bytes garbled = exportFirst;
  garbled[31] = 'X';
  struct Case {
    const char* what;
    int use;
    Bytes bytes;
    int32_t volsProcessed;
    int rc;
    int always;
  } cases[] = {
      {"export first volume", 0, exportFirst, 0, 0, 0},
      {"export second volume first", 0, exportSecond, 0, SS_SD_OUT_OF_SEQUENCE, 0},
      {"export short", 0, Bytes(exportFirst.begin(), exportFirst.begin() + 59), 0, SS_SD_BAD_HEADER, 0},
      {"export magic", 0, garbled, 0, SS_SD_BAD_HEADER, 0},
      {"sequence header", 2, SeqHeader(1, 3, "ABC"), 0, 0, 0},
      {"sequence out of order", 2, SeqHeader(3, 3, "ABC"), 0, SS_SD_OUT_OF_SEQUENCE, 0},
      {"sequence short", 2, Bytes(5, 0), 0, SS_SD_BAD_HEADER, 1},
      {"database dump volume", 2, SeqHeader(0x4442444C, 0, ""), 0, SS_SD_BAD_HEADER, 1},
      {"header length above the limit", 2, SeqHeader(1, SS_SD_MAX_HEADER_LENGTH + 1, ""), 0, SS_SD_BAD_HEADER, 1},
      {"negative header length", 2, SeqHeader(1, -5, ""), 0, SS_SD_BAD_HEADER, 1},
      {"stream header cut short", 2, SeqHeader(1, 10, "ABC"), 0, SS_SD_BAD_HEADER, 1},
      {"backup set has none", 7, Bytes(), 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ss::SdHeaderState state{};
    state.use = c.use;
    state.seqCheck = 1;
    state.volsProcessed = c.volsProcessed;
    MemoryDoubleForTest m{c.bytes};
    int always = -1;
    EXPECT_EQ(ss::CheckSdVolumeHeader(&state, "VOL", MemoryDoubleForTest::Read, &m, &always), c.rc);
    EXPECT_EQ(always, c.always);
    ss::FreeSdHeaderState(&state);
  }
  // A later volume must carry the first one's stream header and stamp.
  ss::SdHeaderState state{};
  state.use = 2;
  state.seqCheck = 1;
  MemoryDoubleForTest first{SeqHeader(1, 3, "ABC")};
  int always = 0;
  ASSERT_EQ(ss::CheckSdVolumeHeader(&state, "V1", MemoryDoubleForTest::Read, &first, &always), 0);
  state.volsProcessed = 1;
  MemoryDoubleForTest other{SeqHeader(2, 3, "ABD")};
  EXPECT_EQ(ss::CheckSdVolumeHeader(&state, "V2", MemoryDoubleForTest::Read, &other, &always), SS_SD_BAD_HEADER);
  EXPECT_EQ(always, 0);
  MemoryDoubleForTest same{SeqHeader(2, 3, "ABC")};
  EXPECT_EQ(ss::CheckSdVolumeHeader(&state, "V2", MemoryDoubleForTest::Read, &same, &always), 0);
  ss::FreeSdHeaderState(&state);
}

}  // namespace
