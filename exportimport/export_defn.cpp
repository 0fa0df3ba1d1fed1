// XIQryDefn on an administrator session: the definitions of an export sent
// as the output of QUERY commands, each announced by an XIQryDefnResp with
// its definition kind; for nodes, when file data is selected, their file
// spaces (FSQryRespEnhanced) and access rules (XIAuth). The commands run as
// administrative commands of the session under the export's administrator
// (the signed-on one), their output going out as AdmCmdResp verbs.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "inventory/im_access.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

// Answers a definition query by running administrative QUERY commands whose output goes to the
// session's own stream. SmQryExportDefn takes the file data selection from the verb, picks the
// steps for the export type and passes one Defn through them. Most steps build command texts from
// the lists in the export control and hand them to DoExportCommand, which announces the definition
// kind and then runs the command. File spaces and access rules are instead read from the inventory
// and sent as verbs laid out here. A step returns 0 when done, 2 when it had nothing to send and
// another value on failure.
constexpr uint8_t kXIQryDefnResp = 121;
constexpr uint8_t kXIAuth = 115;
constexpr uint8_t kFSQryRespEnhanced = 181;

// Definition kinds.
enum Kind {
  // The numbers go out in the announcement verb, so they are part of what the receiving side
  // reads; renumbering them changes the protocol.
  kDomain = 0, kPolicySet = 1, kMgmtClass = 2, kCopyGroup = 3, kAdmin = 4, kSchedule = 5, kAdminSchedule = 6,
  kAssociation = 7, kNode = 8, kOptionSet = 9, kOption = 10,
};

// File data selections of XIQryDefn.
constexpr uint32_t kDataNone = 0;
// Compared with the four bytes at offset 8 of the query verb. Any non-zero selection, listed here
// or not, turns on the file-space and access-rule steps of node and server exports.
constexpr uint32_t kDataArchive = 2;
constexpr uint32_t kDataBackup = 3;
constexpr uint32_t kDataActiveBackup = 5;

// Rule types of the inventory.
constexpr int16_t kRuleBackup = 1;
constexpr int16_t kRuleArchive = 2;

// What the steps share during one request. It sits on the stack of SmQryExportDefn and only
// borrows its pointers, so no step frees them.
struct Defn {
  SessionDescriptor* session;
  tmTxnDesc* txn;
  XiExportCtl* ctl;
  uint32_t fileData;
};

const char* CommandName(const XiExportCtl* ctl) { return ctl->commandName != nullptr ? ctl->commandName : "EXPORT"; }

// The flush is tried only after a successful send, and a failure of either becomes 1.
int SendVerb(SessionDescriptor* session, unsigned char* verb) {
  return SmSendVerb(session, verb) == 0 && SmFlushVerb(session) == 0 ? 0 : 1;
}

// Nine bytes in all: two of length, the code, the magic byte, the kind as four bytes at offset 4
// and a zero byte.
int SendAnnouncement(SessionDescriptor* session, int kind) {
  unsigned char verb[9] = {};
  SetTwo(verb, 9);
  verb[2] = kXIQryDefnResp;
  verb[3] = SM_VERB_MAGIC;
  SetFour(verb + 4, static_cast<uint32_t>(kind));
  verb[8] = 0;
  return SendVerb(session, verb);
}

}  // namespace

// The announcement has to come before the command: the output goes to the same session, and the
// command descriptor does not carry the kind.
int DoExportCommand(SessionDescriptor* session, XiExportCtl* ctl, const char* command, int kind) {
  if (SendAnnouncement(session, kind) != 0) {
    TRACE(TR_XI, "Error sending export command.\n");
    return 1;
  }
  admCmdDesc* descriptor = admAllocCmdDesc();
  if (descriptor == nullptr) {
    TRACE(TR_XI, "Error allocating export command descriptor.\n");
    return 1;
  }
  descriptor->outputStream = session->outStream;
  std::snprintf(descriptor->adminName, sizeof descriptor->adminName, "%s", ctl->admin);
  // The precision stops the read after the bytes that fit, so a language field without a
  // terminator in that range is not read further.
  std::snprintf(descriptor->language, sizeof descriptor->language, "%.*s",
                static_cast<int>(sizeof(descriptor->language) - 1), session->language);
  descriptor->unicode = session->unicodeSession != 0 ? 1 : 0;
  descriptor->descType = session->sessType == SM_SESS_ADMIN ? 1 : 0;
  descriptor->sqlSession = session->sqlHandle;
  // Only the pointer is stored here, so the caller's buffer must stay unchanged until this
  // function returns. The callers build the text in a local buffer and reuse it only for the next
  // command.
  descriptor->commandText = command;
  descriptor->commandLength = static_cast<int32_t>(std::strlen(command));
  SmAdminCmdArgs args{descriptor, 1, 0};
  int rc = SmExecuteAdminCommand(session, &args, 0);
  // Both calls run whatever the command returned. The transaction is cleaned up through the
  // descriptor, so the descriptor is freed last.
  admCleanupTxn(descriptor);
  admFreeCmdDesc(descriptor);
  if (rc != 0) {
    OUT_DIAG("Error executing admin command for export.~");
    return 1;
  }
  return 0;
}

