// Test support: the project's own client node. It signs on as a node
// (Identify, SignOn, SignOnEnhanced with an affinity id, the password
// exchange), runs transactions (BeginTxn, BeginTxnEnhanced, EndTxn,
// EndTxnEnhanced with the answer decoded), backs objects up (BackIns,
// BackInsEnhanced with the object's bytes in Data or ExtendedData verbs),
// answers Confirm, and sends Ping, TimeQry and SignOff. Every verb is laid
// here byte by byte from the protocol's layouts, never with the program's
// encoders, and every wait is bounded; it can also send what no client
// should (a verb in a wrong state, data that stop early).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/verb_client.h"

namespace zoztest {

// ---------------------------------------------------------------------------
// The client's side of the password exchange (DES in the protocol's
// chaining mode; the cipher itself is the kernel's)
// ---------------------------------------------------------------------------

Bytes Cipher(const Bytes& key, Bytes data, int direction);
Bytes Encipher(const Bytes& key, const Bytes& data);
Bytes Decipher(const Bytes& key, const Bytes& data);
Bytes PasswordKey(const std::string& password);
Bytes Cat(const Bytes& a, const Bytes& b);
Bytes Slice(const Bytes& b, size_t at, size_t n);
// SignOnAuth (code 22) with its data field; `announced` overrides the length
// the pair gives.
Bytes SignOnAuth(const Bytes& data, int announced = -1);
// The data field of a SignOnAuth as it arrived.
Bytes AuthData(const Verb& v);
// SignOnAuthEx (code 58) with a node part and an administrator part.
Bytes SignOnAuthEx(const Bytes& node, const Bytes& admin);
// A part of a SignOnAuthEx answer (the pair at `pairAt`, data from byte 32).
Bytes ExPart(const Verb& v, int pairAt);
inline Bytes Random8(uint8_t seed) { return Pattern(8, seed); }
// One SignOnAuth exchange proving `password` with the session key
// `sessionKey`: true when the server's answer carried back our challenge.
bool ClientProve(VerbClient& peer, const std::string& password, const Bytes& sessionKey,
                 bool* echoMatched = nullptr);

// ---------------------------------------------------------------------------
// Node verbs
// ---------------------------------------------------------------------------

// The fields of BackIns (code 141) and BackInsEnhanced (198).
struct BackInsFields {
  uint32_t fsId = 1;
  uint8_t objType = 1;  // network code: 1 file, 2 directory, 9 delta, ...
  std::string hl = "/dir";
  std::string ll = "/file";
  uint32_t cgId = 0;
  uint32_t mcId = 0;
  std::string owner;
  Bytes objInfo;
  uint64_t size = 0;
  uint8_t byte41 = 0;
  uint8_t mountWait = 2;
  // BackInsEnhanced only.
  Bytes token;
  uint8_t byte47 = 0;
  Bytes field48;
};
Bytes BackInsVerb(const BackInsFields& fields);
Bytes BackInsEnhancedVerb(const BackInsFields& fields);
// The object's bytes in data verbs: Data (at most 32,764 bytes each) or
// ExtendedData (at most 1,048,564 bytes each).
constexpr size_t kDataPiece = 32764;
constexpr size_t kExtendedDataPiece = 1048564;
std::vector<Bytes> DataVerbs(const Bytes& data, bool extended);
// The same verbs sent to `peer` as they are laid, the bytes straight from
// `data` (no copy of the object).
bool SendDataVerbs(VerbClient& peer, const uint8_t* data, size_t length, bool extended);
Bytes BeginTxnVerb();
Bytes BeginTxnEnhancedVerb(uint64_t aggregateSize, uint8_t option);
Bytes EndTxnVerb(uint8_t vote);
Bytes EndTxnEnhancedVerb(uint8_t vote);
// GroupHandler (code 15872, extended): action, group type and group id.
Bytes GroupHandlerVerb(int16_t action, uint8_t groupType, uint64_t groupId = 0);

// File-space, rule, query and retrieve verbs of a client, each laid from
// its protocol layout; texts become (offset, length) pairs into the verb's
// variable area.
struct FSAddFields {
  std::string name = "/home";
  std::string type = "EXT4";
  Bytes info;
  uint8_t delimiter = '/';
  uint16_t nameCode = 0;
  uint64_t occupancy = 0;
  uint64_t capacity = 0;
};
Bytes FSAddVerb(const FSAddFields& fields);
// FSUpd: flags and the new name, type, information, delimiter, occupancy
// and capacity.
Bytes FSUpdVerb(uint32_t fsId, uint16_t flags, const std::string& name = "", const std::string& type = "",
                const Bytes& info = {}, uint8_t delimiter = 0, uint64_t occupancy = 0, uint64_t capacity = 0);
Bytes FSDelVerb(uint32_t fsId, uint8_t repository);
Bytes FSQryVerb(const std::string& node, const std::string& pattern);
// AuthDef: repository 10 archive, 11 backup.
Bytes AuthDefVerb(uint8_t repository, const std::string& node, const std::string& user, uint32_t fsId,
                  const std::string& hl, const std::string& ll);
Bytes AuthDelVerb(uint32_t ruleNum);
Bytes AuthQryVerb();
// BackQry of a node's file space (state 1 active, 2 inactive, other both).
Bytes BackQryVerb(const std::string& node, uint32_t fsId, uint8_t objType, const std::string& hl,
                  const std::string& ll, uint8_t state = 0, const std::string& owner = "");
Bytes ArchQryVerb(const std::string& node, uint32_t fsId, uint8_t objType, const std::string& hl,
                  const std::string& ll, const std::string& descr = "");
// ObjRtrv (entries of id) or ObjRtrvPartial (id, offset, length);
// `listLength` overrides the list length the verb announces.
struct RtrvEntry {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
Bytes ObjRtrvVerb(uint8_t repository, const std::vector<RtrvEntry>& entries, bool partial, int listLength = -1);
Bytes ObjectDelVerb(uint8_t repository, uint64_t id);
Bytes RestoreQryVerb(const std::string& ownerPattern);
Bytes CancelRestoreVerb(uint32_t restoreSession, const Bytes& timestamp);
// NoQueryRestore of one file space (object type 1 files, 2 directories, 5
// both) with its byte limit, timestamp (7 bytes, empty for none), mode and
// storage agent name (empty for none).
struct NqrFields {
  std::string node;
  uint32_t fsId = 0;
  uint8_t objType = 5;
  std::string owner;
  std::string hl = "\x18";
  std::string ll = "\x18";
  uint8_t confirm = 0;
  uint8_t mountWait = 2;
  uint8_t mode = 0;
  uint32_t byteLimit = 1 << 20;
  uint32_t threshold = 0xFFFFFFFF;
  Bytes timestamp;
  std::string agent;  // the storage agent the client reads LAN-free volumes through
};
Bytes NoQueryRestoreVerb(const NqrFields& fields);
// The backup-set verbs: ObjectSetQuery (sets of a node whose description
// matches), FSObjectSetQry (file spaces of a set) and ObjectNoQueryRestore
// (a set's objects; set type 7 names a backup set).
Bytes ObjectSetQueryVerb(const std::string& node, const std::string& descr = "\x18");
Bytes FSObjectSetQryVerb(const std::string& setNode, const std::string& fsPattern, const std::string& setName);
struct ObjSetRestoreFields {
  std::string setNode;
  std::string setName;
  uint8_t setType = 7;
  std::string node;
  std::string owner;
  uint8_t objType = 5;
  std::string fs = "\x18";
  std::string hl = "\x18";
  std::string ll = "\x18";
  uint32_t byteLimit = 1 << 20;
};
Bytes ObjectNoQueryRestoreVerb(const ObjSetRestoreFields& fields);
// Changes to stored backup versions (BackDel 140, BackRebind 144, BackUpd
// 145, BackRename 150, BackRenameEnhanced 151) and the group actions with a
// member list (GroupHandler ASSIGNTO 5, REMOVE 6); `listLength` overrides
// the length the member list's pair announces.
Bytes BackDelVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId);
Bytes BackRebindVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                     uint32_t mcId);
Bytes BackUpdVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                  uint16_t flags, const std::string& owner, const Bytes& objInfo);
Bytes BackRenameVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll,
                     const std::string& newHl, const std::string& newLl);
