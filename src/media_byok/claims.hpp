#pragma once
// Job claims: one request id is worked on by at most one submission or
// refresh at a time. The list starts empty with every run and is never stored.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace buildloft::media_byok {

inline constexpr std::string_view kAlreadyProcessing = "This media job is already being processed";

class ActiveMediaJobs;

// Owns one entry of the list; the id leaves the list when the claim ends.
class MediaJobClaim {
 public:
  MediaJobClaim(MediaJobClaim&& other) noexcept;
  MediaJobClaim& operator=(MediaJobClaim&&) = delete;
  MediaJobClaim(const MediaJobClaim&) = delete;
  ~MediaJobClaim();

  const std::string& id() const { return id_; }

 private:
  friend class ActiveMediaJobs;
  MediaJobClaim(ActiveMediaJobs* jobs, std::string id) : jobs_(jobs), id_(std::move(id)) {}
  ActiveMediaJobs* jobs_;
  std::string id_;
};

class ActiveMediaJobs {
 public:
  // The id exactly as given (not validated); refused while it is claimed.
  Result<MediaJobClaim> claim(std::string_view id);
  bool holds(std::string_view id) const;

 private:
  friend class MediaJobClaim;
  void release(const std::string& id);

  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

}  // namespace buildloft::media_byok
