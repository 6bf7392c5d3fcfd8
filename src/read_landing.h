// A cancellable hid_read whose cancellation always unwinds through the
// caller's frames, whether or not hidapi was built with unwind tables.
#ifndef SCALE_READER_READ_LANDING_H_
#define SCALE_READER_READ_LANDING_H_

#include <hidapi.h>
#include <stddef.h>  // NOLINT(modernize-deprecated-headers): C includes it too

#ifdef __cplusplus
extern "C" {
#endif

// As hid_read. Built with unwind tables and without C++ exceptions, so that
// it registers glibc's C cleanup buffer and can be unwound past.
int ReadWithCancelLanding(hid_device* device, unsigned char* data,
                          size_t length);

#ifdef __cplusplus
}
#endif

#endif  // SCALE_READER_READ_LANDING_H_
