#pragma once
// Media generation with the user's own provider keys: connections, requests,
// submitted jobs, verified outputs in the project, previews.
namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::media_byok {

struct MediaSetup {};

void register_media_byok(command::Table& t, MediaSetup setup);

}  // namespace buildloft::media_byok
