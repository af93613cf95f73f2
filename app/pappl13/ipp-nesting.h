// An IPP message's collection nesting followed from its bytes as they are
// read, before libcups recurses into it (ipp-nesting.cpp says why).
#pragma once

#include <cups/ipp.h>

#include <cstddef>
#include <cstdint>

namespace druvapp {

// No client needs more: media-col's media-size is two levels deep.
constexpr int kMaxCollectionDepth = 10;

class NestingWatch {
 public:
  // Takes the next bytes of the message as they arrive, in pieces of any
  // size; false once a collection would open more than
  // kMaxCollectionDepth levels deep (and for every piece after that).
  bool Take(const std::uint8_t *data, std::size_t size);
  // The deepest level opened so far.
  int deepest() const { return deepest_; }
  bool too_deep() const { return too_deep_; }

 private:
  enum class Step { kHeader, kTag, kExtension, kNameLength, kName, kValueLength, kValue, kEnd };
  void Next(Step step, std::size_t need);
  void TagTaken();

  Step step_ = Step::kHeader;
  std::size_t need_ = 8;  // bytes left of this step
  std::uint32_t word_ = 0;
  std::uint32_t tag_ = 0;
  int depth_ = 0;
  int deepest_ = 0;
  bool too_deep_ = false;
};

// Reads an IPP message from memory through the watch, as the server reads
// one from a client: false (and nothing more of it read) when it is cut
// short, malformed or nested too deep.  For the fuzz target and the tests;
// a null watch reads it as libcups alone does, to compare with.
bool ReadWatchedMessage(const std::uint8_t *data, std::size_t size, ipp_t *ipp,
                        NestingWatch *watch);

}  // namespace druvapp
