// This process's own server identity for tests: set as the SET lines of a
// device configuration file set it (through the command processor's line
// handlers), and put back afterwards.
#pragma once

#include <string>

#include "contract/adm.h"

namespace zoztest {

class OwnIdentity {
 public:
  // Sets the name, and the password and addresses when not empty; makes the
  // administration record when there is none. ok() tells whether every line
  // was taken.
  explicit OwnIdentity(const std::string& name, const std::string& password = "", const std::string& hla = "",
                       const std::string& lla = "");
  // Puts the identity in force before back; drops a record it made.
  ~OwnIdentity();
  OwnIdentity(const OwnIdentity&) = delete;
  OwnIdentity& operator=(const OwnIdentity&) = delete;
  bool ok() const { return ok_; }

 private:
  AdmServerIdentity before_{};
  bool made_ = false;
  bool ok_ = true;
};

// The device configuration file of a storage agent named `name` that the
// system tests give the program (its start-up stops without one): the
// agent's name and high-level address.
std::string AgentDevconfigText(const std::string& name);

// The stored form of `password` on a line of server `name` in a device
// configuration file: the marker byte and the enciphered password, in
// lower-case hexadecimal (empty when the cipher fails).
std::string StoredPasswordHex(const std::string& name, const std::string& password);

// Runs one SET line of a device configuration file through its handler (by
// its object word): the handler's code, or -1 for an unknown object.
int RunIdentityLine(const std::string& line);

}  // namespace zoztest
