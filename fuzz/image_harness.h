// One run of an image through the library, shared by the image fuzz target
// (fuzz/image_fuzz.cc) and the tests that replay its corpus and the hostile
// images (tests/hostile_image_test.cc).
//
// The run opens the image, walks every directory (streams, rewinds, status
// of every name), reads every file whole, empties the cache (so what the
// writes use is loaded again), then writes: a new file, a file
// rewritten from scratch ("wb"), one changed in place and extended through
// a read handle, one appended to ("a"), one deleted, directories made at
// the root and inside an existing directory, and a damaged file (one the
// walk could not read) replaced and another deleted. Then it closes the
// image and opens it again. The reserved header bytes 17 to 19 vary which
// files are picked, how long and how compressible the rewrites are, whether
// the root table is made to grow, a directory deleted, a fork made again,
// the cache emptied once more before the close. The run fails when
//   - the library finds its space map inconsistent (ctx->broken) at any
//     point after an open succeeded, or leaves overlapping spans; or an
//     open, refusing or not, needed the span tree's own checks to see a
//     damaged block;
//   - the image opened first but does not open again;
//   - a file the first walk read, and that no write touched, reads
//     differently (or not at all) after the reopen;
//   - the image file grew far beyond what the run wrote.
#ifndef KELPO_FUZZ_IMAGE_HARNESS_H
#define KELPO_FUZZ_IMAGE_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelpo_fuzz {

struct Outcome {
  bool opened = false;    // the first open accepted the image
  bool reopened = false;  // the open after the writes accepted it
  std::string fault;      // empty, or what went wrong
  int files = 0;          // files the first walk read whole
  int damaged = 0;        // files the first walk could not read
};

// Runs the image file at path (changed by the run's writes). reference:
// the library's plain algorithms instead of its indexes.
Outcome RunImageFile(const std::string &path, bool reference = false);

// Writes the bytes to a temporary file of this process and runs it there.
// Byte 16 (reserved in every image) picks the reference mode by its low bit.
Outcome RunImage(const uint8_t *data, size_t size);

}  // namespace kelpo_fuzz

#endif
