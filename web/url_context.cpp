// The page context of a request: the URL grammar read into an HtContext and
// written back, the escaping of URL components and of page text, the base
// URLs and the web-proxy forms of URLs. See web/README.md.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/des.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "web/ht_int.h"

namespace ht {

namespace {

HtContextItem* AllocItem(int kind, const char* text) {
  auto* item = static_cast<HtContextItem*>(pkAllocTracked(__FILE__, __LINE__, sizeof(HtContextItem)));
  if (item == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "hypertext context", static_cast<int>(sizeof(HtContextItem)));
    return nullptr;
  }
  size_t n = std::strlen(text);
  item->kind = kind;
  item->next = nullptr;
  if (n < sizeof item->inlineText) {
    std::memcpy(item->inlineText, text, n + 1);
    item->text = item->inlineText;
  } else {
    item->text = static_cast<char*>(pkAllocTracked(__FILE__, __LINE__, n + 1));
    if (item->text == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "hypertext context", static_cast<int>(n + 1));
      pkFreeTracked(__FILE__, __LINE__, item);
      return nullptr;
    }
    std::memcpy(item->text, text, n + 1);
  }
  return item;
}

int Htoi(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The bits element: 1 when taken off.
void ExtractBits(std::string* path, HtContext* c) {
  if (path->compare(0, 5, "/BITS") != 0) return;
  bool valid = path->size() >= 12;
  for (size_t i = 5; valid && i < 11; ++i) valid = (*path)[i] == '0' || (*path)[i] == '1';
  if (!valid) {
    OUT_DIAG("Invalid Bit String in URL: %s~", path->c_str());
    return;
  }
  c->frames = (*path)[5] == '1';
  c->operationFrame = (*path)[6] == '1';
  c->objectFrame = (*path)[7] == '1';
  c->commandFrame = (*path)[8] == '1';
  c->eventFrame = (*path)[9] == '1';
  c->tree = (*path)[10] == '1';
  path->erase(0, 12);
}

// The next component from `*pos`: white space skipped, one "/", then up to
// the next "/" ("//" in a value standing for "/"). False at the end.
bool GetPathComponent(const std::string& path, size_t* pos, bool value, std::string* out) {
  out->clear();
  size_t p = *pos;
  while (p < path.size() && std::isspace(static_cast<unsigned char>(path[p]))) ++p;
  if (p >= path.size()) {
    *pos = p;
    return false;
  }
  if (path[p] == '/') ++p;
  while (p < path.size()) {
    if (path[p] == '/') {
      if (value && p + 1 < path.size() && path[p + 1] == '/') {
        *out += '/';
        p += 2;
        continue;
      }
      break;
    }
    *out += path[p++];
  }
  *pos = p;
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

size_t DecodedLength(const std::string& s) {
  std::string copy = s;
  HtConvertFromURLFormat(copy.data());
  return std::strlen(copy.c_str());
}

}  // namespace

HtContext* HtNewContext() {
  auto* c = static_cast<HtContext*>(pkAllocTracked(__FILE__, __LINE__, sizeof(HtContext)));
  if (c == nullptr) return nullptr;
  std::memset(c, 0, sizeof *c);
  c->frames = 1;
  c->tree = 1;
  std::snprintf(c->imageBase, sizeof c->imageBase, "/file");
  std::snprintf(c->htmlBase, sizeof c->htmlBase, "/file");
  return c;
}

int HtPushContextItem(HtContext* context, int kind, const char* text) {
  HtContextItem* item = AllocItem(kind, text != nullptr ? text : "");
  if (item == nullptr) return -1;
  item->next = context->items;
  context->items = item;
  return 0;
}

HtContextItem* HtPopContextItem(HtContext* context) {
  if (context == nullptr || context->items == nullptr) return nullptr;
  HtContextItem* item = context->items;
  context->items = item->next;
  item->next = nullptr;
  return item;
}

void HtDestroyContextItem(HtContextItem* item) {
  if (item == nullptr) return;
  if (item->text != item->inlineText) pkFreeTracked(__FILE__, __LINE__, item->text);
  pkFreeTracked(__FILE__, __LINE__, item);
}

void HtDestroyContext(HtContext** context) {
  if (context == nullptr || *context == nullptr) return;
  while (HtContextItem* item = HtPopContextItem(*context)) HtDestroyContextItem(item);
  pkWipe((*context)->token, sizeof (*context)->token);
  pkFreeTracked(__FILE__, __LINE__, *context);
  *context = nullptr;
}

HtContext* HtCopyContextBase(const HtContext* context) {
  if (context == nullptr) return nullptr;
  HtContext* copy = HtNewContext();
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "HT Context", static_cast<int>(sizeof(HtContext)));
    return nullptr;
  }
  std::memcpy(copy, context, sizeof *copy);
  copy->tree = 0;
  copy->items = nullptr;
  return copy;
}

