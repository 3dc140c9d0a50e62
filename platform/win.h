// The small set of Windows kernel calls the segment layer is written against,
// provided on POSIX systems. Only what the store needs is here; each call keeps
// the Windows contract the wrapper classes rely on, described next to it.
//
// What this layer and the code above it take from Linux, glibc and libstdc++
// beyond plain POSIX. A port provides each of them, or replaces the code that
// uses it:
//   - open-file-description locks (F_OFD_SETLK): who holds a named object, let
//     go by the kernel however its holder dies (posix_objects.cpp);
//   - MAP_FIXED_NOREPLACE (Linux 4.17): a view mapped at the segment base never
//     replaces what the process already has there, but for the layer's own
//     hold on the segment's range, which /proc/self/maps tells apart
//     (address_hold.h);
//   - ELF constructors: the hold is placed when the layer is loaded;
//   - memfd_create: sections without a name;
//   - robust, process-shared pthread mutexes in shared memory: a named mutex
//     whose owner died goes to the next waiter (WAIT_ABANDONED);
//   - renameat2(RENAME_NOREPLACE) (Linux 3.15): a file set aside never lands on
//     another (platform/files.cpp);
//   - gettid: GetCurrentThreadId;
//   - /proc/<pid>/stat and /proc/self/ns/pid: who a process is and whether it
//     has gone (platform/process.cpp);
//   - PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP: a lock placed without running
//     code (platform/local_lock.h);
//   - ELF destructors that run after every atexit function and static
//     destructor: names are given up only then (giveUpNamesAtProcessEnd);
//   - initial-exec TLS in the dlopen'ed libtarnMt4 (t_threadId in
//     posix_mutex.cpp, HandleTable::t_reader in terminal/), which takes glibc's
//     spare static TLS;
//   - membarrier (platform/process.h, for terminal/HandleTable.cpp), where
//     the kernel offers it;
//   - CLOCK_MONOTONIC_COARSE, one clock for every process of the machine
//     (checkpoints; platform/process.h);
//   - the layouts of libstdc++'s tree and list nodes (_Rb_tree_node_base,
//     _List_node_base) and of Boost.Interprocess' shared_ptr, which
//     store/Recovery.cpp walks in a segment it does not trust; a
//     build with other layouts has another Manager::layoutStamp.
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
// Lifetime: a named object lives while some live process holds it (a handle,
// or for a section also a view). A process that dies, however, holds nothing
// any more; the next opener of a name whose holders have all gone gets a new
// object (last error ERROR_SUCCESS). A process that ends holding objects gives
// up their names once all its exit code (atexit functions, static destructors)
// has run; until then the names lead to the objects, which stay usable. A
// process made by fork() may use the handles it inherited, but they do not
// make it a holder: it opens names itself for that.
//
// Access: another user's object is refused (ERROR_ACCESS_DENIED);
// foreignOwnerOf (names.h) says whose it is.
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
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_POSSIBLE_DEADLOCK = 1131;
// This layer's own (bit 29 marks a code that is not the system's): a section
// opened with SEC_KEEP_LEFT_OVER that its holders, all gone, left behind.
constexpr DWORD ERROR_SECTION_LEFT_OVER = 0x20000001;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_RESERVE = 0x04000000;
// This layer's own: keep what a section's holders, all gone, left in it.
constexpr DWORD SEC_KEEP_LEFT_OVER = 0x00200000;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_DECOMMIT = 0x00004000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD MEM_FREE = 0x00010000;
constexpr DWORD MEM_PRIVATE = 0x00020000;  // Type of VirtualAlloc memory
constexpr DWORD MEM_MAPPED = 0x00040000;   // Type of a view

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
  SIZE_T RegionSize;  // bytes from BaseAddress with the same State
  DWORD State;        // MEM_COMMIT, MEM_RESERVE or MEM_FREE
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
// of one process; two handles of one process are two holders). The last error
// is ERROR_ALREADY_EXISTS when the name already referred to a live mutex, and
// ERROR_SUCCESS when this call made it. bInitialOwner must be FALSE. An
// uncontended wait/release pair makes no system call. A null or empty name
// makes an unnamed, process-local mutex. Returns null on failure (GetLastError
// tells). A creator that dies halfway does not keep other openers waiting.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL bInitialOwner, LPCSTR name);

