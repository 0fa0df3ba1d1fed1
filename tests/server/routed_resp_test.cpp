// The reader of the records another server sends back for a routed command:
// the kinds it passes on, tables column by column, and the records it
// refuses (past the limits of a record or a value, a table begun with an
// item length, an unknown type in or out of a table) without reading past
// what the record announces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/srvroute.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Two(Bytes* b, uint32_t v) {
  b->push_back(static_cast<unsigned char>(v >> 8));
  b->push_back(static_cast<unsigned char>(v));
}
void Put(Bytes* b, const std::string& s) { b->insert(b->end(), s.begin(), s.end()); }

Bytes TextRecord(const std::string& text, uint8_t type = 1) {
  Bytes b{type};
  Two(&b, static_cast<uint32_t>(text.size()));
  Put(&b, text);
  return b;
}
Bytes EndRecord(int16_t rc) {
  Bytes b{255};
  Two(&b, static_cast<uint16_t>(rc));
  b.insert(b.end(), 4, 0);
  return b;
}
// A table of `columns` columns (alignment 1..3) and one string value per
// column, then its end.
Bytes Table(int columns, uint32_t itemLength = 0, uint8_t alignment = 2, uint8_t valueType = 1) {
  Bytes b{2};
  Two(&b, static_cast<uint32_t>(columns));
  Two(&b, itemLength);
  for (int i = 0; i < columns; ++i) {
    Two(&b, 10);
    b.push_back(alignment);
    Two(&b, 4);
    Put(&b, "Head");
  }
  for (int i = 0; i < columns; ++i) {
    b.push_back(valueType);
    Two(&b, static_cast<uint32_t>(i + 1));
    b.push_back(0);
    Two(&b, 3);
    Put(&b, "val");
  }
  b.insert(b.end(), {255, 0, 0, 0, 0, 0});
  return b;
}

struct Source {
  Bytes data;
  size_t at = 0;
};
int Get(void* context, unsigned char* into, uint32_t n) {
  auto* s = static_cast<Source*>(context);
  if (n > s->data.size() - s->at) return 8;
  std::memcpy(into, s->data.data() + s->at, n);
  s->at += n;
  return 0;
}

struct Seen {
  std::string log;
};
void OnText(void* c, int kind, int number, const char* text, uint32_t length) {
  static_cast<Seen*>(c)->log += "T" + std::to_string(kind) + ":" + std::to_string(number) + ":" +
                                std::string(text, length) + ";";
}
void OnBegin(void* c, int columns) { static_cast<Seen*>(c)->log += "B" + std::to_string(columns) + ";"; }
void OnColumn(void* c, int width, int alignment, const char* heading, uint32_t length) {
  static_cast<Seen*>(c)->log +=
      "C" + std::to_string(width) + "/" + std::to_string(alignment) + "/" + std::string(heading, length) + ";";
}
void OnValue(void* c, int type, int column, const unsigned char* v, uint32_t length) {
  static_cast<Seen*>(c)->log += "V" + std::to_string(type) + "/" + std::to_string(column) + "/" +
                                std::string(reinterpret_cast<const char*>(v), length) + ";";
}
void OnEnd(void* c) { static_cast<Seen*>(c)->log += "E;"; }

// Reads every record: the log of what the sink saw, then the final code.
std::string ReadAll(const Bytes& stream, int* last, int32_t* returnCode) {
  Source s{stream};
  Seen seen;
  AdmRespSource source{Get, nullptr, &s};
  AdmRespSink sink{OnText, OnBegin, OnColumn, OnValue, OnEnd, &seen};
  for (;;) {
    int kind = 0;
    *last = admReadRespRecord(&source, &sink, &kind, returnCode);
    if (*last != 0 || kind == ADM_RESP_END) break;
  }
  return seen.log;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RoutedResponse, RecordsArePassedOnOrRefused) {
  Bytes message{3};
  message.insert(message.end(), {0x07, 0xEA, 12, 30, 9, 30, 0});  // date and time
  Two(&message, 1660);
  message.push_back(0);
  Two(&message, 5);
  Put(&message, "hello");
  Bytes event(73, 0);
  event[0] = 5;
  event[20] = 0;
  event[21] = 3;  // the first of the ten lengths
  Put(&event, "abc");
  Bytes bigEvent(73, 0);
  bigEvent[0] = 5;
  for (int at = 20; at <= 56; at += 4) bigEvent[at] = 0x10;  // 10 x 4096 bytes
  Bytes longText = TextRecord(std::string(2001, 'x'));

  struct Case {
    const char* name;
    Bytes stream;
    int last;
    std::string log;
    int32_t returnCode;
  };
  const Case cases[] = {
      {"text and end", Cat({TextRecord("one"), TextRecord("two", 4), EndRecord(11)}), 0, "T1:0:one;T1:0:two;", 11},
      {"message text alone", Cat({message, EndRecord(0)}), 0, "T3:1660:hello;", 0},
      {"event skipped", Cat({event, TextRecord("after"), EndRecord(-1)}), 0, "T1:0:after;", -1},
      {"table whole", Cat({Table(2), EndRecord(0)}), 0, "B2;C10/2/Head;C10/2/Head;V1/1/val;V1/2/val;E;", 0},
      {"text of 2001 bytes", Cat({longText, EndRecord(0)}), ADM_RESP_UNKNOWN, "", 0},
      {"event past 32764 bytes", Cat({bigEvent, EndRecord(0)}), ADM_RESP_UNKNOWN, "", 0},
      {"table with an item length", Cat({Table(1, 4), EndRecord(0)}), ADM_RESP_UNKNOWN, "", 0},
      {"column alignment 4", Cat({Table(1, 0, 4), EndRecord(0)}), ADM_RESP_UNKNOWN, "", 0},
      {"unknown value type ends the table", Cat({Table(1, 0, 1, 9), EndRecord(0)}), ADM_RESP_UNKNOWN,
       "B1;C10/1/Head;E;", 0},
      {"unknown record type", Cat({Bytes{7, 0, 0}, EndRecord(0)}), ADM_RESP_UNKNOWN, "", 0},
      {"stream cut inside a record", Bytes{1, 0, 9, 'a'}, 8, "", 0},
  };
  for (const Case& c : cases) {
    int last = 0;
    int32_t returnCode = 0;
    EXPECT_EQ(ReadAll(c.stream, &last, &returnCode), c.log) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
    if (c.last == 0) {
      EXPECT_EQ(returnCode, c.returnCode) << c.name;
    }
  }
}

}  // namespace
