// Decoding and assembling the bytes of the waveform files, and comparing
// extended reals bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace multitone::testing {

std::uint32_t le16(const std::string& bytes, std::size_t offset);
std::int32_t le32(const std::string& bytes, std::size_t offset);
std::int32_t be24(const std::string& bytes, std::size_t offset);  // sign-extended

// The three bytes of a value's low 24 bits, most significant first.
std::string be24_bytes(std::int32_t value);

// The header a binary waveform file must start with, assembled from the
// format's layout: counted magic "TOMBL", the fixed values 200, 2 and 5,
// the rate code, the counted title, zero fill up to offset 249 (none for a
// title of 232 bytes or more), the sample count and the trigger.
std::string expected_binary_header(int rate_code, const std::string& title, std::int32_t sample_count,
                                   std::int32_t trigger);

// The 80 bits of two extended reals (not their padding) are equal.
bool same_bits(long double a, long double b);
// Index of the first entry where two buffers differ in any of the 80 bits,
// -1 when none does, -2 when their sizes differ.
long first_bit_difference(const std::vector<long double>& got, const std::vector<long double>& want);

// printf into a string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace multitone::testing
