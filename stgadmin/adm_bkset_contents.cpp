// QUERY BACKUPSETCONTENTS node set: the objects of one backup set, read
// from the set's volumes and listed by node, file space and name. The verbs
// come from media, so each name's place in a verb is checked against the
// verb before it is read; a verb that does not hold together ends the
// listing with a message and RC_ERROR.
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_objset.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "stgadmin/adm_bkset.h"
#include "stgadmin/stgadm_int.h"

using namespace stg;

namespace {

constexpr int32_t kSetFsId = 0x3FFFFFFF;
constexpr uint8_t kSetObjType = 6;
constexpr uint8_t kVerbMagic = 0xA5;
constexpr uint8_t kExtendedHeader = 8;
constexpr uint32_t kObjectInsNorm = 0x1000;
constexpr uint32_t kObjectSetInsNorm = 0x1100;
constexpr uint32_t kObjectSetTOCIndex = 0x1300;
constexpr int32_t kVarBase = 149;  // the offsets of a verb's names count from here
constexpr int kSendHeaders = 2;

// The stream callback's context.
struct Contents {
  admCmdDesc* command;
  int begun;  // the table was begun
  int ended;  // the end verb was seen
  int open;   // a table is open
};

// A name of the verb: its offset and length (big-endian) at `at` and
// `at + 2`, the offset counted from the variable area. False when it does
// not lie inside the verb.
bool Name(const unsigned char* verb, int32_t length, int at, std::string* out) {
  if (at + 4 > length) return false;
  const int32_t offset = GetTwo(verb + at), size = GetTwo(verb + at + 2);
  if (kVarBase + offset + size > length) return false;
  out->assign(reinterpret_cast<const char*>(verb + kVarBase + offset), static_cast<size_t>(size));
  return true;
}

// A name that ends with the Unicode tag, in the local code page.
void Local(std::string* name, int room) {
  if (name->size() < UNICODE_TAG_LENGTH || !psHasUnicodeTag(name->data(), static_cast<int>(name->size()))) return;
  std::string converted(static_cast<size_t>(room), '\0');
  int length = 0;
  const int text = static_cast<int>(name->size()) - UNICODE_TAG_LENGTH;
  if (psConvertStr(name->data(), text, PS_CP_UTF8, converted.data(), room, &length, PS_CP_LOCAL) != 0) return;
  converted.resize(static_cast<size_t>(length));
  *name = converted;
}

int QContents(void* data, const unsigned char* verb, int32_t length) {
  auto* c = static_cast<Contents*>(data);
  if (length == 0 || c->ended != 0) return 0;
  if (length < 8) {
    OUT_DIAG("Received invalid verb (%x)~", length);
    return -1;
  }
  if (verb[3] != kVerbMagic) {
    OUT_DIAG("Received an illegal buffer (%x)\n", verb[3]);
    return -1;
  }
  if (verb[2] != kExtendedHeader) {
    OUT_DIAG("Received invalid verb (%x)~", verb[2]);
    return -1;
  }
  OutputStream* out = c->command->outputStream;
  const uint32_t code = GetFour(verb + 4);
  switch (code) {
    case kObjectInsNorm: {
      if (c->begun == 0) {
        outBeginTable(out, 3);
        outTabColumn(out, 24, 0, 23290);
        outTabColumn(out, 10, 0, 23131);
        outTabColumn(out, 42, 0, 23375);
        c->begun = 1;
        c->open = 1;
      }
      if (length < 44) {
        OUT_DIAG("Received invalid verb (%4.4x)~", code);
        return -1;
      }
      if (verb[35] == 8) return 0;
      std::string node, fs, hl, ll;
      if (!Name(verb, length, 14, &node) || !Name(verb, length, 26, &fs) || !Name(verb, length, 36, &hl) ||
          !Name(verb, length, 40, &ll)) {
        OUT_DIAG("Received invalid verb (%4.4x)~", code);
        return -1;
      }
      Local(&fs, 1024);
      Local(&hl, 1024);
      Local(&ll, 512);
      const std::string file = hl + ll;
      outTabString(out, 700, node.data(), static_cast<int>(node.size()));
      outTabString(out, 200, fs.data(), static_cast<int>(fs.size()));
      outTabString(out, 960, file.data(), static_cast<int>(file.size()));
      return 0;
    }
    case kObjectSetInsNorm: return 0;
    case kObjectSetTOCIndex:
      c->ended = 1;
      if (c->open != 0) {
        outEndTable(out);
        c->open = 0;
      }
      return 0;
    default: OUT_DIAG("Received invalid verb (%4.4x)~", code); return -1;
  }
}

// The set and its volumes, read in a transaction of its own: RC_OK or the
// refusal after its message.
int FindSet(admCmdDesc* command, const char* node, const char* set, std::string* devClass, slist* volumes) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return RC_SYNTAX;
  }
  auto fail = [&](int rc) {
    tmAbort(t);
    return rc;
  };
  int32_t nodeId = 0;
  int rc = admGetNodeIdForNodeName(t, node, &nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) {
    Say(command, 2146, node);
    return fail(RC_SYNTAX);
  }
  if (rc != 0) {
    Say(command, 2032);
    return fail(RC_ERROR);
  }
  if (std::strlen(set) > 54 || !IsAlphaNumericStr(set)) {
    Say(command, 2214, set);
    return fail(RC_SYNTAX);
  }
  char domain[64] = {};
  rc = pmDomainNameForNode(t, nodeId, domain);
  if (rc == 0) rc = admAuthPolicy(t, command->adminName, domain);
  if (rc != 0) {
    int refused = Authority(command, rc);
    return fail(refused != RC_OK ? refused : RC_ERROR);
  }
  if (command->firstKeyword < command->tokenCount) {
    Say(command, 2020, command->tokens[command->firstKeyword]);
    return fail(RC_SYNTAX);
  }
  uint64_t objId = 0;
  PackedDate created{};
  uint8_t flag = 0;
  rc = imGetObjectSetAttrs(t, nodeId, kSetFsId, kSetObjType, set, static_cast<int32_t>(std::strlen(set)), &objId,
                           &created, &flag);
  if (rc == IM_NOT_FOUND) {
    Say(command, 2034);
    return fail(RC_NOTFOUND);
  }
  if (rc != 0) {
    Say(command, 2032);
    return fail(RC_ERROR);
  }
  char cls[32] = {};
  if (icGetObjectSetVols(t, created, static_cast<uint32_t>(objId >> 32), static_cast<uint32_t>(objId), volumes,
                         cls) != 0) {
    Say(command, 2032);
    return fail(RC_ERROR);
  }
  *devClass = cls;
  // The volumes are read outside the transaction; a failed commit of a
  // transaction that only read does not stop the listing.
  char tid[64];
  tmPrtTid(t, tid);
  if (tmEnd(t) != 0) outMsgf(107, __FILE__, __LINE__, tid);
  return RC_OK;
}

}  // namespace

