// Line and token reading of input_file through line_buffer.
//
// All text input of a run passes through the one 512-byte line_buffer of
// the run context (allocated with allocate_line_buffer). Lines keep their
// line feed; a line of 511 bytes or more (510 characters and a line feed)
// ends the run with fatal error 3 after it was echoed on the console's
// error stream. Tokens are runs of bytes other than the separators (white
// space 9-13 and 32, and ","), at most 511 bytes; a longer run is split.
#pragma once

#include <cstdint>

namespace multitone {

struct RunContext;

// Allocates the zero-filled line_buffer; fatal error 6 when it cannot.
void allocate_line_buffer(RunContext& ctx);

// Reads the next line into line_buffer; returns its length (bytes before the
// first NUL), 0 at the end of the input (line_buffer then unchanged).
int read_line(RunContext& ctx);

// Puts the input back at its first byte.
void rewind_input(RunContext& ctx);

// Reads the next token into line_buffer: 1 when one was read, -1 when none
// is left (line_buffer then unchanged).
int read_token(RunContext& ctx);

// Reads one token and converts it as a 32-bit decimal number. Returns true
// and sets *value when a token was read and begins with a number (text
// behind the number is ignored); false otherwise (*value unchanged).
// *had_token tells which of the two failures it was.
bool read_long_token(RunContext& ctx, std::int32_t* value, bool* had_token);

}  // namespace multitone
