#include "media_byok/media_byok.hpp"

#include "command/table.hpp"

namespace buildloft::media_byok {

void register_media_byok(command::Table&, MediaSetup) {}

}  // namespace buildloft::media_byok
