// Standard audio files (WAV, FLAC, AIFF, W64, CAF and whatever else
// libsndfile reads), read whole into memory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"

namespace multitone {

// A file libsndfile cannot open or read: invalid_data, or system when the
// read itself failed.
class AudioFileError : public Error {
public:
    explicit AudioFileError(const std::string& message, ErrorKind kind = ErrorKind::invalid_data)
        : Error(kind, message) {}
};

struct AudioFile {
    double rate_hz = 0;
    int channels = 0;
    std::int64_t frames = 0;
    int format = 0;           // libsndfile's SF_FORMAT_* value (container and encoding)
    bool is_float = false;    // float or double samples
    int bits = 0;             // 8, 16, 24 or 32 for PCM; 0 for float or another encoding
    std::string format_name;  // as libsndfile names container and encoding
    // frames * channels samples, interleaved, full scale 1.0 (a PCM count
    // divided by 2^(bits - 1), as audio software normalises).
    std::vector<double> samples;

    // Channel c (0-based) of every frame.
    std::vector<double> channel(int c) const;
};

// Reads the whole file; AudioFileError with libsndfile's reason when it
// cannot, or when the file holds fewer frames than its header claims.
// Memory grows with the frames actually read, never with a claim alone.
// A RIFF WAVE file whose LIST chunk holds a sub-chunk size that would make
// libsndfile parse the chunk forever is refused before libsndfile reads it.
AudioFile read_audio_file(const std::string& path);

// The same for a whole file held in `bytes`, through libsndfile's virtual
// I/O, by the same steps once the file is open. Only a headerless file
// that libsndfile knows by its name's extension alone (raw GSM 6.10 or
// VOX ADPCM, say) opens from a path and not from bytes.
AudioFile read_audio_bytes(std::string_view bytes);

}  // namespace multitone