namespace {

// One command per entry of `list` (or one with "*" when `all` and there is
// no list): 0, 2 when nothing was sent, 1.
int PerEntry(Defn* d, slist list, bool all, const char* format, int kind) {
  // The format must hold exactly one %s, which takes either the entry or the "*".
  char command[XI_EXPORT_COMMAND_SIZE];
  if (list == nullptr) {
    if (!all) return 2;
    std::snprintf(command, sizeof command, format, "*");
    return DoExportCommand(d->session, d->ctl, command, kind);
  }
  for (int i = 0; list[i] != nullptr; ++i) {
    int n = std::snprintf(command, sizeof command, format, list[i]);
    // A command that was cut short could still be a valid query for something else, so it is
    // refused rather than run. Commands for earlier entries have already gone out by then.
    if (n < 0 || n >= static_cast<int>(sizeof command)) return 1;
    if (DoExportCommand(d->session, d->ctl, command, kind) != 0) return 1;
  }
  return 0;
}

// Runs all five queries for one domain before going on to the next: domains A and B give ten
// commands, the first five for A. Copy groups need two queries, TYPE=A and TYPE=B, which share one
// kind.
int DoExportPolicy(Defn* d) {
  slist domains = d->ctl->domains;
  if (domains == nullptr) return 2;
  const struct {
    const char* format;
    int kind;
  } steps[] = {{"QUERY DOMAIN %s FORMAT=GUI", kDomain},
               {"QUERY POLICY %s FORMAT=DETAILED", kPolicySet},
               {"QUERY MGMTCLAS %s FORMAT=GUI", kMgmtClass},
               {"QUERY COPYGROUP %s FORMAT=GUI TYPE=A", kCopyGroup},
               {"QUERY COPYGROUP %s FORMAT=GUI TYPE=B", kCopyGroup}};
  for (int i = 0; domains[i] != nullptr; ++i) {
    for (const auto& step : steps) {
      char command[XI_EXPORT_COMMAND_SIZE];
      std::snprintf(command, sizeof command, step.format, domains[i]);
      if (DoExportCommand(d->session, d->ctl, command, step.kind) != 0) return 1;
    }
  }
  return 0;
}

// Without an administrator list a single command covers them all, narrowed by the class pattern if
// there is one; with a list there is one command per name.
int DoExportAdmins(Defn* d) {
  const char* classes = d->ctl->classPattern;
  char command[XI_EXPORT_COMMAND_SIZE];
  if (d->ctl->admins == nullptr) {
    if (classes != nullptr)
      std::snprintf(command, sizeof command, "QUERY ADMIN CLASSES=%s FORMAT=GUI", classes);
    else
      std::snprintf(command, sizeof command, "QUERY ADMIN * FORMAT=GUI");
    return DoExportCommand(d->session, d->ctl, command, kAdmin);
  }
  for (int i = 0; d->ctl->admins[i] != nullptr; ++i) {
    // The longest case just fits: 12 bytes of "QUERY ADMIN ", a 64-byte name, 9 of " CLASSES=", a
    // pattern of XI_CLASS_PATTERN_MAX (1403) and 11 of " FORMAT=GUI" make 1499, plus the
    // terminator 1500.
    int n = classes != nullptr ? std::snprintf(command, sizeof command, "QUERY ADMIN %s CLASSES=%s FORMAT=GUI",
                                               d->ctl->admins[i], classes)
                               : std::snprintf(command, sizeof command, "QUERY ADMIN %s FORMAT=GUI", d->ctl->admins[i]);
    // The class pattern was bounded by XIPrepParms so that this fits.
    if (n < 0 || n >= static_cast<int>(sizeof command)) return 1;
    if (DoExportCommand(d->session, d->ctl, command, kAdmin) != 0) return 1;
  }
  return 0;
}

// Without a domain list this asks for the schedules of all domains with "*", unlike
// DoExportPolicy, which then sends nothing.
int DoExportSched(Defn* d) { return PerEntry(d, d->ctl->domains, true, "QUERY SCHEDULE %s FORMAT=GUI", kSchedule); }
int DoExportSchedAssoc(Defn* d) { return PerEntry(d, d->ctl->domains, true, "QUERY ASSOC %s", kAssociation); }
int DoExportAdminSched(Defn* d) {
  return DoExportCommand(d->session, d->ctl, "QUERY SCHEDULE TYPE=ADMIN FORMAT=GUI", kAdminSchedule);
}
int DoExportOptsets(Defn* d) { return DoExportCommand(d->session, d->ctl, "QRY CLOPTSET", kOptionSet); }
int DoExportOptions(Defn* d) { return DoExportCommand(d->session, d->ctl, "QRY CLOPTIONS", kOption); }

// The option sets of the selected nodes (kind 9) or their options (kind 10);
// nodes without one are passed over.
int NodeOptionSets(Defn* d, const char* format, int kind) {
  slist nodes = d->ctl->nodes;
  if (nodes == nullptr) return 2;
  // Names of the option sets already handled in this pass. Two nodes that share a set therefore
  // cause one command, not two. The passes for kinds 9 and 10 each start with a list of their own.
  slist sent = nullptr;
  int rc = 0;
  for (int i = 0; nodes[i] != nullptr && rc == 0; ++i) {
    char set[ADM_OPTSET_NAME_MAX + 1] = "";
    // A failed lookup is treated like a node without an option set and does not end the export.
    if (admOptionSetForNode(d->txn, nodes[i], set) != 0 || set[0] == '\0') continue;
    if (IsStringInList(set, sent) >= 0) continue;
    // The result is checked before it replaces the list, so on failure the earlier list is still
    // in hand for the PK_FREE after the loop.
    slist grown = AddString(set, sent);
    if (grown == nullptr) {
      rc = 1;
      break;
    }
    sent = grown;
    char command[XI_EXPORT_COMMAND_SIZE];
    std::snprintf(command, sizeof command, format, set);
    if (DoExportCommand(d->session, d->ctl, command, kind) != 0) rc = 1;
  }
  if (sent != nullptr) PK_FREE(sent);
  return rc;
}
int DoExportNodeOptSets(Defn* d) { return NodeOptionSets(d, "QRY CLOPTSET %s", kOptionSet); }
int DoExportOptSetOptions(Defn* d) { return NodeOptionSets(d, "QRY CLOPTIONS %s", kOption); }

// With no name list nothing matches; selection by id is a separate test.
bool SelectedbyName(const XiExportCtl* ctl, const char* name, int32_t length) {
  for (int i = 0; ctl->fsNames != nullptr && ctl->fsNames[i] != nullptr; ++i) {
    const char* pattern = ctl->fsNames[i];
    if (Match(name, length, pattern, static_cast<int>(std::strlen(pattern)))) return true;
  }
  return false;
}

bool SelectedbyId(const XiExportCtl* ctl, int32_t fsId) {
  for (int i = 0; i < ctl->fsIdCount; ++i)
    if (ctl->fsIds[i] == fsId) return true;
  return false;
}

// The high half goes first: 0x0000000100000002 is laid as SetFour of 1, then SetFour of 2.
void Put8(unsigned char* at, uint64_t value) {
  SetFour(at, static_cast<uint32_t>(value >> 32));
  SetFour(at + 4, static_cast<uint32_t>(value));
}

// The file-space answer of client sessions for one file space.
int SendFileSpace(SessionDescriptor* session, const ImFsInfo& fs) {
  // The fixed part takes 76 bytes and the texts follow it. Each text is described by a pair in the
  // fixed part: its offset from byte 76 and its length. A 5-byte name and a 4-byte type give the
  // pairs (0, 5) and (5, 4), and the client information starts at offset 9.
  unsigned char answer[2048] = {};
  constexpr uint32_t kArea = 76;
  answer[2] = kFSQryRespEnhanced;
  answer[3] = SM_VERB_MAGIC;
  uint32_t at = 0;
  auto put = [&](uint32_t pair, const void* bytes, int32_t n) {
    uint32_t size = n > 0 ? static_cast<uint32_t>(n) : 0;
    // A text that would run past the buffer is sent with length 0 instead of being cut, and the
    // texts after it still get their turn.
    if (kArea + at + size > sizeof answer) size = 0;
    SetTwo(answer + pair, at);
    SetTwo(answer + pair + 2, size);
    if (size > 0) std::memcpy(answer + kArea + at, bytes, size);
    at += size;
  };
  put(4, fs.name, fs.nameLength);
  SetFour(answer + 8, static_cast<uint32_t>(fs.fsId));
  put(12, fs.type, static_cast<int32_t>(strnlen(fs.type, sizeof fs.type)));
  put(16, fs.clientInfo, fs.clientInfoLength);
  answer[20] = fs.delimiter;
  SetTwo(answer + 21, fs.codePage);
  SmConvertToNetDate(fs.backupStart, answer + 23);
  SmConvertToNetDate(fs.backupEnd, answer + 30);
  Put8(answer + 37, fs.occupancy);
  Put8(answer + 45, fs.capacity);
  answer[60] = 1;
  // The total length is known only once all texts are laid, so it is written last.
  SetTwo(answer, kArea + at);
  return SendVerb(session, answer);
}

int DoExportFilespaces(Defn* d, const char* node) {
  // Without names or ids there is nothing to select by, and the inventory is not asked at all.
  if (d->ctl->fsNames == nullptr && d->ctl->fsIdCount == 0) return 2;
  int32_t nodeId = 0;
  int rc = admGetNodeId(node, &nodeId);
  // An unregistered node counts as nothing to send, so the export goes on with the next node; any
  // other lookup failure is reported and ends it.
  if (rc == ADM_NODE_NOT_REGISTERED) return 2;
  if (rc != 0) {
    outMsgf(530, static_cast<int>(d->session->sessNum), d->session->nodeName, d->session->address);
    return 1;
  }
  // Every file space of the node, Unicode ones included (a pattern of its
  // own would match only names of its kind).
  void* query = nullptr;
  if (imOpenFsQuery(d->txn, nodeId, nullptr, 0, &query) != 0) {
    outMsgf(530, static_cast<int>(d->session->sessNum), d->session->nodeName, d->session->address);
    return 1;
  }
  int sent = 0;
  ImFsInfo fs{};
  rc = 0;
  while (imGetNextFs(query, &fs) == 0) {
    // One test covers both kinds of selection, so a file space chosen by name and by id is sent
    // once.
    if (!SelectedbyName(d->ctl, fs.name, fs.nameLength) && !SelectedbyId(d->ctl, fs.fsId)) continue;
    if (SendFileSpace(d->session, fs) != 0) {
      rc = 1;
      break;
    }
    ++sent;
  }
  imCloseFsQuery(query);
  if (rc != 0) return rc;
  return sent > 0 ? 0 : 2;
}

int SendAuth(SessionDescriptor* session, const char* node, const ImAuthRule& rule, const char* fsName,
             int32_t fsNameLength) {
  // The buffer holds every text at its cap: 64 + 64 + 1024 + 1024 + 1032 + 64 + 64 is 3336, with
  // the 37 fixed bytes 3373, and 16 bytes are left over. Raising a cap below means raising this
  // size too.
  unsigned char verb[37 + 64 + 64 + 2 * 1024 + 1032 + 2 * 64 + 16] = {};
  constexpr uint32_t kArea = 37;
  verb[2] = kXIAuth;
  verb[3] = SM_VERB_MAGIC;
  uint32_t at = 0;
  auto put = [&](uint32_t pair, const void* bytes, int32_t n, int32_t cap) {
    // Unlike in SendFileSpace, a text longer than its cap is cut to the cap; a negative length
    // counts as empty.
    uint32_t size = n > 0 ? static_cast<uint32_t>(n < cap ? n : cap) : 0;
    SetTwo(verb + pair, at);
    SetTwo(verb + pair + 2, size);
    if (size > 0) std::memcpy(verb + kArea + at, bytes, size);
    at += size;
  };
  put(4, node, static_cast<int32_t>(strnlen(node, 64)), 64);
  put(8, rule.owner, rule.ownerLength, 64);
  verb[12] = rule.ruleType == kRuleArchive ? 10 : 11;
  put(13, rule.hlPattern, rule.hlLength, 1024);
  put(17, rule.llPattern, rule.llLength, 1024);
  put(21, fsName, fsNameLength, 1032);
  put(25, rule.nodePattern, rule.nodePatternLength, 64);
  put(29, rule.userPattern, rule.userPatternLength, 64);
  // The last pair is an empty text: it points at the end of the area with length 0.
  SetTwo(verb + 33, at);
  SetTwo(verb + 35, 0);
  SetTwo(verb, kArea + at);
  return SendVerb(session, verb);
}

// Maps the verb's selection to the inventory's numbering, which differs: 2 gives 2, but both 3 and
// 5 give 1. Other selections give 0.
int16_t RuleType(uint32_t fileData) {
  if (fileData == kDataArchive) return kRuleArchive;
  if (fileData == kDataBackup || fileData == kDataActiveBackup) return kRuleBackup;
  return 0;
}

// The node's rules of one file space (0: the rules that name none): 0, 2
// when none was sent, 1.
int ExportAuthQry(Defn* d, const char* node, int32_t nodeId, int32_t fsId, const char* fsName, int32_t fsNameLength) {
  ImAuthExportQuery query{};
  query.nodeId = nodeId;
  query.fsFilter = fsId;
  query.typeFilter = RuleType(d->fileData);
  if (imOpenExportAuthQry(d->txn, &query) != 0) return 1;
  int sent = 0, rc;
  // The inventory returns 0 with each rule and 1 at the end. Any other value is a failure, which
  // is why rc is tested against 1 after the loop.
  while ((rc = imGetNextExportAuth(&query)) == 0) {
    if (SendAuth(d->session, node, query.rule, fsName, fsNameLength) != 0) {
      imCloseExportAuthQry(&query);
      return 1;
    }
    ++sent;
  }
  imCloseExportAuthQry(&query);
  if (rc != 1) return 1;
  return sent > 0 ? 0 : 2;
}

// Rules are looked up through file-space names, so a selection made by ids alone returns 2 here.
// The result stays 2 until at least one rule has been sent for some node.
int DoExportNodeAuths(Defn* d) {
  if (d->ctl->nodes == nullptr || d->ctl->fsNames == nullptr) return 2;
  int result = 2;
  for (int i = 0; d->ctl->nodes[i] != nullptr; ++i) {
    const char* node = d->ctl->nodes[i];
    int32_t nodeId = 0;
    if (admGetNodeId(node, &nodeId) != 0) continue;
    // Rules that name no file space come first, with an empty file-space name; the rules of each
    // selected file space follow.
    int rc = ExportAuthQry(d, node, nodeId, 0, "", 0);
    void* query = nullptr;
    if (rc != 0 && rc != 2) {
      OUT_DIAG("Error %d exporting node authorization for node %s~", rc, node);
      return rc;
    }
    if (rc == 0) result = 0;
    if (imOpenFsQuery(d->txn, nodeId, nullptr, 0, &query) != 0) {
      OUT_DIAG("Error %d exporting node authorization for node %s~", 1, node);
      return 1;
    }
    ImFsInfo fs{};
    while (imGetNextFs(query, &fs) == 0) {
      if (!SelectedbyName(d->ctl, fs.name, fs.nameLength)) continue;
      rc = ExportAuthQry(d, node, nodeId, fs.fsId, fs.name, fs.nameLength);
      if (rc != 0 && rc != 2) {
        // The file-space query is still open here and must be closed before leaving early.
        imCloseFsQuery(query);
        OUT_DIAG("Error %d exporting node authorization for node %s~", rc, node);
        return rc;
      }
      if (rc == 0) result = 0;
    }
    imCloseFsQuery(query);
  }
  return result;
}

int DoExportNodes(Defn* d, bool serverExport) {
  slist nodes = d->ctl->nodes;
  if (nodes == nullptr) {
    outMsgf(606, CommandName(d->ctl));
    return 2;
  }
  char domains[XI_EXPORT_COMMAND_SIZE] = "*";
  static const char kFixed[] = "QUERY NODE  DOMAIN= FORMAT=GUI TYPE=ANY";
  // A server export ignores the domain list and asks for the nodes of every domain.
  if (!serverExport && d->ctl->domains != nullptr) {
    size_t used = 0;
    domains[0] = '\0';
    for (int i = 0; d->ctl->domains[i] != nullptr; ++i) {
      size_t n = std::strlen(d->ctl->domains[i]);
      // Leaves room for a comma, the fixed words with their terminator (40 bytes) and the longest
      // node name, so the joined list may hold at most 1458 - ADM_NODE_NAME_MAX bytes. A longer
      // list fails with message 559 before any node is queried.
      if (used + n + 1 + sizeof kFixed + ADM_NODE_NAME_MAX > XI_EXPORT_COMMAND_SIZE - 1) {
        outMsgf(559, CommandName(d->ctl));
        return 1;
      }
      if (used > 0) domains[used++] = ',';
      std::memcpy(domains + used, d->ctl->domains[i], n);
      used += n;
      domains[used] = '\0';
    }
  }
  for (int i = 0; nodes[i] != nullptr; ++i) {
    char command[XI_EXPORT_COMMAND_SIZE];
    int n = std::snprintf(command, sizeof command, "QUERY NODE %s DOMAIN=%s FORMAT=GUI TYPE=ANY", nodes[i], domains);
    if (n < 0 || n >= static_cast<int>(sizeof command)) {
      outMsgf(559, CommandName(d->ctl));
      return 1;
    }
    if (DoExportCommand(d->session, d->ctl, command, kNode) != 0) return 1;
    // The file spaces go out directly behind the query of their own node. A node without a
    // selected file space returns 2, which does not stop the loop.
    if (d->fileData != kDataNone) {
      int rc = DoExportFilespaces(d, nodes[i]);
      if (rc != 0 && rc != 2) return rc;
    }
  }
  return 0;
}

// 2 means that nothing was there to send, which is no failure.
bool Ok(int rc) { return rc == 0 || rc == 2; }

}  // namespace

