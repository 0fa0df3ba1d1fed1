// XIPrepParms on an administrator session: the preparation of an export or
// an import. The session keeps one export control for its life: the export
// type, the preview and merge flags, the export date, the administrator
// whose authority the export's commands use (always the session's signed-on
// administrator, never a name from the verb), the command name (set once)
// and the selection lists. An import's preparation (its command name begins
// with "IMPORT") ends after the flags: the session now serves the import's
// verbs. An export's preparation builds the list that the verb's list type
// names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "identity/ident.h"
#include "inventory/im_views.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

constexpr uint32_t kPrepParmsFixed = 37;

// The list types of XIPrepParms.
enum ListType { kDomains = 0, kClassPattern = 1, kAdmins = 2, kNodes = 3, kFileSpaces = 4 };

// A text of the verb: the (offset, length) pair at `at` into the variable
// area; false when the pair or its text lie outside the verb.
bool Pair(const unsigned char* verb, uint32_t length, uint32_t base, uint32_t at, const char** text,
          uint32_t* size) {
  if (at + 4 > length) return false;
  uint32_t offset = GetTwo(verb + at), n = GetTwo(verb + at + 2);
  *text = nullptr;
  *size = n;
  if (n == 0) return true;
  if (static_cast<uint64_t>(base) + offset + n > length) return false;
  *text = reinterpret_cast<const char*>(verb + base + offset);
  return true;
}

char* CopyText(const char* text, uint32_t length, const char* what) {
  auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(length + 1));
    return nullptr;
  }
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

const char* CommandName(const XiExportCtl* ctl) { return ctl->commandName != nullptr ? ctl->commandName : "EXPORT"; }

// Appends every entry of `add` to the list in *list (duplicates passed
// over); `add` is freed: 0, or 18 without memory.
int Merge(slist* list, slist add) {
  int rc = 0;
  for (int i = 0; add != nullptr && add[i] != nullptr && rc == 0; ++i) {
    if (IsStringInList(add[i], *list) >= 0) continue;
    slist grown = AddString(add[i], *list);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Export Selection List", static_cast<int>(std::strlen(add[i]) + 1));
      rc = 18;
    } else {
      *list = grown;
    }
  }
  if (add != nullptr) PK_FREE(add);
  return rc;
}

int BuildDomainList(XiExportCtl* ctl, tmTxnDesc* txn, char* pattern) {
  slist found = nullptr;
  int rc = pmMatchDomains(txn, pattern, &found);
  if (rc != 0) {
    if (found != nullptr) PK_FREE(found);
    outMsgf(2032, CommandName(ctl));
    return 1;
  }
  if (found == nullptr) {
    outMsgf(1504, CommandName(ctl));
    return 2;
  }
  return Merge(&ctl->domains, found);
}

int BuildAdminList(XiExportCtl* ctl, tmTxnDesc* txn, char* pattern) {
  char** found = nullptr;
  int rc = admMatchAdmins(txn, pattern, &found);
  if (rc != 0) {
    if (found != nullptr) PK_FREE(found);
    outMsgf(2032, CommandName(ctl));
    return 1;
  }
  if (found == nullptr || found[0] == nullptr) {
    if (found != nullptr) PK_FREE(found);
    outMsgf(2172, CommandName(ctl));
    return 2;
  }
  return Merge(&ctl->admins, found);
}

int BuildNodeList(XiExportCtl* ctl, tmTxnDesc* txn, const char* pattern) {
  slist found = nullptr;
  bool byDomain = ctl->exportType == 1 && ctl->domains != nullptr;
  int rc = byDomain ? admMatchDomainNodes(txn, pattern, ctl->domains, &found) : admMatchNodeNames(txn, pattern, &found);
  if (rc != 0) {
    if (found != nullptr) PK_FREE(found);
    outMsgf(2032, CommandName(ctl));
    return 1;
  }
  slist kept = nullptr;
  for (int i = 0; found != nullptr && found[i] != nullptr; ++i) {
    NodeAttributes attributes{};
    if (admGetNodeAttrs(txn, found[i], &attributes) != 0) {
      OUT_DIAG("unable to get attributes for node %s\n", found[i]);
      continue;
    }
    if (attributes.nodeKind == ADM_NODE_KIND_NAS) {
      TRACE(TR_XI, "Skipping nas node %s\n", found[i]);
      continue;
    }
    slist grown = AddString(found[i], kept);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Export Node List", static_cast<int>(std::strlen(found[i]) + 1));
      if (kept != nullptr) PK_FREE(kept);
      PK_FREE(found);
      return 18;
    }
    kept = grown;
  }
  if (found != nullptr) PK_FREE(found);
  if (kept == nullptr) {
    if (ctl->exportType == 1) {
      if (ctl->domains != nullptr)
        outMsgf(709, CommandName(ctl));
      else
        outMsgf(2624, CommandName(ctl));
      return 2;
    }
    return 0;
  }
  return Merge(&ctl->nodes, kept);
}

