// Internals of storage services shared by their files and their tests.
#pragma once

namespace ss {

// Called by the atomic rewrite of a device configuration file: stage 0 just
// before the temporary file is renamed over the target, 1 just after. Tests
// set it to end a child there; null (the default) calls nothing. Returns the
// hook in force before.
using DevconfigRewriteHook = void (*)(int stage, const char* fileName);
DevconfigRewriteHook SetDevconfigRewriteHook(DevconfigRewriteHook hook);
// Forgets the kept lines of the last file read (tests).
void ClearKeptDevconfigLines();

}  // namespace ss