Bytes BackRenameEnhancedVerb(uint8_t forcePresent, uint32_t fsId, uint8_t objType, const std::string& hl,
                             const std::string& ll, const std::string& newHl, const std::string& newLl, uint8_t merge,
                             uint8_t force);
Bytes GroupMembersVerb(int16_t action, uint8_t groupType, uint64_t leaderId, int32_t count,
                       const std::vector<uint64_t>& members, int listLength = -1);
// Archive verbs: ArchIns (137), ArchDel (136), ArchRename (152), ArchUpd
// (138; flags 0x1 owner, 0x2 object information, 0x4 description, 0x8
// insert date) and VirtVolDel (149).
// An archive names the node's class and its archive copy group by id (as
// the server's helpers seed them): copy group 0 names none, and an empty
// object's commit then fails with reason 24.
struct ArchInsFields {
  uint32_t fsId = 1;
  uint8_t objType = 1;
  std::string hl = "/dir";
  std::string ll = "/file";
  uint32_t cgId = 0;
  uint32_t mcId = 0;
  std::string owner;
  std::string description;
  Bytes objInfo;
  uint64_t size = 0;
  uint8_t byte45 = 0;
  uint8_t mountWait = 2;
};
Bytes ArchInsVerb(const ArchInsFields& fields);
Bytes ArchDelVerb(uint64_t id);
Bytes ArchRenameVerb(uint32_t fsId, uint8_t objType, uint64_t id, const std::string& newHl, const std::string& newLl);
Bytes ArchUpdVerb(uint64_t id, uint16_t flags, const std::string& owner, const Bytes& objInfo,
                  const std::string& description);
