// The table reader of the in-process session (exportimport/xi_table.cpp)
// against responses the program's own session does not produce, played by
// a script on the session side of the in-memory connection: aggregates of
// several values in one column, a value longer than the item buffer,
// messages around the table, a second table, and a connection lost in the
// middle of a table. Every handle's blocks are freed by the close.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "tests/exportimport/ex_test_support.h"
#include "tests/exportimport/ex_session_script.h"

namespace {

using Bytes = std::vector<uint8_t>;

using extest::g_script;
using extest::g_scriptEnded;
using extest::ScriptEntry;

void Put2(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A response stream, built item by item.
struct Stream {
  Bytes bytes;
  Stream& Message(const std::string& text) {
    bytes.push_back(1);
    Put2(bytes, text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Stream& Table(int columns) {
    bytes.push_back(2);
    Put2(bytes, static_cast<size_t>(columns));
    Put2(bytes, 3);  // header bytes, passed over
    bytes.insert(bytes.end(), {'h', 'd', 'r'});
    for (int i = 0; i < columns; i++) {
      bytes.insert(bytes.end(), {0, 10, 1});
      Put2(bytes, 2);
      bytes.insert(bytes.end(), {'C', static_cast<uint8_t>('0' + i)});
    }
    return *this;
  }
  Stream& Value(uint8_t type, const std::string& value, uint16_t field = 1) {
    bytes.push_back(type);
    Put2(bytes, field);
    bytes.push_back(0);
    Put2(bytes, value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  Stream& EndTable() { return Value(255, ""); }
  Stream& End(uint16_t rc) {
    bytes.push_back(255);
    Put2(bytes, rc);
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    return *this;
  }
};

// The stream as AdmCmdResp verbs of at most 700 body bytes, so items
// straddle verbs.
void Send(void* e, const Bytes& stream) {
  for (size_t at = 0; at < stream.size(); at += 700) {
    size_t n = std::min<size_t>(700, stream.size() - at);
    Bytes v;
    Put2(v, n + 4);
    v.push_back(241);
    v.push_back(0xA5);
    v.insert(v.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    ASSERT_EQ(xiSend(e, v.data(), static_cast<int32_t>(v.size())), 0);
  }
  xiFlush(e);
}

class TableOutputItems : public extest::ExFixture {
 protected:
  void TearDown() override {
    g_script = nullptr;
    ExFixture::TearDown();
  }
  // `reader` runs as the import side while the session side sends
  // `stream` and then lets go.
  void Run(const Bytes& stream, const std::function<void(void*)>& reader) {
    g_scriptEnded.store(false);
    g_script = [stream](void* e) { Send(e, stream); };
    std::thread t([&] {
      void* e = xiInitSessionWith("ADMIN1", ScriptEntry);
      ASSERT_NE(e, nullptr);
      reader(e);
      xiAbort(e);
    });
    t.join();
    int64_t end = pkMonotonicMs() + 20000;
    while (!g_scriptEnded.load() && pkMonotonicMs() < end) pkDelayThread(1);
    EXPECT_TRUE(g_scriptEnded.load());
    EXPECT_EQ(extest::LiveBlocksOf("exportimport/xi_table.cpp"), 0);
    EXPECT_EQ(extest::LiveBlocksOf("exportimport/import_session.cpp"), 0);
  }
  struct Got {
    int column;
    int type;
    std::string value;
  };
  static std::vector<Got> ReadAll(void* e, XiTableHandle* h, int* last) {
    std::vector<Got> got;
    while ((*last = XiNextTableOutput(e, h)) == 0)
      got.push_back({h->column, XiTableValueType(h),
                     std::string(reinterpret_cast<const char*>(XiTableValue(h)), h->valueLength)});
    return got;
  }
};

// Messages before and after the table are passed over; an aggregate's
// values share one column; the column index wraps.
TEST_F(TableOutputItems, AggregatesShareTheirColumn) {
  Stream s;
  s.Message("BQX0001I before").Table(2);
  s.Value(1, "N1").Value(0, "").Value(1, "a").Value(1, "b").Value(254, "");
  s.Value(1, "N2").Value(253, "");  // a skipped column is a value of its own
  s.EndTable().Message("BQX0002I after").End(0);
  Run(s.bytes, [](void* e) {
    XiTableHandle* h = nullptr;
    ASSERT_EQ(XiOpenTableOutput(e, &h), 0);
    EXPECT_EQ(h->columns, 2);
    int last = 0;
    std::vector<Got> got = ReadAll(e, h, &last);
    EXPECT_EQ(last, -4);
    ASSERT_EQ(got.size(), 5u);
    const Got expected[] = {{1, 1, "N1"}, {2, 1, "a"}, {2, 1, "b"}, {1, 1, "N2"}, {2, 253, ""}};
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].column, expected[i].column);
      EXPECT_EQ(got[i].type, expected[i].type);
      EXPECT_EQ(got[i].value, expected[i].value);
    }
    EXPECT_EQ(XiCloseTableOutput(e, &h), 0);
  });
}

// A value longer than the item buffer is cut at its room and the rest
// passed over; the next value reads whole.
TEST_F(TableOutputItems, ALongValueIsCutAndTheNextReadsWhole) {
  const std::string longValue(3000, 'v');
  Stream s;
  s.Table(1).Value(1, longValue).Value(1, "next").EndTable().End(0);
  Run(s.bytes, [&](void* e) {
    XiTableHandle* h = nullptr;
    ASSERT_EQ(XiOpenTableOutput(e, &h), 0);
    ASSERT_EQ(XiNextTableOutput(e, h), 0);
    EXPECT_EQ(h->valueLength, XI_TABLE_VALUE_ROOM);
    EXPECT_EQ(h->cut, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(XiTableValue(h))), longValue.substr(0, XI_TABLE_VALUE_ROOM));
    ASSERT_EQ(XiNextTableOutput(e, h), 0);
    EXPECT_EQ(h->cut, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(XiTableValue(h)), h->valueLength), "next");
    EXPECT_EQ(XiNextTableOutput(e, h), -4);
    EXPECT_EQ(XiCloseTableOutput(e, &h), 0);
  });
}

// Faults of the response: a second table (-5 at the close), a connection
// lost in the middle of the table (-8, the close reports it and frees),
// and the command's return code through a close that read the rest.
TEST_F(TableOutputItems, FaultsAndTheReturnCode) {
  struct Case {
    const char* name;
    Bytes stream;
    bool readFirst;  // one value is read before the close
    int next;        // the first XiNextTableOutput
    int close;
  };
  Stream second, lost, rc;
  second.Table(1).Value(1, "x").EndTable().Table(1).EndTable().End(0);
  lost.Table(1).Value(1, "x");
  rc.Table(1).Value(1, "x").Value(1, "y").EndTable().Message("BQX2034E none").End(11);
  const Case cases[] = {
      {"second table", second.bytes, true, 0, -5},
      {"lost", lost.bytes, true, 0, -8},
      {"return code", rc.bytes, true, 0, 11},
      {"closed unread", rc.bytes, false, 0, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.stream, [&](void* e) {
      XiTableHandle* h = nullptr;
      ASSERT_EQ(XiOpenTableOutput(e, &h), 0);
      if (c.readFirst) {
        EXPECT_EQ(XiNextTableOutput(e, h), c.next);
      }
      EXPECT_EQ(XiCloseTableOutput(e, &h), c.close);
      EXPECT_EQ(h, nullptr);
    });
  }
  // A response cut before its table: the reading failure, and the handle
  // still closes.
  Stream cut;
  cut.Message("BQX0001I only this");
  Run(cut.bytes, [](void* e) {
    XiTableHandle* h = nullptr;
    EXPECT_EQ(XiOpenTableOutput(e, &h), -8);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(XiNextTableOutput(e, h), -4);
    EXPECT_EQ(XiCloseTableOutput(e, &h), -8);
  });
}

}  // namespace
