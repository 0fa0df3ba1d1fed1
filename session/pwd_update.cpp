// Password update and open registration sessions: the one-transaction
// sessions that follow a sign-on of type 3, 8 (a new password) or 2 (a new
// node), and the password change of a node session. See session/README.md,
// "Password update and open registration".
#include "session/sm.h"

void SmPwUpdateSession(SessionDescriptor* session, const char* currentPassword, int length) {
  (void)session;
  (void)currentPassword;
  (void)length;
}

int SmSetNodePassword(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  (void)session;
  (void)transaction;
  (void)verb;
  return 1;
}

void SmOpenRegSession(SessionDescriptor* session, SignOnExtInfo* ext) {
  (void)session;
  (void)ext;
}
