#pragma once
// The media origin: video and audio for the program's pages over plain HTTP
// on 127.0.0.1, since the web view's media player reads no custom scheme.
// It serves the asset protocol's allow-list at
// http://127.0.0.1:<port>/<token>/<percent-encoded absolute path>, where the
// token is 128 random bits drawn when it opens. GET and HEAD only, the Host
// header must name this origin, Range requests get 206, and bodies are sent
// from the checked descriptor a slice at a time. A request head must arrive
// within a few seconds; connections that have not yet used the token make room
// for newer ones, so clients that trickle bytes cannot keep a page out.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/asset_protocol.hpp"

namespace buildloft::platform {

class MediaOrigin {
 public:
  // Listens on a free port of 127.0.0.1 and serves from a thread of its own
  // until destroyed. `scope` must outlive it.
  static Result<std::unique_ptr<MediaOrigin>> open(const AssetScope& scope);
  // Stops listening, ends every connection and waits for their threads.
  ~MediaOrigin();
  MediaOrigin(const MediaOrigin&) = delete;
  MediaOrigin& operator=(const MediaOrigin&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>": what a page policy names.
  std::string origin() const;
  // The origin, the token and "/": a file's address is this followed by its
  // percent-encoded path.
  std::string base() const;

  struct State;

 private:
  explicit MediaOrigin(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace buildloft::platform
