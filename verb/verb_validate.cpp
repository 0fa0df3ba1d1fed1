// Verb validation: the checks a received verb passes before any handler
// reads it (known code, fixed part, variable fields inside the verb and within
// their limits, coded values, length of the header form), the protocol-error
// report, the low-level-qualifier check of verbs about to be sent, and the
// object-header check.
//
// Declared in verb/vb.h ("Verb validation"); the rule tables are shared
// with the tests through verb/verb_validate_int.h. The design is in
// verb/README.md ("Verb validation").
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "verb/verb_validate_int.h"

namespace {

using sm::VerbFieldCheck;
using sm::VerbRule;

// Checks verbs against constant tables sorted by code. An inbound verb goes through SmIsValidVerb,
// which reads the header into a VerbView, finds the row for the code, rejects a verb too short for
// what will be read, runs CheckRow or a rule of its own, and applies the upper length limit last.
// That order matters, because the field checks read fixed positions without testing the length
// again. CheckRow goes on after a failure, so one verb can give several reports through
// ProtocolError, which also records a termination reason in the session. The outbound and
// object-header checks are separate entries with tables of their own, searched by FindByCode.
constexpr uint16_t Q = sm::VERB_MAX_LL;
constexpr uint32_t kAdmCmdCode = 0xF0;  // AdmCmd: an administrative command

// The position is that of a four-byte pair in the fixed part: a two-byte offset into the data
// area, then a two-byte length. The maximum limits that length, and Q as the maximum is a marker
// that CheckRow replaces with the limit of the session.
constexpr VerbFieldCheck F(const char* name, uint16_t position, uint16_t maximum) {
  return {name, position, maximum, sm::VERB_FIELD_ALWAYS, 0};
}
// A field present only when `bit` of the row's flags word is set.
constexpr VerbFieldCheck Fb(uint8_t bit, const char* name, uint16_t position, uint16_t maximum) {
  // The bit is counted from the least significant end of the flags word, whose position stands in
  // the row. A row that uses Fb therefore needs a nonzero flags position.
  return {name, position, maximum, sm::VERB_FIELD_FLAG_BIT, bit};
}
// The condition must be one that FieldApplies has a case for. Any other value falls to its default
// there, and the field is then checked in every verb of that code.
constexpr VerbFieldCheck Fc(uint8_t condition, const char* name, uint16_t position, uint16_t maximum) {
  return {name, position, maximum, condition, 0};
}

// Every code with body checks: fixed part, flags word, fields in the order
// they are checked. The names are the texts message 443 shows.
constexpr VerbRule kRules[] = {
    {0x0D, 69, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("description", 60, 255),
                   F("object information", 65, 512)}},
    {0x0E, 66, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                   F("object information", 62, 512)}},
    {0x0F, 44, 0, {F("description", 4, 255), F("fsName", 8, 1024), F("owner", 16, 64)}},
    {0x15, 16, 0, {F("id", 8, 64), F("owner", 12, 64)}},
    {0x16, 8, 0, {F("sign-on authorization message", 4, 64)}},
    {0x1A, 42, 0, {F("platform", 5, 16), F("id", 11, 64), F("owner", 15, 64)}},
    {0x1B, 33, 0, {F("clntOSLevel", 12, 20)}},
    {0x1C, 18, 0, {F("platform", 4, 16)}},
    {0x1E, 45, 0, {F("server name", 13, 64), F("server type", 17, 32)}},
    {0x20, 20, 0, {F("node name", 4, 64), Fc(sm::VERB_FIELD_SCHED_ADDRESS, "high-level address", 12, 64),
                   Fc(sm::VERB_FIELD_SCHED_ADDRESS, "low-level address", 16, 32)}},
    {0x21, 49, 0, {F("node name", 4, 64), F("schedule name", 8, 30), F("schedule options", 31, 512),
                   F("schedule objects", 35, 512)}},
    {0x22, 19, 0, {F("node name", 4, 64), F("schedule name", 8, 30)}},
    {0x23, 25, 0, {F("node name", 4, 64), F("schedule name", 8, 30)}},
    {0x24, 8, 0, {F("node name", 4, 64)}},
    {0x25, 61, 0, {F("node name", 4, 64), F("schedule name", 8, 30), F("schedule description", 12, 255),
                   F("schedule options", 24, 512), F("schedule objects", 28, 512)}},
    {0x29, 69, 0, {F("external object id", 8, 64), F("object information", 45, 512), F("alias", 49, 1024)}},
    {0x2A, 41, 0, {F("clntOSLevel", 16, 20), F("tcpipName", 29, 64), F("tcpipAddr", 33, 64), F("guid", 37, 16)}},
    {0x2B, 8, 0, {F("server", 4, 64)}},
    {0x30, 50, 0, {F("external object id", 8, 64), F("object information", 16, 512), F("alias", 20, 1024)}},
    {0x31, 38, 12, {F("external object id", 8, 64), Fb(0, "object information", 14, 512), Fb(1, "alias", 18, 1024)}},
    {0x32, 32, 0, {F("external object id", 8, 64)}},
    {0x33, 28, 0, {F("external object id", 8, 64)}},
    {0x35, 25, 0, {F("external object id", 4, 64)}},
    {0x36, 57, 0, {F("external object id", 8, 64), F("object information", 33, 512), F("alias", 37, 1024)}},
    {0x37, 30, 0, {F("external object id", 4, 64)}},
    {0x38, 24, 0, {F("external object id", 4, 64)}},
    {0x39, 25, 0, {F("external object id", 4, 64)}},
    {0x3A, 32, 0, {F("sign-on authorization extended message", 4, 64),
                   F("sign-on authorization extended message", 8, 64)}},
    {0x41, 58, 0, {F("fileSpace", 8, 64), F("hl", 13, 1024), F("low-level qualifier", 17, Q), F("descr", 54, 255)}},
    {0x42, 30, 0, {F("node", 4, 64), F("fileSpace", 8, 64), F("hl", 13, 1024), F("low-level qualifier", 17, Q),
                   F("owner", 25, 64)}},
    {0x43, 27, 0, {F("node", 4, 64), F("fileSpace", 8, 64), F("hl", 13, 1024), F("low-level qualifier", 17, Q),
                   F("owner", 21, 64)}},
    {0x44, 30, 0, {F("node", 4, 64), F("fileSpace", 8, 64), F("hl", 13, 1024), F("low-level qualifier", 17, Q),
                   F("owner", 21, 64)}},
    {0x45, 46, 0, {F("node", 4, 64), F("description", 8, 255), F("owner", 12, 64)}},
    {0x46, 67, 0, {F("node", 4, 64), F("high-level qualifier", 13, 1024), F("low-level qualifier", 17, Q),
                   F("owner", 29, 64), F("description", 62, 255)}},
    {0x47, 43, 0, {F("high-level qualifier", 13, 1024), F("low-level qualifier", 17, Q), F("owner", 29, 64)}},
    {0x48, 10, 0, {F("version id's list", 6, 32758)}},
    {0x49, 10, 0, {F("version id's list", 6, 32758)}},
    {0x4A, 44, 0, {F("node name", 4, 64)}},
    {0x4B, 61, 0, {F("high-level qualifier", 5, 1024), F("low-level qualifier", 9, Q),
                   F("object information", 41, 512)}},
    {0x4C, 99, 0, {F("high-level qualifier", 5, 1024), F("low-level qualifier", 9, Q),
                   F("object information", 41, 512), F("base object information", 75, 512)}},
    {0x4D, 131, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                    F("object information", 74, 512), F("base object information", 107, 512)}},
    {0x4E, 80, 0, {F("node", 5, 64)}},
    {0x53, 58, 0, {F("node", 4, 64), F("owner", 13, 64)}},
    {0x57, 36, 0, {F("high-level qualifier", 12, 1024), F("low-level qualifier", 16, Q)}},
    {0x59, 94, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                   F("object information", 74, 512)}},
    {0x61, 36, 0, {F("high-level qualifier", 4, 1024), F("low-level qualifier", 8, Q), F("owner", 20, 64),
                   F("object information", 32, 512)}},
    {0x62, 20, 0, {F("node", 4, 64), F("owner", 8, 64)}},
    {0x63, 65, 0, {F("owner", 13, 64)}},
    {0x81, 21, 0, {F("fileSpace", 4, 64), F("hl", 9, 1024), F("low-level qualifier", 13, Q)}},
    {0x82, 41, 0, {F("fileSpace", 4, 64), F("hl", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 17, 64),
                   F("descr", 32, 255), F("objInfo", 36, 512)}},
    {0x83, 25, 0, {F("fileSpace", 4, 64), F("hl", 9, 1024), F("low-level qualifier", 13, Q), F("descr", 21, 255)}},
    {0x84, 28, 0, {F("fileSpace", 4, 64), F("hl", 9, 1024), F("low-level qualifier", 13, Q)}},
    {0x85, 17, 0, {F("fileSpace", 4, 64), F("hl", 9, 1024), F("low-level qualifier", 13, Q)}},
    {0x86, 30, 0, {F("fileSpace", 4, 64), F("hl", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 17, 64),
                   F("objInfo", 25, 512)}},
    {0x89, 47, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                   F("description", 29, 255), F("object information", 33, 512)}},
    {0x8A, 26, 12, {Fb(0, "owner", 14, 64), Fb(1, "object information", 18, 512), Fb(2, "description", 22, 255)}},
    {0x8B, 43, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                   F("description", 29, 255), F("object information", 33, 512), F("external object id", 37, 64)}},
    {0x8C, 21, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q)}},
    {0x8D, 43, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                   F("object information", 29, 512)}},
    {0x8E, 39, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                   F("object information", 29, 512), F("external object id", 33, 64)}},
    {0x8F, 66, 0, {F("node", 5, 64), F("platform", 9, 16), F("domain", 13, 30), F("filespace name", 17, 1024),
                   F("high-level qualifier", 22, 1024), F("low-level qualifier", 26, Q), F("copygroup", 30, 30),
                   F("managment class", 34, 30), F("owner", 38, 64), F("object information", 42, 512)}},
    {0x90, 25, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q)}},
    {0x91, 31, 21, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), Fb(0, "owner", 23, 64),
                    Fb(1, "object information", 27, 512)}},
    {0x92, 70, 0, {F("node", 5, 64), F("platform", 9, 16), F("domain", 13, 30), F("filespace name", 17, 1024),
                   F("high-level qualifier", 22, 1024), F("low-level qualifier", 26, Q), F("copygroup", 30, 30),
                   F("managment class", 34, 30), F("owner", 38, 64), F("description", 42, 255),
                   F("object information", 46, 512)}},
    {0x93, 73, 0, {F("node", 5, 64), F("platform", 9, 16), F("domain", 13, 30), F("filespace name", 17, 1024),
                   F("external object id", 21, 64), F("managment class", 25, 30), F("object information", 29, 512),
                   F("alias", 33, 1024)}},
    {0x94, 43, 21, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), Fb(0, "owner", 31, 64),
                    Fb(1, "object information", 23, 512), Fb(3, "external object id", 35, 64),
                    Fb(4, "external object token", 39, 64)}},
    {0x96, 25, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q),
                   F("new high-level qualifier", 17, 1024), F("new low-level qualifier", 21, Q)}},
    {0xA0, 8, 0, {F("node name", 4, 64)}},
    {0xA1, 8, 0, {F("policy set data", 4, 32736)}},
    {0xA3, 20, 0, {F("client optionset data", 4, 32736)}},
    {0xB0, 35, 0, {F("filespace name", 4, 1024), F("filespace type", 8, 32), F("filespace information", 12, 512)}},
    {0xB1, 39, 8, {Fb(0, "filespace name", 10, 1024), Fb(1, "filespace type", 14, 32),
                   Fb(2, "filespace information", 18, 512)}},
    {0xB3, 12, 0, {F("node", 4, 64), F("filespace name", 8, 1024)}},
    {0xB4, 53, 0, {F("filespace name", 4, 1024), F("filespace type", 12, 32), F("filespace information", 16, 512)}},
    {0xB5, 76, 0, {F("filespace name", 4, 1024), F("filespace type", 12, 32), F("filespace information", 16, 512)}},
    {0xB8, 48, 0, {F("node", 5, 64), F("description", 9, 255), F("owner", 13, 64)}},
    {0xB9, 38, 0, {F("description", 5, 255), F("owner", 9, 64)}},
    {0xBA, 49, 0, {F("node", 4, 64), F("filespace name", 8, 1024), F("object set name", 12, 54)}},
    {0xC1, 25, 0, {F("node", 5, 64), F("owner", 9, 64), F("hl", 17, 1024), F("low-level qualifier", 21, Q)}},
    {0xC2, 29, 0, {F("node", 9, 64), F("owner", 13, 64), F("hl", 21, 1024), F("low-level qualifier", 25, Q)}},
    {0xC3, 97, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("description", 72, 255),
                   F("object information", 77, 512)}},
    {0xC5, 104, 0, {F("node", 5, 64), F("platform", 9, 16), F("domain", 13, 30), F("filespace name", 17, 1024),
                    F("high-level qualifier", 22, 1024), F("low-level qualifier", 26, Q), F("copygroup", 30, 30),
                    F("managment class", 34, 30), F("owner", 38, 64), F("object information", 42, 512)}},
    {0xC6, 79, 0, {F("high-level qualifier", 9, 1024), F("low-level qualifier", 13, Q), F("owner", 25, 64),
                   F("object information", 29, 512), F("recognition token", 43, 32)}},
    {0xC7, 29, 0, {F("node", 10, 64), F("owner", 14, 64), F("hl", 24, 1024), F("low-level qualifier", 28, Q)}},
    {0xC8, 25, 0, {F("node", 8, 64), F("owner", 12, 64), F("hl", 20, 1024), F("low-level qualifier", 24, Q)}},
    {0xDA, 12, 0, {F("old verifier", 4, 64), F("new verifier", 8, 64)}},
    {0xDD, 12, 0, {F("verifier", 4, 64), F("contact", 8, 255)}},
    {0xE0, 30, 0, {F("inserts", 10, 1400), F("message text", 14, 1600)}},
    {0xF0, 10, 0, {F("command", 4, 1500)}},
    {0x1000, 149, 0, {F("node", 14, 64), F("platform", 18, 16), F("domain", 22, 30), F("filespace name", 26, 1024),
                      F("filespace type", 30, 32), F("high-level qualifier", 36, 1024),
                      F("low-level qualifier", 40, Q), F("copygroup", 44, 30), F("managment class", 48, 30),
                      F("owner", 52, 64), F("object information", 56, 512), F("language attributes", 91, 256),
                      F("description", 97, 255)}},
    {0x1100, 122, 0, {F("node", 13, 64), F("platform", 17, 16), F("domain", 21, 30), F("object set name", 25, 54),
                      F("filespace name list", 31, 1024), F("description", 35, 255), F("command", 39, 1500),
                      F("language attributes", 43, 256), F("owner", 66, 64), F("copygroup", 70, 30),
                      F("management class", 74, 30), F("server name", 78, 64)}},
    {0x1400, 90, 0, {F("node", 13, 64), F("owner", 17, 64), F("object set name", 21, 54),
                     F("description", 26, 255)}},
    {0x1600, 105, 0, {F("set node", 13, 64), F("set owner", 17, 64), F("object set name", 21, 54), F("node", 26, 64),
                      F("owner", 30, 64), F("filespace name", 35, 1024), F("high-level qualifier", 39, 1024),
                      F("low-level qualifier", 43, Q)}},
    {0x2400, 27, 0, {F("profile name", 12, 30)}},
    {0x2500, 17, 0, {F("profile name", 12, 30)}},
    {0x2A00, 30, 0, {F("profile name", 12, 30), F("description", 16, 255)}},
    {0x2B00, 16, 0, {F("profile name", 12, 30)}},
    {0x2C00, 22, 0, {F("profile name", 12, 30), F("associated object", 16, 64)}},
    {0x2D00, 22, 0, {F("profile name", 12, 30), F("associated object", 16, 64)}},
    {0x2E00, 31, 0, {F("admin name", 12, 64), F("password", 16, 64), F("contact", 20, 255)}},
    {0x2F00, 20, 0, {F("admin name", 12, 64), F("domain name", 16, 30)}},
    {0x3000, 20, 0, {F("admin name", 12, 64), F("pool name", 16, 30)}},
    {0x3100, 24, 0, {F("domain name", 12, 30), F("description", 16, 255)}},
    {0x3200, 28, 0, {F("domain name", 12, 30), F("policy set name", 16, 30), F("description", 20, 255),
                     F("default mc name", 24, 30)}},
    {0x3300, 38, 0, {F("domain name", 12, 30), F("policy set name", 16, 30), F("mc name", 20, 30),
                     F("description", 24, 255), F("mig destination", 34, 30)}},
    {0x3400, 50, 0, {F("domain name", 12, 30), F("policy set name", 16, 30), F("mc name", 20, 30),
                     F("cg name", 24, 30), F("destination", 46, 30)}},
    {0x3500, 72, 0, {F("domain name", 12, 30), F("schedule name", 16, 30), F("description", 20, 255),
                     F("options", 64, 512), F("objects", 68, 512)}},
    {0x3600, 62, 0, {F("schedule name", 12, 30), F("description", 18, 255), F("command", 58, 512)}},
    {0x3700, 24, 0, {F("script name", 12, 30), F("command", 20, 1500)}},
    {0x3800, 20, 0, {F("option set name", 12, 64), F("description", 16, 255)}},
    {0x3900, 30, 0, {F("option set name", 12, 64), F("option name", 16, 64), F("option value", 20, 1024)}},
    {0x3A00, 20, 0, {F("server group name", 12, 64), F("description", 16, 255)}},
    {0x3B00, 20, 0, {F("server group name", 12, 64), F("member name", 16, 64)}},
    {0x3C00, 40, 0, {F("server name", 12, 64), F("comm method", 16, 16), F("hl address", 20, 64),
                     F("ll address", 24, 32), F("password", 28, 64), F("url", 32, 200), F("description", 36, 255)}},
    {0x3D00, 55, 0, {F("admin name", 12, 64), F("password", 16, 64), F("contact", 20, 255)}},
    {0x3F00, 80, 0, {F("high-level qualifier", 21, 1024), F("low-level qualifier", 25, Q), F("owner", 37, 64)}},
    {0x6000, 32, 0, {F("LibName", 12, 30)}},
    {0x6100, 36, 0, {F("LibName", 12, 30), F("LibType", 16, 30)}},
    {0x6200, 51, 0, {F("LibName", 12, 30), F("driveName", 16, 30), F("deviceName", 20, 30), F("acsDrvId", 27, 126),
                     F("owner", 31, 64)}},
    {0x6300, 36, 0, {F("LibName", 12, 30), F("volName", 16, 4096)}},
    {0x6400, 36, 0, {F("volName", 12, 4096), F("owner", 16, 64)}},
    {0x6500, 36, 0, {F("libName", 12, 30), F("volName", 16, 4096)}},
    {0x6600, 36, 0, {F("libName", 12, 30), F("volName", 16, 4096)}},
    {0x6700, 70, 0, {F("libName", 13, 30), F("volName", 17, 4096), F("driveList", 21, 10000)}},
    {0x6800, 36, 0, {F("volName", 12, 4096), F("driveName", 16, 30)}},
    {0x6900, 41, 0, {F("libName", 12, 30), F("volNmae", 16, 4096), F("driveName", 20, 30)}},
    {0x6A00, 36, 0, {F("libName", 12, 30), F("driveName", 16, 30)}},
    {0x6B00, 32, 0, {F("libName", 12, 30)}},
    {0x6C00, 41, 0, {F("libName", 12, 30), F("volName", 16, 4096)}},
    {0x6D00, 47, 0, {F("libName", 13, 30), F("volNmae", 17, 4096), F("driveName", 21, 30)}},
    {0x7800, 51, 0, {F("key", 29, 1996)}},
    {0x7900, 49, 0, {F("key", 29, 1996)}},
    {0x8000, 70, 0, {F("objName", 26, 30), F("row", 36, 2000), F("row2", 43, 2000)}},
    {0x8100, 46, 0, {F("serverName", 25, 64)}},
    {0x8300, 50, 0, {F("serverName", 26, 64)}},
    {0x8800, 56, 0, {F("domain name (ex)", 13, 30), F("policy set name (ex)", 17, 30), F("description (ex)", 21, 255),
                     F("default mc name (ex)", 25, 30)}},
    {0x8900, 59, 0, {F("domain name (ex)", 13, 30), F("policy set name (ex)", 17, 30), F("mc name (ex)", 21, 30),
                     F("description (ex)", 25, 255), F("mig destination (ex)", 35, 30)}},
    {0x9000, 75, 0, {F("domain name (ex)", 13, 30), F("policy set name (ex)", 17, 30), F("mc name (ex)", 21, 30),
                     F("cg name (ex)", 25, 30), F("destination (ex)", 47, 30)}},
    {0x9100, 37, 0, {F("node name", 13, 64), F("Storage Service name", 17, 64)}},
    {0x9300, 41, 0, {F("hlAddress", 13, 64), F("llAddress", 17, 32), F("ssName", 21, 64)}},
    {0x20000, 51, 0, {F("nodeName", 14, 64)}},
    {0x20100, 51, 0, {F("nodeName", 14, 64)}},
    {0x20200, 51, 0, {F("nodeName", 14, 64)}},
    {0x20400, 57, 0, {Fc(sm::VERB_FIELD_REMOTE_POOL, "destinationPool", 17, 30)}},
    {0x20600, 51, 0, {F("nodeName", 14, 64)}},
    {0x20D00, 58, 0, {F("destFsName", 14, 64), F("destHLName", 18, 1024),
                      F("destination low-level qualifier", 22, Q)}},
};

