// The administrator calls of the sign-on and the answerer that tests of the
// session layer may install in their place (AdmIdentityVector,
// AdmPasswordVector): they run the administrator records
// (identity/admin_records.cpp) unless a test installed a slot. The node calls
// are the node services' own (identity/node_signon.cpp). See
// identity/README.md, "Sign-on services".
#include <cstring>
#include <mutex>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "kernel/pk.h"

namespace {

// Guards both vectors below. It is held only while one is copied or replaced, never during a call
// through a slot.
std::mutex g_vectorMutex;
// Starts with every slot null, which sends each call to the administrator records.
AdmIdentityVector g_vector{};
AdmPasswordVector g_passwords{};

// Returns a copy, so the chosen function runs without the lock and may itself install or read a
// vector without deadlock. A vector replaced meanwhile takes effect from the next call.
AdmIdentityVector Current() {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  return g_vector;
}

AdmPasswordVector CurrentPasswords() {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  return g_passwords;
}

}  // namespace

// Replaces the whole vector and does not merge: a slot left null in the new one falls back to the
// records even if the old one had it set. Null clears all slots. The result is the previous
// vector, which a test can pass back to restore it.
AdmIdentityVector admSetIdentityVector(const AdmIdentityVector* vector) {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  AdmIdentityVector before = g_vector;
  g_vector = vector != nullptr ? *vector : AdmIdentityVector{};
  return before;
}

AdmIdentityVector admGetIdentityVector() { return Current(); }

// Works as admSetIdentityVector does, but on the password slots alone; neither setter touches the
// other vector.
AdmPasswordVector admSetPasswordVector(const AdmPasswordVector* vector) {
  std::lock_guard<std::mutex> lock(g_vectorMutex);
  AdmPasswordVector before = g_passwords;
  g_passwords = vector != nullptr ? *vector : AdmPasswordVector{};
  return before;
}

// ===========================================================================
// Administrators
// ===========================================================================

int admOpenAdmin(const char* name, char* password, int* passwordLength, int* expired, PackedDate* lastAccess,
                 char* notice) {
  // Each call tests just its own slot, so a vector with only `openAdmin` set answers the opening
  // while admCloseAdmin still reaches adm::CloseAdmin.
  AdmIdentityVector v = Current();
  if (v.openAdmin != nullptr) return v.openAdmin(name, password, passwordLength, expired, lastAccess, notice);
  return adm::OpenAdmin(name, password, passwordLength, expired, lastAccess, notice);
}

void admCloseAdmin(const char* name) {
  AdmIdentityVector v = Current();
  // The return matters although there is no value: without it the administrator records would be
  // closed as well.
  if (v.closeAdmin != nullptr) return v.closeAdmin(name);
  adm::CloseAdmin(name);
}

int admUpdateAdminSignOn(const char* name, int success) {
  AdmIdentityVector v = Current();
  if (v.updateAdminSignOn != nullptr) return v.updateAdminSignOn(name, success);
  return adm::UpdateAdminSignOn(name, success);
}

// This call and admAddUseridForNode take their slots from the password vector, so installing an
// identity vector does not redirect them.
int admSetAdminPw(tmTxnDesc* transaction, const char* name, const char* password, int length) {
  AdmPasswordVector v = CurrentPasswords();
  if (v.setAdminPw != nullptr) return v.setAdminPw(transaction, name, password, length);
  return adm::SetAdminPw(transaction, name, password, length);
}

int admAddUseridForNode(tmTxnDesc* transaction, const char* nodeName, const char* administrator,
                        const char* password, const char* contact, const char* registrar, int flags) {
  AdmPasswordVector v = CurrentPasswords();
  if (v.addUseridForNode != nullptr)
    return v.addUseridForNode(transaction, nodeName, administrator, password, contact, registrar, flags);
  return adm::AddUseridForNode(transaction, nodeName, administrator, password, contact, registrar, flags);
}
