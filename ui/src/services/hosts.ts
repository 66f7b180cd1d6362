// Base addresses of the maker's services, as the backend names them
// (src/*/services.hpp): https origins, no path, no trailing "/".
export const CODING_SERVICE_URL = "https://devstudio.quorlenix.io";
export const MODELS_SERVICE_URL = "https://api.quorlenix.io";
export const HELMSMAN_SERVICE_URL = "https://helmsman.quorlenix.io";
export const LUMENRAIL_SERVICE_URL = "https://lumenrail.quorlenix.io";
export const COMMUNITY_SERVICE_URL = "https://community.quorlenix.io";
export const RELEASE_SERVICE_URL = "https://releases.quorlenix.io";
// Where the maker's command-line tool comes from (the backend's install page).
export const CLI_INSTALL_PAGE = RELEASE_SERVICE_URL + "/#product-cli";