// Known codes whose body is not checked: only the length limit of the header
// form applies to them.
constexpr uint32_t kCodesWithoutBodyChecks[] = {
    0x01,    0x02,    0x03,    0x04,    0x05,    0x06,    0x07,    0x09,    0x0A,    0x0B,    0x10,    0x11,
    0x12,    0x13,    0x14,    0x17,    0x18,    0x19,    0x1D,    0x1F,    0x26,    0x27,    0x28,    0x2C,
    0x2D,    0x2E,    0x2F,    0x34,    0x3B,    0x3C,    0x50,    0x51,    0x52,    0x54,    0x55,    0x56,
    0x58,    0x5C,    0x5E,    0x64,    0x70,    0x71,    0x72,    0x73,    0x74,    0x75,    0x76,    0x77,
    0x78,    0x79,    0x7A,    0x7B,    0x7C,    0x7D,    0x88,    0x95,    0x97,    0x98,    0x9A,    0xA2,
    0xB6,    0xB7,    0xC4,    0xDB,    0xDC,    0xF1,    0x100,   0x200,   0x300,   0x1300,  0x1700,  0x2000,
    0x2100,  0x2200,  0x2300,  0x2600,  0x2700,  0x2800,  0x2900,  0x6E00,  0x6F00,  0x7000,  0x7100,  0x7200,
    0x7300,  0x7400,  0x7500,  0x7600,  0x7700,  0x7A00,  0x7B00,  0x8200,  0x8400,  0x8500,  0x8600,  0x8700,
    0x9200,  0x9400,  0x9500,  0x9600,  0x9700,  0x9800,  0x19000, 0x19100, 0x20300, 0x20500, 0x20700, 0x20800,
    0x20900, 0x20A00, 0x20B00, 0x20C00, 0x20E00, 0x20F00, 0x21000, 0x21200, 0x30000,
};

