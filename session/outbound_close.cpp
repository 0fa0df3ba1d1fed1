// The end of an outbound session to another server: SignOff when the
// conversation is still up, then the connection and the descriptor are
// released. The open and the exchanges are in session/outbound.cpp; see
// session/README.md, "Outbound sessions".
#include "session/sm_services_int.h"
#include "contract/sm.h"
#include "session/sm_int.h"
#include "contract/sm_outbound.h"

int sm::impl::smServClose(SmServSess* s) {
  if (s == nullptr) return 0;
  if (s->session != nullptr) {
    if (s->connFailed == 0 && s->convState != SM_CONV_NOT_SIGNED_ON) {
      SmServExchangeVector v = smGetServExchangeVector();
      if (v.settle != nullptr) v.settle(s);
      if (s->connFailed == 0) sm::DoSignOff(s);
    }
    s->session->servSess = nullptr;
    ::smCloseSession(s->session);
    s->session = nullptr;
  }
  s->convState = SM_CONV_NOT_SIGNED_ON;
  sm::DestroySessionDesc(s);
  return 0;
}
