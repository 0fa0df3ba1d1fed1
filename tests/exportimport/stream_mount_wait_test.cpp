// A cancel while the export stream over FILE volumes waits for its mount
// point: the device class allows one mount point and another session holds
// it, so opening the stream waits. QUERY PROCESS shows the wait, then,
// once cancelled, only the cancel (647); the wait ends, the open fails and
// the process's thread ends. Once the holder lets go, a new stream opens.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "kernel/proc.h"
#include "tests/storage/ss_stream_fixture.h"
#include "tests/exportimport/ex_stream_fixture.h"
#include "storage/ss_stream.h"

namespace {

class StreamMountWait : public extest::ExportStreamFixture {
 protected:
  // One mount point for the class.
  void DefineClass() override { DefineTapeClass(64 * 1024, 1); }
  std::string Query() {
    char text[PROC_STATUS_SIZE] = "";
    EXPECT_EQ(xiQuery(1, record_, text), 0);
    return text;
  }
  // Polls `condition` for at most 20 seconds.
  template <typename F>
  static bool WaitFor(F condition) {
    int64_t end = pkMonotonicMs() + 20000;
    while (!condition()) {
      if (pkMonotonicMs() > end) return false;
      pkDelayThread(1);
    }
    return true;
  }
};

TEST_F(StreamMountWait, CancelEndsTheWaitAndTheProcess) {
  // The holder takes the class's only mount point.
  asSdStream* holder = nullptr;
  ASSERT_EQ(ssOpenOutputSdStream(s_, "TAPE", nullptr, 1, 0, 3, nullptr, 0, &holder), 0);

  std::atomic<int> opened{1};
  std::atomic<bool> ended{false};
  std::thread process([&] {
    opened = XiOpenExportStream(record_);
    ended = true;
  });
  bool waiting = WaitFor([&] {
    pkAcquireMutex(&record_->mutex);
    int n = record_->waitCount;
    pkReleaseMutex(&record_->mutex);
    return n > 0;
  });
  std::string before = Query();
  EXPECT_TRUE(waiting) << before;
  EXPECT_NE(before.find("Waiting for mount point"), std::string::npos) << before;
  EXPECT_FALSE(ended.load());

  ASSERT_EQ(xiCancel(1, record_, "ADMIN1"), 0);
  EXPECT_EQ(XiProcessCancelled(record_), 1);
  std::string cancelled = Query();
  EXPECT_NE(cancelled.find("Cancel in progress"), std::string::npos) << cancelled;
  EXPECT_EQ(cancelled.find("Waiting for mount point"), std::string::npos) << cancelled;

  bool done = WaitFor([&] { return ended.load(); });
  if (!done) ssCloseOutputSdStream(holder, 1, nullptr);  // let the thread go before failing
  process.join();
  ASSERT_TRUE(done);
  EXPECT_NE(opened.load(), 0);
  EXPECT_EQ(record_->stream, nullptr);
  EXPECT_EQ(record_->bfSession, nullptr);
  pkAcquireMutex(&record_->mutex);
  EXPECT_EQ(record_->waitCount, 0);
  pkReleaseMutex(&record_->mutex);
  if (done) {
    slist volumes = nullptr;
    EXPECT_EQ(ssCloseOutputSdStream(holder, 1, &volumes), 0);
    if (volumes != nullptr) PK_FREE(volumes);
  }

  // With the mount point free again, a stream of a new process opens at once.
  XiParms* next = XiCreateRecord("EXPORT SERVER", "EXPORT SERVER");
  ASSERT_NE(next, nullptr);
  std::snprintf(next->devClass, sizeof(next->devClass), "TAPE");
  EXPECT_EQ(XiOpenExportStream(next), 0);
  char** used = nullptr;
  EXPECT_EQ(XiCloseExportStream(next, &used), 0);
  next->volumes = used;
  XiFreeRecord(next);
}

}  // namespace