// The outbound check: the positions of the low-level-qualifier lengths of
// each code that has one (the new qualifier's too in BackRename).
struct OutboundCheck {
  // Key of the binary search, so the rows must stay in ascending order of it.
  uint32_t code;
  // Position of the two-byte length itself, two bytes past the pair's position in the rule table:
  // code 0x0D has its pair at 13 and so 15 here.
  uint16_t first;
  // Position of a second length, or 0 for none. Code 0x96 uses it: its pairs at 13 and 21 give 15
  // and 23.
  uint16_t second;
};

// A position here and the matching pair in kRules describe the same bytes, but nothing ties them
// at compile time. When a pair moves in one table, the other must be changed with it.
constexpr OutboundCheck kOutboundChecks[] = {
    {0x0D, 15, 0},    {0x0E, 15, 0},    {0x41, 19, 0},    {0x42, 19, 0},    {0x43, 19, 0},   {0x44, 19, 0},
    {0x46, 19, 0},    {0x47, 19, 0},    {0x4B, 11, 0},    {0x4C, 11, 0},    {0x4D, 15, 0},   {0x57, 18, 0},
    {0x59, 15, 0},    {0x61, 10, 0},    {0x81, 15, 0},    {0x82, 15, 0},    {0x83, 15, 0},   {0x84, 15, 0},
    {0x85, 15, 0},    {0x86, 15, 0},    {0x89, 15, 0},    {0x8B, 15, 0},    {0x8C, 15, 0},   {0x8D, 15, 0},
    {0x8E, 15, 0},    {0x8F, 28, 0},    {0x90, 15, 0},    {0x91, 15, 0},    {0x92, 28, 0},   {0x94, 15, 0},
    {0x96, 15, 23},   {0xC1, 23, 0},    {0xC2, 27, 0},    {0xC3, 15, 0},    {0xC5, 28, 0},   {0xC6, 15, 0},
    {0xC7, 30, 0},    {0xC8, 26, 0},    {0x1000, 42, 0},  {0x1600, 45, 0},  {0x3F00, 27, 0}, {0x20D00, 24, 0},
};

