// Tests of the export stream over a session carrier
// (exportimport/stream_storage.cpp): the writer's records and object data go
// out as raw bytes on a connection, here the in-memory connection, and the
// reader on its other end takes them back: data records of at most 32,764
// data bytes, push-back of the next record, and a stream cut short.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "contract/sm_desc.h"
#include "tests/exportimport/ex_test_support.h"
#include "tests/support/export_stream_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ReaderEntry receives nothing but the endpoint, so each test passes its reader's body through
// this global, set before the session is started.
std::function<void(void*)> g_reader;
std::atomic<bool> g_readerEnded{false};

int ReaderEntry(void* endpoint) {
  if (g_reader) g_reader(endpoint);
  // The flag is raised last, so whoever sees it true knows that the body has returned and no
  // longer touches the test's locals it captured by reference.
  xiEndSessionSide(endpoint);
  g_readerEnded.store(true);
  return 0;
}

// A process record whose stream is carried by a session over `endpoint`.
struct Carried {
  explicit Carried(void* endpoint) {
    session = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
    session->comm.handle = endpoint;
    session->comm.Send = xiSend;
    session->comm.Recv = xiRecv;
    record = XiCreateRecord("IMPORT", "IMPORT");
    record->session = session;
    record->ioBuffer = static_cast<unsigned char*>(PK_ALLOC(XI_IO_BUFFER_SIZE));
  }
  ~Carried() {
    // The record points at the session, so it goes first, while the session still exists.
    XiFreeRecord(record);
    std::free(session);
  }
  SessionDescriptor* session;
  XiParms* record;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  // i * 31 alone repeats every 256 bytes; the second term adds 1 per 512 bytes, so byte 0 is 0 and
  // byte 512 is 1, and a lost or doubled block shows in the comparison.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
  return b;
}

class StreamSession : public extest::ExFixture {
 protected:
  void TearDown() override {
    // g_reader may be cleared only once the reader is done with it; the limit turns a stuck reader
    // into a failed expectation.
    int64_t end = pkMonotonicMs() + 20000;
    while (!g_readerEnded.load() && pkMonotonicMs() < end) pkDelayThread(1);
    EXPECT_TRUE(g_readerEnded.load());
    g_reader = nullptr;
    ExFixture::TearDown();
  }
};

TEST_F(StreamSession, ObjectDataCrossesAsDataRecords) {
  const Bytes object = exstream::Record(exstream::kArchive, 65).Text(4, exstream::Ebcdic("NODE1")).Build();
  const Bytes trailer = exstream::TrailerRecord().Build();
  const Bytes data = Pattern(70000);
  Bytes objectBack, dataBack, trailerBack;
  // 99 is neither expected answer, so it remains visible if the reader stops before setting them.
  int hasData = 99, afterTrailer = 99;
  g_readerEnded.store(false);
  g_reader = [&](void* e) {
    Carried in(e);
    auto read = [&](Bytes* into) {
      into->assign(4, 0);
      if (XiReadImportData(in.record, into->data(), 4) != 0) return false;
      // The first two bytes give the record's length including its 4-byte header, so the header
      // stays in place and only the remainder is read behind it.
      into->resize(GetTwo(into->data()));
      return into->size() <= 4 || XiReadImportData(in.record, into->data() + 4, into->size() - 4) == 0;
    };
    ASSERT_TRUE(read(&objectBack));
    hasData = XiObjectHasData(in.record);
    unsigned char chunk[9000];
    uint32_t got = 0;
    do {
      // The chunk is smaller than a full data record, so one record takes several calls; success
      // with a count of 0 ends the data.
      ASSERT_EQ(ReadObjDataRecords(in.record, chunk, sizeof(chunk), &got), 0);
      dataBack.insert(dataBack.end(), chunk, chunk + got);
    } while (got > 0);
    // An object of size 0 is done without storing anything.
    EXPECT_EQ(XiImportObject(in.record, "FILEPOOL", 7, 0, 0, 0, 1, 0), 0);
    // The loop above ran up to this record, which must still come back whole, header included.
    ASSERT_TRUE(read(&trailerBack));
    unsigned char more[4];
    afterTrailer = XiReadImportData(in.record, more, 4);  // the writer has let go
  };
  std::thread writer([&] {
    void* e = xiInitSessionWith("ADMIN1", ReaderEntry);
    ASSERT_NE(e, nullptr);
    {
      Carried out(e);
      ASSERT_EQ(XiWriteExportData(out.record, object.data(), static_cast<uint32_t>(object.size())), 0);
      out.record->headerLength = 0;
      ASSERT_EQ(QueueDataRecords(out.record, data.data(), static_cast<int32_t>(data.size())), 0);
      ASSERT_EQ(XiWriteExportData(out.record, trailer.data(), static_cast<uint32_t>(trailer.size())), 0);
    }
    // The inner scope has already freed the record and session that use this endpoint; letting go
    // here is what makes the reader's last read return -1.
    xiAbort(e);
  });
  writer.join();
  // Joining the writer does not end the reader, which fills the compared values, so they are
  // examined only after its flag.
  int64_t end = pkMonotonicMs() + 20000;
  while (!g_readerEnded.load() && pkMonotonicMs() < end) pkDelayThread(1);
  EXPECT_EQ(objectBack, object);
  EXPECT_EQ(hasData, 0);
  EXPECT_EQ(dataBack, data);
  EXPECT_EQ(trailerBack, trailer);
  EXPECT_EQ(afterTrailer, -1);
}

// The data records themselves: 70,000 bytes are 32,764 + 32,764 + 4,472.
TEST_F(StreamSession, SeventyThousandBytesMakeThreeDataRecords) {
  const Bytes data = Pattern(70000);
  std::vector<uint32_t> lengths;
  g_readerEnded.store(false);
  g_reader = [&](void* e) {
    Carried in(e);
    for (int i = 0; i < 3; i++) {
      unsigned char header[4];
      ASSERT_EQ(XiReadImportData(in.record, header, 4), 0);
      EXPECT_EQ(header[2], XI_DataRec);
      EXPECT_EQ(header[3], XI_RECORD_MAGIC);
      lengths.push_back(GetTwo(header));
      Bytes body(GetTwo(header) - 4);
      ASSERT_EQ(XiReadImportData(in.record, body.data(), static_cast<uint32_t>(body.size())), 0);
    }
  };
  std::thread writer([&] {
    void* e = xiInitSessionWith("ADMIN1", ReaderEntry);
    ASSERT_NE(e, nullptr);
    {
      Carried out(e);
      out.record->headerLength = 0;
      ASSERT_EQ(QueueDataRecords(out.record, data.data(), static_cast<int32_t>(data.size())), 0);
    }
    // The connection is held until the reader has taken its three records, which also makes
    // lengths complete before the join returns.
    int64_t end = pkMonotonicMs() + 20000;
    while (!g_readerEnded.load() && pkMonotonicMs() < end) pkDelayThread(1);
    xiAbort(e);
  });
  writer.join();
  // Lengths on the wire include the header: 32,764 + 4 = 32,768 and 4,472 + 4 = 4,476.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{32768, 32768, 4476}));
}

}  // namespace
