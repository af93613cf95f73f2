// Fuzz targets for what the printer application and the user tools parse
// themselves.  Like targets.h: each returns an empty text when the input
// was handled as it must be, or what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace druvfuzz {

// A PNG file through the app's reader: a picture it accepts is whole and
// within the app's pixel limit.
std::string PngInput(const std::uint8_t *data, std::size_t size);

// A Commands page form body through the form parser and the block checks,
// and the bytes themselves through the block escapes: whatever is escaped
// or shown in the page's box reads back as the same bytes, and a block that
// reads is escaped back to the same bytes again.
std::string CommandsInput(const std::uint8_t *data, std::size_t size);

// A printer's store file as it may be found on disk: what is read from it
// is written and read back unchanged.
std::string StoreInput(const std::uint8_t *data, std::size_t size);

// A value for each vendor attribute: the check gives one answer, and a
// value it takes is one of the attribute's own.
std::string VendorInput(const std::uint8_t *data, std::size_t size);

// A DRUV stream through druv-inspect's reader, whole and in pieces whose
// sizes byte 0 picks: both give the same job.
std::string StreamInput(const std::uint8_t *data, std::size_t size);

// A PPD through druv-settings' editor: kept byte for byte when nothing is
// changed, and still a PPD the editor reads after a setting and a command
// block are set and cleared.
std::string PpdEditInput(const std::uint8_t *data, std::size_t size);

// A client's PWG raster through the app's own raster path (the one that
// previews a job, with the job's readers and LabelJob): what it makes of a
// raster it takes is a DRUV job that druv-inspect finds nothing wrong with,
// but for what the filter sends as well: the bitmap of a page of more dots
// than its PageSize (printed at its own dots) larger than the label.
std::string ClientRasterInput(const std::uint8_t *data, std::size_t size);

// An IPP request as the server reads it (its bytes watched for nesting)
// and checked as a job's and as a printer's values: the watch reads every
// message within the nesting limit as libcups alone does and nothing
// deeper, and a request the checks let through holds no collection member
// without a value and no media member PAPPL would read as no string.
std::string RequestInput(const std::uint8_t *data, std::size_t size);

}  // namespace druvfuzz
