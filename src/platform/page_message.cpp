// A page call's message: its command, arguments and payload flag.
#include "platform/page_message.hpp"

namespace buildloft::platform::detail {

Result<PageMessage> take_message(json& root) {
  if (!root.is_object()) return fail("malformed call");
  auto cmd = root.find("cmd");
  if (cmd == root.end() || !cmd->is_string()) return fail("malformed call");
  PageMessage m;
  m.command = std::move(cmd->get_ref<std::string&>());
  if (auto args = root.find("args"); args != root.end()) m.args = std::move(*args);
  const auto bytes = root.find("bytes");
  m.bytes = bytes != root.end() && bytes->is_boolean() && bytes->get<bool>();
  return m;
}

}  // namespace buildloft::platform::detail
