// The table output of a command on an import's in-process administrative
// session, read value by value. The response is read by the same item
// reader as every other response (exportimport/import_session.cpp); here a
// table item stops after its column items, and the values are taken one at
// a time into the handle's item buffer.
#include <cstdint>
#include <cstring>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

namespace {

constexpr int kBeginAggregate = 0;
constexpr int kEndAggregate = 254;
constexpr int kEndTable = 255;
constexpr uint32_t kValueHeader = 6;

void FreeHandle(XiTableHandle** handle) {
  XiTableHandle* h = *handle;
  if (h == nullptr) return;
  DestroySessionBuffer(h->buffer);
  if (h->item != nullptr) PK_FREE(h->item);
  PK_FREE(h);
  *handle = nullptr;
}

// Reads items up to a table or the end of the response, tracing message
// texts. A table is read up to its first value: 0 and *table 1. The end of
// the response: 0, response ended, its return code kept.
int ReadToTableOrEnd(void* endpoint, XiTableHandle* h, int* table) {
  *table = 0;
  auto* item = static_cast<XiRespItem*>(PK_ALLOC(sizeof(XiRespItem)));
  if (item == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XiRespItem", static_cast<int>(sizeof(XiRespItem)));
    return -3;
  }
  int rc = 0;
  for (;;) {
    rc = xiReadRespItemOf(endpoint, h->buffer, item, 0);
    if (rc != 0) break;
    if (item->kind == XI_ITEM_MESSAGE) {
      TRACE(TR_XI, "%.*s\n", static_cast<int>(item->textLength), item->text);
    } else if (item->kind == XI_ITEM_TABLE) {
      *table = 1;
      h->columns = item->columns;
      h->column = 0;
      h->inAggregate = 0;
      h->tableEnded = 0;
      break;
    } else if (item->kind == XI_ITEM_END) {
      h->responseEnded = 1;
      h->result = item->returnCode;
      break;
    }
  }
  PK_FREE(item);
  return rc;
}

void NextColumn(XiTableHandle* h) {
  h->column = h->column >= h->columns ? 1 : h->column + 1;
}

}  // namespace

int XiOpenTableOutput(void* endpoint, XiTableHandle** handle) {
  if (handle == nullptr) {
    outMsgf(685);
    return -7;
  }
  auto* h = static_cast<XiTableHandle*>(PK_ALLOC(sizeof(XiTableHandle)));
  *handle = h;
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XiTableHandle", static_cast<int>(sizeof(XiTableHandle)));
    return -3;
  }
  std::memset(h, 0, sizeof(*h));
  h->buffer = CreateSessionBuffer();
  if (h->buffer == nullptr) {
    FreeHandle(handle);
    return -3;
  }
  h->item = static_cast<unsigned char*>(PK_ALLOC(XI_RESP_WORK_SIZE));
  if (h->item == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Verb Buffer", XI_RESP_WORK_SIZE);
    FreeHandle(handle);
    return -3;
  }
  std::memset(h->item, 0, XI_RESP_WORK_SIZE);
  int table = 0;
  int rc = ReadToTableOrEnd(endpoint, h, &table);
  if (rc != 0) {
    // The stream is out of step: nothing more is read from it.
    h->responseEnded = 1;
    h->result = rc;
    h->tableEnded = 1;
    return rc;
  }
  if (!table) {
    h->tableEnded = 1;
    return h->result;
  }
  return 0;
}

int XiNextTableOutput(void* endpoint, XiTableHandle* h) {
  if (h == nullptr) {
    outMsgf(685);
    return -7;
  }
  if (h->tableEnded) {
    h->columns = 0;
    h->column = 0;
    return -4;
  }
  for (;;) {
    unsigned char* header = h->item;
    int rc = GetCmdResponseBytes(endpoint, h->buffer, header, kValueHeader);
    if (rc != 0) {
      h->tableEnded = 1;
      h->responseEnded = 1;
      h->result = rc;
      return rc;
    }
    uint32_t length = GetTwo(header + 4);
    int type = header[0];
    if (type == kEndTable) {
      h->tableEnded = 1;
      h->columns = 0;
      h->column = 0;
      h->inAggregate = 0;
      h->valueLength = 0;
      h->item[kValueHeader] = 0;
      // An end of table carries no value; any bytes it claims are passed over.
      while (rc == 0 && length > 0) {
        unsigned char scratch[256];
        uint32_t n = length < sizeof(scratch) ? length : static_cast<uint32_t>(sizeof(scratch));
        rc = GetCmdResponseBytes(endpoint, h->buffer, scratch, n);
        length -= n;
      }
      if (rc != 0) {
        h->responseEnded = 1;
        h->result = rc;
        return rc;
      }
      return -4;
    }
    // A value of at most the buffer's room is kept whole; the rest of a
    // longer one is read and dropped.
    uint32_t keep = length <= XI_TABLE_VALUE_ROOM ? length : XI_TABLE_VALUE_ROOM;
    rc = GetCmdResponseBytes(endpoint, h->buffer, h->item + kValueHeader, keep);
    uint32_t rest = length - keep;
    while (rc == 0 && rest > 0) {
      unsigned char scratch[256];
      uint32_t n = rest < sizeof(scratch) ? rest : static_cast<uint32_t>(sizeof(scratch));
      rc = GetCmdResponseBytes(endpoint, h->buffer, scratch, n);
      rest -= n;
    }
    if (rc != 0) {
      h->tableEnded = 1;
      h->responseEnded = 1;
      h->result = rc;
      return rc;
    }
    if (type == kBeginAggregate) {
      h->inAggregate = 1;
      NextColumn(h);
      continue;
    }
    if (type == kEndAggregate) {
      h->inAggregate = 0;
      continue;
    }
    h->item[kValueHeader + keep] = 0;
    h->valueLength = keep;
    h->cut = keep < length ? 1 : 0;
    if (h->cut) TRACE(TR_XI, "Table value of %u bytes cut to %u bytes.\n", length, keep);
    if (!h->inAggregate) NextColumn(h);
    return 0;
  }
}

int XiCloseTableOutput(void* endpoint, XiTableHandle** handle) {
  if (handle == nullptr || *handle == nullptr) {
    outMsgf(685);
    return -7;
  }
  XiTableHandle* h = *handle;
  int rc = 0;
  if (!h->responseEnded) {
    if (!h->tableEnded) {
      rc = xiSkipTableValues(endpoint, h->buffer);
      h->tableEnded = 1;
    }
    if (rc == 0) {
      int table = 0;
      rc = ReadToTableOrEnd(endpoint, h, &table);
      if (rc == 0 && table) {
        TRACE(TR_XI, "A second table in one command's response.\n");
        rc = -5;
      }
    }
    if (rc == 0) rc = h->result;
  } else {
    rc = h->result;
  }
  FreeHandle(handle);
  return rc;
}