// BackIns1 object types and the special file-space entries of type 4.
constexpr int kBackIns1SpecialEntry = 4;
// Longest name CheckBackIns1 copies out for comparison; its buffer is one byte larger for the
// terminating zero.
constexpr uint32_t kBackIns1NameMax = 32;

// Object-header bounds (both inclusive): the fixed part of the verb plus
// one byte, up to the longest verb the code's fields allow.
struct ObjectHeaderBounds {
  // Compared with the one-byte code of a short header, since smIsValidObjectHeader turns extended
  // headers away before the look-up.
  uint32_t code;
  // One more than the fixed part, so a header with an empty data area is refused.
  uint32_t lowest;
  // The fixed part plus the sum of the field maxima. Rule 0x93 shows the sum: 73 + 64 + 16 + 30 +
  // 1024 + 64 + 30 + 512 + 1024 = 2837. A changed field maximum in a rule has to be carried over
  // here by hand.
  uint32_t highest;
};
// Codes without a row here are refused by smIsValidObjectHeader, even when they count as
// self-describing.
constexpr ObjectHeaderBounds kObjectHeaderBounds[] = {
    {VERB_BackInsNorm, 67, 3372},
    {VERB_ArchInsNorm, 71, 3631},
    {VERB_MigrInsNorm, 74, 2837},
    {VERB_BackInsNormEnhanced, 105, 4434},
};

