// One client's lead-off epoch: it moves on each time a command that ends lead-off measurement has
// been written (or has given up), while that command still holds the client's lock. A chip switch
// that polling triggered in an earlier epoch would undo that command, so it sends nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvia::device {

class LeadOffEpoch {
  public:
    std::uint64_t now() const { return value_.load(std::memory_order_acquire); }
    void advance() { value_.fetch_add(1, std::memory_order_acq_rel); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

using SharedLeadOffEpoch = std::shared_ptr<LeadOffEpoch>;

}  // namespace orvia::device
