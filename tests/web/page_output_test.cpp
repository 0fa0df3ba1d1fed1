// The page output on its own: records queued into an output stream are
// rendered into the bytes a browser receives through a connection that
// collects them (or fails every send).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kernel/out.h"
#include "contract/sm_desc.h"
#include "tests/kernel/out_test_support.h"
#include "web/ht.h"

namespace {

struct Wire {
  std::string bytes;
  bool fail = false;
};

int Collect(void* handle, const void* bytes, int32_t length) {
  auto* wire = static_cast<Wire*>(handle);
  if (wire->fail) return -1;
  wire->bytes.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
  return 0;
}
int Flush(void*) { return 0; }

class PageOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    session_ = std::make_unique<SessionDescriptor>();
    session_->comm.handle = &wire_;
    session_->comm.Send = Collect;
    session_->comm.Flush = Flush;
    ASSERT_EQ(outOpenStream("AMENG", 0, &stream_, 0), 0);
  }
  void TearDown() override { outCloseStream(stream_); }
  // Renders what `write` queued, followed by the end record.
  std::string Render(const std::function<void(OutputStream*)>& write) {
    write(stream_);
    outFlush(stream_, 0);
    HttpOutput(session_.get(), stream_);
    return wire_.bytes;
  }
  outtest::OutputService service_;
  std::unique_ptr<SessionDescriptor> session_;
  Wire wire_;
  OutputStream* stream_ = nullptr;
};

TEST_F(PageOutput, TheFirstLineChoosesTheStatus) {
  std::string page = Render([](OutputStream* s) {
    outPrintf(s, "$404$~");
    outPrintf(s, "Content-type: text/html~~");
    outPrintf(s, "gone");  // a record of its own width: one full line
  });
  EXPECT_EQ(page, "HTTP/1.0 404 Not Found\r\nServer: ORVA_HTTP/0.1\r\nContent-type: text/html\n\ngone\n");
}

TEST_F(PageOutput, AConsoleMarkerAsTheFirstLineIsText) {
  std::string page = Render([](OutputStream* s) { outPrintf(s, "$CONSOLEMODE$~"); });
  EXPECT_EQ(page, "HTTP/1.0 200 OK\r\nServer: ORVA_HTTP/0.1\r\n$CONSOLEMODE$\n");
}

TEST_F(PageOutput, LineEndsFollowTheWidth) {
  std::string hundred(100, 'h');
  std::string thirty(30, 't');
  std::string page = Render([&](OutputStream* s) {
    outPrintf(s, "Content-type: text/html~~");
    outPrintf(s, "%s", hundred.c_str());
    outSetWidth(s, 40);
    outPrintf(s, "%s", thirty.c_str());
    outPrintf(s, "next");
  });
  std::string body = page.substr(page.find("\n\n") + 2);
  // Without a width a record is one line, ended as it fills its width; after
  // the width of 40 a shorter record runs on into the next.
  EXPECT_EQ(body, hundred + "\n" + thirty + "next");
}

TEST_F(PageOutput, AFailedSendReadsThePageToItsEnd) {
  wire_.fail = true;
  std::string page = Render([](OutputStream* s) {
    for (int i = 0; i < 20; ++i) outPrintf(s, "line %d~", i);
  });
  EXPECT_EQ(page, "");
  // The stream was read up to its end record: nothing is left to read.
  EXPECT_EQ(outStreamIsCancelled(stream_), 0);
}

}  // namespace
