// Fuzz target of the export stream's readers: each input is the raw bytes
// of an import stream as they arrive on a server session. The records are
// read the way the import driver and the object readers read them: the
// frame check, the definition checks and text reads of every record type in
// a stream version taken from the first byte, and for object records the
// data records through XiObjectHasData, ReadObjDataRecords and XiSkipObject.
// A read past any buffer is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exportimport/ex.h"
#include "fuzz/fuzz_support.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return FuzzInitKernel() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int version = data[0] % 14;  // 0 to 13: the known versions and beyond
  FuzzInput in{data + 1, size - 1, 0};
  SessionDescriptor* session = FuzzInputSession(&in);
  XiParms* r = XiCreateRecord("IMPORT", "IMPORT");
  r->session = session;
  r->ioBuffer = static_cast<unsigned char*>(PK_ALLOC(XI_IO_BUFFER_SIZE));
  std::vector<unsigned char> record(XI_MAX_RECORD_SIZE);
  for (int n = 0; n < 64; n++) {
    if (XiReadImportData(r, record.data(), 4) != 0) break;
    uint32_t length = 0;
    int type = 0;
    if (XiCheckRecordHeader(record.data(), XI_MAX_RECORD_SIZE, &length, &type) != XI_HDR_OK) break;
    if (length > 4 && XiReadImportData(r, record.data() + 4, length - 4) != 0) break;
    int fixed = XiFixedPartLength(type, version);
    if (fixed >= 0 && XiCheckDefinitionRecord(record.data(), length, version) == 0) {
      char text[XI_TEXT_WORK_SIZE + 1];
      uint32_t textLength = 0;
      for (uint32_t pair = 4; pair + 4 <= static_cast<uint32_t>(fixed); pair += 2)
        XiRecordText(record.data(), length, static_cast<uint32_t>(fixed), pair, XI_TEXT_WORK_SIZE, text, sizeof(text),
                     &textLength);
    }
    if (type == XI_ArchiveRec || type == XI_BackupRec || type == XI_SMFileRec) {
      int rc = XiObjectHasData(r);
      if (rc == -7) break;
      if (rc == 0) {
        if (data[0] & 0x80) {
          if (XiSkipObject(r) != 0) break;
        } else {
          unsigned char chunk[5000];
          uint32_t got = 1;
          while (got > 0)
            if (ReadObjDataRecords(r, chunk, sizeof(chunk), &got) != 0) break;
          if (got > 0) break;
        }
      }
    }
  }
  XiFreeRecord(r);
  std::free(session);
  return 0;
}