int HtUrl2Context(char* url, HtContext** contextOut) {
  *contextOut = nullptr;
  HtContext* c = HtNewContext();
  if (c == nullptr) {
    OUT_DIAG("Out of memory allocating HT context.~");
    return -1;
  }
  char token[SECURITY_TOKEN_MAX + 1] = "";
  HtExtractAdminInfo(url, c->name, &c->stamp, token);
  if (c->name[0] != '\0') std::snprintf(c->token, sizeof c->token, "%s", token);
  pkWipe(token, sizeof token);
  std::string path = url;
  ExtractBits(&path, c);
  std::snprintf(url, HT_LINE_MAX, "%s", path.c_str());
  if (path.empty() || path == "/") {
    if (c->frames)
      HtPushContextItem(c, HT_ITEM_SPECIAL, "/frame");
    else
      HtPushContextItem(c, HT_ITEM_GROUP, "MAIN");
    *contextOut = c;
    return 0;
  }
  auto invalid = [&]() {
    OUT_DIAG("Invalid URL.~");
    HtDestroyContext(&c);
    return -1;
  };
  if (path.size() > HT_PATH_MAX) return invalid();
  size_t pos = 0;
  std::string keyword;
  std::string value;
  while (GetPathComponent(path, &pos, false, &keyword)) {
    if (keyword.size() > HT_COMPONENT_MAX) return invalid();
    std::string k = Upper(keyword);
    if (k.empty() && c->items == nullptr) break;
    int kind = -1;
    size_t longest = HT_DEFNAME_MAX;
    if (k == "GROUP") kind = HT_ITEM_GROUP;
    else if (k == "CLASS") kind = HT_ITEM_CLASS;
    else if (k == "TASK") kind = HT_ITEM_TASK;
    else if (k == "OBJECT" || k == "OBJ") kind = HT_ITEM_OBJECT, longest = HT_COMPONENT_MAX;
    else if (k == "OPERATION" || k == "OP") kind = HT_ITEM_OPERATION;
    if (kind < 0) {
      if (k == "BANNER" || k == "SIGNON" || k == "SUBFRAME" || k == "CMDFRAME" || k == "EVENTFRAME")
        HtPushContextItem(c, HT_ITEM_SPECIAL, k.c_str());
      else
        HtPushContextItem(c, HT_ITEM_SPECIAL, "");
      break;
    }
    if (!GetPathComponent(path, &pos, true, &value)) return invalid();
    if (value.size() > HT_COMPONENT_MAX) return invalid();
    if (kind == HT_ITEM_GROUP) {
      std::string before;
      std::string after;
      HtGetExpansionInfo(value.c_str(), '!', &before, &after);
      size_t n = DecodedLength(before);
      if (n < 1 || n > HT_DEFNAME_MAX) return invalid();
      if (HtPushContextItem(c, kind, value.c_str()) != 0) return invalid();
    } else {
      HtConvertFromURLFormat(value.data());
      value.resize(std::strlen(value.c_str()));
      if (value.empty() || value.size() > longest) return invalid();
      if (HtPushContextItem(c, kind, value.c_str()) != 0) return invalid();
    }
  }
  *contextOut = c;
  return 0;
}

int HtContext2Url(HtContext* context, std::string* url) {
  std::string out;
  out += "/ADMIN/";
  out += context->name;
  out += '/';
  out += context->token;
  char bits[16];
  std::snprintf(bits, sizeof bits, "/BITS%d%d%d%d%d%d0", context->frames ? 1 : 0, context->operationFrame ? 1 : 0,
                context->objectFrame ? 1 : 0, context->commandFrame ? 1 : 0, context->eventFrame ? 1 : 0,
                context->tree ? 1 : 0);
  out += bits;
  // From the bottom of the stack to the top.
  std::vector<HtContextItem*> items;
  for (HtContextItem* i = context->items; i != nullptr; i = i->next) items.push_back(i);
  static const char* const kKeywords[] = {"/group/", "/class/", "/object/", "/task/", "/operation/"};
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    HtContextItem* item = *it;
    if (item->kind >= 0 && item->kind <= 4) {
      out += kKeywords[item->kind];
      out += HtConvertToURLFormat(item->text);
    } else if (item->kind == HT_ITEM_SPECIAL) {
      out += item->text;
      break;
    } else {
      OUT_DIAG("Invalid context item kind %d.~", item->kind);
      return -1;
    }
  }
  if (context->proxyMode && context->proxyUrl != nullptr && context->proxyUrl[0] != '\0')
    out = HtInsertProxy2Url(out.c_str(), context->proxyUrl);
  *url = out;
  return 0;
}

std::string UrlWith(HtContext* context, const char* special) {
  std::string url;
  if (HtPushContextItem(context, HT_ITEM_SPECIAL, special) != 0) return url;
  HtContext2Url(context, &url);
  HtDestroyContextItem(HtPopContextItem(context));
  return url;
}

