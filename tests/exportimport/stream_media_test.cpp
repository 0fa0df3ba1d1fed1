// Tests of the export stream over sequential volumes
// (exportimport/stream_storage.cpp): a stream of the test writer's records
// and of object data cut into data records is written onto FILE volumes of
// a device class in the test's folder and read back record for record, with
// the object header that completes a delayed backup record, objects without
// data, an empty data record, and the readers' bounds.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "tests/storage/ss_stream_fixture.h"
#include "tests/exportimport/ex_stream_fixture.h"
#include "tests/support/export_stream_writer.h"

namespace {

using exstream::Ebcdic;
using exstream::Record;
using Bytes = std::vector<unsigned char>;

// A BackInsNormEnhanced object header of `size` bytes whose texts at 74/76
// and 9/11 lie in its variable area (from 104).
Bytes ObjectHeader(size_t size, const std::string& first, const std::string& second) {
  Bytes h(size, 0);
  h[0] = static_cast<unsigned char>(size >> 8);
  h[1] = static_cast<unsigned char>(size);
  h[2] = 197;
  h[3] = 0xA5;
  auto put2 = [&](size_t at, size_t v) {
    h[at] = static_cast<unsigned char>(v >> 8);
    h[at + 1] = static_cast<unsigned char>(v);
  };
  put2(74, 0);
  put2(76, first.size());
  put2(9, first.size());
  put2(11, second.size());
  std::memcpy(h.data() + 104, first.data(), first.size());
  std::memcpy(h.data() + 104 + first.size(), second.data(), second.size());
  h[61] = 7;
  h[62] = 9;
  return h;
}

class StreamMedia : public extest::ExportStreamFixture {
 protected:
  // Volumes of 30 KB: the stream below needs three.
  void DefineClass() override { DefineTapeClass(30 * 1024, 2); }
  int Write(const Bytes& record) {
    return XiWriteExportData(record_, record.data(), static_cast<uint32_t>(record.size()));
  }
  // The next record: its header and the rest.
  Bytes ReadRecord() {
    Bytes r(4);
    if (XiReadImportData(record_, r.data(), 4) != 0) return {};
    uint32_t length = GetTwo(r.data());
    r.resize(length);
    if (length > 4 && XiReadImportData(record_, r.data() + 4, length - 4) != 0) return {};
    return r;
  }
};

TEST_F(StreamMedia, RecordsAndObjectsReadBackOverThreeVolumes) {
  const Bytes header = Record(exstream::HeaderRecord(11, 0, "SRV1")).Build();
  const Bytes domain = Record(exstream::kDomain, 16).Text(4, Ebcdic("STANDARD")).U16(12, 30).Build();
  const Bytes archive = Record(exstream::kArchive, 65).Text(4, Ebcdic("NODE1")).Build();
  const Bytes empty = Record(exstream::kArchive, 65).Text(4, Ebcdic("NODE2")).Build();
  const Bytes spaceMg = Record(exstream::kSMFile, 51).Text(4, Ebcdic("NODE3")).Build();
  const Bytes trailer = exstream::TrailerRecord(8).Build();
  const Bytes data = sdtest::Pattern(70000, 5);
  const Bytes objectHeader = ObjectHeader(200, "/fs", "hl");
  const Bytes backupData = sdtest::Pattern(303, 6);

  ASSERT_EQ(XiOpenExportStream(record_), 0) << Console();
  ASSERT_EQ(Write(header), 0);
  ASSERT_EQ(Write(domain), 0);
  ASSERT_EQ(Write(archive), 0);
  // 70,000 bytes without an object header: 32,764 + 32,764 + 4,472.
  record_->headerLength = 0;
  ASSERT_EQ(QueueDataRecords(record_, data.data(), static_cast<int32_t>(data.size())), 0);
  // A backup record held back until its object header (200 bytes, in
  // pieces of 100 and 403) has completed it; then 303 data bytes.
  record_->delayedRec = static_cast<unsigned char*>(PK_ALLOC(XI_MAX_RECORD_SIZE));
  ASSERT_NE(record_->delayedRec, nullptr);
  std::memset(record_->delayedRec, 0, 91);
  record_->delayedType = XI_BackupRec;
  record_->delayedVarLength = 0;
  record_->storedHeader = 1;
  record_->headerLength = -1;
  Bytes pieces = objectHeader;
  pieces.insert(pieces.end(), backupData.begin(), backupData.end());
  ASSERT_EQ(QueueDataRecords(record_, pieces.data(), 100), 0);
  ASSERT_EQ(QueueDataRecords(record_, pieces.data() + 100, 403), 0) << Console();
  ASSERT_EQ(Write(empty), 0);  // an object record followed directly by the next
  ASSERT_EQ(Write(spaceMg), 0);
  ASSERT_EQ(Write(exstream::DataRecord("").Build()), 0);  // an empty data record
  ASSERT_EQ(Write(trailer), 0);
  // A record of 32,769 bytes is refused; 32,768 would do.
  Bytes tooLong(32769, 0);
  EXPECT_EQ(XiWriteExportData(record_, tooLong.data(), 32769), -1);
  char** volumes = nullptr;
  ASSERT_EQ(XiCloseExportStream(record_, &volumes), 0) << Console();
  std::vector<std::string> used = sdtest::Names(volumes);
  EXPECT_EQ(used.size(), 3u);
  record_->volumes = volumes;

  ASSERT_EQ(XiOpenImportStream(record_), 0) << Console();
  EXPECT_EQ(ReadRecord(), header);
  EXPECT_EQ(ReadRecord(), domain);
  EXPECT_EQ(ReadRecord(), archive);
  ASSERT_EQ(XiObjectHasData(record_), 0);
  Bytes back;
  unsigned char chunk[10000];
  for (;;) {
    uint32_t got = 0;
    ASSERT_EQ(ReadObjDataRecords(record_, chunk, sizeof(chunk), &got), 0);
    if (got == 0) break;
    back.insert(back.end(), chunk, chunk + got);
  }
  EXPECT_EQ(back, data);

  // The completed backup record: the header's texts at 81/83 and 85/87
  // (the second in EBCDIC), its bytes 61 and 62 at 89 and 90.
  Bytes backup = ReadRecord();
  ASSERT_EQ(backup.size(), 91u + 5u);
  EXPECT_EQ(backup[2], XI_BackupRec);
  EXPECT_EQ(GetTwo(&backup[83]), 3u);
  EXPECT_EQ(std::string(backup.begin() + 91, backup.begin() + 94), "/fs");
  EXPECT_EQ(std::string(backup.begin() + 94, backup.end()), Ebcdic("hl"));
  EXPECT_EQ(backup[89], 7);
  EXPECT_EQ(backup[90], 9);
  ASSERT_EQ(XiObjectHasData(record_), 0);
  uint32_t got = 0;
  ASSERT_EQ(ReadObjDataRecords(record_, chunk, sizeof(chunk), &got), 0);
  EXPECT_EQ(Bytes(chunk, chunk + got), backupData);

  EXPECT_EQ(ReadRecord(), empty);
  EXPECT_EQ(XiObjectHasData(record_), -11);  // the next record comes back
  EXPECT_EQ(ReadRecord(), spaceMg);
  EXPECT_EQ(XiObjectHasData(record_), -11);  // its data record is empty
  EXPECT_EQ(ReadRecord(), trailer);
  EXPECT_EQ(XiCloseImportStream(record_), 0);
}

// Skipping an object drops its data records up to the next record; a data
// record whose length is outside 4 to 32,772 is a failed read.
TEST_F(StreamMedia, SkippedObjectsAndBadDataRecords) {
  const Bytes object = Record(exstream::kArchive, 65).Text(4, Ebcdic("NODE1")).Build();
  const Bytes next = exstream::TrailerRecord().Build();
  Bytes bad = exstream::DataRecord("abc").Build();
  bad[0] = 0x80;
  bad[1] = 0x05;  // 32,773
  ASSERT_EQ(XiOpenExportStream(record_), 0) << Console();
  ASSERT_EQ(Write(object), 0);
  const Bytes data = sdtest::Pattern(40000, 3);
  record_->headerLength = 0;
  ASSERT_EQ(QueueDataRecords(record_, data.data(), static_cast<int32_t>(data.size())), 0);
  ASSERT_EQ(Write(next), 0);
  ASSERT_EQ(Write(object), 0);
  ASSERT_EQ(Write(bad), 0);
  ASSERT_EQ(XiCloseExportStream(record_, &record_->volumes), 0);

  ASSERT_EQ(XiOpenImportStream(record_), 0) << Console();
  EXPECT_EQ(ReadRecord(), object);
  ASSERT_EQ(XiObjectHasData(record_), 0);
  EXPECT_EQ(XiSkipObject(record_), 0);
  EXPECT_EQ(ReadRecord(), next);
  EXPECT_EQ(ReadRecord(), object);
  EXPECT_EQ(XiObjectHasData(record_), -7);
  EXPECT_EQ(XiCloseImportStream(record_), 0);
}

}  // namespace
