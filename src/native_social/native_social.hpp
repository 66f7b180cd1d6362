#pragma once
// The social console and what its worker needs natively.
namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::native_social {

struct SocialSetup {};

void register_native_social(command::Table& t, SocialSetup setup);

}  // namespace buildloft::native_social
