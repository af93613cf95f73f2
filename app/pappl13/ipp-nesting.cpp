// The fault: libcups' IPP reader calls itself once per collection level: a
// request of a few hundred kilobytes that nests collections ten thousand
// deep runs the server out of stack before PAPPL or any check could see it.
//
// The fix: an IPP message's bytes are followed as they are read
// (pappl13/request-read.cpp's ippRead), before libcups builds anything of
// them; the watch tracks the nesting from the encoding alone (tags and
// lengths) and says stop at the first collection too deep.
//
// The test: Requests.CollectionsNestedTooDeepAreRefusedAsTheyAreRead (the
// server ends without it).
//
// Upstream: no upstream fix known (Debian's libcups 2.4.2 has no bound).
#include "pappl13/ipp-nesting.h"

#include <algorithm>
#include <cstring>

namespace druvapp {
namespace {

// Tags of the encoding, as bytes on the wire.
constexpr std::uint32_t kEndOfAttributes = 0x03;
constexpr std::uint32_t kFirstValueTag = 0x10;
constexpr std::uint32_t kBeginCollection = 0x34;
constexpr std::uint32_t kEndCollection = 0x37;
constexpr std::uint32_t kExtension = 0x7F;

struct MemorySource {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t at;
  NestingWatch *watch;
};

ssize_t ReadMemory(void *context, ipp_uchar_t *buffer, size_t length) {
  auto *source = static_cast<MemorySource *>(context);
  const std::size_t count = std::min(length, source->size - source->at);
  if (count == 0) {
    return -1;
  }
  std::memcpy(buffer, source->data + source->at, count);
  source->at += count;
  if (source->watch && !source->watch->Take(buffer, count)) {
    return -1;
  }
  return static_cast<ssize_t>(count);
}

}  // namespace

void NestingWatch::Next(Step step, std::size_t need) {
  step_ = step;
  need_ = need;
  word_ = 0;
}

// A tag read whole: an end, a group's start, or a value's.  libcups ends
// the collection it reads at an end-of-attributes tag inside it and goes on
// with the one around it.
void NestingWatch::TagTaken() {
  if (tag_ == kEndOfAttributes) {
    if (depth_ == 0) {
      Next(Step::kEnd, 0);
      return;
    }
    --depth_;
    Next(Step::kTag, 1);
  } else if (tag_ < kFirstValueTag) {
    Next(Step::kTag, 1);
  } else if (tag_ == kBeginCollection && depth_ >= kMaxCollectionDepth) {
    too_deep_ = true;
  } else {
    Next(Step::kNameLength, 2);
  }
}

bool NestingWatch::Take(const std::uint8_t *data, std::size_t size) {
  for (std::size_t i = 0; i < size && !too_deep_ && step_ != Step::kEnd;) {
    if (step_ == Step::kHeader || step_ == Step::kName || step_ == Step::kValue) {
      // Bytes the nesting does not depend on.
      const std::size_t skip = std::min(need_, size - i);
      i += skip;
      need_ -= skip;
    } else {
      word_ = (word_ << 8) | data[i++];
      --need_;
    }
    if (need_ > 0) {
      continue;
    }
    switch (step_) {
      case Step::kHeader:
        Next(Step::kTag, 1);
        break;
      case Step::kTag:
        if (word_ == kExtension) {
          Next(Step::kExtension, 4);
        } else {
          tag_ = word_;
          TagTaken();
        }
        break;
      case Step::kExtension:
        tag_ = word_;
        TagTaken();
        break;
      case Step::kNameLength:
        word_ > 0 ? Next(Step::kName, word_) : Next(Step::kValueLength, 2);
        break;
      case Step::kName:
        Next(Step::kValueLength, 2);
        break;
      case Step::kValueLength:
        if (word_ > 0) {
          Next(Step::kValue, word_);
          break;
        }
        [[fallthrough]];
      case Step::kValue:
        // The value's end: a collection opens or closes here.
        if (tag_ == kBeginCollection) {
          deepest_ = std::max(deepest_, ++depth_);
        } else if (tag_ == kEndCollection && depth_ > 0) {
          --depth_;
        }
        Next(Step::kTag, 1);
        break;
      case Step::kEnd:
        break;
    }
  }
  return !too_deep_;
}

bool ReadWatchedMessage(const std::uint8_t *data, std::size_t size, ipp_t *ipp,
                        NestingWatch *watch) {
  MemorySource source{data, size, 0, watch};
  return ippReadIO(&source, ReadMemory, 1, nullptr, ipp) == IPP_STATE_DATA;
}

}  // namespace druvapp