Bytes VirtVolDelVerb(const std::vector<uint64_t>& ids);
// Space-management verbs: MigrIns (48), MigrUpd (49), MigrDel (51),
// MigrQryAll (52), MigrQryItem (53) and MigrRtrv (55).
struct MigrInsFields {
  uint32_t fsId = 1;
  std::string extId = "ext-1";
  uint32_t mcId = 0;
  Bytes objInfo;
  std::string alias = "/home/file";
  uint64_t size = 0;
  uint8_t flag = 0;
  uint8_t mountWait = 2;
};
Bytes MigrInsVerb(const MigrInsFields& fields);
Bytes MigrUpdVerb(uint32_t fsId, const std::string& extId, uint16_t flags, const Bytes& objInfo,
                  const std::string& alias);
Bytes MigrDelVerb(uint32_t fsId, const std::string& extId);
Bytes MigrQryAllVerb(uint32_t fsId, uint8_t withOrder);
Bytes MigrQryItemVerb(const std::string& extId);
Bytes MigrRtrvVerb(const std::string& extId, uint8_t mountWait = 2);
// BackMigr (142) and ArchMigr (139): a backup version or an archive copy
// made from the stored data of the migrated file `extId`.
Bytes BackMigrVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                   uint32_t mcId, const std::string& extId);
Bytes ArchMigrVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                   uint32_t mcId, const std::string& extId);
// Configuration verbs: OptQry (162), ServerQry (43), SignAsAdmin (39).
Bytes OptQryVerb();
Bytes ServerQryVerb(const std::string& node);
Bytes SignAsAdminVerb(const std::string& admin, const Bytes& token = {});
// EventLog (224): inserts as (type, data) with their total length (data
// plus 4) unless `length` overrides it; `textOffset` and `textLength`
// override the text's pair when not negative.
struct EventInsert {
  uint16_t type = 5;
  Bytes data;
  int length = -1;
};
struct EventLogFields {
  int number = 14000;
  uint8_t severity = 0;
  std::vector<EventInsert> inserts;
  int count = -1;  // the insert count announced (default: inserts.size())
  uint8_t charset = 21;
  std::string text = "client text";
  int textOffset = -1;
  int textLength = -1;
};
Bytes EventLogVerb(const EventLogFields& fields);

// A text field of a received verb: the pair at `pairAt`, the variable area
// at `area`.
std::string TextAt(const Verb& v, size_t pairAt, size_t area);

// The answer to EndTxn or EndTxnEnhanced, decoded.
struct EndTxnAnswer {
  uint32_t code = 0;  // 19 or 60
  int vote = 0;       // 1 commit, 2 abort
  int reason = 0;
  int byte7 = 0;      // EndTxnEnhanced
  int word12 = 0;     // EndTxnEnhanced bytes 12-13
  uint64_t groupId = 0;
};

