// The fault: PAPPL 1.3.1 reads JPEG documents itself, and when a picture is
// over its size limit it aborts the job with no word for the client ("Job
// aborted.").
//
// The fix: the app reads the picture's header first and refuses one too
// large in the same words as a PNG's, with the limit; any other picture
// goes on to PAPPL's own reader, as before.
//
// The test: Limits.APictureDeclaringMoreThanALabelIsRefusedBeforeDecoding
// fails without it.
//
// Upstream: no upstream fix known.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>

#include <jpeglib.h>

#include "druv/raii.h"
#include "jobs/documents.h"
#include "jobs/job-callbacks.h"

extern "C" bool _papplJobFilterJPEG(pappl_job_t *job, pappl_device_t *device, void *data);

namespace druvapp {
namespace {

// PAPPL's own limit on a side.
constexpr JDIMENSION kMaxSide = 16384;

struct HeaderError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void HeaderFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<HeaderError *>(info->err)->jump, 1);
}

// The picture's size from its header; false when the header cannot be
// read (PAPPL's reader then says so itself).
bool JpegSize(const char *path, JDIMENSION *width, JDIMENSION *height) {
  UniqueFile file(std::fopen(path, "rbe"));
  if (!file) {
    return false;
  }
  jpeg_decompress_struct info{};
  HeaderError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = HeaderFail;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file.get());
  const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
  *width = info.image_width;
  *height = info.image_height;
  jpeg_destroy_decompress(&info);
  return ok;
}

bool FilterJpeg(pappl_job_t *job, pappl_device_t *device, void *data) {
  JDIMENSION width = 0, height = 0;
  if (JpegSize(papplJobGetFilename(job), &width, &height)) {
    std::string refused = ImageTooLarge("JPEG", width, height);
    if (refused.empty() && (width > kMaxSide || height > kMaxSide)) {
      refused = "The JPEG image is too large to print: " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels, more than " + std::to_string(kMaxSide) +
                " on a side";
    }
    if (!refused.empty()) {
      return FailJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, refused + ".");
    }
  }
  return _papplJobFilterJPEG(job, device, data);
}

}  // namespace

void AddJpegFilter(pappl_system_t *system, const char *driver_format) {
  // Looked for before PAPPL's own filter to PWG raster.
  papplSystemAddMIMEFilter(system, "image/jpeg", driver_format, FilterJpeg, nullptr);
}

}  // namespace druvapp
