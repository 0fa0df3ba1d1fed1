// This process's own server identity for tests (tests/support/own_identity.h).
#include "tests/support/own_identity.h"

#include <vector>

#include "kernel/date.h"
#include "kernel/strutil.h"
#include "contract/sm_srvdef.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"

namespace zoztest {

// The second word of the line picks the handler: "SET STANAME X" goes to the server name handler
// by its token 1, STANAME. A line that does not parse or has fewer than two words gives -1, as an
// unknown object does.
int RunIdentityLine(const std::string& line) {
  admCmdDesc command{};
  std::vector<char> buffer(line.size() + 1);
  int32_t count = 0;
  // The command borrows the text of `line`, so it must not outlive this call.
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  if (admParseCommand(line.c_str(), command.commandLength, buffer.data(), command.tokens, command.values, &count,
                      static_cast<int32_t>(buffer.size())) != 0 ||
      count < 2)
    return -1;
  // The SERVER words below share their first six letters and differ from the seventh on: N, P, H
  // or L.
  const char* object = StrUpper(command.tokens[1]);
  if (Abbrev(object, "SERVERNAME", 7) || Abbrev(object, "STANAME", 4)) return admProcessSetServerName(&command);
  if (Abbrev(object, "SERVERPASSWORD", 7) || Abbrev(object, "STAPASSWORD", 7))
    return admProcessSetServerPassword(&command);
  if (Abbrev(object, "SERVERHLADDRESS", 7) || Abbrev(object, "STAHLADDRESS", 7))
    return admProcessSetServerHla(&command);
  if (Abbrev(object, "SERVERLLADDRESS", 7) || Abbrev(object, "STALLADDRESS", 7))
    return admProcessSetServerLla(&command);
  return -1;
}

std::string StoredPasswordHex(const std::string& name, const std::string& password) {
  uint32_t key = 0;
  AdmServerGetEncryptionKey(name.c_str(), &key);
  // Byte 0 is the marker and the cipher writes from byte 1: a password of 8 characters takes 9
  // bytes.
  std::vector<unsigned char> bytes(password.size() + 1);
  bytes[0] = 0x18;
  if (AdmEncryptPassword(key, reinterpret_cast<const unsigned char*>(password.data()),
                         static_cast<int>(password.size()), 0, bytes.data() + 1) != 0)
    return "";
  // One character more than the digits need, cut off again below: 9 bytes give 19 characters here
  // and 18 in the result.
  std::string hex(2 * bytes.size() + 1, '\0');
  ConvertToHex(bytes.data(), static_cast<int>(bytes.size()), hex.data());
  hex.resize(2 * bytes.size());
  return hex;
}

std::string AgentDevconfigText(const std::string& name) {
  return "SET STANAME " + name + "\nSET STAHLADDRESS 127.0.0.1\n";
}

OwnIdentity::OwnIdentity(const std::string& name, const std::string& password, const std::string& hla,
                         const std::string& lla) {
  if (admGetVars() == nullptr) {
    // Noted before the start-up call, so that the destructor drops the record even when that call
    // fails.
    made_ = true;
    ok_ = admInitPart1(0, DATE_NONE) == 0;
    // Authentication is on, as in the attribute row of a new server.
    if (ok_) admGetVars()->authentication = 1;
  }
  // This must come before the first SET line, which would otherwise change what is saved.
  admSaveServerIdentity(&before_);
  // The first line refused stops the rest; what earlier lines set stays until destruction.
  if (ok_) ok_ = RunIdentityLine("SET SERVERNAME " + name) == 0;
  if (ok_ && !password.empty()) ok_ = RunIdentityLine("SET SERVERPASSWORD " + password) == 0;
  if (ok_ && !hla.empty()) ok_ = RunIdentityLine("SET SERVERHLADDRESS " + hla) == 0;
  if (ok_ && !lla.empty()) ok_ = RunIdentityLine("SET SERVERLLADDRESS " + lla) == 0;
}

OwnIdentity::~OwnIdentity() {
  if (made_)
    adm::DropVarsForTest();
  else
    admRestoreServerIdentity(&before_);
  // Wiped last, because the restore above reads from it.
  admWipeServerIdentity(&before_);
}

}  // namespace zoztest