// One object of a retrieve as the client got it: BeginObjData's id, the
// header verb that came ahead of the data (empty when none), the bytes of
// its Data and ExtendedData verbs in order, and EndObjData's status (-1
// when none came).
struct RetrievedObject {
  uint64_t id = 0;
  Bytes header;
  Bytes data;
  int status = -1;
  int ends = 0;  // EndObjData verbs received for it
  uint64_t streamed = 0;  // data bytes handed to a consumer instead of kept
};

// What a restore the server drives sent, object by object: the data verbs
// of each object come before its EndObjData, which names it.
struct Restored {
  std::vector<uint64_t> order;  // objects in the order they ended
  std::map<uint64_t, Bytes> data;
  std::map<uint64_t, int> status, times;
  int begun = 0, ended = 0;
  int endRc = -1;   // EndNoQueryRestore's result, -1 when none came
  Bytes restoreTs;  // the restore's timestamp, from RestoreObjectInfo
  std::string codes;
};
Restored CollectRestored(const std::vector<Verb>& verbs);

// What a sign-on came to.
struct NodeSignOn {
  int identified = 0;    // 1 IdentifyResp came
  int result = -1;       // SignOnResp byte 8
  int authResult = -1;   // AuthResult byte 11, -1 when none came
  int eResp = 0;         // 1 SignOnEResp came
  int txnGroupMax = 0;   // SignOnResp's objects per transaction, 0 when not given
};

struct NodeSignOnOptions {
  std::string name = "NODE1";
  std::string password;
  std::string platform = "Linux86";
  bool enhanced = true;      // capability 8: SignOnEnhanced
  uint16_t affinityId = 0;   // with capability 10
  std::vector<int> caps;     // further capability bits
  uint8_t sessType = 4;      // 5: a scheduler session
  // A server signing on as a node (session type 11, client kind 3): after
  // SignOnResp it asks for a resynchronisation in ServerVerify, then proves
  // its password. Such a session sends no SignOnEnhanced: set `enhanced`
  // false with it.
  bool serverAsNode = false;
};

class NodeClient {
 public:
  NodeClient() = default;
  explicit NodeClient(int fd) : peer_(fd) {}

  bool Connect(int port, int timeoutMs = 20000) { return peer_.Connect(port, timeoutMs); }
  VerbClient& peer() { return peer_; }

  // Identify, SignOn (SignOnEnhanced), the password exchange: true when the
  // node is signed on.
  bool SignOn(const NodeSignOnOptions& options, NodeSignOn* outcome = nullptr);

  bool Send(const Bytes& verb) { return peer_.Send(verb); }
  // The next verb; a Confirm from the server is answered with ConfirmResp
  // 1 on the way. With a `dataSink`, a data verb's body is appended to it
  // (VerbClient::Receive).
  std::optional<Verb> Receive(int timeoutMs = 30000, Bytes* dataSink = nullptr);

