// One run of an image through the library, shared by the image fuzz target
// (fuzz/image_fuzz.cc) and the tests that replay its corpus and the hostile
// images (tests/hostile_image_test.cc).
//
// The run opens the image, walks every directory (streams, rewinds, status
// of every name), reads every file whole, checks the image and every file
// the walk found and takes its figures, decodes plain files ahead and
// offers them to the loads (the shell's pipeline), empties the cache (so
// what the writes use is loaded again), then writes: a new file, a file
// rewritten from scratch ("wb"), one changed in place and extended through
// a read handle, one appended to ("a"), one deleted, directories made at
// the root and inside an existing directory, and a damaged file (one the
// walk could not read) replaced and another deleted; then one move and one
// directory removal. Then it closes the image and opens it again, and last
// compacts a copy of the image as it came, in a directory of its own. The
// reserved header bytes 17 to 22 vary which files are picked, how long and
// how compressible the rewrites are, whether the root table is made to
// grow, a directory deleted, a fork made again, the cache emptied once more
// before the close, whole files written through prepared contents, what is
// moved where (a file, a directory, a damaged file or nothing; to a new
// name, into a directory, onto a taken name, below itself) and which
// directory is removed. The run fails when
//   - the library finds its space map inconsistent (ctx->broken) at any
//     point after an open succeeded, or leaves overlapping spans; or an
//     open, refusing or not, needed the span tree's own checks to see a
//     damaged block;
//   - the check calls damaged a file that read back whole with matching
//     checksums (unless the image check names its entry), or calls sound
//     a file that did not read back; or the figures do not add up (table
//     entries, free space within the image);
//   - contents decoded ahead differ from the load's, or an offer of
//     contents for an entry that no longer reads as offered is taken;
//   - the image opened first but does not open again;
//   - a file the first walk read, and that no write touched, reads
//     differently (or not at all) after the reopen; a file the move took
//     along does not read the same at its new path; the moved entry is not
//     in exactly one place, a refused move or removal lost its entry, a
//     removed directory is still there;
//   - the image file grew far beyond what the run wrote;
//   - the compacted copy does not open, has gaps, is not as long as
//     reported, or reads any file otherwise than before; or a refused
//     compaction left a file behind.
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
