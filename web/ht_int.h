// Declarations shared by the files of web/ (page context, page furniture,
// sign-on records). See web/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/out.h"
#include "web/ht.h"

struct OutputStream;
struct OpDescriptor;
struct ClassDescriptor;
struct TaskDescriptor;
struct OpParmDescriptor;
struct idTaskMember;
struct tmTxnDesc;
struct SessionDescriptor;

// Item kinds of a page context.
enum HtItemKind {
  HT_ITEM_GROUP = 0,
  HT_ITEM_CLASS = 1,
  HT_ITEM_OBJECT = 2,
  HT_ITEM_TASK = 3,
  HT_ITEM_OPERATION = 4,
  HT_ITEM_SPECIAL = 99,
};

constexpr int HT_NAME_SIZE = 64 + 1;
constexpr int HT_TOKEN_SIZE = 199 + 1;
constexpr int HT_BASE_SIZE = 512;
constexpr int HT_ITEM_INLINE = 61 + 1;
constexpr int HT_DEFNAME_MAX = 30;
constexpr int HT_PATH_MAX = 2003;
constexpr int HT_COMPONENT_MAX = 503;
constexpr int HT_URL_COPY_MAX = 1003;
constexpr int HT_WIDTH = 2000;

struct HtContextItem {
  int32_t kind;
  char inlineText[HT_ITEM_INLINE];
  char* text;  // inlineText or an allocation of its own
  HtContextItem* next;
};

struct HtContext {
  char name[HT_NAME_SIZE];
  char token[HT_TOKEN_SIZE];
  PackedDate stamp;
  int32_t frames;
  int32_t operationFrame;
  int32_t objectFrame;
  int32_t work;
  int32_t commandFrame;
  int32_t eventFrame;
  int32_t tree;
  int32_t proxyMode;
  const char* proxyUrl;
  char imageBase[HT_BASE_SIZE];
  char htmlBase[HT_BASE_SIZE];
  HtContextItem* items;  // top first
};

// The records of a posted sign-on and password change (zero-filled).
struct HtLoginForm {
  char name[HT_NAME_SIZE];
  char password[HT_NAME_SIZE];
};
struct HtPasswordForm {
  char reserved[65];
  char newPassword[HT_NAME_SIZE];
  char newPassword1[HT_NAME_SIZE];
};

