/*
 * Keeps the ids being worked on in one mutex-guarded list: a claim adds its id and its destructor
 * takes it out again, so the list must outlive its claims.
 */
#include "media_byok/claims.hpp"

#include <algorithm>
#include <utility>

namespace buildloft::media_byok {

// The source is left with a null list, so its destructor releases nothing and the id stays claimed
// by the new owner.
MediaJobClaim::MediaJobClaim(MediaJobClaim&& other) noexcept
    : jobs_(std::exchange(other.jobs_, nullptr)), id_(std::move(other.id_)) {}

MediaJobClaim::~MediaJobClaim() {
  if (jobs_) jobs_->release(id_);
}

Result<MediaJobClaim> ActiveMediaJobs::claim(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Search and insertion share one lock; otherwise two threads could both find the id free.
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return fail(std::string(kAlreadyProcessing));
  ids_.emplace_back(id);
  return MediaJobClaim(this, std::string(id));
}

bool ActiveMediaJobs::holds(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void ActiveMediaJobs::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase(ids_, id);
}

}  // namespace buildloft::media_byok
