#pragma once
// The page bridge installed in program pages: window.__BUILDLOFT__.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace buildloft::platform::gtk {

// A page asks for a large call's ticket with this message: it is no JSON
// text, so never a call. The script below sends it for calls longer than
// 2^20 UTF-16 units, posts their text to ipc://localhost/<ticket>?<its
// length>, then asks for the answer with "large-answer <ticket>". An
// answer's bytes are fetched from ipc://localhost/<their ticket>.
inline constexpr std::string_view kLargeCallRequest = "large-call";
inline constexpr std::string_view kLargeAnswerRequest = "large-answer ";

// Stands for the media origin's base address (a JSON string) in the script.
inline constexpr std::string_view kMediaBaseMark = "__MEDIA_BASE__";

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__BUILDLOFT__ || location.protocol !== 'buildloft:') return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.buildloft;
  if (!channel) return;
  // The fetch the page had when the bridge came: a page may replace its own.
  const pageFetch = window.fetch.bind(window);
  const listeners = new Map();
  let nextHandler = 1;
  const toText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
  const refuse = (e) => { throw toText(e); };
  // An answer with bytes comes as a list: its text, then each such member's
  // name and the ticket its bytes are fetched with, once.
  const withBytes = async ([text, ...members]) => {
    const answer = JSON.parse(text);
    try {
      for (let i = 0; i + 1 < members.length; i += 2) {
        const response = await pageFetch(`ipc://localhost/${members[i + 1]}`);
        if (!response.ok) throw await response.text();
        answer[members[i]] = new Uint8Array(await response.arrayBuffer());
      }
    } catch (e) {
      refuse(e);
    }
    return answer;
  };
  // Made once: a call allocates no handlers of its own.
  const parseAnswer = (reply) => (typeof reply === 'string' ? JSON.parse(reply) : withBytes(reply));
  // A large call's text goes as the body of a POST, which reaches the shell
  // whole; the ticket keeps its place among the other calls.
  const large = async (message) => {
    let ticket;
    try {
      ticket = await channel.postMessage('large-call');
      const response = await pageFetch(`ipc://localhost/${ticket}?${message.length}`, { method: 'POST', body: message });
      if (!response.ok) throw await response.text();
    } catch (e) {
      throw toText(e);
    }
    return channel.postMessage('large-answer ' + ticket).then(parseAnswer, refuse);
  };
  const invoke = (command, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = JSON.stringify({ cmd: String(command), args: bytes || args == null ? {} : args, bytes });
    if (message.length > 1048576) return large(message);
    return channel.postMessage(message).then(parseAnswer, refuse);
  };
  const listen = async (event, handler) => {
    const id = nextHandler++;
    listeners.set(id, { event, handler });
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => {
      if (!listeners.delete(id)) return Promise.resolve();
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  };
  const emit = (event, payload) => {
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  // The shell hands over the JSON text of a list of {event, payload}, in order.
  const emitBatch = (text) => {
    for (const m of JSON.parse(text)) emit(m.event, m.payload);
  };
  // Video and audio play from the media origin; everything else is asset:.
  const mediaBase = __MEDIA_BASE__;
  const convertFileSrc = (path, protocol) =>
    (protocol === 'media' && mediaBase ? mediaBase : 'asset://localhost/') + encodeURIComponent(path);
  Object.defineProperty(window, '__BUILDLOFT__', {
    value: Object.freeze({ invoke, listen, convertFileSrc, __emit: emit, __emitBatch: emitBatch }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// The script for pages whose media origin has this base ("" for none).
inline std::string bridge_script(std::string_view media_base) {
  std::string out(kBridgeScript);
  out.replace(out.find(kMediaBaseMark), kMediaBaseMark.size(), json(std::string(media_base)).dump());
  return out;
}

}  // namespace buildloft::platform::gtk
