/*
 * Holds the three callbacks behind one mutex; a read copies its callback under the lock and calls
 * the copy after release, so a slow source does not block the setters, and a replaced callback may
 * still finish a call already begun.
 */
#include "ecosystem/activity_sources.hpp"

namespace buildloft::ecosystem {

void ActivitySources::set_media_history(MediaHistory f) {
  std::lock_guard lock(mutex_);
  media_ = std::move(f);
}
void ActivitySources::set_social_summary(SocialSummary f) {
  std::lock_guard lock(mutex_);
  social_ = std::move(f);
}
void ActivitySources::set_assistant_history(AssistantHistory f) {
  std::lock_guard lock(mutex_);
  assistant_ = std::move(f);
}

// Each source runs with no lock of ours held: it takes its own.
Result<ordered_json> ActivitySources::media_history() const {
  MediaHistory f;
  {
    std::lock_guard lock(mutex_);
    f = media_;
  }
  // An unfilled slot is a success with an empty list, not a failure.
  return f ? f() : Result<ordered_json>(ordered_json::array());
}
Result<json> ActivitySources::social_summary() const {
  SocialSummary f;
  {
    std::lock_guard lock(mutex_);
    f = social_;
  }
  return f ? f() : Result<json>(json::object());
}
json ActivitySources::assistant_history() const {
  AssistantHistory f;
  {
    std::lock_guard lock(mutex_);
    f = assistant_;
  }
  // The inner braces form a key and value pair, so the default is an object holding an empty list.
  return f ? f() : json{{"conversations", json::array()}};
}

}  // namespace buildloft::ecosystem
