// The buffered file streams of the dump and load utilities: whole padded
// pieces, reads across pieces, the ends and failures with their results and
// messages, and the Fibre Channel entry points this platform lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "san/ps_hba.h"
#include "device/pvr_stream.h"
#include "tests/device/volfile_support.h"
#include "tests/support/file_limit.h"

namespace {

using volfile::Contents;
using volfile::Exists;
using volfile::Put;
using volfile::SizeOf;

// Each test drives the streams through their C entry points: open yields a descriptor, data calls
// use it, and close ends it, even after a data call has failed. Files are named under dir_, and
// failures are checked both by the returned code and by the number of the message issued.
class DumpStream : public mmstest::MmsFixture {
 protected:
  // Writes the pieces through one stream and returns the file's bytes after the close, since a
  // part-filled last piece reaches the file only then. Calls within a test reuse one path, so each
  // open must start the file over. EXPECT is used because ASSERT cannot return from a function
  // with a result; the null check stops a failed open from going further.
  std::string Written(const std::vector<std::string>& pieces) {
    const std::string path = dir_.file("dump.out");
    PsDescriptor* s = nullptr;
    EXPECT_EQ(psOpenOutputStream("unused", path.c_str(), 0, &s), 0);
    if (s == nullptr) return "";
    for (const std::string& p : pieces) EXPECT_EQ(psWriteOutputData(s, p.data(), static_cast<int>(p.size())), 0);
    EXPECT_EQ(psCloseOutputStream(s), 0);
    return Contents(path);
  }
};

TEST_F(DumpStream, WritesWholePaddedPieces) {
  std::string ten = Written({"0123456789"});
  ASSERT_EQ(ten.size(), 32768u);
  EXPECT_EQ(ten.substr(0, 10), "0123456789");
  EXPECT_EQ(ten.substr(10), std::string(32758, '\0'));
  // Data that exactly fills a piece gets no extra piece of padding.
  EXPECT_EQ(Written({std::string(32768, 'a')}).size(), 32768u);
  // The second write straddles the boundary: 12768 of its bytes complete the first piece and 7232
  // begin the second, so 40000 bytes become two pieces with 25536 zeros at the end.
  std::string across = Written({std::string(20000, 'b'), std::string(20000, 'c')});
  ASSERT_EQ(across.size(), 65536u);
  EXPECT_EQ(across.substr(0, 20000), std::string(20000, 'b'));
  EXPECT_EQ(across.substr(20000, 20000), std::string(20000, 'c'));
  EXPECT_EQ(across.substr(40000), std::string(25536, '\0'));
  // Without data no piece is written, and nothing of the previous 65536-byte file remains.
  EXPECT_EQ(Written({}).size(), 0u);
}

TEST_F(DumpStream, ReadsAcrossPiecesAndReportsTheEnd) {
  std::string content(65536, '\0');
  // 251 does not divide 32768, so the second piece starts at value 138 instead of 0, and a piece
  // delivered twice would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const std::string path = dir_.file("dump.in");
  Put(path, content);
  PsDescriptor* s = nullptr;
  ASSERT_EQ(psOpenInputStream("unused", path.c_str(), &s), 0);
  std::string buffer(40000, '\0');
  ASSERT_EQ(psReadInputData(s, buffer.data(), 40000), 0);
  EXPECT_EQ(buffer, content.substr(0, 40000));
  // The read took all of the first piece and 7232 bytes of the second, so count holds the 32768 -
  // 7232 = 25536 bytes still unread.
  EXPECT_EQ(s->count, 25536);
  buffer.assign(25536, '\0');
  ASSERT_EQ(psReadInputData(s, buffer.data(), 25536), 0);
  EXPECT_EQ(buffer, content.substr(40000));
  // Exactly at the end, asking for even one byte is a failure with message 8552, not a short read.
  EXPECT_EQ(psReadInputData(s, buffer.data(), 1), PS_STREAM_READ_FAILED);
  EXPECT_TRUE(opttest::Issued(Console(), 8552));
  EXPECT_EQ(psCloseInputStream(s), 0);
}

TEST_F(DumpStream, StreamsWithoutAFileAndFilesThatCannotBeOpened) {
  PsDescriptor* s = nullptr;
  // Opening without a file succeeds and gives a descriptor that must still be closed; only the
  // data calls answer that nothing is open.
  ASSERT_EQ(psOpenOutputStream("unused", nullptr, 0, &s), 0);
  EXPECT_EQ(psWriteOutputData(s, "x", 1), PS_STREAM_NOT_OPEN);
  EXPECT_EQ(psCloseOutputStream(s), 0);
  ASSERT_EQ(psOpenInputStream("unused", "", &s), 0);
  char c;
  EXPECT_EQ(psReadInputData(s, &c, 1), PS_STREAM_NOT_OPEN);
  EXPECT_EQ(psCloseInputStream(s), 0);

  // A non-null start value proves that the failed open itself clears the descriptor.
  s = reinterpret_cast<PsDescriptor*>(1);
  EXPECT_EQ(psOpenOutputStream("unused", dir_.file("no/such/dir/out").c_str(), 0, &s), PS_STREAM_OPEN_FAILED);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(opttest::Issued(Console(), 8550));
  EXPECT_EQ(psOpenInputStream("unused", dir_.file("missing").c_str(), &s), PS_STREAM_OPEN_FAILED);
  // A name longer than 255 characters is refused, never cut.
  std::string longName = dir_.path() + "/" + std::string(300 - dir_.path().size(), 'n');
  EXPECT_EQ(psOpenOutputStream("unused", longName.c_str(), 0, &s), PS_STREAM_OPEN_FAILED);
  // The name has 301 characters; its first 255 are the file that a shortened copy of the name
  // would have created.
  EXPECT_FALSE(Exists(longName.substr(0, 255)));
}

TEST_F(DumpStream, AFailingCloseIsAWriteFailure) {
  const std::string path = dir_.file("full.out");
  zoztest::FileSizeLimit limit({path});
  ASSERT_TRUE(limit.ok());
  PsDescriptor* s = nullptr;
  ASSERT_EQ(psOpenOutputStream("unused", path.c_str(), 0, &s), 0);
  // Exactly the limit goes out while writing; the close's piece does not fit.
  const std::string piece(32768, 'f');
  for (int i = 0; i < zoztest::FileSizeLimit::kLimit / 32768; ++i)
    ASSERT_EQ(psWriteOutputData(s, piece.data(), 32768), 0) << i;
  // Four bytes only wait in the buffer, so this write succeeds although the file is already at its
  // limit.
  ASSERT_EQ(psWriteOutputData(s, "tail", 4), 0);
  // The close writes the padded tail, so a caller that ignores its result would miss the lost
  // data.
  EXPECT_EQ(psCloseOutputStream(s), PS_STREAM_WRITE_FAILED);
  EXPECT_TRUE(opttest::Issued(Console(), 8551));
  EXPECT_EQ(SizeOf(path), zoztest::FileSizeLimit::kLimit);
}

TEST_F(DumpStream, NoFibreChannelAdaptersOnThisPlatform) {
  uint32_t n = 0, handle = 0;
  char name[256];
  HbaAdapterAttributes adapter{};
  HbaPortAttributes port{};
  HbaFcpTargetMapping mapping{};
  uint8_t response[256], sense[256];
  // Without an adapter library's table every call answers 2.
  const std::vector<uint32_t> answers = {psLoadFCLib(nullptr),
                                         psGetNumFCAdpt(nullptr, &n),
                                         psGetFCAdptName(nullptr, 0, name),
                                         psOpenFCAdpt(nullptr, "fc0", &handle),
                                         psCloseFCAdpt(nullptr, handle),
                                         psFreeFCLib(nullptr),
                                         psGetFCAdptAttr(nullptr, handle, &adapter),
                                         psGetFCPortAttr(nullptr, handle, 0, &port),
                                         psGetFCPTargetMapping(nullptr, handle, &mapping, 1),
                                         psSendScsiInquiry(nullptr, handle, HbaWwn{}, 0, 0, response, 256, sense, 256),
                                         psGetDeviceName(0, 0, 0, 0, name)};
  // Parentheses matter here: they make eleven elements of value 2, one for each call above, where
  // braces would make the two elements 11 and 2.
  EXPECT_EQ(answers, std::vector<uint32_t>(11, 2));
}

}  // namespace
