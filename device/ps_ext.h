// The platform side of two library types: the external library manager
// process of an EXTERNAL library (a program started with two pipes and
// spoken to in text lines), and the control point of a 661X library reached
// through the local tape-library manager daemon. See device/README.md
// ("External library manager process", "661X control point").
#pragma once

#include <cstddef>
#include <cstdint>

// Codes of the external manager's start.
enum PsExtResult {
  PSEXT_RC_FORK_FAILED = 981,      // the process could not be created
  PSEXT_RC_EXEC_FAILED = 982,      // the program could not be started (or may not be run)
  PSEXT_RC_DUP_FAILED = 984,       // a descriptor could not be duplicated (child's exit status)
  PSEXT_RC_PIPE_FAILED = 985,      // a pipe could not be created
  PSEXT_RC_READY_WRITE = 986,      // the ready line could not be written (child's exit status)
  PSEXT_RC_NOT_READY = 987,        // the ready line did not arrive
};

// The text the child writes first on its standard output.
constexpr const char* PSEXT_READY_TEXT = "READY!!!";

// Starts the program at `program` (an absolute path to a regular executable
// that neither group nor others may write; otherwise 982 before any process
// is made) with two pipes as its standard input and output, and waits for
// its ready line: 0 with `*ready` 1, or a code above. `*readFd` is the pipe
// the program's replies come from, `*writeFd` the one its requests go to,
// `*pid` the process (-1 until it exists). On a failure nothing is left open.
int psExtLibProcessInitialize(const char* program, int* ready, int* readFd, int* writeFd, int* pid);
// Plain reads and writes on the pipes: the byte count, or -1.
int psExtReadPipe(int descriptor, char* buffer, int size);
int psExtWritePipe(int descriptor, const char* text, int length);
// 0, or -1.
int psExtCloseFD(int descriptor);
// Reaps the manager after its pipes were closed (at most 17 waits).
void psExtTerminate(int pid);
// Signals the manager before it is reaped: nothing on this platform.
void psExtSendTerminate();
// The request identifier of the calling thread: this process's id plus the
// thread package's number of the thread.
int psExtGetProcessId();
// The login name of the user the server runs as (at most `size` - 1 bytes;
// "unknown" when it cannot be found).
void psExtGetUserid(char* out, size_t size);
// 46: a drive of an EXTERNAL library that is not ready yet.
int psExtDriveNotReadyRC();
// 1: requests to external managers may run on threads of their own.
int psExtLibThreadEnabled();

struct MmsDriveDesc;
struct pvrMountDesc;
// The cartridge driver's device number of an open drive (and whether the
// drive answers the SCSI probe), and the 661X type's preparation of a
// drive, for the external manager's platforms; nothing here calls them.
int psExtCartOpGetDevNo(int descriptor, int32_t* deviceNumber, int32_t* scsi);
int psExtFlagPrepareDrive(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint, const char* volume, int seconds);
// What they forward to: 0 or a code.
int CartOpGetDevNo(int descriptor, int32_t* deviceNumber, int32_t* scsi);
int FlagPrepareDrive(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint, const char* volume, int seconds);

// The part of a 661X library's extension that the control-point calls use.
struct FlagLibExtension {
  char vtrkName[65];   // the control point's name
  int32_t vtrkFd;      // its open handle, -1 while closed
};

constexpr int FLAG_RC_CONTROL_POINT = 153;

// Opens the control point by name: 0 with the handle kept, or 153.
int FlagOpenVtrk(FlagLibExtension* extension);
// Closes it; the handle is -1 afterwards, whatever the close answered.
void FlagCloseVtrk(FlagLibExtension* extension);
// Passes one library request (the daemon client's function code and its
// argument record) on the kept handle: 0, or 153.
int FlagIoctl(FlagLibExtension* extension, uint32_t function, void* argument);
