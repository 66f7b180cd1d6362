#pragma once
// What the activity and readiness views read from other modules: three slots
// that those modules fill from their start-up steps. Until a module fills its
// slot, the view shows that module's empty answer.
#include <functional>
#include <mutex>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::ecosystem {

class ActivitySources {
 public:
  using MediaHistory = std::function<Result<ordered_json>()>;  // job receipts, or the failure text
  using SocialSummary = std::function<Result<json>()>;   // SocialWorkerSummary, or the failure text
  using AssistantHistory = std::function<json()>;        // the assistant summary; never fails

  void set_media_history(MediaHistory f);
  void set_social_summary(SocialSummary f);
  void set_assistant_history(AssistantHistory f);

  Result<ordered_json> media_history() const;
  Result<json> social_summary() const;
  json assistant_history() const;

 private:
  mutable std::mutex mutex_;
  MediaHistory media_;
  SocialSummary social_;
  AssistantHistory assistant_;
};

}  // namespace buildloft::ecosystem