// Used as a minimum length by SmIsValidVerb, because GroupHandler has no rule row from which one
// could be worked out.
constexpr uint32_t kGroupHandlerActionEnd = 14;  // the action word is bytes 12-13

// Evaluated at compile time for the static_asserts below. The comparison is strict, so a duplicate
// code fails the build just as a misplaced one does.
template <typename T, size_t N>
constexpr bool AscendingCodes(const T (&rows)[N]) {
  // Starts at the second row, as each row is compared with the one before it; a table of one row
  // passes.
  for (size_t i = 1; i < N; ++i)
    if (!(rows[i - 1].code < rows[i].code)) return false;
  return true;
}
// The same strict test for a plain list of codes, which has no code member to compare.
constexpr bool AscendingValues(const uint32_t* values, size_t count) {
  for (size_t i = 1; i < count; ++i)
    if (!(values[i - 1] < values[i])) return false;
  return true;
}
// kRuleCodes is filled from these rows in their order and then searched by halves, so a misplaced
// row could make FindVerbRule miss codes that are present.
static_assert(AscendingCodes(kRules), "validation rows must stay in code order");
// FindByCode depends on this order. In SmIsValidOutboundVerb a missed row would let the verb pass
// without its length being looked at.
static_assert(AscendingCodes(kOutboundChecks), "outbound rows must stay in code order");
// Here a missed row would have the opposite effect: the object header would be refused.
static_assert(AscendingCodes(kObjectHeaderBounds), "object-header rows must stay in code order");
// KnownWithoutRule uses binary_search on this list, and a code it missed would be reported as
// unknown.
static_assert(AscendingValues(kCodesWithoutBodyChecks, std::size(kCodesWithoutBodyChecks)),
              "codes without body checks must stay in order");

// Works for any table whose rows have a code member and ascend by it. The result points into the
// table itself, or is null when the code has no row.
template <typename T, size_t N>
const T* FindByCode(const T (&rows)[N], uint32_t code) {
  const T* end = rows + N;
  // lower_bound gives the first row whose code is not less than the one sought, which may be a
  // different code or the end of the table. Searching kOutboundChecks for 0x45 stops at 0x46, and
  // the comparison on the next line turns that into null.
  const T* found = std::lower_bound(rows, end, code, [](const T& row, uint32_t c) { return row.code < c; });
  return found != end && found->code == code ? found : nullptr;
}

// Capabilities are numbered from the most significant bit of the first byte. Number 18 is in byte
// 18 / 8 = 2 under the mask 0x80 >> 2 = 0x20. The number must lie within clientCaps; without a
// session no capability counts as present.
bool HasCapability(const SessionDescriptor* session, int capability) {
  if (session == nullptr) return false;
  return (session->clientCaps[capability / 8] & (0x80 >> (capability % 8))) != 0;
}

// Shared by the inbound and outbound checks, so both hold a session to the same limit. A null
// session gets the ordinary limit.
uint32_t LowLevelLimit(const SessionDescriptor* session) {
  return HasCapability(session, sm::VERB_CAP_LONG_LL) ? sm::VERB_LL_LIMIT_CAP18 : sm::VERB_LL_LIMIT;
}

// What verb validation knows about the verb before it reads any field.
struct VerbView {
  // Borrowed: the view does not copy the verb, so the buffer must stay in place and unchanged
  // while the view is in use.
  const unsigned char* verb;
  // Selects the header form, and with it the place of the length, the size of the header and the
  // upper limit on the length.
  bool extended;
  uint32_t code;
  uint32_t length;  // L, all 32 bits of an extended length
};

// Reads the header before any length has been checked, so the caller must supply enough readable
// bytes for the header form the verb claims.
VerbView ViewOf(const unsigned char* verb) {
  VerbView view{verb, SmIsExtendedVerb(verb) != 0, SmGetVerbCode(verb), SmGetVerbLength(verb)};
  return view;
}

// The name and position of the length of the verb's header form.
const char* LengthName(const VerbView& v) { return v.extended ? "extended verb length" : "verb length"; }
// The length stands at byte 8 of an extended header and at byte 0 of a short one. ProtocolError
// turns this pointer into the offset shown in the message.
const unsigned char* LengthPosition(const VerbView& v) { return v.verb + (v.extended ? 8 : 0); }
// The least a verb of this form can measure, whatever its code.
uint32_t HeaderLength(const VerbView& v) { return v.extended ? SM_EXT_VERB_HEADER_LENGTH : SM_VERB_HEADER_LENGTH; }

// The data area: the bytes after the fixed part, none when the verb is no
// longer than it.
uint32_t DataArea(const VerbView& v, uint32_t fixedPart) { return v.length > fixedPart ? v.length - fixedPart : 0; }

