// Which jobs' attribute files are known to be gone (pappl13/ended-job-files.cpp).
#pragma once

#include <cstddef>
#include <map>

namespace druvapp {

// A set of job ids kept as runs of consecutive ids: jobs end in about the
// order they came, so a printer's whole history is a run or a few.
class IdRuns {
 public:
  bool Has(int id) const;
  void Add(int id);
  void Remove(int id);
  std::size_t runs() const { return runs_.size(); }

 private:
  std::map<int, int> runs_;  // first id -> last id
};

}  // namespace druvapp
