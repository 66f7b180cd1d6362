#include "native_social/native_social.hpp"

#include "command/table.hpp"

namespace buildloft::native_social {

void register_native_social(command::Table&, SocialSetup) {}

}  // namespace buildloft::native_social
