// Server scripts distributed by a configuration manager: sending a script
// line by line in ScriptDef verbs, and on the managed server storing the
// received lines and deleting a script that is no longer distributed.
#include <cstring>
#include <string>
#include <vector>

#include "command/adm_int.h"
#include "command/script_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/tb.h"

namespace adm::script {

int BuildScriptDef(const char* name, int32_t line, const char* text, unsigned char* out, int size) {
  size_t nameLength = std::strlen(name);
  size_t textLength = text != nullptr ? std::strlen(text) : 0;
  size_t total = kScriptDefFixed + nameLength + textLength;
  if (nameLength > static_cast<size_t>(kNameMax) || textLength > static_cast<size_t>(kLineMax) ||
      total > static_cast<size_t>(size))
    return -1;
  std::memset(out, 0, kScriptDefFixed);
  out[2] = 8;
  out[3] = 0xA5;
  SetFour(out + 4, VERB_ScriptDef);
  SetFour(out + 8, static_cast<uint32_t>(total));
  SetTwo(out + 12, 0);
  SetTwo(out + 14, static_cast<uint32_t>(nameLength));
  SetFour(out + 16, static_cast<uint32_t>(line));
  SetTwo(out + 20, static_cast<uint32_t>(nameLength));
  SetTwo(out + 22, static_cast<uint32_t>(textLength));
  std::memcpy(out + kScriptDefFixed, name, nameLength);
  if (textLength > 0) std::memcpy(out + kScriptDefFixed + nameLength, text, textLength);
  return static_cast<int>(total);
}

int ReadScriptDef(const unsigned char* verb, int length, char* name, int32_t* line, std::string* text) {
  name[0] = '\0';
  text->clear();
  if (verb == nullptr || length < kScriptDefFixed || static_cast<int>(SmGetVerbLength(verb)) != length) return -1;
  auto field = [&](int at, int limit, std::string* out) {
    int offset = static_cast<int>(GetTwo(verb + at));
    int n = static_cast<int>(GetTwo(verb + at + 2));
    if (n > limit || kScriptDefFixed + offset + n > length) return false;
    out->assign(reinterpret_cast<const char*>(verb) + kScriptDefFixed + offset, static_cast<size_t>(n));
    return out->find('\0') == std::string::npos;
  };
  std::string received;
  if (!field(12, kNameMax, &received) || !TakeScriptName(received.c_str(), name)) {
    OUT_DIAG("ScriptDef: the script name of the verb (%d bytes) is not valid; the line is refused.~", length);
    name[0] = '\0';
    return -1;
  }
  *line = static_cast<int32_t>(GetFour(verb + 16));
  if (*line < 0 || !field(20, kLineMax, text)) {
    OUT_DIAG("ScriptDef: the line of the verb (%d bytes) is not valid; the line is refused.~", length);
    return -1;
  }
  return 0;
}

}  // namespace adm::script

using namespace adm::script;

int admSendScriptObject(const char* name, SessionDescriptor* session) {
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK) return 7;
  auto end = [&](int rc) {
    tmAbort(t);
    return rc;
  };
  if (AdmLockCommand(t, name, sLock) != 0) {
    OUT_DIAG("Unable to send command script %s to managed server--lock conflict detected.~", name);
    return end(13);
  }
  std::vector<StoredLine> lines;
  int rc = ReadScript(t, name, &lines);
  if (rc == TB_NOT_FOUND) {
    OUT_DIAG("Command script %s not found.~", name);
    return end(10);
  }
  for (const StoredLine& line : lines) {
    unsigned char verb[kScriptDefFixed + kNameMax + kLineMax];
    int length = rc == TB_OK ? BuildScriptDef(name, line.number, line.text.c_str(), verb, sizeof verb) : -1;
    if (length < 0 || SmSendVerb(session, verb) != 0) {
      OUT_DIAG("Error sending information for command script %s to managed server.~", name);
      return end(10);
    }
  }
  return end(0);
}

int admAddScript(tmTxnDesc* transaction, const char* name, int32_t line, const char* text) {
  if (AdmLockCommand(transaction, name, xLock) != 0) return 13;
  int rc = AddCommand(transaction, name, line, text, ADM_CONFIG_MANAGER);
  if (rc == TB_DB_FULL) return 9;
  if (rc == TB_LOG_FULL) return 8;
  return rc == TB_OK ? 0 : 10;
}

int admDelScriptObject(tmTxnDesc* transaction, const char* name, int mode) {
  if (mode < 0 || mode > 3) {
    OUT_DIAG("Invalid object deletion mode %d.~", mode);
    return 10;
  }
  if (AdmLockCommand(transaction, name, xLock) != 0) return 13;
  int rc = DeleteScript(transaction, name, -1);
  if (rc == 27) return 0;  // nothing to delete
  if (rc == TB_DB_FULL) return 9;
  if (rc == TB_LOG_FULL) return 8;
  if (rc != 0) return 10;
  if (mode == 0) outMsgf(3365, name);
  else if (mode == 2) outMsgf(3366, name);
  return 0;
}
