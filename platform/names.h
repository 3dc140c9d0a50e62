// How a kernel object name of the platform layer becomes a POSIX
// shared-memory name. Every process derives the same object from the same
// name, so this mapping is an inter-process format: changing it splits old and
// new programs onto different objects.
#pragma once

#include <string>

// "/" plus the name with every backslash turned into a dot
// ("Global\tarnshma_x.lck" -> "/Global.tarnshma_x.lck"). A name whose file
// name would exceed NAME_MAX (255) becomes its first 200 characters, "~", 32
// hex digits of two 64-bit hashes of the whole name, and its last 8
// characters: readable, unique in practice and the same in every process.
std::string posixObjectName(const char *name);

// Where the object of that name shows in the file system ("/dev/shm/...").
std::string posixObjectPath(const char *name);
