// Standard input, output and error, kept from being taken by other files.
#ifndef SCALE_READER_STANDARD_FDS_H_
#define SCALE_READER_STANDARD_FDS_H_

namespace scale_reader {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, leaving
// open ones as they are. Called before anything opens a descriptor: a closed
// one would be the next open's (libusb's eventfd, say), and what the program
// writes to standard output would land there. Without /dev/null they stay as
// they were.
void OpenClosedStandardDescriptors();

}  // namespace scale_reader

#endif  // SCALE_READER_STANDARD_FDS_H_
