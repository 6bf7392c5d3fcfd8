// hid_read with a cancellation landing of its own, in C because only C's
// pthread_cleanup_push registers one. A release cancels a waiting read, and
// glibc ends the wait by unwinding; where hidapi has no unwind tables (as in
// Debian's armhf build) the unwinder stops at hidapi's frames and glibc jumps
// to the innermost cleanup buffer beyond them instead. Without this one that
// is the thread's own, and the device layer's frames, whose destructors tell
// the release that the reader is out of hidapi, would be skipped.
#include "read_landing.h"

#include <pthread.h>

static void NothingToUndo(void* unused) { (void)unused; }

int ReadWithCancelLanding(hid_device* device, unsigned char* data,
                          size_t length) {
  int n = -1;
  pthread_cleanup_push(NothingToUndo, NULL);
  n = hid_read(device, data, length);
  pthread_cleanup_pop(0);
  return n;
}