// The field rule: not longer than its maximum, and wholly inside the data area.
bool FieldIsValid(const VerbView& v, uint32_t fixedPart, uint32_t position, uint32_t maximum) {
  // Offsets and lengths are measured against this area, not against the whole verb. With a fixed
  // part of 8, a verb of 20 bytes has an area of 12.
  uint32_t area = DataArea(v, fixedPart);
  // The length is the second half of the pair. Reading it relies on the caller having checked that
  // the verb reaches past position + 4.
  uint32_t length = GetTwo(v.verb + position + 2);
  if (length > maximum) return false;
  if (length > area) return false;
  // An empty field passes whatever its offset says. Otherwise offset plus length may reach the end
  // of the area but not pass it: in an area of 12, offset 4 with length 8 passes and offset 4 with
  // length 9 fails. Both are two-byte values, so the sum cannot wrap.
  if (length != 0 && GetTwo(v.verb + position) + length > area) return false;
  return true;
}

// Decides from bytes of the fixed part whether a field counts as present. For an absent field
// CheckRow skips the pair altogether, so its bytes may hold anything.
bool FieldApplies(const VerbView& v, const VerbRule& rule, const VerbFieldCheck& field) {
  switch (field.condition) {
    case sm::VERB_FIELD_FLAG_BIT:
      // Code 0x94 has its flags word at 21. A value of 0x0009 sets bits 0 and 3, so the owner and
      // the external object id are checked while the object information and the token are skipped.
      return ((GetTwo(v.verb + rule.flagsPosition) >> field.bit) & 1) != 0;
    case sm::VERB_FIELD_SCHED_ADDRESS:
      // Used by the row of code 0x20, whose two addresses are checked only when the four-byte
      // value at 8 is 1. The fixed part of 20 covers these bytes.
      return GetFour(v.verb + 8) == 1;
    case sm::VERB_FIELD_REMOTE_POOL:
      // Used by the row of code 0x20400: byte 14 must be 1 and byte 15 must be 1 or 2 before the
      // destination pool is checked. The fixed part of 57 covers both.
      return v.verb[14] == 1 && (v.verb[15] == 1 || v.verb[15] == 2);
    default:
      return true;
  }
}

// SignOn1 of the legacy client protocol: session type 1 to 3; id type 2 for
// session type 2, else 1 or 2. Both are always checked.
bool CheckSignOn1(SessionDescriptor* session, const VerbView& v) {
  // Collects the result instead of returning at the first failure, so a verb with session type 5
  // and id type 3 gives two reports.
  bool ok = true;
  int sessionType = v.verb[6];
  int idType = v.verb[7];
  if (sessionType < 1 || sessionType > 3) {
    ProtocolError(session, v.verb, v.verb + 6, "sessType");
    ok = false;
  }
  // A session type out of range falls under the general rule: type 7 with id type 2 gives a report
  // for the session type alone.
  bool idOk = sessionType == 2 ? idType == 2 : (idType == 1 || idType == 2);
  if (!idOk) {
    ProtocolError(session, v.verb, v.verb + 7, "idType");
    ok = false;
  }
  return ok;
}

// BackIns1: object types 1 and 2 pass; type 4 is a special file-space entry
// named "corrname" or "fsinfo", each with its own length rules.
bool CheckBackIns1(SessionDescriptor* session, const VerbView& v, uint32_t fixedPart) {
  int objectType = v.verb[8];
  // For these types the name and the lengths below are not looked at; the field checks of the row
  // are enough.
  if (objectType == 1 || objectType == 2) return true;
  if (objectType != kBackIns1SpecialEntry) {
    ProtocolError(session, v.verb, v.verb + 8, "objType");
    return false;
  }
  // CheckRow calls this rule even when a field of the row has failed, so the name's place in the
  // area is tested here again before any byte of it is copied.
  uint32_t area = DataArea(v, fixedPart);
  // Counted from the end of the fixed part, like any other field offset, which is why the copy
  // below adds fixedPart.
  uint32_t nameOffset = GetTwo(v.verb + 4);
  uint32_t nameLength = GetTwo(v.verb + 6);
  // One byte more than the longest copy and filled with zeros, so the name is terminated without a
  // separate step, even at the full 32 bytes.
  char name[kBackIns1NameMax + 1] = {};
  // An empty name counts as not inside, so it matches neither special name and is reported as a
  // bad file space.
  bool inside = nameLength != 0 && nameLength <= area && nameOffset + nameLength <= area;
  if (inside && nameLength <= kBackIns1NameMax) std::memcpy(name, v.verb + fixedPart + nameOffset, nameLength);
  // strcmp stops at the first zero byte, so a name sent with its terminating zero counted in the
  // length still matches. The case of the letters must agree exactly.
  bool corrname = inside && nameLength <= kBackIns1NameMax && std::strcmp(name, "corrname") == 0;
  bool fsinfo = inside && nameLength <= kBackIns1NameMax && std::strcmp(name, "fsinfo") == 0;
  if (!corrname && !fsinfo) {
    ProtocolError(session, v.verb, v.verb + 4, "filespace");
    return false;
  }
  // The object-information pair is at 25, so its length is at 27.
  uint32_t objInfoLength = GetTwo(v.verb + 25 + 2);
  if (corrname) {
    // Exactly 2 is accepted for this entry, and its low-level qualifier gets no rule beyond the
    // one in the row.
    if (objInfoLength != 2) {
      ProtocolError(session, v.verb, v.verb + 25, "objInfo");
      return false;
    }
    return true;
  }
  // The two tests for fsinfo are independent, and a verb that breaks both gets both reports.
  bool ok = true;
  // An upper bound: lengths 0, 1 and 2 pass.
  if (GetTwo(v.verb + 13 + 2) > 2) {
    ProtocolError(session, v.verb, v.verb + 13, "ll");
    ok = false;
  }
  // A lower bound: 8 or more passes, up to the maximum the row sets.
  if (objInfoLength < 8) {
    ProtocolError(session, v.verb, v.verb + 25, "objInfo");
    ok = false;
  }
  return ok;
}

