// Fuzz target of the import driver and the definition readers: each input
// is an options byte and the raw bytes of an import stream arriving on a
// server session. The import runs as an import from another server does
// (xiServerImport on this thread): the frame and record checks, the
// dispatch table, every definition reader and the lists they share.
//
// The administrative session the readers talk to is played here, on the
// session side of an in-memory connection: it answers the sign-on and the
// export preparation, and for every command the readers build it checks
// the command before answering it. A command that a stream could bend
// (over 1,500 bytes, a control character or a byte above 127 outside a
// quoted text, a quote left open, an unknown verb) aborts the run. The
// answers rotate through what the readers must handle: done, a table (the
// object exists), not found, not supported here (3604) and a syntax error;
// the rotation starts where the options byte says.
//
// Options byte: bit 0 replace definitions, bit 1 merge file spaces, bit 2
// preview, bits 3 to 7 the first answer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "fuzz/fuzz_support.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "contract/sm_desc.h"

namespace {

constexpr int kIdentify = 29, kIdentifyResp = 30, kSignOn = 26, kSignOnResp = 28, kAuthResult = 17;
constexpr int kAdmCmd = 240, kAdmCmdResp = 241, kEndTxn = 19, kPrepParms = 118, kPrepParmsResp = 119;
constexpr size_t kCommandMax = 1500;
constexpr size_t kRespBodyMax = 2044;

// The stream comes from the record's session; only the reader's buffer is
// needed (no bitfile session: objects without file data end the import).
int OpenStream(XiParms* r) {
  if (r->ioBuffer == nullptr) r->ioBuffer = static_cast<unsigned char*>(PK_ALLOC(XI_IO_BUFFER_SIZE));
  return r->ioBuffer != nullptr ? 0 : -3;
}

std::atomic<int> g_answer{0};
std::atomic<bool> g_sessionEnded{true};
const uint8_t* g_inputData = nullptr;
size_t g_inputSize = 0;

// The program's trap handlers end the process on an abort before the
// fuzzer can keep the input, so the input is kept here first, as
// import_driver_fuzz-refused-<pid> in the current folder.
[[noreturn]] void Refuse(const std::string& command, const char* why) {
  char name[64];
  std::snprintf(name, sizeof(name), "import_driver_fuzz-refused-%d", static_cast<int>(getpid()));
  if (std::FILE* f = std::fopen(name, "wb")) {
    if (g_inputData != nullptr) std::fwrite(g_inputData, 1, g_inputSize, f);
    std::fclose(f);
  }
  std::fprintf(stderr, "import_driver_fuzz: %s: [%s] (input kept as %s)\n", why, command.c_str(), name);
  std::abort();
}

bool KnownVerb(const std::string& c) {
  static const char* const verbs[] = {"QUERY ",  "QRY ",      "DEFINE ", "UPDATE ", "REGISTER ",
                                      "GRANT ",  "LOCK ",     "ASSIGN ", "ACTIVATE ", "DELETE "};
  for (const char* v : verbs)
    if (c.compare(0, std::strlen(v), v) == 0) return true;
  return false;
}

// What no command built from a stream may be.
void CheckCommand(const std::string& c) {
  if (c.size() > kCommandMax) Refuse(c, "a command over 1500 bytes");
  if (!KnownVerb(c)) Refuse(c, "an unknown verb");
  bool quoted = false;
  for (size_t i = 0; i < c.size(); i++) {
    unsigned char b = static_cast<unsigned char>(c[i]);
    if ((b < 0x20 || b == 0x7F) && !quoted) Refuse(c, "a control character outside a quoted text");
    if (b == '"') {
      if (quoted && i + 1 < c.size() && c[i + 1] == '"') {
        i++;  // a doubled quote inside a quoted text
        continue;
      }
      quoted = !quoted;
      continue;
    }
    if (b >= 0x80 && !quoted) Refuse(c, "a byte above 127 outside a quoted text");
  }
  if (quoted) Refuse(c, "a quote left open");
}

void Verb(std::vector<uint8_t>* out, int code, const std::vector<uint8_t>& body) {
  size_t length = body.size() + 4;
  out->push_back(static_cast<uint8_t>(length >> 8));
  out->push_back(static_cast<uint8_t>(length));
  out->push_back(static_cast<uint8_t>(code));
  out->push_back(0xA5);
  out->insert(out->end(), body.begin(), body.end());
}

void Two(std::vector<uint8_t>* out, size_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void Message(std::vector<uint8_t>* items, const std::string& text) {
  items->push_back(1);
  Two(items, text.size());
  items->insert(items->end(), text.begin(), text.end());
}

// One answer of the rotation, as the item stream of its response.
std::vector<uint8_t> Answer(int which) {
  std::vector<uint8_t> items;
  int rc = 0;
  switch (which % 5) {
    case 0: Message(&items, "BQX0000I Command done."); break;
    case 1: {
      items.push_back(2);
      Two(&items, 1);  // one column
      Two(&items, 0);  // no header bytes
      const std::string heading = "Name";
      Two(&items, 20);
      items.push_back(1);
      Two(&items, heading.size());
      items.insert(items.end(), heading.begin(), heading.end());
      const std::string value = "EXISTING";
      items.push_back(1);
      Two(&items, 1);
      items.push_back(0);
      Two(&items, value.size());
      items.insert(items.end(), value.begin(), value.end());
      items.insert(items.end(), {255, 0, 0, 0, 0, 0});
      break;
    }
    case 2: Message(&items, "BQX2034E QUERY: No match found using this criteria."); rc = 11; break;
    case 3: Message(&items, "BQX3604E The command is not supported on this server."); break;
    default: Message(&items, "BQX2020E Invalid parameter."); rc = 3; break;
  }
  items.push_back(255);
  Two(&items, static_cast<size_t>(rc));
  items.insert(items.end(), {0, 0, 0, 0});
  return items;
}

bool Send(void* e, const std::vector<uint8_t>& bytes) {
  return xiSend(e, bytes.data(), static_cast<int32_t>(bytes.size())) == 0 && xiFlush(e) == 0;
}

// The administrative session of the import: until the import lets go.
int SessionEntry(void* e) {
  std::vector<uint8_t> verb(XI_VERB_BUFFER_SIZE);
  for (;;) {
    if (XiRecvVerb(e, verb.data(), static_cast<uint32_t>(verb.size())) != 0) break;
    int code = verb[2];
    uint32_t length = GetTwo(verb.data());
    std::vector<uint8_t> out;
    if (code == kIdentify) {
      Verb(&out, kIdentifyResp, {});
    } else if (code == kSignOn) {
      Verb(&out, kSignOnResp, {});
      std::vector<uint8_t> auth(8, 0);
      auth[7] = 1;  // byte 11 of the verb: accepted
      Verb(&out, kAuthResult, auth);
    } else if (code == kPrepParms) {
      Verb(&out, kPrepParmsResp, {0});
    } else if (code == kEndTxn) {
      Verb(&out, kEndTxn, {1, 0});
    } else if (code == kAdmCmd && length >= 10) {
      uint32_t textLength = GetTwo(verb.data() + 6);
      if (10 + textLength > length) Refuse("", "an AdmCmd whose text lies outside the verb");
      std::string command(reinterpret_cast<const char*>(verb.data()) + 10, textLength);
      CheckCommand(command);
      std::vector<uint8_t> items = Answer(g_answer.fetch_add(1));
      for (size_t at = 0; at < items.size(); at += kRespBodyMax) {
        size_t n = items.size() - at < kRespBodyMax ? items.size() - at : kRespBodyMax;
        Verb(&out, kAdmCmdResp, std::vector<uint8_t>(items.begin() + at, items.begin() + at + n));
      }
    } else {
      break;  // a verb this session does not serve: it ends
    }
    if (!Send(e, out)) break;
  }
  xiEndSessionSide(e);
  g_sessionEnded.store(true);
  return 0;
}

void* InitSession(const char* owner) {
  g_sessionEnded.store(false);
  void* e = xiInitSessionWith(owner, SessionEntry);
  if (e == nullptr) g_sessionEnded.store(true);
  return e;
}

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  if (procInit() != 0) return false;
  XiImportSeam seam{InitSession, OpenStream};
  xiSetImportSeam(&seam);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return InitOnce() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_inputData = data;
  g_inputSize = size;
  const uint8_t options = data[0];
  g_answer.store(options >> 3);
  FuzzInput in{data + 1, size - 1, 0};
  auto* session = FuzzInputSession(&in);
  xiServerImport("IMPADM", "SRCSRV", 1, 0, options & 1, (options >> 1) & 1, (options >> 2) & 1, session);
  // The session side ends once the import has let go of the connection.
  int64_t end = pkMonotonicMs() + 10000;
  while (!g_sessionEnded.load()) {
    if (pkMonotonicMs() > end) {
      std::fprintf(stderr, "import_driver_fuzz: the session side did not end\n");
      std::abort();
    }
    pkDelayThread(1);
  }
  std::free(session);
  return 0;
}