int SmQryExportDefn(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  // The selection is read from bytes 8 to 11, so a shorter verb cannot be used.
  if (SmGetVerbLength(verb) < 12) {
    OUT_DIAG("Invalid definition query verb of %u bytes.~", SmGetVerbLength(verb));
    return 1;
  }
  XiExportCtl* ctl = smGetExportCtl(session, true);
  if (ctl == nullptr) return 1;
  Defn d{session, transaction, ctl, GetFour(verb + 8)};
  int rc = 0;
  const char* type = "UNKNOWN";
  switch (ctl->exportType) {
    case 1:
      type = "NODE";
      rc = DoExportNodeOptSets(&d);
      // These steps go on only after 0. Without a node list the first one returns 2 and the next
      // two are skipped.
      if (rc == 0) rc = DoExportOptSetOptions(&d);
      if (rc == 0) rc = DoExportNodes(&d, false);
      if (d.fileData != kDataNone && Ok(rc)) rc = DoExportNodeAuths(&d);
      break;
    case 0:
      type = "ADMI";
      rc = DoExportAdmins(&d);
      break;
    case 2:
      type = "POLI";
      rc = DoExportPolicy(&d);
      // Without domains DoExportPolicy returns 2 and the schedules are skipped. The server export
      // below accepts the 2 and goes on, so there schedules and associations are queried with "*".
      if (rc == 0) rc = DoExportSched(&d);
      if (rc == 0) rc = DoExportSchedAssoc(&d);
      break;
    case 3:
      type = "SERV";
      rc = DoExportPolicy(&d);
      if (Ok(rc)) rc = DoExportOptsets(&d);
      if (Ok(rc)) rc = DoExportOptions(&d);
      if (Ok(rc)) rc = DoExportAdmins(&d);
      if (rc == 0) rc = DoExportNodes(&d, true);
      if (d.fileData != kDataNone && Ok(rc)) rc = DoExportNodeAuths(&d);
      if (Ok(rc)) rc = DoExportSched(&d);
      if (Ok(rc)) rc = DoExportSchedAssoc(&d);
      if (Ok(rc)) rc = DoExportAdminSched(&d);
      break;
    default:
      outMsgf(784, CommandName(ctl), static_cast<int>(ctl->exportType));
      return 1;
  }
  // An export that selected nothing still succeeds for the caller; only real failures are
  // reported.
  if (Ok(rc)) return 0;
  OUT_DIAG("Error (%d) Exporting %s definitions.~", rc, type);
  return 1;
}