void HtGetExpansionInfo(const char* text, char separator, std::string* before, std::string* after) {
  const char* s = std::strchr(text, separator);
  if (s == nullptr) {
    *before = text;
    after->clear();
    return;
  }
  before->assign(text, static_cast<size_t>(s - text));
  *after = s + 1;
}

void HtSetupBaseUrls(int proxyMode, char* imageBase, char* htmlBase) {
  if (!proxyMode) {
    if (imageBase != nullptr) std::snprintf(imageBase, HT_BASE_SIZE, "/file");
    if (htmlBase != nullptr) std::snprintf(htmlBase, HT_BASE_SIZE, "/file");
    return;
  }
  static const char* const kPath = "/varnek/vek/swap/51";
  if (imageBase != nullptr) std::snprintf(imageBase, HT_BASE_SIZE, "%s/eng/gif", kPath);
  if (htmlBase == nullptr) return;
  const ServerOptions* options = optServerOptions();
  std::string language = Upper(options != nullptr && optGetLanguage(options) != nullptr ? optGetLanguage(options) : "");
  struct Row {
    const char* a;
    const char* b;
    const char* dir;
  };
  static const Row kRows[] = {{"AMENG", "EN_US", "eng"}, {"ENG", "ENG", "eng"}, {"ITA", "IT_IT", "itn"},
                              {"ESP", "ES_ES", "esp"},   {"JPN", "JA_JP", "jpn"}, {"PTB", "PT_BR", "ptb"},
                              {"KOR", "KO_KR", "kor"},   {"DEU", "DE_DE", "deu"}, {"FRA", "FR_FR", "fra"},
                              {"CHT", "ZH_TW", "cht"},   {"CHS", "ZH_CN", "chs"}};
  const char* dir = "eng";
  for (const Row& r : kRows)
    if (language.compare(0, std::strlen(r.a), r.a) == 0 || language.compare(0, std::strlen(r.b), r.b) == 0) {
      dir = r.dir;
      break;
    }
  std::snprintf(htmlBase, HT_BASE_SIZE, "%s/%s/html", kPath, dir);
}

std::string HtInsertProxy2Url(const char* url, const char* proxyUrl) {
  if (proxyUrl == nullptr || proxyUrl[0] == '\0') return url;
  char hla[ADM_CMD_NAME_SIZE] = "";
  char lla[ADM_CMD_NAME_SIZE] = "";
  admGetServerHLA(hla);
  admGetServerLLA(lla);
  std::string out = proxyUrl;
  out += "?SERVER=";
  out += hla;
  out += ':';
  out += lla;
  out += "&URL=";
  out += url;
  return out;
}

void HtInsProxyFormFeild(OutputStream* stream, const char* url) {
  char hla[ADM_CMD_NAME_SIZE] = "";
  char lla[ADM_CMD_NAME_SIZE] = "";
  admGetServerHLA(hla);
  admGetServerLLA(lla);
  outPrintf(stream, "<input type=\"hidden\" name=\"SERVER\" value=\"%s:%s\">~", HtEscape(hla).c_str(),
            HtEscape(lla).c_str());
  const char* first = std::strchr(url, '=');
  const char* second = first != nullptr ? std::strchr(first + 1, '=') : nullptr;
  const char* value = second != nullptr ? second + 1 : url;
  outPrintf(stream, "<input type=\"hidden\" name=\"URL\" value=\"%s\">~", HtEscape(value).c_str());
}

std::string HtConvertToURLFormat(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (std::isalnum(*p) || *p == '_') {
      out += static_cast<char>(*p);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%%%2.X", *p);
      out += hex;
    }
  }
  return out;
}

void HtConvertFromURLFormat(char* text) {
  char* out = text;
  char* p = text;
  // A "%" that decoding produced is decoded once more, never a third time.
  int redecode = 0;
  while (*p != '\0') {
    if (*p == '%' && p[1] != '\0' && p[2] != '\0') {
      int value = 16 * Htoi(p[1]) + Htoi(p[2]);
      if (value != 0) {
        p += 3;
        if (value == '%' && redecode == 0 && p[0] != '\0' && p[1] != '\0') {
          int again = 16 * Htoi(p[0]) + Htoi(p[1]);
          if (again != 0) {
            *out++ = static_cast<char>(again);
            p += 2;
            continue;
          }
        }
        *out++ = static_cast<char>(value);
        continue;
      }
    }
    *out++ = *p++;
  }
  *out = '\0';
  (void)redecode;
}

std::string HtConvertToDisplayFormat(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '~') out += "&#126;";
    else if (*p == '&') out += "&amp;";
    else out += *p;
  }
  return out;
}

std::string HtEscape(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '~': out += "&#126;"; break;
      default: out += *p; break;
    }
  }
  return out;
}

}  // namespace ht
