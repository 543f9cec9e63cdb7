/*
 * Looks for an attached tracer in the kernel's status text for this process, and raises a trap
 * signal on request.
 */
#include "base/debug/debugger.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

namespace base::debug {

bool BeingDebugged() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The file is small (about 1.5 KB); the tracer line is near its start.
  char buffer[8192];
  size_t size = 0;
  // A read may return less than asked, so it repeats; one byte stays free for the terminator
  // strstr needs.
  while (size < sizeof(buffer) - 1) {
    ssize_t n = read(fd, buffer + size, sizeof(buffer) - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  close(fd);
  buffer[size] = '\0';

  static const char kTracer[] = "TracerPid:";
  const char* field = strstr(buffer, kTracer);
  if (!field) return false;
  field += sizeof(kTracer) - 1;
  while (*field == ' ' || *field == '\t') ++field;
  // The first digit decides: "0" means no tracer, "412" means one.
  return *field != '\0' && *field != '\n' && *field != '0';
}

void BreakDebugger() { raise(SIGTRAP); }

}  // namespace base::debug
