// One input of each fuzz target.  The libFuzzer entry points and the
// regression tests that replay the inputs a fuzzer once failed on share
// these, so a replay runs exactly what the fuzzer ran.
//
// Each returns an empty text when the input was handled as it must be, or
// what went wrong (a crash or a sanitizer report ends the process anyway).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace druvfuzz {

// A whole raster stream through ParseDocData and SendJob.  Byte 0 picks the
// conversion (bits 0 and 1: dmColorOption 0 to 3) and the PPD (bit 2: a
// model with a custom page size up to 306 x 2880 points, or one with fixed
// sizes only, which takes the substitute size for every page); the rest is
// the raster stream.  The job goes to standard output, which the caller
// points somewhere harmless.
std::string RasterInput(const std::uint8_t *data, std::size_t size);

// A PPD through the option collection and application, then the job setup
// and the framing of one label.  The first line is the job's option string,
// the rest is the queue's PPD, which the binding's cupsGetPPD hands out as a
// fresh temporary copy each time it is asked.  Every line on standard error
// must begin with a level prefix.
std::string PpdInput(const std::uint8_t *data, std::size_t size);

// A command text through Decode, compared with a plain decoder.
std::string DecodeInput(const std::uint8_t *data, std::size_t size);

// A format through Error_Format_Message: byte 0 is the level (as a signed
// byte), the rest the format; compared with a plain rewrite.
std::string FormatInput(const std::uint8_t *data, std::size_t size);

}  // namespace druvfuzz
