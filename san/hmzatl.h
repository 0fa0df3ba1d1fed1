// The client of the 661X library manager daemon: a library is opened by
// name, closed by its descriptor and driven with library request records,
// each call over a connection of its own to the daemon's UNIX stream socket.
#pragma once

#include <cstdint>

// Prints a line on standard output for every call and transport error when
// not 0; nothing in the program sets it.
extern int lib_debug;

// The daemon's descriptor for the library, or -1 with errno 5 (the daemon
// could not be reached, or the name does not fit the request) or 19 (the
// daemon refused the library). "name/qvrN" opens partition N.
int open_hmzatl(const char* libraryName);
// 0, or -1 with errno 5 or the daemon's status.
int close_hmzatl(int descriptor);
// Passes `record` (the length the request code gives) to the daemon and
// reads it back: 0, or -1 with errno 14 (unknown code), 5 (daemon not
// reached, exchange broken or a return code set in the record) or the
// daemon's status. Records with a return-code field carry 43 or 38 there
// when the daemon was not reached or refused the request.
int ioctl_hmzatl(int descriptor, uint32_t requestCode, void* record);

// The transport: a connected socket or -1; 0 or an error number.
int OpenSocket();
int WriteFD(int socket, const void* data, int length);
int ReadFD(int socket, void* buffer, int length);

// Header and return codes of the protocol.
constexpr int HMZ_HEADER_SIZE = 44;
constexpr uint8_t HMZ_REQ_OPEN = 0x20;
constexpr uint8_t HMZ_REQ_OPEN_QVR = 0x32;
constexpr uint8_t HMZ_REQ_CLOSE = 0x26;
constexpr int32_t HMZ_RC_NOT_REACHED = 43;
constexpr int32_t HMZ_RC_REFUSED = 38;
constexpr int HMZ_MAX_NAME = 34;

// One row of the request table: code, request type, record length and the
// offset of the record's return-code field (-1 none).
struct HmzRequestType {
  uint32_t code;
  uint8_t type;
  int length;
  int returnCodeAt;
};
// The row of a request code, or null.
const HmzRequestType* HmzFindRequest(uint32_t code);

// The daemon's socket path (default /etc/.6614sock); tests point it into a
// directory of their own. Null puts the default back.
void HmzSetSocketPathForTest(const char* path);