// The checks of a code's row in table order, then its special rule. Every
// failing check reports; the result says whether all passed.
bool CheckRow(SessionDescriptor* session, const VerbView& v, const VerbRule& rule) {
  // The loop and the special rules only ever lower this to false, so a later check that passes
  // cannot hide an earlier failure.
  bool ok = true;
  uint32_t limitLL = LowLevelLimit(session);
  for (const VerbFieldCheck& field : rule.fields) {
    // Rows have a fixed number of field slots, and those not filled in are zero-initialized. A
    // null name therefore ends the list, and a field placed after a gap would not be reached.
    if (field.name == nullptr) break;
    if (!FieldApplies(v, rule, field)) continue;
    // The marker value cannot be checked as it stands, since the real limit depends on the
    // capabilities of the session.
    uint32_t maximum = field.maximum == sm::VERB_MAX_LL ? limitLL : field.maximum;
    // An administrative command longer than a command may be, but inside its
    // verb, is the administrative session's to answer (with a numbered
    // message): the session goes on.
    if (v.code == kAdmCmdCode && FieldIsValid(v, rule.fixedPart, field.position, MAX_VERB_LENGTH)) continue;
    // An administrative command that reaches this test did not fit inside its verb, or was longer
    // than a verb may be, so it is reported like any other field.
    if (!FieldIsValid(v, rule.fixedPart, field.position, maximum)) {
      // The reported position is that of the pair in the fixed part, not of the field's bytes in
      // the data area, whose offset may be the very thing that is wrong.
      ProtocolError(session, v.verb, v.verb + field.position, field.name);
      ok = false;
    }
  }
  // The code is compared first, so the special rule runs for this verb alone. It runs even when ok
  // is already false, which keeps the reports complete.
  if (v.code == VERB_SignOn1 && !CheckSignOn1(session, v)) ok = false;
  if (v.code == VERB_BackIns1 && !CheckBackIns1(session, v, rule.fixedPart)) ok = false;
  return ok;
}

// A code known without a row of the rule table: the four accepted or checked
// by their own rule, and those whose bodies are not checked.
bool KnownWithoutRule(uint32_t code) {
  // These codes are not in the list below, so they have to be named here. SmIsValidVerb treats
  // them apart: two are accepted without further checks, and the other two have a length or an
  // action to verify.
  if (code == VERB_BackQryRespEnhanced1 || code == VERB_FSDel || code == VERB_BackActiveQry ||
      code == VERB_GroupHandler)
    return true;
  return std::binary_search(std::begin(kCodesWithoutBodyChecks), std::end(kCodesWithoutBodyChecks), code);
}

// The rules' codes side by side, in the rules' order: a look-up searches
// these few cache lines, not the rows of more than 200 bytes each.
constexpr auto kRuleCodes = [] {
  std::array<uint32_t, std::size(kRules)> codes{};
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = kRules[i].code;
  return codes;
}();

// This and the two helpers after it let the messages be written without a session: the number
// becomes 0 and the texts become empty strings.
uint32_t SessionNumber(const SessionDescriptor* session) { return session != nullptr ? session->sessNum : 0; }
const char* NodeName(const SessionDescriptor* session) { return session != nullptr ? session->nodeName : ""; }
const char* Platform(const SessionDescriptor* session) { return session != nullptr ? session->platform : ""; }

}  // namespace

// ---------------------------------------------------------------------------
// The rule tables
// ---------------------------------------------------------------------------

namespace sm {

// Returns the table itself, which lives as long as the program and must not be freed. The count is
// optional and may be null.
const VerbRule* VerbRules(int* count) {
  if (count != nullptr) *count = static_cast<int>(std::size(kRules));
  return kRules;
}

// Null means only that the code has no row; it can still be a known code, which KnownWithoutRule
// decides.
const VerbRule* FindVerbRule(uint32_t code) {
  const auto found = std::lower_bound(kRuleCodes.begin(), kRuleCodes.end(), code);
  return found != kRuleCodes.end() && *found == code ? &kRules[found - kRuleCodes.begin()] : nullptr;
}

// Gives the length up to which CheckRow reads the fixed part, which can be more than the fixed
// part itself. Code 0xC7 has a fixed part of 29, but its last pair starts at 28 and ends at 32, so
// the result is 32.
uint32_t VerbRuleMinimumLength(const VerbRule& rule) {
  uint32_t needed = rule.fixedPart;
  for (const VerbFieldCheck& field : rule.fields) {
    if (field.name == nullptr) break;
    // The four bytes are the offset and the length. Conditional fields count too, whether or not
    // the verb at hand has them, so the result depends on the row alone.
    needed = std::max<uint32_t>(needed, field.position + 4u);
  }
  // The flags word takes two bytes and is read before the fields that depend on it. Position 0
  // means the row has none.
  if (rule.flagsPosition != 0) needed = std::max<uint32_t>(needed, rule.flagsPosition + 2u);
  return needed;
}

// Same contract as VerbRules: a pointer to the constant list, with an optional count.
const uint32_t* VerbCodesWithoutBodyChecks(int* count) {
  if (count != nullptr) *count = static_cast<int>(std::size(kCodesWithoutBodyChecks));
  return kCodesWithoutBodyChecks;
}

// Covers both kinds of known code, with a row and without. It says nothing about whether a verb
// with that code is valid.
int IsKnownVerbCode(uint32_t code) { return KnownWithoutRule(code) || FindVerbRule(code) != nullptr ? 1 : 0; }

// Returns 0 for a code without a row and then leaves both outputs untouched, so the caller should
// set them beforehand. Either pointer may be null. A second position of 0 means there is only one.
int OutboundLengthPositions(uint32_t code, uint16_t* first, uint16_t* second) {
  const OutboundCheck* check = FindByCode(kOutboundChecks, code);
  if (check == nullptr) return 0;
  if (first != nullptr) *first = check->first;
  if (second != nullptr) *second = check->second;
  return 1;
}

}  // namespace sm

// ---------------------------------------------------------------------------
// The calls of the session core
// ---------------------------------------------------------------------------

void ProtocolError(SessionDescriptor* session, const unsigned char* verb, const unsigned char* position,
                   const char* fieldName) {
  // The reason is set under the session manager's mutex, which the session
  // monitor and cancel also hold when they read or set it; it replaces any
  // reason set before. The message is issued after the mutex is released, so
  // that no output path ever runs with it held.
  if (session != nullptr) {
    // Without an anchor there is no mutex to take, and the reason is then set without one.
    SmAnchor* anchor = smGetAnchor();
    if (anchor != nullptr) pkAcquireMutex(&anchor->mutex);
    // Only the reason is recorded here; this function does not end the session itself.
    session->termReason = SESS_TERM_PROTOCOL_ERROR;
    if (anchor != nullptr) pkReleaseMutex(&anchor->mutex);
  }
  // A null verb is reported with code 0 and offset 0, so the call works without a verb at hand.
  uint32_t code = verb != nullptr ? SmGetVerbCode(verb) : 0;
  // The distance in bytes from the start of the verb, so position must point into the same buffer.
  // A missing position gives 0.
  int offset = verb != nullptr && position != nullptr ? static_cast<int>(position - verb) : 0;
  outMsgf(443, SessionNumber(session), NodeName(session), Platform(session), fieldName != nullptr ? fieldName : "",
          SmVerbType(code), offset);
}