namespace ht {

// --- A web session's end (web/http_session.cpp): the reason it is to end
// (0 while it goes on), read and set under the session manager's mutex; a
// reason once set stays.
int HtTermReason(SessionDescriptor* s);
void HtSetTermReason(SessionDescriptor* s, int reason);
// Watches the connection of `s` while a command of it runs: once the peer
// has gone, the session's statement and output stream are cancelled. The
// watch ends (its thread joined) at HtEndClientWatch.
void* HtBeginClientWatch(SessionDescriptor* s);
void HtEndClientWatch(void* watch);

// --- Page context (web/url_context.cpp)
int HtUrl2Context(char* url, HtContext** context);
int HtContext2Url(HtContext* context, std::string* url);
// The same URL as a value.
inline std::string HtUrlOf(HtContext* context) {
  std::string url;
  HtContext2Url(context, &url);
  return url;
}
int HtPushContextItem(HtContext* context, int kind, const char* text);
HtContextItem* HtPopContextItem(HtContext* context);
void HtDestroyContextItem(HtContextItem* item);
void HtDestroyContext(HtContext** context);
HtContext* HtCopyContextBase(const HtContext* context);
HtContext* HtNewContext();
void HtGetExpansionInfo(const char* text, char separator, std::string* before, std::string* after);
void HtSetupBaseUrls(int proxyMode, char* imageBase, char* htmlBase);
// The proxy URL form of `url` when a proxy URL is given, else `url`.
std::string HtInsertProxy2Url(const char* url, const char* proxyUrl);
void HtInsProxyFormFeild(OutputStream* stream, const char* url);
std::string HtConvertToURLFormat(const char* text);
// Decodes in place ("%41" to "A"; a decoded "%" once more).
void HtConvertFromURLFormat(char* text);
std::string HtConvertToDisplayFormat(const char* text);
// Element content and attribute values: & < > " ' escaped; "~" as "&#126;".
std::string HtEscape(const char* text);
// The marker lines that open and close a stretch of a page's stream whose
// text (command output: messages, tables, texts) the page output escapes.
// They hold a random value of this process, so output cannot name them; the
// page output drops them.
const std::string& HtEscapeOnMarker();
const std::string& HtEscapeOffMarker();
// The page's URL of the context with the special path pushed for it.
std::string UrlWith(HtContext* context, const char* special);

// --- Sign-on (web/signon.cpp)
// The token of a prefix is hexadecimal: the sign-on key (HT_SIGNON_KEY_SIZE
// random bytes), the sign-on stamp (7 bytes) and an HMAC-SHA-256 under this
// process's random secret over the administrator's name, the stored
// password, the key and the stamp. A token opens only while its sign-on key
// is live: log-off and the time-out end it for good.
constexpr int HT_SIGNON_KEY_SIZE = 16;
// The checked token of the "/ADMIN/<name>/<token>" prefix is taken off `url`
// (name and stamp out, the token's text and sign-on key when asked for); any
// other URL, or a token that does not check out, leaves `nameOut` empty.
void HtExtractAdminInfo(char* url, char* nameOut, PackedDate* stampOut, char* tokenOut,
                        unsigned char* signOnOut = nullptr);
// Puts the prefix of `name` with a token stamped `stamp` in front of `url`:
// for the sign-on `signOn`, or (null) for a new sign-on, made live here.
int HtInsertAdminInfo(char* url, int urlSize, const char* name, PackedDate stamp,
                      const unsigned char* signOn = nullptr);
int HtLogin(HtLoginForm* form, HtContext** contextOut, char* expiryOut);
// Marks `name` logged off and ends every sign-on of `name` for good.
void HtLogoffAdmin(const char* name);
// Ends the sign-on of `signOn` for good.
void HtEndSignOn(const unsigned char* signOn);
int HtAuthUpdatePassword(HtPasswordForm* form, HtContext* context);
int GetAuthInfo(const char* name, PackedDate* lastSeen, int* loggedOff);
void SetAuthInfo(const char* name, PackedDate lastSeen, int loggedOff);
void RemoveAuthInfo(const char* name);
// Equal texts, compared in time that depends only on the lengths.
bool ConstantTimeEqual(const char* a, int aLength, const char* b, int bLength);

// --- Page furniture (web/page_dispatch.cpp)
void HtExpandContext(HtContext* context, OutputStream* stream);
void HtDocumentNotFound(OutputStream* stream);
int ReportError(const char* format, const char* name, int code, OutputStream* stream, const char* file, int line,
                HtContext* context);
// Begins the transaction a page reads its records in, named for the
// caller's file and line: true when it began; otherwise the transaction
// error page is written, naming the same place.
bool HtBeginPageTxn(tmTxnDesc** txn, OutputStream* stream, HtContext* context, const char* file, int line);
void HtHeader(OutputStream* stream, int titleMessage, const char* admin, const char* rowImage,
              const char* headImage, int noContentType, int frames, const char* helpFile, const char* imageBase);
void HtHeaderText(OutputStream* stream, const char* title, const char* admin, const char* rowImage,
                  const char* headImage, int noContentType, int frames, const char* helpFile, const char* imageBase);
void HtTrailer(OutputStream* stream, HtContext* context, const char* helpName);
void MetaTags(OutputStream* stream);
// True when the image file `name` (an icon a definition names) is there to
// be served: the pages name no image that would answer 404.
bool HtImageServed(const char* name);
// A message's text in the default language ("" when the number is unknown).
template <typename... Inserts>
std::string Msg(int number, Inserts... inserts) {
  char buffer[OUT_MAX_MESSAGE + 1] = "";
  if (outFmtMsgf(buffer, number, inserts...) <= 0) buffer[0] = '\0';
  return buffer;
}
// Writes text to the page as it stands: no printf conversions, "~" ends a
// line.
void Put(OutputStream* stream, const std::string& text);

// --- Frame sets and screens (web/frames.cpp)
void DoMainFrame(OutputStream* stream, HtContext* context);
void DoSubFrame(OutputStream* stream, HtContext* context);
void DoBanner(OutputStream* stream, HtContext* context, int menu);
void DoSignonFrame(OutputStream* stream, HtContext* context);
void DoCommandForm(OutputStream* stream, HtContext* context);
void DoEventForm(OutputStream* stream, HtContext* context);
void DoAboutBox(OutputStream* stream, HtContext* context);
void HtSignOnForm(OutputStream* stream, HtContext* context);
void SignOnTable(OutputStream* stream, int proxy, const char* proxyUrl);
void HtDisplayLogin(OutputStream* stream, HtLoginForm* form, int proxy, const char* proxyUrl);
void HtDisplayPasswordChange(OutputStream* stream, HtPasswordForm* form, HtContext* context);
void HtPasswordExpired(OutputStream* stream, HtContext* context, const char* server);
void HtPasswordChange(OutputStream* stream, HtContext* context);
void HtAdminLocked(OutputStream* stream, HtContext* context);
void HtAdminLoggedOff(OutputStream* stream, HtContext* context);
void HtAdminError(OutputStream* stream, HtContext* context);
void HtTimedOut(OutputStream* stream, const char* proxyUrl);
void HtMessageScreen(OutputStream* stream, int title, int text, int button, const char* target,
                     const char* proxyUrl);

// --- Form posting (web/form_post.cpp)
void DecodeParms(const char* body, std::string* out);
struct ParsedForm {
  bool cancelled = false;
  bool hasLogin = false;
  bool hasPassword = false;
  HtLoginForm login{};
  HtPasswordForm password{};
  std::string fallback;
  std::vector<std::string> commands;
  bool tooMany = false;
  // The name of a field refused for what it holds (a control byte): the
  // form runs nothing.
  std::string refusedField;
};
void BuildParsedCommand(const std::string& decoded, ParsedForm* out);
void AddCommand(std::string text, int positional, const std::string* textLines, std::vector<std::string>* list);
void AdjustCommands(std::vector<std::string>* list);
// `record` false: the commands are not written to the activity log (the
// console-message page, which reloads itself, reads it).
int HtRunCommands(OutputStream* stream, const char* admin, const std::vector<std::string>& list, bool record = true);
// Names `sqlSession` (or none) as the statement state of the session whose
// output stream is `stream`, so that cancelling the session, or its client
// going, cancels the statement running in it: 0; 1 when the session has
// already ended (cancelled, or its client gone); -1 when no session has the
// stream.
int HtBindStatement(OutputStream* stream, void* sqlSession);
// A command text as it may be echoed or traced: passwords masked.
std::string ShownCommand(const std::string& text);

// --- Navigation tree (web/tree.cpp)
constexpr int HT_TREE_TEXT_INLINE = 61 + 1;
constexpr int HT_TREE_PATH_INLINE = 151 + 1;
enum HtTreeState { HT_TREE_LEAF = 0, HT_TREE_EXPANDED = 1, HT_TREE_COLLAPSED = 2 };
struct ExpItem {
  int32_t index;
  int32_t depth;
  int32_t kind;  // 0 group, 1 class, 2 task
  int32_t title;
  char* path;
  char* parentName;
  char* name;
  char* icon;
  int32_t state;
  int32_t last;
  ExpItem* next;
  char pathInline[HT_TREE_PATH_INLINE];
  char parentInline[HT_TREE_TEXT_INLINE];
  char nameInline[HT_TREE_TEXT_INLINE];
  char iconInline[HT_TREE_TEXT_INLINE];
};
struct HtExpHandle {
  int32_t clicked;
  char* expansion;  // one digit per item, then what the URL carried beyond
  ExpItem* first;
  ExpItem* last;
};
ExpItem* AllocExpItem(const char* parentName, const char* path, const char* name, const char* icon, int title,
                      int kind, int depth, int state);
void DestroyListItem(ExpItem* item);
int HtCreateList(HtContext* context, HtExpHandle** handle, const char* group, const char* expansion,
                 OutputStream* stream);
int HtParseList2URL(HtContext* context, HtExpHandle* handle, OutputStream* stream);
void HtDestroyExpHandle(HtExpHandle* handle);
int HtBuildTreeList(HtExpHandle** result, const char* group);
int ShowDhtmlTree(HtContext* context, OutputStream* stream);
// The start-up list kept in the sign-on state (null when none was built).
HtExpHandle* HtStartupTree();

// --- Class and object pages (web/class_pages.cpp)
void HtExpandClass(HtContext* context, OutputStream* stream, TaskDescriptor* task);
void HtExpandObject(HtContext* context, OutputStream* stream);
void GenerateOpSelectionList(OutputStream* stream, HtContext* context, OpDescriptor* ops, int classMode,
                             int managed);
// The names of the object items in the context path, oldest first, as a
// new list (null when there is none).
char** HtContext2ParentList(HtContext* context);
// The page's help file: `help` with ".html" added when it has no "." (or,
// with `always`, when it does not hold ".html"); empty when `help` is.
std::string HelpName(const char* help, bool always);
// A class's descriptor read for a page in a transaction begun for the
// caller at file/line: the transaction, still open; or null once the page
// is written instead (the transaction error, "not found" for a class that is
// not there when `notFoundPage`, else idClassQuery's error).
tmTxnDesc* HtReadClass(OutputStream* stream, HtContext* context, const char* className, ClassDescriptor* cls,
                       bool notFoundPage, const char* file, int line);

// --- Operation page and forms (web/operation_page.cpp)
void HtExpandOperation(HtContext* context, OutputStream* stream);
void GenerateForm(OutputStream* stream, HtContext* context, const char* returnUrl, OpParmDescriptor* parms,
                  int intro);
void HtDisplayFormChoices(OutputStream* stream, int step, int steps, const char* previousUrl, int next,
                          const char* finishUrl, int cancel, int failed);
// `text` itself without a double quote, else `buffer` (room for the longer
// text) with each double quote as "&#34;".
const char* FixDoubleQuotes(const char* text, char* buffer);

// --- Group and task pages (web/group_pages.cpp)
void HtExpandGroup(HtContext* context, OutputStream* stream);
void HtExpandTask(HtContext* context, OutputStream* stream);
void ExpandTaskSubTasks(tmTxnDesc* txn, HtContext* context, OutputStream* stream, TaskDescriptor* task,
                        idTaskMember* members);
int GetTaskOperationList(HtContext* context, OutputStream* stream, TaskDescriptor* task, idTaskMember* members,
                         OpParmDescriptor** result, std::string* helpFile);

}  // namespace ht