// The three texts of a file-space selection, each taken into an area of
// XI_FS_PATTERN_AREA bytes: a longer text is refused (result 1).
int BuildFsList(XiExportCtl* ctl, tmTxnDesc* txn, const char* block, uint32_t blockLength) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(block);
  if (block == nullptr || blockLength < 12) {
    OUT_DIAG("Invalid file space selection of %u bytes for export preparation.~", blockLength);
    return 1;
  }
  char texts[3][XI_FS_PATTERN_AREA];
  for (int i = 0; i < 3; ++i) {
    const char* text = nullptr;
    uint32_t size = 0;
    if (!Pair(b, blockLength, 0, static_cast<uint32_t>(4 * i), &text, &size)) {
      OUT_DIAG("Invalid file space selection of %u bytes for export preparation.~", blockLength);
      return 1;
    }
    if (size > XI_FS_PATTERN_AREA - 1) {
      OUT_DIAG("File space selection text of %u bytes exceeds %d bytes.~", size, XI_FS_PATTERN_AREA - 1);
      return 1;
    }
    if (size > 0) std::memcpy(texts[i], text, size);
    texts[i][size] = '\0';
  }
  int before = (ctl->fsNames != nullptr ? 1 : 0) + ctl->fsIdCount;
  for (int i = 0; i < 2; ++i) {
    if (texts[i][0] == '\0') continue;
    slist found = nullptr;
    int rc = i == 0 ? imMatchFileSpaces(txn, texts[i], &found) : imMatchUniFileSpaces(txn, texts[i], &found);
    if (rc != 0) {
      if (found != nullptr) PK_FREE(found);
      outMsgf(2032, CommandName(ctl));
      return 1;
    }
    if ((rc = Merge(&ctl->fsNames, found)) != 0) return rc;
  }
  char* cursor = texts[2];
  char item[XI_FS_PATTERN_AREA];
  while (GetListItem(&cursor, item) != nullptr) {
    if (!IsNumericStr(item)) continue;
    long long value = std::strtoll(item, nullptr, 10);
    if (value <= 0 || value > 0x7FFFFFFF) continue;
    auto* grown = static_cast<int32_t*>(PK_ALLOC(static_cast<size_t>(ctl->fsIdCount + 1) * sizeof(int32_t)));
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Export Filespace Id List", ctl->fsIdCount + 1);
      return 18;
    }
    if (ctl->fsIdCount > 0) std::memcpy(grown, ctl->fsIds, static_cast<size_t>(ctl->fsIdCount) * sizeof(int32_t));
    if (ctl->fsIds != nullptr) PK_FREE(ctl->fsIds);
    ctl->fsIds = grown;
    ctl->fsIds[ctl->fsIdCount++] = static_cast<int32_t>(value);
  }
  int after = (ctl->fsNames != nullptr ? 1 : 0) + ctl->fsIdCount;
  if (after == 0 || after == before) {
    outMsgf(880, CommandName(ctl));
    return 2;
  }
  return 0;
}

}  // namespace

// The privilege classes of a class pattern: 0, or 4 after message 2155.
int VerifyClassPattern(const char* commandName, const char* pattern) {
  struct ClassWord {
    const char* word;
    int minimum;
  } const classes[] = {{"SYSTEM", 2}, {"POLICY", 1}, {"STORAGE", 2}, {"OPERATOR", 1}, {"ANALYST", 1}};
  size_t length = std::strlen(pattern);
  char* copy = static_cast<char*>(PK_ALLOC(length + 1));
  char* item = static_cast<char*>(PK_ALLOC(length + 1));
  if (copy == nullptr || item == nullptr) {
    if (copy != nullptr) PK_FREE(copy);
    if (item != nullptr) PK_FREE(item);
    outMsgf(132, __FILE__, __LINE__, "Export Class Pattern String", static_cast<int>(length + 1));
    return 18;
  }
  std::memcpy(copy, pattern, length + 1);
  char* cursor = copy;
  int rc = 0;
  while (rc == 0 && GetListItem(&cursor, item) != nullptr) {
    StrUpper(item);
    bool known = false;
    for (const ClassWord& c : classes) known = known || Abbrev(item, c.word, c.minimum) != 0;
    if (!known) {
      outMsgf(2155, commandName, item);
      rc = 4;
    }
  }
  PK_FREE(copy);
  PK_FREE(item);
  return rc;
}