int AdmQueryBkSetContents(admCmdDesc* command) {
  if (int rc = Positionals(command, 4, 4); rc != RC_OK) return rc;
  char node[ADM_NODE_NAME_MAX + 2] = {};
  char set[64] = {};
  const char* nodeWord = command->tokens[2];
  if (std::strlen(nodeWord) > ADM_NODE_NAME_MAX) {
    Say(command, 2143, nodeWord);
    return RC_SYNTAX;
  }
  std::snprintf(node, sizeof node, "%s", nodeWord);
  Upper(node);
  if (!IsAlphaNumericStr(node) || std::strcmp(node, "NONE") == 0) {
    Say(command, 2143, node);
    return RC_SYNTAX;
  }
  if (std::strlen(command->tokens[3]) >= sizeof set) {
    Say(command, 2214, command->tokens[3]);
    return RC_SYNTAX;
  }
  std::snprintf(set, sizeof set, "%s", command->tokens[3]);
  Upper(set);
  std::string devClass;
  slist volumes = nullptr;
  int rc = FindSet(command, node, set, &devClass, &volumes);
  if (rc != RC_OK) {
    if (volumes != nullptr) PK_FREE(volumes);
    return rc;
  }
  void* session = nullptr;
  if (bfBeginSession(BF_SESSION_OBJSET, &session) != 0) {
    if (volumes != nullptr) PK_FREE(volumes);
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  Contents c{command, 0, 0, 0};
  void* stream = nullptr;
  rc = bfOpenSendObjSet(100, kSendHeaders, devClass.c_str(), volumes, QContents, session, &c, nullptr, nullptr,
                        &stream);
  if (rc == 0) rc = bfSendObjSet(stream);
  bfCloseSendObjSet(stream);
  bfEndSession(session);
  if (volumes != nullptr) PK_FREE(volumes);
  if (rc != 0) {
    if (c.open != 0) outEndTable(command->outputStream);
    Say(command, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}