int SmIsValidVerb(SessionDescriptor* session, const unsigned char* verb) {
  if (verb == nullptr) return 0;
  // The header is read here, ahead of all checks; the buffer must hold at least that much.
  VerbView v = ViewOf(verb);

  // Accepted at once: no field check and no length check.
  if (v.code == VERB_BackQryRespEnhanced1 || v.code == VERB_FSDel) return 1;

  // The code's row is looked up once: with a row the code is known.
  const VerbRule* rule = sm::FindVerbRule(v.code);
  // The search among codes without a row is made only when no row was found.
  if (rule == nullptr && !KnownWithoutRule(v.code)) {
    // The code is at byte 4 of an extended header and at byte 2 of a short one, and the report
    // points there.
    if (v.extended)
      ProtocolError(session, verb, verb + 4, "extVerbCode");
    else
      ProtocolError(session, verb, verb + 2, "verbCode");
    return 0;
  }

  // Nothing past the end of the verb is ever read: a verb shorter than its
  // header, than its code's fixed part or than the pairs its row reads fails
  // on its length before any field is looked at.
  uint32_t needed = HeaderLength(v);
  // For a code with a row this includes pairs that reach past the fixed part, and the flags word.
  if (rule != nullptr) needed = std::max(needed, sm::VerbRuleMinimumLength(*rule));
  if (v.code == VERB_GroupHandler) needed = std::max(needed, kGroupHandlerActionEnd);
  // Returns at once, unlike the body checks, because the fields of a verb this short cannot be
  // read. A verb of exactly the needed length goes on.
  if (v.length < needed) {
    ProtocolError(session, verb, LengthPosition(v), LengthName(v));
    return 0;
  }

  bool ok = true;
  if (rule != nullptr) {
    ok = CheckRow(session, v, *rule);
  } else if (v.code == VERB_BackActiveQry) {
    // Just these two lengths are accepted; one in between, such as 12, fails.
    if (v.length != 9 && v.length != 16) {
      ProtocolError(session, verb, verb, "verb length for BackActiveQry is not one of supported sizes");
      ok = false;
    }
  } else if (v.code == VERB_GroupHandler) {
    // Taken as a signed word, so 0xFFFF becomes -1 and fails the lower bound.
    int16_t action = static_cast<int16_t>(GetTwo(verb + 12));
    if (action < 1 || action > 6) {
      // Reported by this diagnostic line and not through ProtocolError, so the session's
      // termination reason is left as it was. The verb is still refused.
      OUT_DIAG("(%d,%s,%s)Protocol Error: Bad Group handler action command, 0x%hx",
               static_cast<int>(SessionNumber(session)), NodeName(session), Platform(session),
               static_cast<unsigned short>(action));
      ok = false;
    }
  }

  // The upper limit is tested only when the body passed, so a verb already reported for its fields
  // gets no further report for its length.
  if (ok) {
    // For the codes without body checks, this limit and the header minimum are the only tests of
    // the length.
    uint32_t limit = v.extended ? MAX_EXT_VERB_LENGTH : MAX_VERB_LENGTH;
    if (v.length > limit) {
      ProtocolError(session, verb, LengthPosition(v), LengthName(v));
      ok = false;
    }
  }
  return ok ? 1 : 0;
}

int SmIsValidOutboundVerb(SessionDescriptor* session, const unsigned char* verb) {
  if (verb == nullptr) return 0;
  VerbView v = ViewOf(verb);
  // Zeros mean no position, and the loop below skips them.
  uint16_t positions[2] = {0, 0};
  // A code without a low-level qualifier in the table has nothing to check and may be sent, and so
  // may an unknown code.
  if (sm::OutboundLengthPositions(v.code, &positions[0], &positions[1]) == 0) return 1;
  uint32_t limit = LowLevelLimit(session);
  for (uint16_t position : positions) {
    if (position == 0) continue;
    // The length word must lie wholly inside the verb before it is read. For code 0x96 the second
    // position is 23, so the verb needs at least 25 bytes.
    if (v.length < position + 2u) {
      OUT_DIAG("Verb %s of %u bytes is too short to hold its low-level qualifier length; not sent.~",
               SmVerbType(v.code), v.length);
      return 0;
    }
    // Only the length is compared with the limit; whether the qualifier lies inside the verb is
    // not tested on this side. The first length over the limit ends the check, so one message is
    // issued at most, and the session's termination reason is not touched.
    if (GetTwo(verb + position) > limit) {
      outMsgf(936, SessionNumber(session), NodeName(session), SmVerbType(v.code));
      return 0;
    }
  }
  return 1;
}

int smIsValidObjectHeader(const unsigned char* buffer, unsigned length) {
  // Bytes 0 to 3 are read below, so at least four must be there.
  if (buffer == nullptr || length <= 3) return 0;
  // Only the short header form is accepted: the magic byte must be in place and the code byte must
  // not be the mark of an extended verb.
  if (buffer[3] != SM_VERB_MAGIC || buffer[2] == SM_VERB_EXTENDED_MARK) return 0;
  uint32_t code = buffer[2];
  if (smIsSelfDescribingVerb(static_cast<int>(code)) == 0) return 0;
  // The header's length has 16 bits, so only the low half of the caller's length can be compared.
  // A length of 65636 would match a header that says 100, but the bounds at the end refuse it, as
  // the highest is 4434.
  if ((length & 0xFFFFu) != GetTwo(buffer)) return 0;
  const ObjectHeaderBounds* bounds = FindByCode(kObjectHeaderBounds, code);
  if (bounds == nullptr) return 0;
  // The caller's full length is tested here, not the 16-bit value from the header. Both ends are
  // accepted: for VERB_BackInsNorm 67 and 3372 pass, 66 and 3373 do not.
  return length >= bounds->lowest && length <= bounds->highest ? 1 : 0;
}
