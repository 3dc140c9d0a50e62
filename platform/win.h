// The small set of Windows kernel calls the segment layer is written against,
// provided on POSIX systems. Only what the store needs is here; each call keeps
// the Windows contract the wrapper classes rely on, described next to it.
//
// Handles: a HANDLE is the address of a process-local object, never 0 and never
// INVALID_HANDLE_VALUE while open. CloseHandle destroys it. All descriptors the
// layer opens are close-on-exec, and every named object is created mode 0600.
//
// Names: a kernel object name such as "Global\tarnshma_x_40000000_08000000.lck"
// maps to a POSIX shared-memory name ("/" plus the name, backslashes turned into
// dots). A name longer than the file system allows is shortened
// deterministically (a prefix plus a hash of the whole name), so every process
// derives the same object from the same name.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;  // 32 bits as on Windows, not unsigned long
using LONG = std::int32_t;
using SIZE_T = std::size_t;
using HANDLE = void *;
using LPVOID = void *;
using LPCVOID = const void *;
using LPCSTR = const char *;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_DISK_FULL = 112;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_RESERVE = 0x04000000;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_DECOMMIT = 0x00004000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD MEM_FREE = 0x00010000;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

struct SYSTEM_INFO {
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD dwNumberOfProcessors;
  DWORD dwAllocationGranularity;
};

struct MEMORY_BASIC_INFORMATION {
  LPVOID BaseAddress;     // start of the page range that shares State
  LPVOID AllocationBase;  // start of the reservation or view
  DWORD AllocationProtect;
  SIZE_T RegionSize;      // bytes from BaseAddress with the same State
  DWORD State;            // MEM_COMMIT, MEM_RESERVE or MEM_FREE
  DWORD Protect;
  DWORD Type;
};

// Opaque to callers; sized for the layer's own lock.
struct CRITICAL_SECTION {
  alignas(8) unsigned char opaque[64];
};

// Last error of the calling thread, as Windows keeps it.
DWORD GetLastError();
void SetLastError(DWORD error);

// Kernel id of the calling thread; never 0.
DWORD GetCurrentThreadId();

void GetSystemInfo(SYSTEM_INFO *info);

// Named mutex shared by every process that opens the name (and by the threads
// of one process). The last error is ERROR_ALREADY_EXISTS when the name already
// referred to a live mutex. bInitialOwner must be FALSE. An uncontended
// wait/release pair makes no system call. A null or empty name makes an
// unnamed, process-local mutex. Returns null on failure (GetLastError tells).
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL bInitialOwner, LPCSTR name);

// Mutex: WAIT_OBJECT_0 when acquired; WAIT_ABANDONED when acquired from a thread
// or process that ended while owning it (the caller owns it and the mutex is
// usable again); WAIT_TIMEOUT when milliseconds passed; WAIT_FAILED for a bad
// handle, or a relock by the owning thread (the mutex is not recursive here).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL ReleaseMutex(HANDLE mutex);

// Named section of maximumSizeLow bytes (the high word must be 0). With
// SEC_RESERVE its pages start uncommitted and are committed by VirtualAlloc
// through any view; a commit made through one process is seen by every process
// (VirtualQuery answers for the section, not for the caller). The section lives
// while a live process holds its handle or a view: a section whose every holder
// has gone, even killed, is made anew (last error not ERROR_ALREADY_EXISTS,
// nothing committed) by the next CreateFileMappingA of the name. The caller
// serialises creation and detaching of one name with a lock of its own (the
// store mutex); the layer makes a detach racing with a new opener harmless.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);

// Maps the whole section (offset 0) at baseAddress, which must be free in the
// process: nothing that the process already has mapped there is ever replaced.
// Returns null when the range is taken or the mapping fails.
LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                       SIZE_T bytes, LPVOID baseAddress);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

// Process memory: MEM_RESERVE reserves address space (no access); MEM_COMMIT
// inside a reservation makes pages readable and writable. Inside a view of a
// SEC_RESERVE section, MEM_COMMIT commits the section's pages from its start up
// to the end of the range (commits always grow from the bottom); it fails, and
// commits nothing, when the system cannot back them (ERROR_DISK_FULL).
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION *info, SIZE_T length);

BOOL CloseHandle(HANDLE handle);

// A process-local recursive lock.
void InitializeCriticalSection(CRITICAL_SECTION *section);
void DeleteCriticalSection(CRITICAL_SECTION *section);
DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION *section, DWORD spinCount);
void EnterCriticalSection(CRITICAL_SECTION *section);
void LeaveCriticalSection(CRITICAL_SECTION *section);
