// Files written and read in folders, as the kernel sees them, for a store in
// another library whose own counters this program cannot reach: a file
// renamed into place (every store file is written so), and a file opened
// for reading and closed (a read that found it).
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

class FolderWatch {
 public:
  struct Counts {
    std::uint64_t written = 0;
    std::uint64_t read = 0;
  };

  FolderWatch() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd < 0) fail("inotify_init1");
  }
  ~FolderWatch() { ::close(fd); }
  FolderWatch(const FolderWatch &) = delete;
  FolderWatch &operator=(const FolderWatch &) = delete;

  // Files in the folder itself; folders below it need watches of their own.
  void add(const std::string &folder) {
    if (inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0)
      fail(("inotify_add_watch " + folder).c_str());
  }

  // What happened since the last call.
  Counts take() {
    Counts counts;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return counts;
      for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Folders opened on the way to a file are no file work.
        if (event->mask & IN_Q_OVERFLOW) fail("inotify queue overflowed");
        if (event->mask & IN_ISDIR) continue;
        if (event->mask & IN_MOVED_TO) ++counts.written;
        if (event->mask & IN_CLOSE_NOWRITE) ++counts.read;
      }
    }
  }

 private:
  [[noreturn]] static void fail(const char *what) {
    std::perror(what);
    std::exit(1);
  }

  int fd;
};

}  // namespace bench
