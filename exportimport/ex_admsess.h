// ex_admsess: the in-process administrative session of an import (its client
// end): sign-on, commands and the tables they answer.
#pragma once

#include "exportimport/ex.h"

// ===========================================================================
// The in-process administrative session of an import (client end)
// ===========================================================================
//
// Results: 0, or -3 memory, -4 end of table, -5 protocol error, -7 internal
// error or bad handle, -8 communication error, -10 authentication refused,
// -12 transaction error; XiGetCmdResponse may also give the command's return
// code, or -1 when the command answered with a table.

constexpr int XI_VERB_BUFFER_SIZE = 65536;
constexpr int XI_RESP_WORK_SIZE = 1500;

// The reading state of one command response.
struct XiSessionBuffer {
  unsigned char* verb;  // XI_VERB_BUFFER_SIZE bytes: the current AdmCmdResp
  uint32_t cursor;      // next unread byte of the verb
  uint32_t remaining;   // unread body bytes of the verb
};

// A command's response: its message lines in arrival order and its return
// code.
struct XiRespHandle {
  char** messages;  // slist
  int32_t count;
  int32_t returnCode;
  int32_t table;  // 1 when table output came
};

void XiBuildVerbHeader(unsigned char* buffer, uint32_t length, int code);
int XiRecvVerb(void* endpoint, unsigned char* buffer, uint32_t size);
int XiSignOn(void* endpoint, const char* name, int sessionType, int clientKind);
int XiSignOff(void* endpoint);
int XiSendCommand(void* endpoint, const char* command, const char* displayText);
int XiGetCmdResponse(void* endpoint, XiRespHandle** handle);
void XiFreeRespHandle(XiRespHandle** handle);
XiSessionBuffer* CreateSessionBuffer();
void DestroySessionBuffer(XiSessionBuffer* buffer);
int GetCmdResponseBytes(void* endpoint, XiSessionBuffer* buffer, void* destination, uint32_t count);

// One item of an AdmCmdResp stream, as the one shared reader takes it apart
// (types 1 to 5 and 255; any other type is its type byte only).
enum XiRespItemKind { XI_ITEM_MESSAGE = 1, XI_ITEM_TABLE = 2, XI_ITEM_EVENT = 5, XI_ITEM_END = 255, XI_ITEM_OTHER = 0 };
struct XiRespItem {
  int kind;
  int type;                          // the item's type byte
  char text[XI_RESP_WORK_SIZE];      // message items: the text, terminated
  uint32_t textLength;
  int32_t cut;                       // 1 when the text was longer than its room
  int32_t returnCode;                // end of response
  int32_t columns;                   // table items: the column count
};
// Reads the next item; a table is read to its end. 0 or the reading failure.
int XiReadRespItem(void* endpoint, XiSessionBuffer* buffer, XiRespItem* item);

// The table output of one command, read value by value. `item` holds the
// last value's 6-byte item header and the value behind it (`valueLength`
// bytes, kept up to the buffer's room and terminated); a longer value is
// cut and `cut` set. `column` is the 1-based column of the last value, 0
// before the first and after the end of the table.
constexpr uint32_t XI_TABLE_VALUE_ROOM = XI_RESP_WORK_SIZE - 6 - 1;
struct XiTableHandle {
  unsigned char* item;  // XI_RESP_WORK_SIZE bytes
  uint32_t valueLength;
  int32_t cut;
  int32_t columns;
  int32_t column;
  int32_t responseEnded;  // the end-of-response item has been read
  int32_t inAggregate;
  int32_t tableEnded;     // the end-of-table item has been read
  int32_t result;         // the command's return code once the response ended
  XiSessionBuffer* buffer;
};
// The value type (item byte 0), field number (bytes 1 and 2) and bytes of
// the last value returned.
inline int XiTableValueType(const XiTableHandle* h) { return h->item[0]; }
inline int XiTableValueField(const XiTableHandle* h) { return (h->item[1] << 8) | h->item[2]; }
inline const unsigned char* XiTableValue(const XiTableHandle* h) { return h->item + 6; }
// Reads the response up to the first value of its table: 0 with the handle
// at the first value; the command's return code (responseEnded set) when
// the response came without a table; -3, or the reading failure.
int XiOpenTableOutput(void* endpoint, XiTableHandle** handle);
// The next value: 0; -4 at the end of the table; -7 (685) without a
// handle; or the reading failure.
int XiNextTableOutput(void* endpoint, XiTableHandle* handle);
// Reads the rest of the response and frees the handle (cleared in every
// case): the command's return code; -5 for a second table; -7 (685)
// without a handle; or the reading failure.
int XiCloseTableOutput(void* endpoint, XiTableHandle** handle);
