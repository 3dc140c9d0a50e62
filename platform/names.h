// How a kernel object name of the platform layer becomes a POSIX
// shared-memory name. Every process derives the same object from the same
// name, so this mapping is an inter-process format: changing it splits old and
// new programs onto different objects. Also: who the object of a name
// belongs to, for the message when it is not the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// "/" plus the name with every backslash turned into a dot
// ("Global\tarnshma_x.lck" -> "/Global.tarnshma_x.lck"). A name whose file
// name would exceed NAME_MAX (255) becomes its first 200 characters, "~", 32
// hex digits of two 64-bit hashes of the whole name, and its last 8
// characters: readable, unique in practice and the same in every process.
std::string posixObjectName(const char *name);

// Where the object of that name shows in the file system ("/dev/shm/...").
std::string posixObjectPath(const char *name);

// The folder where named objects show ("/dev/shm"), and the bytes free there
// for the caller; -1 when the system does not say.
const char *objectFolder();
long long objectSpaceFree();

// A user as messages name it: "alice (1001)", or "1001" when the system
// knows no name for the id.
std::string describeUser(unsigned uid);

// Why what is at that name is refused to the caller (win.h refuses it with
// ERROR_ACCESS_DENIED): another user's object,
// 'shared object "/dev/shm/<name>" belongs to user alice (1001), not to us';
// anything that is no plain object (a FIFO, socket, device, folder or link),
// whoever made it, 'shared object "/dev/shm/<name>" is not a shared-memory
// object of this store; it belongs to user alice (1001)'. Empty when the
// object is the caller's or cannot be looked at (gone, say).
std::string foreignOwnerOf(const char *name);

// Opens the caller's own object of a POSIX name (posixObjectName) with the
// open(2) flags given, O_CREAT | O_EXCL among them when wanted. Whatever sits
// at the name, the open neither waits (a FIFO would, for its other end) nor
// follows a link, and what it opened is looked at before any byte is read:
// anything but a plain object of the caller's is closed again, and so is
// refused as foreignOwnerOf describes it: -1 with errno EACCES. Else -1 with
// open's errno, or the descriptor, whose reads and writes block as usual.
int openOwnObject(const std::string &posixName, int flags, mode_t mode = 0);

// The 32-bit word at offset in the caller's object of that name, read
// without becoming one of its holders: nothing about the object changes.
// False when there is no such object of the caller's, or it ends before.
bool readObjectWord(const char *name, unsigned offset, std::uint32_t *word);
// The same for length bytes.
bool readObjectBytes(const char *name, unsigned offset, void *bytes, unsigned length);