XiExportCtl* smGetExportCtl(SessionDescriptor* session, bool create) {
  if (session == nullptr) return nullptr;
  if (session->exportCtl == nullptr && create) {
    auto* ctl = static_cast<XiExportCtl*>(PK_ALLOC(sizeof(XiExportCtl)));
    if (ctl == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Session Export Control Descriptor", static_cast<int>(sizeof(XiExportCtl)));
      return nullptr;
    }
    std::memset(ctl, 0, sizeof(XiExportCtl));
    ctl->exportType = 3;
    std::snprintf(ctl->admin, sizeof ctl->admin, "%s", session->nodeName);
    session->exportCtl = ctl;
  }
  return static_cast<XiExportCtl*>(session->exportCtl);
}

void SmFreeExportCtl(SessionDescriptor* session) {
  if (session == nullptr || session->exportCtl == nullptr) return;
  auto* ctl = static_cast<XiExportCtl*>(session->exportCtl);
  session->exportCtl = nullptr;
  for (char* text : {ctl->commandName, ctl->classPattern})
    if (text != nullptr) PK_FREE(text);
  for (slist list : {ctl->domains, ctl->admins, ctl->nodes, ctl->fsNames})
    if (list != nullptr) PK_FREE(list);
  if (ctl->fsIds != nullptr) PK_FREE(ctl->fsIds);
  PK_FREE(ctl);
}

int SmPrepExport(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  uint32_t length = SmGetVerbLength(verb);
  const char* command = nullptr;
  const char* pattern = nullptr;
  uint32_t commandLength = 0, patternLength = 0;
  if (length < kPrepParmsFixed || !Pair(verb, length, kPrepParmsFixed, 18, &command, &commandLength) ||
      !Pair(verb, length, kPrepParmsFixed, 26, &pattern, &patternLength)) {
    OUT_DIAG("Invalid export preparation verb of %u bytes.~", length);
    return 1;
  }
  XiExportCtl* ctl = smGetExportCtl(session, true);
  if (ctl == nullptr) return 18;
  ctl->preview = verb[8] != 0 ? 1 : 0;
  ctl->merge = verb[9] != 0 ? 1 : 0;
  ctl->exportType = static_cast<int32_t>(GetFour(verb + 10));
  SmConvertFromNetDate(verb + 30, &ctl->exportDate);
  if (ctl->commandName == nullptr && commandLength > 0) {
    ctl->commandName = CopyText(command, commandLength > XI_COMMAND_NAME_MAX ? XI_COMMAND_NAME_MAX : commandLength,
                                "Export Command Name");
    if (ctl->commandName == nullptr) return 18;
  }
  // The administrator named by the verb is not taken: the export's commands
  // run with the authority of the administrator who signed on.
  if (commandLength >= 6 && std::memcmp(command, "IMPORT", 6) == 0) return 0;

  uint32_t listType = GetFour(verb + 14);
  if (listType == kFileSpaces) return BuildFsList(ctl, transaction, pattern, patternLength);
  char* text = CopyText(pattern, patternLength, "Export Pattern Matching String");
  if (text == nullptr) return 18;
  int rc = 0;
  switch (listType) {
    case kDomains: rc = BuildDomainList(ctl, transaction, text); break;
    case kClassPattern:
      // The pattern goes into the QUERY ADMIN text of every selected
      // administrator: one that could not fit the command buffer is refused.
      if (patternLength > XI_CLASS_PATTERN_MAX) {
        OUT_DIAG("Class pattern of %u bytes exceeds %d bytes.~", patternLength, XI_CLASS_PATTERN_MAX);
        rc = 1;
        break;
      }
      rc = VerifyClassPattern(CommandName(ctl), text);
      if (rc == 0) {
        if (ctl->classPattern != nullptr) PK_FREE(ctl->classPattern);
        ctl->classPattern = text;
        text = nullptr;
      }
      break;
    case kAdmins: rc = BuildAdminList(ctl, transaction, text); break;
    case kNodes: rc = BuildNodeList(ctl, transaction, text); break;
    default:
      OUT_DIAG("Unknown list type %d received for export preparation verb.~", static_cast<int>(listType));
      rc = 1;
      break;
  }
  if (text != nullptr) PK_FREE(text);
  return rc;
}