// Mutex: WAIT_OBJECT_0 when acquired; WAIT_ABANDONED when acquired from a thread
// or process that ended while owning it (the caller owns it and the mutex is
// usable again); WAIT_TIMEOUT when milliseconds passed; WAIT_FAILED for a bad
// handle (ERROR_INVALID_HANDLE), or a relock by the owning thread
// (ERROR_POSSIBLE_DEADLOCK: the mutex is not recursive here). A handle must
// not be used once closed.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// Named section of maximumSizeLow bytes (the high word must be 0), backed by
// memory: file must be INVALID_HANDLE_VALUE and protect PAGE_READWRITE, with
// or without SEC_RESERVE. With SEC_RESERVE its pages start uncommitted and are
// committed by VirtualAlloc through any view; a commit made through one
// process is seen by every process (VirtualQuery answers for the section, not
// for the caller). Without it every page is committed here (ERROR_DISK_FULL
// when that cannot be). The section lives while a live process holds its
// handle or a view: a section whose every holder has gone, even killed, is
// made anew (last error ERROR_SUCCESS, nothing committed) by the next
// CreateFileMappingA of the name; otherwise the last error is
// ERROR_ALREADY_EXISTS. A detach racing with a new opener is harmless, with or
// without a lock of the caller's around them. The size is each opener's own:
// the section does not record it. A null or empty name makes a section of
// this process alone.
// With SEC_KEEP_LEFT_OVER (this layer's own flag) a named section whose every
// holder has gone is not made anew when it still holds committed pages: the
// opener gets it as they left it, last error ERROR_SECTION_LEFT_OVER, and
// judges itself whether to use or reset what it finds.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);

// This layer's own. From now on, the last holder of this named section to
// leave it (closing, or ending its process) keeps its name while the 32-bit
// word at offset (4-aligned, inside the section) is not 0, so that the next
// opener with SEC_KEEP_LEFT_OVER finds the contents; a holder killed keeps
// the name anyway. Every holder should set the same offset. FALSE with
// ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER.
BOOL SetSectionKeepWord(HANDLE section, DWORD offset);

// This layer's own. Removes the name of a named mutex or section now, when it
// still leads to this object: the next opener of the name makes a new object,
// while every holder keeps the one it has, until it closes it. For a store
// whose objects must not be handed to anyone else any more. FALSE with
// ERROR_INVALID_HANDLE for anything else.
BOOL ForgetObjectName(HANDLE handle);
// This layer's own. TRUE when the name of a named mutex or section still leads
// to this object: nobody has let go of it, and no opener of the name has made
// a new one. FALSE otherwise (ERROR_INVALID_HANDLE for a bad handle).
BOOL ObjectNameLeadsHere(HANDLE handle);
// This layer's own. TRUE when the calling process is the only live holder of
// the named section, whatever pid namespace the others live in: every other
// process that held it has gone. FALSE otherwise, and for a section this
// process got through fork().
BOOL SectionHeldByCallerAlone(HANDLE section);

// Maps the section from offset 0 (bytes 0: the whole section) at baseAddress,
// which must be page-aligned and free in the process: nothing that the process
// already has mapped there is ever replaced, but for the layer's own hold on
// the segment's range (address_hold.h), which counts as free and comes back
// when the view is unmapped. A null baseAddress lets the system choose.
// Returns null when the range is taken (ERROR_INVALID_ADDRESS; then
// describeAddressUse says by what) or the mapping fails. A view keeps its
// section alive after its handle is closed.
LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                       SIZE_T bytes, LPVOID baseAddress);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

// Process memory: MEM_RESERVE reserves address space (no access; at address
// when given, which must be free, else ERROR_INVALID_ADDRESS); MEM_COMMIT
// inside a reservation makes pages readable and writable (PAGE_READWRITE is
// the only protection offered), and with a null address reserves and commits.
// Inside a view of a SEC_RESERVE section, MEM_COMMIT commits the section's
// pages from its start up to the end of the range (commits always grow from
// the bottom); it fails, and commits nothing, when the system cannot back them
// (ERROR_DISK_FULL). Returns the start of the range's first page.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_DECOMMIT of pages of a reservation (their contents are lost), MEM_RELEASE
// of a whole reservation (its base, size 0). Pages of a view cannot be freed.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
// Answers for reservations and views of the layer; any other address is
// reported MEM_FREE, one page long.
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION *info, SIZE_T length);

BOOL CloseHandle(HANDLE handle);

// A process-local recursive lock.
void InitializeCriticalSection(CRITICAL_SECTION *section);
void DeleteCriticalSection(CRITICAL_SECTION *section);
DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION *section, DWORD spinCount);
void EnterCriticalSection(CRITICAL_SECTION *section);
void LeaveCriticalSection(CRITICAL_SECTION *section);