  bool BeginTxn() { return Send(BeginTxnVerb()); }
  bool BeginTxnEnhanced(uint64_t aggregateSize = 0, uint8_t option = 0) {
    return Send(BeginTxnEnhancedVerb(aggregateSize, option));
  }
  // Sends EndTxn (or EndTxnEnhanced) with the vote and decodes the answer.
  std::optional<EndTxnAnswer> EndTxn(uint8_t vote = 1, bool enhanced = false, int timeoutMs = 60000);
  // Decodes the next verb as an EndTxn answer.
  std::optional<EndTxnAnswer> ReceiveEndTxn(int timeoutMs = 60000);
  // BackIns or BackInsEnhanced with `data` (fields.size is set from it
  // unless `keepSize`), in Data or ExtendedData verbs; `stopAfter` bytes
  // only when given (data that stop early).
  bool BackIns(BackInsFields fields, const Bytes& data, bool enhanced, bool extended, bool keepSize = false,
               std::optional<size_t> stopAfter = std::nullopt);
  // ArchIns with `data` (fields.size set from it) in Data or ExtendedData
  // verbs.
  bool ArchIns(ArchInsFields fields, const Bytes& data, bool extended);
  // Sends `verb` inside BeginTxn and EndTxn as a query: the verbs that came
  // before the EndTxn answer, and that answer in *end.
  std::vector<Verb> Query(const Bytes& verb, EndTxnAnswer* end, int timeoutMs = 60000);
  // Sends an ObjRtrv or ObjRtrvPartial inside BeginTxn and collects what
  // comes back per object up to the EndTxn answer (in *end). Header verbs
  // (BackInsNorm 143, BackInsNormEnhanced 197 and the other object
  // headers) are kept apart from the data.
  std::vector<RetrievedObject> Retrieve(const Bytes& verb, EndTxnAnswer* end, int timeoutMs = 120000);
  // The same, with each object's data handed to `consume` as it arrives
  // instead of kept: the objects come back with their data empty and the
  // count of bytes handed over in `streamed`.
  std::vector<RetrievedObject> RetrieveStreamed(const Bytes& verb, EndTxnAnswer* end, int timeoutMs,
                                                const VerbClient::DataConsumer& consume);
  // The same, the consumer told which object (by id) the bytes belong to:
  // for a list of objects whose data go each to a place of its own.
  using ObjectDataConsumer = std::function<bool(uint64_t id, const uint8_t* bytes, size_t length)>;
  std::vector<RetrievedObject> RetrieveStreamed(const Bytes& verb, EndTxnAnswer* end, int timeoutMs,
                                                const ObjectDataConsumer& consume);
  // Sends a NoQueryRestore and plays the client of the restore the server
  // drives: EndTxn is answered with EndTxnResp (`commit` 1 commits),
  // MediaMount with MediaMountResp `mountAnswer` (1 to 4), Confirm with
  // ConfirmResp 1. Every verb up to EndNoQueryRestore is returned (that one
  // last), or what came before the wait ran out.
  // `endCode` is the verb that ends the restore (EndObjectNoQueryRestore,
  // 5888, for a backup set's).
  std::vector<Verb> Restore(const Bytes& verb, uint8_t commit = 1, uint8_t mountAnswer = 1,
                            int timeoutMs = 60000, uint32_t endCode = 85);
  // Ping: true when the Ping answer came.
  bool Ping();
  // TimeQry: the TimeQryResp.
  std::optional<Verb> TimeQry();
  bool SignOff() { return Send(ShortVerb(20)); }
  // SignOffEnhanced: the answer (code 16), when one came.
  std::optional<Verb> SignOffEnhanced();
  // The key of the session's verb encryption, chosen by this client in the
  // password exchange (empty when none ran).
  const Bytes& sessionKey() const { return sessionKey_; }
  // True when the server ends the connection within the bound.
  bool WaitClosed(int timeoutMs = 30000) { return peer_.WaitClosed(timeoutMs); }

 private:
  // Retrieve's loop: `receive` takes the next verb, with the object whose
  // data it is (null before the first object); `keepData` reserves the room
  // a stored header announces.
  std::vector<RetrievedObject> RetrieveWith(const Bytes& verb, EndTxnAnswer* end, bool keepData,
                                            const std::function<std::optional<Verb>(RetrievedObject*)>& receive);

  VerbClient peer_;
  Bytes sessionKey_;
};

// The ids a backup names for a node: its default management class (or the
// class `className`, upper case, when given) and that class's backup copy
// group, from the answer to PSQry (found is false when the active policy
// set names no such group).
struct BackupPolicy {
  uint32_t mcId = 0;
  uint32_t cgId = 0;
  bool found = false;
};
BackupPolicy QueryBackupPolicy(NodeClient& node, const std::string& nodeName, int timeoutMs = 60000,
                               const std::string& className = "");

// Adds the file space /home of a signed-on node in a transaction of its own
// (FSAdd with the default fields) and finds its id with FSQry: the id, or -1
// when the add was not committed or the query does not name it.
int64_t AddHomeFileSpace(NodeClient& node, int timeoutMs = 60000);

// The active backup versions of `node` under `hl` in file space `fsId`
// (BackQry, any low-level name): low-level name to object id.
std::map<std::string, uint64_t> ActiveVersions(NodeClient& client, const std::string& node, uint32_t fsId,
                                               const std::string& hl, int timeoutMs = 60000);
// The objects `ids` retrieved whole in one ObjRtrv, by object id; the
// EndTxn answer in *end.
std::map<uint64_t, RetrievedObject> RetrieveWhole(NodeClient& client, const std::map<std::string, uint64_t>& ids,
                                                  EndTxnAnswer* end, int timeoutMs = 120000);

}  // namespace zoztest
