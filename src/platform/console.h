// The process's standard streams before a run starts.
#pragma once

namespace multitone {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the run opens can take its place (a report written into an
// output file), and ignores SIGPIPE, so that a closed pipe on standard
// output shows as a write failure the run reports instead of a silent end.
void prepare_standard_streams();

}  // namespace multitone
